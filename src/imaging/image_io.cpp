#include "imaging/image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/unique_fd.h"
#include "imaging/jpeg_codec.h"
#include "imaging/raw_io.h"
#include "imaging/upright.h"
#include "imaging/video_io.h"
#include "imaging/vips_errors.h"

namespace nimbrel {

using vips::VError;
using vips::VImage;

namespace {

// Runs libvips work, turning its failures into VipsFailure with a readable reason. The
// text is libvips' shared one; own_vips_errors() around the whole operation makes it the
// call's own.
template <class F>
auto guarded(F fn) -> decltype(fn()) {
  const VipsWork work;
  try {
    return fn();
  } catch (const VError& e) {
    vips_error_clear();
    std::string what = e.what();
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
    for (auto& c : what) {
      if (c == '\n') c = ';';
    }
    throw VipsFailure(what.empty() ? "image could not be decoded" : what);
  }
}

std::string first_bytes(const std::string& path, std::size_t n) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw file_error(errno);
  std::string buf(n, '\0');
  const ssize_t got = ::read(fd.get(), buf.data(), n);
  if (got < 0) throw file_error(errno);
  buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return buf;
}

ImageFormat sniff_format(const std::string& path) {
  // JPEG, by far the commonest, is told by its first bytes without asking every
  // loader libvips has.
  if (first_bytes(path, 3) == "\xFF\xD8\xFF") return ImageFormat::jpeg;
  std::string name;
  {
    const VipsWork work;
    const char* loader = vips_foreign_find_load(path.c_str());
    if (loader == nullptr) {
      vips_error_clear();
      throw ImageError("not a recognised image format");
    }
    name = loader;
  }
  if (name == "VipsForeignLoadJpegFile") return ImageFormat::jpeg;
  if (name == "VipsForeignLoadPngFile") return ImageFormat::png;
  if (name == "VipsForeignLoadWebpFile") return ImageFormat::webp;
  if (name == "VipsForeignLoadTiffFile") return ImageFormat::tiff;
  if (name == "VipsForeignLoadHeifFile") return ImageFormat::heif;
  // ImageMagick would read dozens of formats, some of which (MVG, SVG, text) can
  // reach other files; it is used for BMP only.
  if (name == "VipsForeignLoadMagickFile" && first_bytes(path, 2) == "BM") return ImageFormat::bmp;
  throw ImageError("unsupported image format");
}

cv::Mat resize_pixels(const cv::Mat& in, int width, int height) {
  cv::Mat out;
  // Area averaging is the smoothing filter for reductions; libvips' own Lanczos
  // reducer costs several times more for the same thumbnail.
  const bool enlarging = width > in.cols || height > in.rows;
  cv::resize(in, out, cv::Size(width, height), 0, 0, enlarging ? cv::INTER_LINEAR : cv::INTER_AREA);
  return out;
}

// The number of strips or tiles the first directory of the TIFF at `path` declares
// (the larger count of StripOffsets and TileOffsets), read straight from the file.
// Classic and BigTIFF, either byte order. 0 when the directory cannot be read: libtiff
// then reports what is wrong.
std::uint64_t tiff_chunk_count(const std::string& path) {
  const UniqueFd owner(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!owner.valid()) throw file_error(errno);
  const int fd = owner.get();
  const auto read_at = [fd](std::uint64_t offset, unsigned char* out, std::size_t n) {
    return offset < (std::uint64_t{1} << 62) &&
           ::pread(fd, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  };
  unsigned char head[16];
  if (!read_at(0, head, 16)) return 0;
  const bool little = head[0] == 'I';
  const auto number = [little](const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = v << 8 | p[little ? bytes - 1 - i : i];
    }
    return v;
  };
  const std::uint64_t version = number(head + 2, 2);
  if (version != 42 && version != 43) return 0;
  const bool big = version == 43;
  const std::uint64_t ifd = big ? number(head + 8, 8) : number(head + 4, 4);
  unsigned char count_bytes[8];
  if (!read_at(ifd, count_bytes, big ? 8 : 2)) return 0;
  const std::uint64_t entries = number(count_bytes, big ? 8 : 2);
  const std::size_t entry_size = big ? 20 : 12;
  if (entries == 0 || entries > 65535) return 0;
  std::vector<unsigned char> table(entries * entry_size);
  if (!read_at(ifd + (big ? 8 : 2), table.data(), table.size())) return 0;
  std::uint64_t chunks = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const unsigned char* e = table.data() + i * entry_size;
    const std::uint64_t tag = number(e, 2);
    if (tag == 273 || tag == 324) chunks = std::max(chunks, number(e + 4, big ? 8 : 4));
  }
  return chunks;
}

void check_tiff_layout(const std::string& path) {
  const std::uint64_t chunks = tiff_chunk_count(path);
  if (chunks > static_cast<std::uint64_t>(MAX_TIFF_CHUNKS)) {
    throw ImageError("TIFF declares " + std::to_string(chunks) + " strips or tiles, more than " +
                     std::to_string(MAX_TIFF_CHUNKS));
  }
}

// What encode_jpeg() holds beside its source: one copy of the pixels.
std::int64_t encode_bytes(int width, int height) { return std::int64_t{width} * height * 3; }

// Largest picture the direct JPEG path decodes into memory at once; bigger decodes go
// through libvips, which streams them.
constexpr std::int64_t DIRECT_DECODE_PIXELS = std::int64_t{1} << 24;

// The thumbnail of a JPEG that libjpeg can turn into RGB by itself; nothing when the
// file needs libvips (another format, CMYK, or a decode too large to hold).
std::optional<std::string> direct_jpeg_thumb(const std::string& path, int size) {
  JpegReader reader(path);
  if (!reader.decodes_to_rgb()) return std::nullopt;
  const auto [width, height] = fit_size(reader.width(), reader.height(), size);
  const int shrink = jpeg_shrink_for(reader.width(), reader.height(), width, height);
  const auto [scaled_w, scaled_h] = reader.scaled_size(shrink);
  if (std::int64_t{scaled_w} * scaled_h > DIRECT_DECODE_PIXELS) return std::nullopt;
  const DecodeBudget::Reservation memory = DecodeBudget::process().reserve(
      reader.decode_bytes(shrink) + encode_bytes(width, height), "JPEG");
  const int orientation = orientation_from_exif(reader.exif_block());
  const std::string profile = reader.icc_profile();
  cv::Mat rgb = reader.decode_rgb(shrink);
  if (rgb.cols != width || rgb.rows != height) rgb = resize_pixels(rgb, width, height);
  return encode_jpeg_rgb(to_upright(srgb_from_profile(rgb, profile), orientation), 82);
}

// A JPEG file as libjpeg should read it when its closing marker is missing: the file's
// bytes followed by an end-of-image marker. Our own JPEG decoders treat the end of the
// file so (jpeg_codec.cpp); libvips, whose source warns there and with fail=true gives
// up, gets this source, so that the scan and every other path give one verdict: the
// picture is whole when every block had its bits, and a file cut inside its data still
// fails, as the decoder then needs bits the marker stands in for.
class JpegWithEnd {
 public:
  static vips::VSource open(const std::string& path) {
    auto* state = new JpegWithEnd(path);
    VipsSourceCustom* custom = vips_source_custom_new();
    g_object_set_data_full(G_OBJECT(custom), "nimbrel-jpeg-with-end", state,
                           [](gpointer p) { delete static_cast<JpegWithEnd*>(p); });
    g_signal_connect(custom, "read", G_CALLBACK(&JpegWithEnd::on_read), state);
    g_signal_connect(custom, "seek", G_CALLBACK(&JpegWithEnd::on_seek), state);
    return vips::VSource(VIPS_SOURCE(custom));
  }

  // Whether the file at `path` lacks the closing marker at its very end.
  static bool needed(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw file_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw file_error(errno);
    unsigned char tail[2] = {0, 0};
    if (st.st_size < 2 || ::pread(fd.get(), tail, 2, st.st_size - 2) != 2) return false;
    return !(tail[0] == 0xFF && tail[1] == END_MARKER[1]);
  }

 private:
  static constexpr unsigned char END_MARKER[2] = {0xFF, 0xD9};

  explicit JpegWithEnd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) throw file_error(errno);
    file_size_ = st.st_size;
  }

  static gint64 on_read(VipsSourceCustom*, void* buffer, gint64 length, JpegWithEnd* self) {
    auto* out = static_cast<unsigned char*>(buffer);
    if (self->position_ < self->file_size_) {
      const ssize_t got = ::pread(self->fd_.get(), out,
                                  static_cast<std::size_t>(std::min<std::int64_t>(
                                      length, self->file_size_ - self->position_)),
                                  self->position_);
      if (got < 0) return -1;
      self->position_ += got;
      return got;
    }
    std::int64_t n = 0;
    while (n < length && self->position_ < self->file_size_ + 2) {
      out[n++] = END_MARKER[self->position_ - self->file_size_];
      ++self->position_;
    }
    return n;
  }

  static gint64 on_seek(VipsSourceCustom*, gint64 offset, int whence, JpegWithEnd* self) {
    const std::int64_t total = self->file_size_ + 2;
    const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->position_ : total;
    if (base + offset < 0 || base + offset > total) return -1;
    self->position_ = base + offset;
    return self->position_;
  }

  UniqueFd fd_;
  std::int64_t file_size_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace

void check_jpeg_entropy_data(const std::string& path) {
  JpegReader reader(path);
  if (!reader.is_jpeg() || !reader.decodes_to_rgb()) return;
  const DecodeBudget::Reservation memory =
      DecodeBudget::process().reserve(reader.decode_bytes(8), "JPEG");
  reader.decode_rgb(8);
}

namespace {

// For a JPEG without its closing marker: throws ImageError unless every block has its
// bits. libvips checks its decoder's warnings only before each strip, so one raised in the
// last strip, where a file cut short runs out, would pass unseen through JpegWithEnd; our
// own decoder fails at the first. A 1/8 decode reads every entropy-coded byte.
void check_jpeg_data_whole(const std::string& path) {
  JpegReader reader(path);
  if (!reader.decodes_to_rgb()) throw ImageError("JPEG ends without its end-of-image marker");
  const DecodeBudget::Reservation memory =
      DecodeBudget::process().reserve(reader.decode_bytes(8), "JPEG");
  reader.decode_rgb(8);
}

VImage load(const std::string& path, ImageFormat format, int jpeg_shrink) {
  auto opts = VImage::option()->set("fail", true)->set("access", VIPS_ACCESS_SEQUENTIAL);
  const char* p = path.c_str();
  switch (format) {
    case ImageFormat::jpeg:
      if (JpegWithEnd::needed(path))
        return VImage::jpegload_source(JpegWithEnd::open(path), opts->set("shrink", jpeg_shrink));
      return VImage::jpegload(p, opts->set("shrink", jpeg_shrink));
    case ImageFormat::png:
      return VImage::pngload(p, opts);
    case ImageFormat::webp:
      return VImage::webpload(p, opts);
    case ImageFormat::tiff:
      return VImage::tiffload(p, opts);
    case ImageFormat::heif:
      return VImage::heifload(p, opts);
    case ImageFormat::bmp:
      return VImage::magickload(p, opts);
  }
  throw ImageError("unsupported image format");
}

// Stand-in for colourspace() on images whose interpretation has no conversion route
// to sRGB (a multi-band TIFF, say): keep the first three bands, scale to 8 bits.
VImage rgb8_by_hand(VImage image) {
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  if (image.bands() == 2) image = image.extract_band(0);
  if (image.bands() == 1) image = VImage::bandjoin(std::vector<VImage>{image, image, image});
  if (image.format() == VIPS_FORMAT_USHORT || image.format() == VIPS_FORMAT_SHORT) {
    image = image / 256;
  } else if (image.format() == VIPS_FORMAT_FLOAT || image.format() == VIPS_FORMAT_DOUBLE) {
    image = image * 255;
  }
  return image.cast(VIPS_FORMAT_UCHAR);
}

}  // namespace

ImageError file_error(int error_number) { return ImageError(std::strerror(error_number), true); }

bool failure_can_pass(const std::exception& e) {
  const auto* image = dynamic_cast<const ImageError*>(&e);
  return image == nullptr || image->can_pass();
}

void require_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw file_error(errno);
  if (S_ISDIR(st.st_mode)) throw ImageError(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) throw ImageError("not a regular file");
}

void init_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("nimbrel") != 0) throw ImageError(take_vips_error("libvips failed to start"));
    vips_cache_set_max(0);
    // One thread per pipeline. Parallel work comes from the worker pool, one image
    // per thread; and with several threads on one pipeline libvips 8.14 now and then
    // loses a decoding error raised in the last tile, letting a truncated file pass
    // as whole.
    vips_concurrency_set(1);
  });
}

namespace {

OpenedImage open_image_once(const std::string& path) {
  require_regular_file(path);
  const ImageFormat format = sniff_format(path);
  if (format == ImageFormat::tiff) check_tiff_layout(path);
  if (format == ImageFormat::jpeg && JpegWithEnd::needed(path)) check_jpeg_data_whole(path);
  VImage header = guarded([&] { return load(path, format, 1); });
  const std::int64_t pixels = std::int64_t{header.width()} * header.height();
  if (pixels > MAX_IMAGE_PIXELS) {
    throw ImageError("image too large: " + std::to_string(header.width()) + "x" +
                     std::to_string(header.height()) + " pixels");
  }
  return OpenedImage{std::move(header), format};
}

}  // namespace

OpenedImage open_image(const std::string& path) {
  init_vips();
  return own_vips_errors([&path] { return open_image_once(path); });
}

vips::VImage decode_pixels(const std::string& path, const OpenedImage& opened, int jpeg_shrink) {
  if (opened.format != ImageFormat::jpeg || jpeg_shrink <= 1) return opened.header;
  return guarded([&] { return load(path, ImageFormat::jpeg, jpeg_shrink); });
}

namespace {

// True when a WebP file's picture is in the lossless format (a "VP8L" chunk), read from
// its RIFF chunk list; any file that cannot be read that far counts as lossless, the
// costlier guess.
bool webp_is_lossless(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char riff[12];
  if (!in.read(riff, sizeof riff)) return true;
  for (int chunks = 0; chunks < 64; ++chunks) {
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return true;
    const std::string fourcc(reinterpret_cast<const char*>(head), 4);
    if (fourcc == "VP8L") return true;
    if (fourcc == "VP8 ") return false;
    const std::uint32_t size =
        head[4] | (head[5] << 8) | (head[6] << 16) | (static_cast<std::uint32_t>(head[7]) << 24);
    if (!in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur)) return true;
  }
  return true;
}

}  // namespace

std::int64_t decode_estimate(const std::string& path, const OpenedImage& opened, int jpeg_shrink) {
  const int shrink = opened.format == ImageFormat::jpeg ? std::max(1, jpeg_shrink) : 1;
  const std::int64_t width = (std::int64_t{opened.width()} + shrink - 1) / shrink;
  const std::int64_t height = (std::int64_t{opened.height()} + shrink - 1) / shrink;
  const auto sample = static_cast<std::int64_t>(vips_format_sizeof(opened.header.format()));
  std::int64_t bytes = width * height * opened.header.bands() * sample;
  if (opened.format == ImageFormat::jpeg && opened.header.get_typeof("interlaced") != 0 &&
      opened.header.get_int("interlaced") != 0) {
    bytes += JpegReader(path).coefficient_bytes();
  }
  if (opened.format == ImageFormat::webp) {
    // libvips decodes a WebP into a whole RGBA frame of its own before any pixel leaves
    // the loader, and libwebp's lossless decoder keeps a whole ARGB picture besides.
    const std::int64_t frame = width * height * 4;
    bytes += frame + (webp_is_lossless(path) ? frame : 0);
  }
  return bytes;
}

DecodeBudget::Reservation reserve_decode(const std::string& path, const OpenedImage& opened,
                                         int jpeg_shrink) {
  return DecodeBudget::process().reserve(decode_estimate(path, opened, jpeg_shrink), "image");
}

int jpeg_shrink_for(int width, int height, int min_width, int min_height) {
  for (int s : {8, 4, 2}) {
    // libjpeg's scaled output rounds partial blocks up.
    if ((width + s - 1) / s >= min_width && (height + s - 1) / s >= min_height) return s;
  }
  return 1;
}

vips::VImage to_rgb8(VImage image) {
  return guarded([&] {
    if (image.has_alpha()) {
      image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
    }
    const VipsInterpretation space = image.guess_interpretation();
    if (space != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
      try {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB,
                                  VImage::option()->set("source_space", space));
      } catch (const VError&) {
        vips_error_clear();
        image = rgb8_by_hand(image);
      }
    }
    if (image.bands() != 3 || image.format() != VIPS_FORMAT_UCHAR) image = rgb8_by_hand(image);
    return image;
  });
}

std::pair<int, int> fit_size(int width, int height, int box) {
  if (width <= box && height <= box) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  if (aspect <= 1.0) {
    return {std::max(1, static_cast<int>(std::lround(box * aspect))), box};
  }
  return {box, std::max(1, static_cast<int>(std::lround(box / aspect)))};
}

namespace {

// The whole-block averaging resize_to() starts with: the largest factor per side that
// still leaves at least twice the target.
std::pair<int, int> block_factors(int width, int height, int target_width, int target_height) {
  return {std::max(1, width / (2 * std::max(1, target_width))),
          std::max(1, height / (2 * std::max(1, target_height)))};
}

// Sources larger than this that need no block step are reduced by libvips' streaming
// reducer; smaller ones are held whole and area-averaged, as they always were (the scan's
// perceptual hashes of small pictures must not change).
constexpr std::int64_t STREAMED_RESIZE_PIXELS = std::int64_t{1} << 22;

bool streamed_resize(int width, int height, int target_width, int target_height) {
  const auto [block_x, block_y] = block_factors(width, height, target_width, target_height);
  return block_x == 1 && block_y == 1 && std::int64_t{width} * height > STREAMED_RESIZE_PIXELS &&
         target_width <= width && target_height <= height;
}

}  // namespace

std::int64_t resize_bytes(int width, int height, int target_width, int target_height) {
  const std::int64_t target = std::int64_t{target_width} * target_height * 3;
  if (width == target_width && height == target_height) return 0;
  if (streamed_resize(width, height, target_width, target_height)) return target;
  const auto [block_x, block_y] = block_factors(width, height, target_width, target_height);
  const std::int64_t source = std::int64_t{width / block_x + 1} * (height / block_y + 1) * 3;
  return source + target;
}

vips::VImage resize_to(const VImage& image, int width, int height) {
  if (image.width() == width && image.height() == height) return image;
  return guarded([&] {
    VImage source = image;
    const auto [block_x, block_y] = block_factors(image.width(), image.height(), width, height);
    const int bands = source.bands();
    std::vector<unsigned char> pixels;
    if (block_x > 1 || block_y > 1) {
      // Large reductions first average whole blocks while the pixels stream from the
      // decoder, so that only a picture about twice the target size is ever held.
      source = source.shrink(block_x, block_y);
    } else if (streamed_resize(image.width(), image.height(), width, height)) {
      // A target more than half the source: libvips' reducer streams too, where
      // computing the whole source first would hold it at full size.
      source = source.reduce(static_cast<double>(image.width()) / width,
                             static_cast<double>(image.height()) / height,
                             VImage::option()->set("kernel", VIPS_KERNEL_LINEAR));
    }
    pixels = pixels_of(source);
    const cv::Mat in(source.height(), source.width(), CV_8UC(bands), pixels.data());
    const cv::Mat out = source.width() == width && source.height() == height
                            ? in
                            : resize_pixels(in, width, height);
    VipsImage* copy = vips_image_new_from_memory_copy(out.data, out.total() * out.elemSize(), width,
                                                      height, bands, VIPS_FORMAT_UCHAR);
    if (copy == nullptr) throw VError();
    VImage result(copy);
    return result.copy(VImage::option()->set("interpretation", image.interpretation()));
  });
}

std::vector<unsigned char> pixels_of(const VImage& image) {
  return guarded([&] {
    std::size_t size = 0;
    void* data = image.write_to_memory(&size);
    std::vector<unsigned char> out(static_cast<unsigned char*>(data),
                                   static_cast<unsigned char*>(data) + size);
    g_free(data);
    return out;
  });
}

std::string encode_jpeg(const VImage& image, int quality) {
  if (image.bands() != 3 || image.format() != VIPS_FORMAT_UCHAR) {
    throw ImageError("JPEG encoder needs 8-bit RGB pixels");
  }
  std::vector<unsigned char> pixels = pixels_of(image);
  return encode_jpeg_rgb(cv::Mat(image.height(), image.width(), CV_8UC3, pixels.data()), quality);
}

namespace {

// JPEG bytes of an 8-bit RGB picture on the stored grid, turned upright first.
std::string encode_upright(const VImage& rgb, int orientation, int quality) {
  if (orientation == 1) return encode_jpeg(rgb, quality);
  std::vector<unsigned char> pixels = pixels_of(rgb);
  const cv::Mat stored(rgb.height(), rgb.width(), CV_8UC3, pixels.data());
  return encode_jpeg_rgb(to_upright(stored, orientation), quality);
}

}  // namespace
namespace {

void decode_rows_once(const std::string& path, const OpenedImage& opened,
                      const std::function<void(int, const std::uint8_t*)>& row) {
  const DecodeBudget::Reservation memory = reserve_decode(path, opened);
  const VImage rgb = to_rgb8(decode_pixels(path, opened));
  const int width = rgb.width(), height = rgb.height();
  const VipsWork work;
  const std::unique_ptr<VipsRegion, void (*)(VipsRegion*)> region(
      vips_region_new(rgb.get_image()), [](VipsRegion* r) { g_object_unref(r); });
  if (!region) throw VipsFailure(take_vips_error("image could not be decoded"));
  // Strips top to bottom, as a sequential loader wants them.
  constexpr int STRIP = 16;
  for (int top = 0; top < height; top += STRIP) {
    VipsRect strip{0, top, width, std::min(STRIP, height - top)};
    if (vips_region_prepare(region.get(), &strip) != 0)
      throw VipsFailure(take_vips_error("image could not be decoded"));
    for (int y = strip.top; y < strip.top + strip.height; ++y)
      row(y, reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region.get(), 0, y)));
  }
}

cv::Mat read_reduced_once(const std::string& path, const OpenedImage& opened, int min_width,
                          int min_height) {
  int shrink = 1;
  if (opened.format == ImageFormat::jpeg)
    shrink = jpeg_shrink_for(opened.width(), opened.height(), min_width, min_height);
  const int scaled_w = (opened.width() + shrink - 1) / shrink;
  const int scaled_h = (opened.height() + shrink - 1) / shrink;
  // Whole blocks, so that each side still holds its minimum after the shrink rounds.
  const int block =
      std::max(1, std::min(scaled_w / std::max(1, min_width), scaled_h / std::max(1, min_height)));
  const std::int64_t kept = std::int64_t{scaled_w / block + 1} * (scaled_h / block + 1) * 3;
  const DecodeBudget::Reservation memory =
      DecodeBudget::process().reserve(decode_estimate(path, opened, shrink) + 2 * kept, "image");
  return guarded([&] {
    VImage rgb = to_rgb8(decode_pixels(path, opened, shrink));
    if (block > 1) rgb = rgb.shrink(block, block);
    cv::Mat out(rgb.height(), rgb.width(), CV_8UC3);
    std::size_t size = 0;
    void* data = rgb.write_to_memory(&size);
    const std::unique_ptr<void, void (*)(void*)> owner(data, g_free);
    if (size != out.total() * out.elemSize()) throw ImageError("unexpected pixel buffer size");
    std::memcpy(out.data, data, size);
    return out;
  });
}

}  // namespace

void decode_rgb8_rows(const std::string& path, const OpenedImage& opened,
                      const std::function<void(int, const std::uint8_t*)>& row) {
  vips_errors_detail::run_owning_errors([&] { decode_rows_once(path, opened, row); },
                                        [&] {
                                          // The caller has had rows of the first run: the second
                                          // hands them to no one, and should it decode, the first
                                          // failure stands under a reason of our own.
                                          decode_rows_once(path, open_image(path),
                                                           [](int, const std::uint8_t*) {});
                                          throw ImageError("image could not be decoded");
                                        });
}

cv::Mat read_rgb8_reduced(const std::string& path, const OpenedImage& opened, int min_width,
                          int min_height) {
  cv::Mat out;
  vips_errors_detail::run_owning_errors(
      [&] { out = read_reduced_once(path, opened, min_width, min_height); },
      [&] { out = read_reduced_once(path, open_image(path), min_width, min_height); });
  return out;
}

vips::VImage read_rgb8(const std::string& path) {
  return own_vips_errors([&path] {
    const OpenedImage opened = open_image(path);
    const DecodeBudget::Reservation memory = reserve_decode(path, opened);
    return guarded([&] { return to_rgb8(decode_pixels(path, opened)).copy_memory(); });
  });
}

namespace {

// HEIC/HEIF files from phones carry a small picture of their own beside the main
// image; decoding it costs a fraction of the full HEVC decode. Used when it is at least
// as large as the thumbnail asked for; nothing otherwise (or when there is none).
std::optional<std::string> heif_embedded_thumb(const std::string& path, const OpenedImage& opened,
                                               int width, int height) {
  const VImage thumb = guarded([&] {
    return VImage::heifload(path.c_str(), VImage::option()
                                              ->set("thumbnail", true)
                                              ->set("fail", true)
                                              ->set("access", VIPS_ACCESS_SEQUENTIAL));
  });
  // Without an embedded picture libvips hands back the main image. One larger than the
  // main image is no thumbnail, whatever the file says.
  if (thumb.width() == opened.width() && thumb.height() == opened.height()) return std::nullopt;
  if (std::int64_t{thumb.width()} * thumb.height() > std::int64_t{opened.width()} * opened.height())
    return std::nullopt;
  if (thumb.width() < width || thumb.height() < height) return std::nullopt;
  const OpenedImage embedded{thumb, ImageFormat::heif};
  const DecodeBudget::Reservation memory = reserve_decode(path, embedded);
  return encode_jpeg(resize_to(to_rgb8(srgb_by_profile(thumb)), width, height), 82);
}

}  // namespace

namespace {

std::string make_thumb_once(const std::string& path, int size) {
  // Read by name: by content most RAW files are TIFFs whose first picture is a small one.
  if (has_raw_extension(path)) return make_raw_thumb(path, size);
  if (auto thumb = direct_jpeg_thumb(path, size)) return std::move(*thumb);
  std::optional<OpenedImage> maybe_image;
  try {
    maybe_image = open_image(path);
  } catch (const ImageError&) {
    // Videos share the photos' route and cache; they are told apart by content, and
    // only once the file is known not to be a picture.
    if (is_video_file(path)) return make_video_thumb(path, size);
    throw;
  }
  const OpenedImage& opened = *maybe_image;
  const auto [width, height] = fit_size(opened.width(), opened.height(), size);
  if (opened.format == ImageFormat::heif) {
    if (auto thumb = heif_embedded_thumb(path, opened, width, height)) return std::move(*thumb);
  }
  const int shrink = opened.format == ImageFormat::jpeg
                         ? jpeg_shrink_for(opened.width(), opened.height(), width, height)
                         : 1;
  const int scaled_w = (opened.width() + shrink - 1) / shrink;
  const int scaled_h = (opened.height() + shrink - 1) / shrink;
  const DecodeBudget::Reservation memory = DecodeBudget::process().reserve(
      decode_estimate(path, opened, shrink) + resize_bytes(scaled_w, scaled_h, width, height) +
          encode_bytes(width, height),
      "image");
  const VImage rgb = to_rgb8(srgb_by_profile(decode_pixels(path, opened, shrink)));
  return encode_upright(resize_to(rgb, width, height),
                        orientation_of(opened.header, opened.format == ImageFormat::heif), 82);
}

std::string make_face_crop_once(const std::string& path, std::int64_t bbox_x, std::int64_t bbox_y,
                                std::int64_t bbox_w, std::int64_t bbox_h) {
  const OpenedImage opened = open_image(path);
  const int orientation = orientation_of(opened.header, opened.format == ImageFormat::heif);
  // The margins are the face's sides as seen: 0.3 of its width beside it, 0.4 of its
  // height above and below. On a picture stored a quarter turn away those lie along
  // the other axes of the stored grid.
  const bool turned = swaps_sides(orientation);
  const auto pad_x = static_cast<std::int64_t>(bbox_w * (turned ? 0.4 : 0.3));
  const auto pad_y = static_cast<std::int64_t>(bbox_h * (turned ? 0.3 : 0.4));
  const std::int64_t left = std::max<std::int64_t>(0, bbox_x - pad_x);
  const std::int64_t top = std::max<std::int64_t>(0, bbox_y - pad_y);
  const std::int64_t right = std::min<std::int64_t>(opened.width(), bbox_x + bbox_w + pad_x);
  const std::int64_t bottom = std::min<std::int64_t>(opened.height(), bbox_y + bbox_h + pad_y);
  if (right <= left || bottom <= top) throw ImageError("face box lies outside the image");
  const auto crop_w = static_cast<int>(right - left), crop_h = static_cast<int>(bottom - top);
  const auto [width, height] = fit_size(crop_w, crop_h, 200);
  const DecodeBudget::Reservation memory = DecodeBudget::process().reserve(
      decode_estimate(path, opened) + resize_bytes(crop_w, crop_h, width, height) +
          encode_bytes(width, height),
      "image");
  const VImage rgb = to_rgb8(srgb_by_profile(decode_pixels(path, opened)));
  const VImage face = guarded([&] {
    return rgb.extract_area(static_cast<int>(left), static_cast<int>(top), crop_w, crop_h);
  });
  // Cut from the stored grid, where the box lies, then turned as the user sees it.
  return encode_upright(resize_to(face, width, height), orientation, 85);
}

}  // namespace

std::string make_thumb(const std::string& path, int size) {
  if (size <= 0 || size > MAX_THUMB_SIZE) {
    throw Error(ErrorKind::invalid_input, "thumbnail size must be between 1 and " +
                                              std::to_string(MAX_THUMB_SIZE) + " pixels");
  }
  return own_vips_errors([&] { return make_thumb_once(path, size); });
}

std::string make_face_crop(const std::string& path, std::int64_t bbox_x, std::int64_t bbox_y,
                           std::int64_t bbox_w, std::int64_t bbox_h) {
  return own_vips_errors([&] { return make_face_crop_once(path, bbox_x, bbox_y, bbox_w, bbox_h); });
}

}  // namespace nimbrel
