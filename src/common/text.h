// Byte-level text helpers shared by the JSON text form, the HTTP frame and the EXIF
// reader: one UTF-8 decoder (so every room agrees on what is well-formed) and one
// hexadecimal digit reader.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbrel {

// Decodes the UTF-8 sequence that starts at s[i] into `cp`; returns its length in bytes,
// or 0 when the bytes there are not well-formed (overlong forms, surrogates, values above
// U+10FFFF, stray continuation bytes and cut-off sequences all count as malformed).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// True when all of `s` is well-formed UTF-8 in the sense of decode_utf8.
bool is_valid_utf8(std::string_view s);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_value(char c);

}  // namespace nimbrel
