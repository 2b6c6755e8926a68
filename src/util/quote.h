#pragma once
// The quoting of names and texts inside messages ("server %q is offline"):
// byte for byte what a Go 1.19 program's %q (strconv.Quote) writes, so that
// messages read the same whichever client produced them.
#include <string>
#include <string_view>

namespace quorlen {

// s in double quotes, with \a \b \f \n \r \t \v \\ \" as short escapes, other
// control bytes and DEL as \xNN, runes that are not printable (Unicode 13.0)
// as \uNNNN or \UNNNNNNNN, and each byte of invalid UTF-8 as \xNN.
std::string quoteString(std::string_view s);

// Whether quoteString writes the code point as it is: U+0020 and the Unicode
// 13.0 categories L, M, N, P and S.
bool isPrintableRune(char32_t r);

}  // namespace quorlen
