/*
 * Sorts files into sets showing the same picture by shrinking each to a small square grid of Lab
 * colours and comparing the grids cell by cell. split_by_picture drives the work: a member whose
 * MD5 is already in a set joins it undecoded, and others go through look_at, which takes its
 * pixels from stored_rgb, and then same_picture. A set is represented by the look of its first
 * decoded member, so the order of the members can affect the outcome.
 */
#include "dedupe/picture_check.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include <opencv2/imgproc.hpp>

#include "imaging/image_io.h"
#include "imaging/jpeg_codec.h"

namespace nimbrel {
namespace {

// Measured on re-saves at quality 40 to 95, resized copies and recoloured copies (see
// the labelled set in the tests): copies stay below a mean of 2 and a 95th percentile
// of 5; a colour change that keeps the grey picture, or another photo, lies far above.
constexpr double MAX_MEAN_DISTANCE = 4.0;
// The mean alone would let a strong change in a small area pass; this limit catches one that
// covers more than about a twentieth of the cells.
constexpr double MAX_P95_DISTANCE = 10.0;
// The decode is at least this many pixels a side, so that each cell averages several.
constexpr int LOOK_DECODE_SIDE = 2 * LOOK_SIDE;

// `width` and `height` receive the picture's full size, while the returned pixels may be much
// smaller.
cv::Mat stored_rgb(const std::string& path, int& width, int& height) {
  {
    // The inner block destroys the reader before the general path below opens the same file. JPEGs
    // it does not decode to RGB take that path too.
    JpegReader reader(path);
    if (reader.is_jpeg() && reader.decodes_to_rgb()) {
      width = reader.width();
      height = reader.height();
      const int shrink = jpeg_shrink_for(width, height, LOOK_DECODE_SIDE, LOOK_DECODE_SIDE);
      // Reserved before decoding and held by a named object, which lives until decode_rgb has
      // returned.
      const DecodeBudget::Reservation memory =
          DecodeBudget::process().reserve(reader.decode_bytes(shrink), "JPEG");
      return reader.decode_rgb(shrink);
    }
  }
  const OpenedImage opened = open_image(path);
  width = opened.width();
  height = opened.height();
  const int shrink = opened.format == ImageFormat::jpeg
                         ? jpeg_shrink_for(width, height, LOOK_DECODE_SIDE, LOOK_DECODE_SIDE)
                         : 1;
  const DecodeBudget::Reservation memory = reserve_decode(path, opened, shrink);
  const vips::VImage small =
      resize_to(to_rgb8(decode_pixels(path, opened, shrink)), LOOK_SIDE, LOOK_SIDE);
  std::vector<unsigned char> pixels = pixels_of(small);
  // The Mat only wraps the vector's memory, which is gone on return; clone() gives the result its
  // own copy.
  return cv::Mat(small.height(), small.width(), CV_8UC3, pixels.data()).clone();
}

}  // namespace

std::optional<PictureLook> look_at(const std::string& path) {
  try {
    PictureLook look;
    cv::Mat rgb = stored_rgb(path, look.width, look.height);
    // compare_looks divides by the width, so a look must never carry a zero size.
    if (rgb.empty() || look.width <= 0 || look.height <= 0) return std::nullopt;
    cv::Mat cells;
    // Area averaging suits shrinking; a picture short on either side is interpolated instead. The
    // square grid discards the proportions, which is why the look keeps width and height.
    cv::resize(rgb, cells, cv::Size(LOOK_SIDE, LOOK_SIDE), 0, 0,
               rgb.cols >= LOOK_SIDE && rgb.rows >= LOOK_SIDE ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat unit;
    // OpenCV's Lab conversion expects floating-point RGB from 0 to 1; with 0 to 255 the distances
    // would not fit the limits above.
    cells.convertTo(unit, CV_32FC3, 1.0 / 255.0);
    cv::cvtColor(unit, look.lab, cv::COLOR_RGB2Lab);
    return look;
  } catch (const std::exception&) {
    // A file that cannot be read becomes "no look", so one bad file does not stop the whole check.
    return std::nullopt;
  }
}

LookDifference compare_looks(const PictureLook& a, const PictureLook& b) {
  LookDifference d;
  // b's height at a's aspect ratio, against b's own: resizing rounds each side.
  const double expected = static_cast<double>(b.width) * a.height / a.width;
  // The tolerance is 1% of the height but at least one pixel. Against 6000 × 4000, a 1000 × 667
  // copy is expected at 666.7 and passes, while 1000 × 700 is 33 off with 7 allowed and fails.
  d.same_aspect = std::abs(expected - b.height) <= std::max(1.0, 0.01 * b.height);
  std::vector<double> distances;
  distances.reserve(static_cast<std::size_t>(LOOK_SIDE) * LOOK_SIDE);
  for (int y = 0; y < LOOK_SIDE; ++y) {
    for (int x = 0; x < LOOK_SIDE; ++x) {
      const cv::Vec3f p = a.lab.at<cv::Vec3f>(y, x), q = b.lab.at<cv::Vec3f>(y, x);
      distances.push_back(cv::norm(p - q));
    }
  }
  double sum = 0;
  for (const double v : distances) sum += v;
  d.mean = sum / static_cast<double>(distances.size());
  // Integer arithmetic keeps the position inside the list: of 100 distances it is 95, the 96th
  // smallest.
  const auto at = distances.begin() + static_cast<std::ptrdiff_t>(distances.size() * 95 / 100);
  // Puts just that one element in its sorted place, cheaper than a full sort, and leaves the
  // others reordered.
  std::nth_element(distances.begin(), at, distances.end());
  d.p95 = *at;
  return d;
}

bool same_picture(const PictureLook& a, const PictureLook& b) {
  const LookDifference d = compare_looks(a, b);
  return d.same_aspect && d.mean <= MAX_MEAN_DISTANCE && d.p95 <= MAX_P95_DISTANCE;
}

std::vector<std::vector<std::int64_t>> split_by_picture(const std::vector<CheckMember>& members) {
  struct PictureSet {
    std::vector<std::size_t> positions;
    std::set<std::string> md5s;
    PictureLook look;
  };
  std::vector<PictureSet> sets;
  std::vector<std::size_t> unjudged;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const CheckMember& m = members[i];
    // A missing or empty MD5 matches nothing, so such a member is decoded.
    const auto same_bytes = std::find_if(sets.begin(), sets.end(), [&](const PictureSet& s) {
      return m.md5 && !m.md5->empty() && s.md5s.contains(*m.md5);
    });
    if (same_bytes != sets.end()) {
      same_bytes->positions.push_back(i);
      continue;
    }
    std::optional<PictureLook> look = look_at(m.path);
    if (!look) {
      unjudged.push_back(i);
      continue;
    }
    // The first set that matches wins, not the closest.
    auto home = std::find_if(sets.begin(), sets.end(),
                             [&](const PictureSet& s) { return same_picture(s.look, *look); });
    if (home == sets.end()) {
      sets.push_back(PictureSet{{}, {}, std::move(*look)});
      // push_back may move the sets in memory, so the iterator has to be taken anew.
      home = sets.end() - 1;
    }
    home->positions.push_back(i);
    // Recorded for members matched by look as well, so that later byte copies of them skip
    // decoding.
    if (m.md5 && !m.md5->empty()) home->md5s.insert(*m.md5);
  }
  if (!unjudged.empty()) {
    // Members without a look join the first set, or form one together if nothing could be decoded.
    // With 0 unreadable and 1 and 2 different pictures, the sets become {0, 1} and {2}, and the
    // second is dropped below.
    if (sets.empty()) sets.emplace_back();
    auto& first = sets.front().positions;
    first.insert(first.end(), unjudged.begin(), unjudged.end());
    // The ordering below reads front() as the smallest position, so the appended ones must be
    // sorted in.
    std::sort(first.begin(), first.end());
  }
  std::sort(sets.begin(), sets.end(), [](const PictureSet& a, const PictureSet& b) {
    return a.positions.front() < b.positions.front();
  });
  std::vector<std::vector<std::int64_t>> out;
  for (const PictureSet& s : sets) {
    // A picture left alone has no copy here and is not reported.
    if (s.positions.size() < 2) continue;
    std::vector<std::int64_t> ids;
    for (const std::size_t p : s.positions) ids.push_back(members[p].id);
    out.push_back(std::move(ids));
  }
  return out;
}

}  // namespace nimbrel
