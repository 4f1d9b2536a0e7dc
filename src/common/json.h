// The one JSON value type of the system. Ordered, because key order is meaningful
// everywhere: catalogue rows keep column order, events keep the order a job built
// them in, and a plan's member order is its execution order.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace nimbrel {

using Json = nlohmann::ordered_json;

// The value, or null when there is none: how a column that may be empty is sent.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace nimbrel
