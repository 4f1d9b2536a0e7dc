// JPEG decoding and encoding straight through libjpeg-turbo, for the thumbnail routes.
//
// libvips decodes the same files through the same library, but it feeds the decoder
// from a small read buffer, which keeps libjpeg-turbo off its fast Huffman path most of
// the time, and it builds a pipeline per image. A thumbnail is made on every request
// and its cost is almost all entropy decoding, so the commonest case — a YCbCr or grey
// JPEG shrunk on load — is decoded here instead, fed in large chunks from the file.
//
// Decoding is as strict as libvips with fail=true: every libjpeg warning (a truncated
// file, corrupt entropy data, extraneous bytes) is an error. Sizes and pixels are as
// stored; the EXIF block and colour profile are handed over for upright.h to apply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace nimbrel {

// Progressive files whose whole-image coefficient buffer (which libjpeg needs at any
// scale) would be larger than this are decoded at 1/8 from their DC scans alone.
// Smaller ones, up to some 20 megapixels in 4:2:0, go through libjpeg as usual.
inline constexpr std::int64_t PROGRESSIVE_DC_MIN_BYTES = std::int64_t{64} << 20;

// An image file opened for decoding as JPEG.
class JpegReader {
 public:
  // Opens `path` and, when the file starts like a JPEG, reads its header. Throws
  // ImageError when the file cannot be opened or read, is not a regular file, or is a
  // JPEG whose header does not parse or declares more than MAX_IMAGE_PIXELS.
  explicit JpegReader(const std::string& path);
  ~JpegReader();
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  // False when the file does not start with a JPEG marker; nothing else is then known.
  bool is_jpeg() const;

  int width() const;
  int height() const;

  // The file's EXIF block as stored in its APP1 segment ("Exif\0\0" and a TIFF
  // structure); empty when there is none.
  std::string exif_block() const;

  // The embedded colour profile (APP2 ICC_PROFILE segments joined); empty when there is
  // none or its segments are inconsistent.
  std::string icc_profile();

  // Whether libjpeg itself can turn the pixels into RGB (YCbCr, grey or RGB files;
  // CMYK and YCCK need a colour conversion this path does not do).
  bool decodes_to_rgb() const;

  // Output size at 1/`shrink` scale (1, 2, 4 or 8); partial blocks round up.
  std::pair<int, int> scaled_size(int shrink) const;

  // Whether the file is progressive (its coefficients come in several scans).
  bool progressive() const;

  // What libjpeg allocates for the whole-image coefficient buffer of a progressive
  // file, at any output scale; 0 for other files.
  std::int64_t coefficient_bytes() const;

  // The memory decode_rgb(shrink) holds at most: the RGB rows, plus the whole-image
  // coefficient buffer when libjpeg decodes a progressive file, or the block planes of
  // the DC-only passes. For the decode budget (decode_budget.h).
  std::int64_t decode_bytes(int shrink) const;

  // The whole image at 1/`shrink` scale as 8-bit RGB rows. Call once, and only when
  // decodes_to_rgb(). At 1/8 the common layouts go through the DC-only pass of
  // jpeg_dc_decode.h, and so do progressive files whose coefficient buffer would exceed
  // PROGRESSIVE_DC_MIN_BYTES; everything else goes through libjpeg. Throws ImageError
  // on any decoding error or warning.
  cv::Mat decode_rgb(int shrink);

  // The whole image at full size, handed to `row(y, pixels)` one 8-bit RGB row at a
  // time, top to bottom, with libjpeg's default (fancy) chroma upsampling: the same
  // pixels as libvips decodes. Nothing image-sized is held but, for a progressive
  // file, libjpeg's coefficient buffer. Call once, and only when decodes_to_rgb().
  // Throws ImageError on any decoding error or warning; rows handed over before it
  // stay handed over.
  void decode_rgb_rows(const std::function<void(int, const std::uint8_t*)>& row);

  // What decode_rgb_rows holds at most, for the decode budget.
  std::int64_t row_decode_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Baseline JPEG bytes of an 8-bit, three-channel RGB image at `quality`, with 4:2:0
// chroma and no metadata at all.
std::string encode_jpeg_rgb(const cv::Mat& rgb, int quality);

}  // namespace nimbrel
