// The organisation plan: for every catalogued photo whose file still exists, where it
// goes in a new folder tree below a chosen output root, and which photos are copied
// into per-person folders. Generating a plan changes nothing on disk or in the
// catalogue; the plan travels to the page in the last progress event and comes back
// for execution.
//
// The plan is an object from source key to destination text, in execution order:
// first the main entries (key: the photo's catalogued path) in photo order, each followed
// by its companions (key: "__with__" + the photo's path + "__" + the companion's path; see
// people_key.h), which execution carries out with it as one unit, then the people entries
// (key: "__people__" + person name + "__" + path).
//
// Call from the loop. The catalogue read runs on the catalogue's pool; the planning
// itself (every photo's existence test, place look-ups and names) runs on the worker
// pool as one step, so a slow disk never holds the loop.
#pragma once

#include <string>

#include "common/json.h"
#include "common/progress.h"
#include "database/catalogue.h"
#include "plan/earlier_runs.h"

namespace nimbrel {

// The defaults that the request's options are laid over, key by key.
extern const Json DEFAULT_OPTIONS;

// Emits {"status": "loading"}, {"status": "planning"} and {"status": "done", "total",
// "folders", "years", "plan", "root", "sources", "companion_of", "not_organised"}:
// "sources" gives the source path of every people and companion entry by its key,
// "companion_of" the main file's path of every companion entry. "not_organised" lists
// every file below the scanned folders that the plan leaves where it is ({"total",
// "by_kind", "files": [{"path", "kind"}]}, see left_behind.h). An option of the wrong
// kind, a catalogue failure, an existence test that fails for a reason other than
// absence, or an output folder that execution would refuse (see destination.h) throws,
// so the stream ends with its error event and no plan.
//
// `earlier` tells what earlier runs into the output folder did (see earlier_runs.h): a
// photo an earlier run moved there is planned under the key it came by and to the place
// it lies, a key an earlier run placed or began to place keeps its destination, and the
// people copies of a moved photo keep the key they were made by, so that execution
// finds them done. Without it every photo is planned afresh.
Task<> generate_plan(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                     std::string output_path, Json options, EarlierRunsReader earlier = {});

}  // namespace nimbrel
