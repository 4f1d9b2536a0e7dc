// The one JSON value type of the system. Ordered, because key order is meaningful
// everywhere: catalogue rows keep column order, events keep the order a job built
// them in, and a plan's member order is its execution order.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace nimbrel {

using Json = nlohmann::ordered_json;

// An object's members in order, as the vector the ordered object keeps them in.
// ordered_json's own insert first searches every member for the key, so building a
// large object key by key is quadratic; a builder that knows its keys are new appends
// here instead (emplace_back), and a reader walks the members by position. `object`
// must hold an object. The cast is to the container's public base class.
using JsonMembers = Json::object_t::Container;
inline JsonMembers& members_of(Json& object) {
  return static_cast<JsonMembers&>(object.get_ref<Json::object_t&>());
}
inline const JsonMembers& members_of(const Json& object) {
  return static_cast<const JsonMembers&>(object.get_ref<const Json::object_t&>());
}

// The value, or null when there is none: how a column that may be empty is sent.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace nimbrel
