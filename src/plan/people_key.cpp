#include "plan/people_key.h"

#include <algorithm>

namespace nimbrel {

namespace {

// prefix + `head` with "%" and "_" escaped + "__" + path.
std::string escaped_key(std::string_view prefix, std::string_view head, std::string_view path) {
  std::string key(prefix);
  for (const char c : head) {
    if (c == '%') {
      key += "%25";
    } else if (c == '_') {
      key += "%5F";
    } else {
      key += c;
    }
  }
  key.append("__").append(path);
  return key;
}

// What follows the prefix, up to the separating "__" (npos: none).
std::size_t separator_of(std::string_view rest) { return rest.find("__"); }

std::string source_after(std::string_view key, std::string_view prefix) {
  const std::string_view rest = key.substr(std::min(key.size(), prefix.size()));
  const auto sep = separator_of(rest);
  return std::string(sep == std::string_view::npos ? rest : rest.substr(sep + 2));
}

}  // namespace

std::string people_key(std::string_view name, std::string_view path) {
  return escaped_key(PEOPLE_PREFIX, name, path);
}

bool is_people_key(std::string_view key) { return key.starts_with(PEOPLE_PREFIX); }

std::string people_key_source(std::string_view key) { return source_after(key, PEOPLE_PREFIX); }

std::string companion_key(std::string_view main, std::string_view path) {
  return escaped_key(COMPANION_PREFIX, main, path);
}

bool is_companion_key(std::string_view key) { return key.starts_with(COMPANION_PREFIX); }

std::string companion_key_main(std::string_view key) {
  const std::string_view rest = key.substr(std::min(key.size(), COMPANION_PREFIX.size()));
  const auto sep = separator_of(rest);
  if (sep == std::string_view::npos) return {};
  std::string main;
  for (std::size_t i = 0; i < sep; ++i) {
    const std::string_view at = rest.substr(i, 3);
    if (at == "%25" || at == "%5F") {
      main += at == "%25" ? '%' : '_';
      i += 2;
    } else {
      main += rest[i];
    }
  }
  return main;
}

std::string plan_entry_source(const std::string& key) {
  if (is_people_key(key)) return people_key_source(key);
  if (is_companion_key(key)) return source_after(key, COMPANION_PREFIX);
  return key;
}

}  // namespace nimbrel
