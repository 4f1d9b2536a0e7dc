// Telling copies of one picture from different pictures that share a perceptual hash.
//
// The hash sees only the coarse grey structure of a 32 x 32 square, so two different
// photos can share it, and so can a photo and a recoloured version of it (a colour
// change that keeps the grey picture). Before photos are called copies they are looked
// at: each decoded at a reduced scale (a JPEG from its DC coefficients), reduced to a
// small grid of colour cells on the stored pixel grid, as the hash was computed, and
// compared in aspect ratio and in colour (CIELAB distance per cell). Re-saves at any
// usual JPEG quality, resized copies and copies without EXIF stay together; different
// pictures part.
//
// Pure functions of the files; call from a worker thread (decoding draws on the
// process's decode budget).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace nimbrel {

// What the comparison needs of one picture.
struct PictureLook {
  int width = 0;  // stored pixel size
  int height = 0;
  cv::Mat lab;  // LOOK_SIDE x LOOK_SIDE cells, CIELAB, 32-bit float
};

inline constexpr int LOOK_SIDE = 24;

// The look of the image file at `path`; nothing when it cannot be decoded.
std::optional<PictureLook> look_at(const std::string& path);

// How far apart two looks are: the mean and the 95th percentile of the per-cell CIELAB
// distances, and whether their aspect ratios agree (within a pixel of rounding or 1 %).
struct LookDifference {
  bool same_aspect = false;
  double mean = 0;
  double p95 = 0;
};
LookDifference compare_looks(const PictureLook& a, const PictureLook& b);

// Whether two looks show the same picture.
bool same_picture(const PictureLook& a, const PictureLook& b);

// A group of photos sharing a hash, split into sets of verified copies.
struct CheckMember {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::string> md5;
};

// The members of one hash group, split into sets that show the same picture, each in
// the members' order, the sets ordered by their first member. Members with equal MD5
// are one picture without a look. A member that cannot be decoded is not judged: it
// stays with the first set. Sets of one member are dropped.
std::vector<std::vector<std::int64_t>> split_by_picture(const std::vector<CheckMember>& members);

}  // namespace nimbrel
