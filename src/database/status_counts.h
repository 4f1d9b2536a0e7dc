// Counts the status shows, kept in the catalogue beside the rows they count.
//
// Counting the tables on every status request reads every photo and face (a third of a
// second at 100,000 photos). Triggers instead adjust one row per count in the same
// statement that adds, removes or changes a counted row, so a count is committed or
// rolled back together with its rows, whichever code or process writes them.
#pragma once

#include "database/connection.h"

namespace nimbrel {

// The schema step: the counts table, seeded from the rows the file holds, and the
// triggers that keep it exact from then on.
void add_status_counts(Connection& c);

}  // namespace nimbrel
