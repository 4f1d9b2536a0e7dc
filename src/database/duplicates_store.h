// The catalogue side of duplicate detection: the photos that have a perceptual hash,
// rewriting every photo's duplicate marks, and the stored groups.
//
// The Task operations: call from the loop, each is one connection and one transaction.
// The _on operations run on a Connection inside Catalogue::run_write (a catalogue
// thread), so that detection rewrites every mark and the user's choices in one commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "database/catalogue.h"

namespace nimbrel {

struct HashedPhoto {
  std::int64_t id = 0;
  std::string perceptual_hash;  // as text, also when it was stored as a blob
  std::optional<double> quality_score;
  std::optional<std::int64_t> width, height, file_size;
  std::string path;
  std::string filename;
  std::optional<std::string> file_hash;  // MD5
  std::optional<std::string> taken_at, camera_make, camera_model;
};

// Every photo with a perceptual hash, in id order.
Task<std::vector<HashedPhoto>> list_hashed_photos(Catalogue& catalogue);

// Takes every photo out of its duplicate group.
void clear_duplicate_marks_on(Connection& c);
// Puts the photo into duplicate group `group`, kept or not.
void mark_duplicate_on(Connection& c, std::int64_t photo_id, std::int64_t group, bool kept);

struct StoredDuplicateGroup {
  Json group_id;  // the group number as stored
  std::int64_t count = 0;
  // id, filename, taken_at, quality_score, is_best_in_group, file_size; the kept photo
  // first, then by quality, unscored last.
  Rows photos;
};

// The `limit` largest stored groups (a negative limit lists all), largest first.
Task<std::vector<StoredDuplicateGroup>> list_duplicate_groups(Catalogue& catalogue,
                                                              std::int64_t limit);

}  // namespace nimbrel
