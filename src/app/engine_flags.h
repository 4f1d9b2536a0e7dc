// The flags the service and `nimbrel index` share for how photos are worked on: the
// decode budget and the scene model's precision. Both programs take them alike.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/decode_budget.h"

namespace CLI {
class App;
}

namespace nimbrel {

struct EngineFlags {
  std::int64_t decode_budget_mb = DEFAULT_DECODE_BUDGET >> 20;
  std::string precision = "float32";
};

// Adds --decode-budget-mb and --precision to `cli`, read into `flags`.
void add_engine_flags(CLI::App& cli, EngineFlags& flags);

// Sets the process's decode budget and precision from parsed flags. A precision this
// processor cannot run is refused: "PROGRAM: REASON" on standard error, false returned,
// and the caller exits with status 2.
bool apply_engine_flags(const EngineFlags& flags, const char* program);

}  // namespace nimbrel
