// The JSON text form used on the wire (progress events, replies) and in the catalogue
// (embeddings, scene scores). It is byte-for-byte the text that Python's json.dumps
// writes with default settings, which earlier catalogues and the page rely on:
// ", " and ": " separators, \uXXXX escapes for everything outside ASCII (UTF-16
// surrogate pairs beyond U+FFFF), shortest round-trip reals with ".0" on whole values.
//
// Pure functions; any thread may call them.
#pragma once

#include <string>

#include "common/json.h"

namespace nimbrel {

// Serialises `value` in the text form above. Never contains a line feed.
// Bytes of a string that are not valid UTF-8 are written as \udcXX (the
// surrogate-escape convention), so odd file names survive a round trip.
std::string json_dumps(const Json& value);

// The shortest decimal text that reads back to `x`, in Python's repr form:
// "100.0", "0.1", "3.0517578125e-05", "1e+16", "NaN", "Infinity".
std::string format_real(double x);

// `x` rounded to `ndigits` decimals: the exact binary value is rounded to the
// nearest multiple of 10^-ndigits, exact halves to the even digit, and the nearest
// double to that decimal is returned (0.125 -> 0.12, 2.675 -> 2.67, 16.875 -> 16.88).
double round_to(double x, int ndigits);

// Parses JSON text; throws std::invalid_argument with a readable message on bad input.
Json json_parse(std::string_view text);

}  // namespace nimbrel
