# Turns a file into a C++ source holding its bytes: embed(IN OUT SYMBOL).
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _n "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <cstddef>\nnamespace quorlen::embedded {\nextern const unsigned char ${SYMBOL}[] = {${_bytes} 0};\nextern const std::size_t ${SYMBOL}_size = ${_n};\n}\n")
