#pragma once
// Outside text that the endpoints put into a service URL or hand to the
// browser. Each function makes sure the text can change nothing but the part
// of the URL it belongs to.
#include <string>
#include <string_view>

namespace quorlen {

// The page's raw query as it goes after "?" in a service URL: passed on as it
// came, except that the bytes no URL may carry raw ('#', space, control
// bytes, DEL and bytes from 0x80 on) are percent-encoded, so the HTTP library
// neither cuts the query at a fragment nor sends bytes a server would refuse.
std::string escapeRawQuery(std::string_view rawQuery);

// A room id as one path segment: pathEscape, and the segments "." and ".."
// written as "%2E" and "%2E%2E", which the HTTP library would otherwise
// resolve against the path before it (".../v1/rooms/.." would become ".../v1/").
std::string roomSegment(std::string_view id);

// Whether `url` may be handed to the browser: an absolute http or https URL
// (scheme in any letter case) with a host, and no space or control byte in
// it. Anything else, including a text that begins with '-' and could be read
// as an option, is refused.
bool isBrowserURL(std::string_view url);

}  // namespace quorlen
