#include "common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "common/text.h"

namespace nimbrel {
namespace {

void append_u16(std::string& out, unsigned unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  out += hex[(unit >> 12) & 0xF];
  out += hex[(unit >> 8) & 0xF];
  out += hex[(unit >> 4) & 0xF];
  out += hex[unit & 0xF];
}

void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            append_u16(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      append_u16(out, 0xDC00 + c);  // surrogate escape of an undecodable byte
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_u16(out, 0xD800 + (v >> 10));
      append_u16(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u16(out, cp);
    }
    i += len;
  }
  out += '"';
}

void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out += format_real(v.get<double>());
      break;
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      throw std::invalid_argument("value cannot be written as JSON");
  }
}

// Writes `root` with an explicit stack of open containers rather than by recursion, so
// that no value, however deeply nested, can exhaust the thread's stack.
void append_value(std::string& out, const Json& root) {
  struct Open {
    const Json* container;
    std::size_t next;  // index of the next item to write
  };
  std::vector<Open> open;
  const Json* v = &root;
  while (v != nullptr) {
    if (v->is_array() || v->is_object()) {
      const bool array = v->is_array();
      if (v->empty()) {
        out += array ? "[]" : "{}";
      } else {
        out += array ? '[' : '{';
        open.push_back(Open{v, 0});
      }
    } else {
      append_scalar(out, *v);
    }
    // The next value to write: the following item of the innermost open container,
    // after closing every container that has none left.
    v = nullptr;
    while (!open.empty() && v == nullptr) {
      Open& top = open.back();
      const bool array = top.container->is_array();
      if (top.next == top.container->size()) {
        out += array ? ']' : '}';
        open.pop_back();
        continue;
      }
      if (top.next > 0) out += ", ";
      if (array) {
        v = &top.container->get_ref<const Json::array_t&>()[top.next];
      } else {
        const auto& member = members_of(*top.container)[top.next];
        append_string(out, member.first);
        out += ": ";
        v = &member.second;
      }
      ++top.next;
    }
  }
}

}  // namespace

std::string format_real(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits in scientific form, then laid out the way repr does.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const size_t e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  const int exp10 = std::atoi(sci.c_str() + e_pos + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int ndigits = static_cast<int>(digits.size());

  std::string out = negative ? "-" : "";
  if (exp10 >= -4 && exp10 < 16) {
    if (exp10 < 0) {
      out += "0." + std::string(-exp10 - 1, '0') + digits;
    } else if (exp10 + 1 >= ndigits) {
      out += digits + std::string(exp10 + 1 - ndigits, '0') + ".0";
    } else {
      out += digits.substr(0, exp10 + 1) + "." + digits.substr(exp10 + 1);
    }
  } else {
    out += digits.substr(0, 1);
    if (ndigits > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += e;
  }
  return out;
}

double round_to(double x, int ndigits) {
  if (!std::isfinite(x) || ndigits > 300) return x;
  // glibc's printf rounds the exact binary value, ties to even: exactly the rule.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", ndigits < 0 ? 0 : ndigits, x);
  double r = std::strtod(buf, nullptr);
  if (r == 0.0) r = std::copysign(0.0, x);
  return r;
}

std::string json_dumps(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

namespace {

// File names that are not valid UTF-8 leave json_dumps as lone surrogates \udc80-\udcff
// (one per undecodable byte). The parser below refuses lone surrogates, so before
// parsing each one is swapped for a stand-in code point (U+10FF80 + byte - 0x80, in a
// private-use plane), and while the document is built every stand-in becomes its byte
// again. Texts that already hold a stand-in are left to the parser as they are.
constexpr unsigned STAND_IN_BASE = 0x10FF00;

unsigned hex4(std::string_view t, size_t at) {
  if (at + 4 > t.size()) return 0x10000;
  unsigned v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const int h = hex_value(t[k]);
    if (h < 0) return 0x10000;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return v;
}

// The text with lone \udcXX escapes replaced by stand-ins; empty when there are none.
std::string replace_lone_surrogates(std::string_view t) {
  if (t.find("\\udc") == std::string_view::npos && t.find("\\uDC") == std::string_view::npos)
    return {};
  if (t.find("\xf4\x8f\xbe") != std::string_view::npos ||
      t.find("\xf4\x8f\xbf") != std::string_view::npos)
    return {};
  std::string out;
  bool in_string = false, replaced = false;
  unsigned previous_escape = 0;  // the last \u value written just before, for pairs
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      previous_escape = 0;
      out += c;
    } else if (c == '\\' && i + 1 < t.size()) {
      if (t[i + 1] == 'u') {
        const unsigned v = hex4(t, i + 2);
        const bool paired = previous_escape >= 0xD800 && previous_escape <= 0xDBFF;
        if (v >= 0xDC80 && v <= 0xDCFF && !paired) {
          const char32_t cp = STAND_IN_BASE + (v - 0xDC00);
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
          replaced = true;
          previous_escape = 0;
          i += 5;
          continue;
        }
        previous_escape = v;
        out.append(t.substr(i, 6));
        i += 5;
        continue;
      }
      previous_escape = 0;
      out += c;
      out += t[++i];
    } else {
      previous_escape = 0;
      out += c;
    }
  }
  return replaced ? out : std::string();
}

// Turns every stand-in back into the byte it stands for.
void restore_bytes(std::string& s) {
  size_t pos = 0;
  while ((pos = s.find("\xf4\x8f", pos)) != std::string::npos) {
    if (pos + 3 < s.size() && (static_cast<unsigned char>(s[pos + 2]) & 0xFE) == 0xBE) {
      const unsigned byte = ((static_cast<unsigned char>(s[pos + 2]) & 0x01) << 6) |
                            (static_cast<unsigned char>(s[pos + 3]) & 0x3F);
      s.replace(pos, 4, 1, static_cast<char>(byte | 0x80));
    }
    ++pos;
  }
}

// What holding a parsed value costs, as the estimate that JsonParseLimits::max_memory
// is checked against: the node itself, the heap object behind a string or container
// (with the allocator's own overhead), and a string's characters beyond the length the
// string keeps inline.
constexpr std::size_t HEAP_OVERHEAD = 16;
constexpr std::size_t INLINE_CHARS = 15;

std::size_t text_cost(std::size_t length) {
  return length <= INLINE_CHARS ? 0 : ((length + 1 + 15) & ~std::size_t{15}) + HEAP_OVERHEAD;
}

// Builds the document the way nlohmann's own parser does (a repeated key keeps its
// first place and takes the last value), but appends members directly: the ordered
// object's insert searches every member first, which makes a plan of 100,000 entries
// take half a minute to read. Large objects get a side index for repeated keys.
//
// The parser hands over one token at a time and keeps only a bit per open container,
// so nothing here recurses; the nesting limit and the memory estimate are checked as
// each value arrives, before it is stored.
class OrderedDomBuilder : public nlohmann::json_sax<Json> {
 public:
  OrderedDomBuilder(Json& root, const JsonParseLimits& limits, bool restore)
      : root_(root), limits_(limits), restore_(restore) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override {
    if (restore_) restore_bytes(v);
    charge(sizeof(string_t) + HEAP_OVERHEAD + text_cost(v.size()));
    return add(Json(std::move(v)));
  }
  bool binary(binary_t& v) override { return add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (restore_) restore_bytes(k);
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw std::invalid_argument(std::string("invalid JSON: ") + e.what());
  }

 private:
  using Members = JsonMembers;

  // Finds an object's members by key through their positions, so the index holds no
  // second copy of any key. The position NEW_KEY stands for the key being placed.
  static constexpr std::size_t NEW_KEY = static_cast<std::size_t>(-1);
  struct KeyOf {
    const Members* members;
    const std::string* new_key;
    const std::string& operator()(std::size_t i) const {
      return i == NEW_KEY ? *new_key : (*members)[i].first;
    }
  };
  struct KeyHash {
    KeyOf key;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string>()(key(i)); }
  };
  struct KeyEqual {
    KeyOf key;
    bool operator()(std::size_t a, std::size_t b) const { return key(a) == key(b); }
  };
  using Index = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

  struct Level {
    Json* value;
    std::unique_ptr<Index> index;  // made once an object grows large
  };
  static constexpr std::size_t INDEX_FROM = 32;
  static constexpr std::size_t INDEX_ENTRY_COST = 40;  // node and bucket of the index

  void charge(std::size_t bytes) {
    used_ += bytes;
    if (limits_.max_memory != 0 && used_ > limits_.max_memory)
      throw JsonLimitError(JsonLimitError::Limit::memory,
                           "JSON text would take more than " +
                               std::to_string(limits_.max_memory >> 20) +
                               " MiB of memory to hold; it is not accepted");
  }

  Index& index_of(Level& level, Members& members) {
    if (!level.index) {
      const KeyOf key{&members, &key_};
      level.index = std::make_unique<Index>(members.size() * 2, KeyHash{key}, KeyEqual{key});
      for (std::size_t i = 0; i < members.size(); ++i) level.index->insert(i);
    }
    return *level.index;
  }

  // Places `v` in the open container (or as the root) and returns where it went.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      charge(sizeof(Json));
      root_ = std::move(v);
      return &root_;
    }
    Level& top = stack_.back();
    if (top.value->is_array()) {
      charge(sizeof(Json));
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    Members& members = members_of(*top.value);
    std::optional<std::size_t> at;
    if (members.size() >= INDEX_FROM) {
      Index& index = index_of(top, members);
      if (auto it = index.find(NEW_KEY); it != index.end()) at = *it;
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key_) at = i;
      }
    }
    if (at) {
      members[*at].second = std::move(v);
      return &members[*at].second;
    }
    charge(sizeof(Members::value_type) + text_cost(key_.size()) +
           (top.index ? INDEX_ENTRY_COST : 0));
    members.emplace_back(std::move(key_), std::move(v));
    if (top.index) top.index->insert(members.size() - 1);
    return &members.back().second;
  }
  bool add(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    if (stack_.size() >= limits_.max_depth)
      throw JsonLimitError(JsonLimitError::Limit::depth,
                           "JSON text nests arrays and objects deeper than " +
                               std::to_string(limits_.max_depth) + " levels; it is not accepted");
    charge(HEAP_OVERHEAD + sizeof(Json::array_t));
    stack_.push_back(Level{place(std::move(container)), nullptr});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  const JsonParseLimits& limits_;
  const bool restore_;
  std::size_t used_ = 0;
  std::vector<Level> stack_;
  std::string key_;
};

}  // namespace

Json json_parse(std::string_view text, const JsonParseLimits& limits) {
  const std::string swapped = replace_lone_surrogates(text);
  const bool restore = !swapped.empty();
  const std::string_view input = restore ? std::string_view(swapped) : text;
  Json root;
  OrderedDomBuilder builder(root, limits, restore);
  Json::sax_parse(input.begin(), input.end(), &builder);
  return root;
}

}  // namespace nimbrel
