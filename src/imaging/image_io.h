// Image decoding, conversion and JPEG encoding on libvips, shared by the scanner, the
// thumbnail routes and the analysers.
//
// Sizes, face boxes and the pixels the analysers read are on the stored pixel grid; only
// the pictures made for the user (make_thumb, make_face_crop) are turned upright by the
// EXIF orientation and converted to sRGB by the embedded colour profile (upright.h). Only the
// formats a photo library holds are accepted (JPEG, PNG, WebP, TIFF, BMP, HEIC/HEIF); the format is
// recognised from the file's content, never from its name. Decoding is strict: a
// truncated or corrupt file fails instead of yielding a half-grey picture.
//
// Every function here may be called from any thread at once; libvips is started once,
// on first use, by whichever thread gets there first.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <vips/vips8>

#include "imaging/decode_budget.h"

namespace nimbrel {

// A file that cannot be opened or decoded as an image; what() is a one-line reason.
// can_pass() tells the failures that lie outside the file's content, so that a later
// attempt may succeed: the decode budget refused it, a read failed, the file was not
// there at that moment. The rest (a damaged or foreign file) will fail the same way
// every time.
class ImageError : public std::runtime_error {
 public:
  explicit ImageError(const std::string& what, bool can_pass = false)
      : std::runtime_error(what), can_pass_(can_pass) {}
  bool can_pass() const { return can_pass_; }

 private:
  bool can_pass_;
};

// Whether a failure to read or analyse an image may pass: anything but an ImageError
// about the file's content (a budget refusal, an I/O error, a model that failed, memory
// that ran out). A job leaves such a photo for its next run instead of recording it as
// done without a result.
bool failure_can_pass(const std::exception& e);

// An ImageError for the errno of a failed open, stat or read of `path`'s file.
ImageError file_error(int error_number);

// Images declaring more pixels than this are refused from their header alone, before
// any pixel is decoded: a 100000 x 100000 header costs nothing to forge and would
// otherwise tie up a worker for minutes. 2^28 leaves room for large panoramas.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = std::int64_t{1} << 28;

// Starts libvips once for the process (thread-safe, idempotent). The operation cache
// is switched off: files change on disk between requests, and a scan touches each
// file once, so cached loads would only serve stale pixels and hold memory. Each
// pipeline runs on its calling thread alone (see image_io.cpp for why).
void init_vips();

// Throws ImageError unless `path` names a regular file (symbolic links followed): a
// FIFO or device named like a photo would block the reader or never end.
void require_regular_file(const std::string& path);

enum class ImageFormat { jpeg, png, webp, tiff, heif, bmp };

// Throws ImageError when a JPEG's entropy-coded data makes the decoder warn anywhere (a
// run of bytes damaged or lost inside the data). libvips checks its decoder's warnings
// only before each strip it reads, so a decode at 1/8 scale, whose few strips end before
// the damage shows, passes a file whose full-size decode fails: the scan, which hashes
// at 1/8, asks this of every JPEG, so that no file it accepts fails a thumbnail, cover or
// face crop later. Our own decoder fails at the first warning and a 1/8 decode still reads
// every entropy-coded byte. CMYK and YCCK files, which it does not decode, pass.
void check_jpeg_entropy_data(const std::string& path);

// An image file opened for its header: pixel size, format and metadata (including
// the raw EXIF block) are known; no pixel has been decoded yet.
struct OpenedImage {
  vips::VImage header;
  ImageFormat format;
  int width() const { return header.width(); }
  int height() const { return header.height(); }
};

// Opens `path` for its header. Throws ImageError for anything that is not a regular
// file, an unsupported or unrecognised format, an unreadable header, a declared size
// above MAX_IMAGE_PIXELS, or a TIFF of more than MAX_TIFF_CHUNKS strips or tiles.
OpenedImage open_image(const std::string& path);

// The pixels of an opened image, set up to decode strictly and in one pass when they
// are computed. `jpeg_shrink` (1, 2, 4 or 8) lets a JPEG decode at reduced scale
// straight from its DCT data, which still reads every entropy-coded byte and so still
// catches truncation; other formats ignore it and decode at full size.
vips::VImage decode_pixels(const std::string& path, const OpenedImage& opened, int jpeg_shrink = 1);

// The memory decoding `opened` at 1/`jpeg_shrink` (JPEG only) holds at most, from its
// header: the decoded pixels (width x height x bands x bytes per sample) and, for a
// progressive JPEG, libjpeg's whole-image coefficient buffer. Pipelines that stream
// (most thumbnails) hold far less; the estimate is what a whole-image decode can cost.
std::int64_t decode_estimate(const std::string& path, const OpenedImage& opened,
                             int jpeg_shrink = 1);

// Reserves decode_estimate() from the process's decode budget for as long as the
// result lives: waits while other decodes hold too much, throws ImageError when the
// decode could never fit. Hold it until the pixels are computed.
DecodeBudget::Reservation reserve_decode(const std::string& path, const OpenedImage& opened,
                                         int jpeg_shrink = 1);

// TIFFs with more strips or tiles than this are refused from their first directory,
// before libtiff reads its offset tables: a 65535-row image stored a row per strip in
// four separate planes needs 262140, while millions of strips only tie up a worker.
inline constexpr std::int64_t MAX_TIFF_CHUNKS = std::int64_t{1} << 18;

// The largest JPEG shrink-on-load factor (8, 4, 2 or 1) after which both sides are
// still at least `min_width` x `min_height`.
int jpeg_shrink_for(int width, int height, int min_width, int min_height);

// 8-bit, three-band sRGB: an alpha channel is dropped without blending, grey and
// palette images are expanded, 16-bit and CMYK images converted.
vips::VImage to_rgb8(vips::VImage image);

// The size that fits `width` x `height` within a `box` x `box` square keeping the
// aspect ratio; an image that already fits keeps its size (nothing is enlarged).
// Each side is rounded to whole pixels and is at least 1.
std::pair<int, int> fit_size(int width, int height, int box);

// Resamples an 8-bit `image` to exactly `width` x `height`, averaging the source
// pixels that fall into each target pixel when reducing. Decodes `image`, streaming:
// what it holds beside the decoder is at most resize_bytes() of the same sizes.
vips::VImage resize_to(const vips::VImage& image, int width, int height);
std::int64_t resize_bytes(int width, int height, int target_width, int target_height);

// The file decoded as 8-bit RGB, handed to `row(y, pixels)` one row of width() RGB
// pixels at a time, top to bottom. Holds decode_estimate() from the decode budget while
// it runs, and beside the decoder only a strip of rows. Throws ImageError when the file
// does not decode; rows handed over before it stay handed over.
void decode_rgb8_rows(const std::string& path, const OpenedImage& opened,
                      const std::function<void(int, const std::uint8_t*)>& row);

// The file decoded as 8-bit RGB at a reduced scale that keeps at least `min_width` x
// `min_height` (whole blocks averaged, or a JPEG decoded at 1/2, 1/4, 1/8), held in
// memory as interleaved rows. Holds the decode's estimate from the decode budget while
// it decodes. For the face detector, which works on a small canvas.
cv::Mat read_rgb8_reduced(const std::string& path, const OpenedImage& opened, int min_width,
                          int min_height);

// Computes `image` into one buffer of interleaved samples, row by row. This is where a
// lazily opened file is actually decoded, so decoding failures surface here.
std::vector<unsigned char> pixels_of(const vips::VImage& image);

// JPEG bytes of an 8-bit RGB image at `quality`, with no EXIF or other metadata.
std::string encode_jpeg(const vips::VImage& image, int quality);

// The file decoded at full size as 8-bit RGB, held in memory. For the analysers,
// which need every pixel.
vips::VImage read_rgb8(const std::string& path);

// The largest box a thumbnail is made for. Larger boxes would only make renditions
// that cost as much as the photo itself (a 16000-pixel box holds 768 MB of RGB), for a
// page whose largest view asks for 1600.
inline constexpr int MAX_THUMB_SIZE = 4096;

// The JPEG thumbnail of an image file fitted within `size` x `size`, quality 82, upright
// and in sRGB, carrying no metadata; an image that already fits keeps its size. Throws
// Error(invalid_input) for a size outside 1..MAX_THUMB_SIZE, before anything is read, and
// ImageError for a file that does not decode. All it holds is reserved from the decode
// budget first.
std::string make_thumb(const std::string& path, int size);

// A person's face cut from a photo with a margin of 0.3 of the box width left and
// right and 0.4 of its height above and below (clipped to the photo), fitted within
// 200 x 200, as JPEG quality 85. The box is on the stored grid; the crop is turned
// upright and converted to sRGB after cutting. Throws ImageError when the file does not decode or
// the box lies outside the photo.
std::string make_face_crop(const std::string& path, std::int64_t bbox_x, std::int64_t bbox_y,
                           std::int64_t bbox_w, std::int64_t bbox_h);

}  // namespace nimbrel
