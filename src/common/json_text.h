// The JSON text form used on the wire (progress events, replies) and in the catalogue
// (embeddings, scene scores). It is byte-for-byte the text that Python's json.dumps
// writes with default settings, which earlier catalogues and the page rely on:
// ", " and ": " separators, \uXXXX escapes for everything outside ASCII (UTF-16
// surrogate pairs beyond U+FFFF), shortest round-trip reals with ".0" on whole values.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "common/json.h"

namespace nimbrel {

// Serialises `value` in the text form above. Never contains a line feed. Walks the
// value without recursion, so any nesting depth is written.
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

// How deeply arrays and objects may nest in a text that json_parse accepts. Every later
// walk over a parsed value (copies, comparisons) recurses once per level, so this bound
// is what keeps outside input from exhausting a thread's stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// What json_parse will hold for one text.
struct JsonParseLimits {
  std::size_t max_depth = MAX_JSON_DEPTH;
  // An upper bound, in bytes, on the memory the parsed value may take (estimated from
  // its nodes and strings as they are stored); 0 for none. Texts from the network get
  // a small multiple of their own length, so a text made of tiny values cannot make
  // the service hold many times its size.
  std::size_t max_memory = 0;
};

// A text refused because it goes past one of the limits above (rather than because
// it is not JSON).
class JsonLimitError : public std::invalid_argument {
 public:
  enum class Limit { depth, memory };
  JsonLimitError(Limit limit, const std::string& message)
      : std::invalid_argument(message), limit_(limit) {}
  Limit limit() const { return limit_; }

 private:
  Limit limit_;
};

// Parses JSON text; throws std::invalid_argument with a readable message on bad input,
// JsonLimitError (one of those) when the text goes past `limits`. Uses the stack
// only to a fixed depth, whatever the text.
Json json_parse(std::string_view text, const JsonParseLimits& limits = {});

}  // namespace nimbrel
