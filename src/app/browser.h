#pragma once
#include <string>
#include <vector>

namespace quorlen {

// The command that opens `url` for the user: "xdg-open URL", or, when running
// as root through sudo, "sudo -u $SUDO_USER xdg-open URL" so the browser runs
// as the calling user.
std::vector<std::string> browserCommand(const std::string& url, const char* sudoUser, unsigned euid);

// Starts the browser without waiting; standard streams on the null device;
// failures are ignored. No shell is involved.
void openBrowser(const std::string& url);

}  // namespace quorlen
