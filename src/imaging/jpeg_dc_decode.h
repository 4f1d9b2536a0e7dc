// The 1/8-scale picture of a baseline JPEG, made from the DC coefficients alone.
//
// At 1/8 scale every output pixel is the average of one 8x8 block, which is the
// block's DC coefficient; the 63 AC coefficients only have to be stepped over. The
// general decoder still decodes each of them fully, so this pass, which skips an AC
// code and its magnitude bits with one table lookup, does the same job in a good deal
// less time. It reads the entropy-coded data exactly as strictly as libjpeg with
// warnings treated as errors: a bad Huffman code, a missing or misplaced restart marker
// and data that ends before the last block are all errors.
//
// libjpeg still parses the headers; this takes over right after the start-of-scan
// marker, for the layouts almost every camera and program writes (one interleaved
// Huffman scan holding all components, 8-bit samples). Anything else is left to libjpeg.
#pragma once

#include <cstddef>
#include <cstdio>
#include <utility>

#include <jpeglib.h>
#include <opencv2/core.hpp>

namespace nimbrel {

// The bytes of a file after a point, a chunk at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next chunk; an empty one at the end of the file. Throws ImageError on a read error.
  virtual std::pair<const unsigned char*, std::size_t> next() = 0;
};

// Whether decode_dc_image handles the scan whose header `info` has just read.
bool dc_decodable(const jpeg_decompress_struct& info);

// The image at 1/8 scale (each side rounded up) as 8-bit RGB, decoded from `rest`, the
// bytes that follow the start-of-scan header. Chroma sampled at lower resolution is
// repeated over the pixels it covers. Throws ImageError for corrupt or truncated data.
cv::Mat decode_dc_image(const jpeg_decompress_struct& info, ByteSource& rest);

// Whether decode_progressive_dc_image handles the progressive file whose first scan
// header `info` has just read (8-bit Huffman-coded grey, YCbCr or RGB).
bool progressive_dc_decodable(const jpeg_decompress_struct& info);

// The same 1/8-scale picture of a progressive JPEG, from its DC scans alone. libjpeg
// holds every coefficient of the image while it decodes a progressive file (two bytes
// per pixel and component, some 800 MB for 16384 x 16384); this holds two bytes per
// block. The DC scans are decoded as strictly as above; the AC scans, which a 1/8
// picture does not use, are stepped over to their end marker without being decoded,
// so damage inside them goes unnoticed, while a file that ends early still fails.
cv::Mat decode_progressive_dc_image(const jpeg_decompress_struct& info, ByteSource& rest);

}  // namespace nimbrel
