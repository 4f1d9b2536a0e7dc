// The event grouping the page asks for and `nimbrel index` runs: one definition, so that
// the terminal and the page never group a library two ways.
//
// With `join_trips` (the page's switch, on unless the user turns it off; always on for
// the terminal) the days away from home join into one event each, measured from the
// home the user set or the one the photos give, and each trip is named after its main
// place by the offline geocoder. The user's event names and hand moves are carried over
// by the grouping itself wherever the new events match the old ones.
//
// Any thread; the namer it returns is safe on the pool.
#pragma once

#include "event_engine/grouping_job.h"

namespace nimbrel {

GroupingOptions page_grouping_options(bool join_trips);

}  // namespace nimbrel
