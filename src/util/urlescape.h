#pragma once
// Percent-encoding of texts placed in service URLs, byte for byte as a Go
// program's net/url writes them (upper-case hex, one escape per byte).
#include <string>
#include <string_view>

namespace quorlen {

// For one path segment: keeps letters, digits, - _ . ~ $ & + : = @; writes
// space as %20 and escapes everything else, / ; , ? included.
std::string pathEscape(std::string_view s);

// For a query key or value: keeps letters, digits, - _ . ~; writes space as +
// and escapes everything else.
std::string queryEscape(std::string_view s);

}  // namespace quorlen
