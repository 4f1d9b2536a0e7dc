// The catalogue operation scene analysis adds to the shared ones (get_unprocessed_photos,
// update_photo_ai): how many photos await analysis.
//
// Call from the loop; each operation is one catalogue connection run off the loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "database/catalogue.h"

namespace nimbrel {

// How many photos have no processed_at stamp.
Task<std::int64_t> count_unprocessed_photos(Catalogue& catalogue);

}  // namespace nimbrel
