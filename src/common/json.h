// The one JSON value type of the system. Ordered, because key order is meaningful
// everywhere: catalogue rows keep column order, events keep the order a job built
// them in, and a plan's member order is its execution order.
#pragma once

#include <nlohmann/json.hpp>

namespace nimbrel {

using Json = nlohmann::ordered_json;

}  // namespace nimbrel
