#include "imaging/upright.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/image_io.h"
#include "imaging/vips_errors.h"

namespace nimbrel {

using vips::VError;
using vips::VImage;

namespace {

constexpr std::uint16_t ORIENTATION_TAG = 0x0112;
constexpr std::uint16_t SHORT_TYPE = 3;

bool valid_orientation(long value) { return value >= 1 && value <= 8; }

// Integers of a TIFF structure in its own byte order, every read bounds-checked.
class TiffView {
 public:
  TiffView(std::string_view bytes, bool big_endian) : bytes_(bytes), big_(big_endian) {}
  bool fits(std::size_t offset, std::size_t n) const {
    return offset <= bytes_.size() && n <= bytes_.size() - offset;
  }
  std::uint32_t number(std::size_t offset, int n) const {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const auto byte = static_cast<unsigned char>(bytes_[offset + (big_ ? i : n - 1 - i)]);
      v = v << 8 | byte;
    }
    return v;
  }

 private:
  std::string_view bytes_;
  bool big_;
};

// Copies `image`'s pixels (8-bit, three bands) into a Mat.
cv::Mat mat_of(const VImage& image) {
  std::vector<unsigned char> pixels = pixels_of(image);
  return cv::Mat(image.height(), image.width(), CV_8UC3, pixels.data()).clone();
}

}  // namespace

int orientation_from_exif(std::string_view block) {
  constexpr std::string_view MAGIC("Exif\0\0", 6);
  if (block.substr(0, MAGIC.size()) != MAGIC) return 1;
  const std::string_view tiff = block.substr(MAGIC.size());
  if (tiff.size() < 8) return 1;
  const bool big = tiff[0] == 'M' && tiff[1] == 'M';
  if (!big && !(tiff[0] == 'I' && tiff[1] == 'I')) return 1;
  const TiffView view(tiff, big);
  if (view.number(2, 2) != 42) return 1;
  const std::size_t ifd = view.number(4, 4);
  if (!view.fits(ifd, 2)) return 1;
  const std::size_t entries = view.number(ifd, 2);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t entry = ifd + 2 + i * 12;
    if (!view.fits(entry, 12)) return 1;
    if (view.number(entry, 2) != ORIENTATION_TAG) continue;
    if (view.number(entry + 2, 2) != SHORT_TYPE || view.number(entry + 4, 4) < 1) return 1;
    const long value = view.number(entry + 8, 2);
    return valid_orientation(value) ? static_cast<int>(value) : 1;
  }
  return 1;
}

int orientation_of(const VImage& header, bool is_heif) {
  if (is_heif || header.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  int value = 1;
  const VipsWork work;
  if (vips_image_get_int(header.get_image(), VIPS_META_ORIENTATION, &value) != 0) {
    vips_error_clear();
    return 1;
  }
  return valid_orientation(value) ? value : 1;
}

bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

std::pair<int, int> upright_size(int width, int height, int orientation) {
  if (swaps_sides(orientation)) return {height, width};
  return {width, height};
}

cv::Mat to_upright(const cv::Mat& stored, int orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2:
      cv::flip(stored, out, 1);
      return out;
    case 3:
      cv::flip(stored, out, -1);
      return out;
    case 4:
      cv::flip(stored, out, 0);
      return out;
    case 5:
      cv::transpose(stored, out);
      return out;
    case 6:
      cv::rotate(stored, out, cv::ROTATE_90_CLOCKWISE);
      return out;
    case 7: {
      cv::Mat turned;
      cv::transpose(stored, turned);
      cv::flip(turned, out, -1);
      return out;
    }
    case 8:
      cv::rotate(stored, out, cv::ROTATE_90_COUNTERCLOCKWISE);
      return out;
    default:
      return stored;
  }
}

PixelBox stored_box(const PixelBox& box, int orientation, double stored_width,
                    double stored_height) {
  const double w = stored_width, h = stored_height;
  // Where an upright point lies on the stored grid: the inverse of the turn.
  const auto stored_point = [&](double x, double y) -> std::pair<double, double> {
    switch (orientation) {
      case 2:
        return {w - x, y};
      case 3:
        return {w - x, h - y};
      case 4:
        return {x, h - y};
      case 5:
        return {y, x};
      case 6:
        return {y, h - x};
      case 7:
        return {w - y, h - x};
      case 8:
        return {w - y, x};
      default:
        return {x, y};
    }
  };
  const auto [ax, ay] = stored_point(box.x1, box.y1);
  const auto [bx, by] = stored_point(box.x2, box.y2);
  return PixelBox{std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
}

cv::Mat srgb_from_profile(const cv::Mat& rgb, const std::string& icc) {
  if (icc.empty() || rgb.empty() || rgb.type() != CV_8UC3) return rgb;
  // An RGB profile says so at bytes 16-19 of its header; others (grey, CMYK) do not fit
  // three-band pixels.
  if (icc.size() < 128 || icc.compare(16, 4, "RGB ") != 0) return rgb;
  init_vips();
  const VipsWork work;
  try {
    const cv::Mat packed = rgb.isContinuous() ? rgb : rgb.clone();
    VImage image = VImage::new_from_memory(packed.data, packed.total() * packed.elemSize(),
                                           packed.cols, packed.rows, 3, VIPS_FORMAT_UCHAR);
    image = image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, icc.data(), icc.size());
    const VImage out = image.icc_transform("srgb", VImage::option()
                                                       ->set("embedded", true)
                                                       ->set("intent", VIPS_INTENT_RELATIVE)
                                                       ->set("depth", 8));
    if (out.bands() != 3 || out.format() != VIPS_FORMAT_UCHAR) return rgb;
    return mat_of(out);
  } catch (const VError&) {
    vips_error_clear();
    return rgb;
  } catch (const ImageError&) {
    return rgb;
  }
}

VImage srgb_by_profile(const VImage& image) {
  if (image.get_typeof(VIPS_META_ICC_NAME) == 0) return image;
  const VipsWork work;
  try {
    VImage source = image;
    if (source.has_alpha())
      source = source.extract_band(0, VImage::option()->set("n", source.bands() - 1));
    return source.icc_transform("srgb", VImage::option()
                                            ->set("embedded", true)
                                            ->set("intent", VIPS_INTENT_RELATIVE)
                                            ->set("depth", 8));
  } catch (const VError&) {
    vips_error_clear();
    return image;
  }
}

}  // namespace nimbrel
