// The catalogue reads behind finding photos: by words (the stored scene embeddings) and
// by likeness (the perceptual hashes). Every statement of these features lives here.
//
// Call the Task operations from the loop; their statements run on the catalogue's pool.
// The callbacks of the streaming reads run on that pool too, while the caller waits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.h"
#include "database/catalogue.h"

namespace nimbrel {

// A photo's perceptual-hash text as stored (a blob read as its bytes).
struct PhotoHash {
  std::int64_t id = 0;
  std::string perceptual_hash;
};

// What the page shows of a photo found by likeness or by words.
struct PhotoCard {
  std::int64_t id = 0;
  std::string path;
  std::string filename;
  std::optional<std::string> taken_at;
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> quality_score;
  std::optional<std::string> perceptual_hash;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
};

// One analysed row as the analysis left it: its stamp and its embedding text (absent
// when the analysis could not read the photo).
struct StoredEmbeddingView {
  std::int64_t id = 0;
  std::string_view processed_at;
  std::optional<std::string_view> clip_embedding;  // valid only during the callback
};

// Every hashed photo, lowest id first.
Task<std::vector<PhotoHash>> list_photo_hashes(Catalogue& catalogue);

// The cards of the given photos, lowest id first; ids no longer catalogued are left out.
Task<std::vector<PhotoCard>> get_photo_cards(Catalogue& catalogue,
                                             const std::vector<std::int64_t>& ids);

// Hands every analysed photo to `fn`, on a catalogue thread, in id order.
Task<> for_each_analysed_embedding(Catalogue& catalogue,
                                   const std::function<void(const StoredEmbeddingView&)>& fn);

// What the analysis stored since an earlier read: the id and stamp of every photo
// analysed at or after the stamp `since`, lowest id first (a photo analysed again shows
// up again with its new stamp), read through the stamp index; and the highest photo id
// in the catalogue, which falls only when photos are deleted or the file replaced.
struct AnalysedSince {
  std::int64_t highest_photo_id = 0;
  std::vector<std::pair<std::int64_t, std::string>> analysed;
};
//
// The photos stamped exactly `since` are listed only when their number is no longer
// `known_at_since` or a photo was added (the highest id is above `known_highest_id`):
// otherwise they are the ones the caller has read, and a catalogue analysed in one go,
// every photo with the same stamp, is not listed again on every look.
Task<AnalysedSince> list_analysed_since(Catalogue& catalogue, const std::string& since,
                                        std::size_t known_at_since = 0,
                                        std::int64_t known_highest_id = 0);

// How many photos are analysed with a stamp at or before `stamp` and an id at or below
// `highest_id`: a saved copy of the embeddings that knows fewer has missed a deletion or
// a new analysis of a photo it holds.
Task<std::int64_t> count_analysed_through(Catalogue& catalogue, const std::string& stamp,
                                          std::int64_t highest_id);

// The embeddings of the given photos, in the same streaming form.
Task<> for_each_embedding_of(Catalogue& catalogue, const std::vector<std::int64_t>& ids,
                             const std::function<void(const StoredEmbeddingView&)>& fn);

}  // namespace nimbrel
