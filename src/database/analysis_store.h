// The catalogue operations scene analysis adds to the shared ones (get_unprocessed_photos,
// update_photo_ai): how many photos await analysis, and which come after a given one.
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

// Stamps the videos and camera RAW files still without a processed_at stamp as done with
// no analysis (the scene model reads photos; a RAW's small embedded preview is no photo
// to judge quality by) and gives how many there were.
Task<std::int64_t> pass_over_videos(Catalogue& catalogue);

// How many photos have no processed_at stamp.
Task<std::int64_t> count_unprocessed_photos(Catalogue& catalogue);

// Up to `limit` photos without a stamp whose id is above `after_id`, lowest ids first. A
// run passes the last id it took, so that the photos it had to leave unanalysed (to be
// tried by the next run) are not offered to it again.
Task<std::vector<PendingPhoto>> get_unprocessed_photos_after(Catalogue& catalogue,
                                                             std::int64_t limit,
                                                             std::int64_t after_id);

}  // namespace nimbrel
