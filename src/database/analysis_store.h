// The catalogue operations of scene analysis: which photos await analysis, and storing
// one photo's five analysis values together with its processed_at stamp.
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

// The five analysis columns of one photo.
struct PhotoAnalysis {
  std::string clip_embedding;  // embedding JSON text
  std::string clip_labels;     // label-score JSON text
  double blur_score = 0;
  double brightness = 0;
  double quality_score = 0;
};

struct PendingPhoto {
  std::int64_t id = 0;
  std::string path;
};

// How many photos have no processed_at stamp.
Task<std::int64_t> count_unprocessed_photos(Catalogue& catalogue);

// Up to `limit` photos without a stamp, lowest ids first.
Task<std::vector<PendingPhoto>> next_unprocessed_photos(Catalogue& catalogue, std::int64_t limit);

// Writes the photo's five analysis columns (all null for nullopt: its image could not be
// read) and stamps processed_at, as one committed write.
Task<> store_photo_analysis(Catalogue& catalogue, std::int64_t photo_id,
                            const std::optional<PhotoAnalysis>& analysis);

}  // namespace nimbrel
