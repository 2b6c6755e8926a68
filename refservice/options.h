#pragma once
// The program's command line.
#include <string>
#include <vector>

#include "refservice/service.h"
#include "util/result.h"

namespace quorlen::refsvc {

struct ProgramOptions {
  ServiceConfig service;
  bool printPorts = false;
  bool demo = false;  // add an account "demo" with a password drawn at start
  bool help = false;
};

// Parses "--flag value" and "--flag=value" (args without the program name).
// Reads the files that flags name (accounts, admin token).
Result<ProgramOptions> parseOptions(const std::vector<std::string>& args);

// "user:password[:quorl_days]"; the password may itself hold colons only
// when a balance follows.
Result<AccountSeed> parseAccount(const std::string& text);

// One account per line as in parseAccount; blank lines and lines starting
// with '#' are skipped.
Result<std::vector<AccountSeed>> parseAccountsFile(const std::string& text);

extern const char* const kUsage;

}  // namespace quorlen::refsvc
