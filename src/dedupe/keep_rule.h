// Which copy of a picture to keep, and why, in one place: duplicate detection marks the
// copy by it, the similar-photo view orders by it, and the duplicates view shows the
// reason it gives, so that the page never needs a copy of the rule.
//
// The rule, first difference deciding: the most pixels; then a copy that still carries
// its camera's metadata (capture time, camera make or model) over one that lost it;
// then the larger file (less compressed); then the higher quality score (a photo not
// analysed counts as 0); then the lowest id. A re-save of an original at the same size
// scores higher on the quality measure when its compression adds block edges, so the
// score comes only after everything that tells an original from its re-save.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// One photo of a group of look-alikes, with what decides which of them to keep.
struct KeepCandidate {
  std::int64_t id = 0;
  std::string filename;
  std::optional<std::int64_t> width, height;
  std::optional<std::int64_t> file_size;
  std::optional<double> quality;  // null before analysis
  bool camera_metadata = false;   // a capture time or a camera make or model is known

  std::int64_t pixels() const { return width && height ? *width * *height : 0; }
};

// Whether the photo's catalogue row still carries what its camera wrote.
bool has_camera_metadata(const std::optional<std::string>& taken_at,
                         const std::optional<std::string>& camera_make,
                         const std::optional<std::string>& camera_model);

// The candidate of a catalogue record with the photo's id, filename, pixel size, file size,
// quality score, capture time and camera (HashedPhoto, PhotoCard and the like).
template <class Photo>
KeepCandidate keep_candidate_of(const Photo& photo) {
  KeepCandidate c;
  c.id = photo.id;
  c.filename = photo.filename;
  c.width = photo.width;
  c.height = photo.height;
  c.file_size = photo.file_size;
  c.quality = photo.quality_score;
  c.camera_metadata = has_camera_metadata(photo.taken_at, photo.camera_make, photo.camera_model);
  return c;
}

// True when `a` is to be kept rather than `b`: a strict total order (ids differ).
bool keep_rather(const KeepCandidate& a, const KeepCandidate& b);

// The position of the member to keep. `group` must not be empty.
std::size_t best_member(const std::vector<KeepCandidate>& group);

// The sentence the duplicates view shows for a group: why the kept copy is kept, in
// plain words naming the deciding difference; that the choice was made by hand, naming
// the rule's own pick, when the kept copies are not the rule's; or that none is kept.
// `kept` holds the ids marked to keep.
std::string keep_reason(const std::vector<KeepCandidate>& group,
                        const std::vector<std::int64_t>& kept);

}  // namespace nimbrel
