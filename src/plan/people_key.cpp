#include "plan/people_key.h"

#include <algorithm>

namespace nimbrel {

std::string people_key(std::string_view name, std::string_view path) {
  std::string key(PEOPLE_PREFIX);
  for (const char c : name) {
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

bool is_people_key(std::string_view key) { return key.starts_with(PEOPLE_PREFIX); }

std::string people_key_source(std::string_view key) {
  const std::string_view rest = key.substr(std::min(key.size(), PEOPLE_PREFIX.size()));
  const auto sep = rest.find("__");
  return std::string(sep == std::string_view::npos ? rest : rest.substr(sep + 2));
}

std::string plan_entry_source(const std::string& key) {
  return is_people_key(key) ? people_key_source(key) : key;
}

}  // namespace nimbrel
