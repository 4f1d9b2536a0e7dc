// What earlier runs into an output folder did, as plan generation needs it: so that a
// plan made again (Continue after a run cut short, a second Move into a finished folder)
// never plans a placed file a second time, nor gives it another name.
//
// Built from the output folder's journal by the caller (the journal lives a room above
// this one); plain values, read on the worker pool while the plan is made.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>

namespace nimbrel {

struct EarlierRuns {
  // The destination each plan key was last planned to, for keys whose file an earlier
  // run placed or began to place (and no undo took back): a plan made again gives the
  // key the same destination, so the run finds it done instead of naming it anew.
  std::unordered_map<std::string, std::string> planned;
  // For each file an earlier run moved into the output folder, the plan key it came by:
  // a catalogued photo lying there is that key's file, already in its place.
  std::unordered_map<std::string, std::string> key_at;
};

// Reads what earlier runs did into an absolute, normal output folder; called on the pool.
using EarlierRunsReader = std::function<EarlierRuns(const std::filesystem::path& root)>;

}  // namespace nimbrel
