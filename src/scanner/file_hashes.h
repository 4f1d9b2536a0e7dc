// The two fingerprints of a catalogued photo: the MD5 digest of the file's bytes
// (identical files) and the perceptual hash of its picture (visual duplicates).
//
// Pure functions; any thread may call them.
#pragma once

#include <string>

#include <vips/vips8>

namespace nimbrel {

// MD5 of the whole file as 32 lower-case hex digits, streamed in fixed-size chunks so
// that memory does not grow with the file. Throws std::runtime_error when the file
// cannot be read.
std::string md5_file_hex(const std::string& path);

// The pHash of an image as 16 lower-case hex digits (OpenCV's img_hash::PHash, its
// 8 bytes in order). The image is first area-averaged down to the 32 x 32 grey square
// that the hash's DCT works on: PHash's own bilinear resize would sample only a few
// pixels of a large photo and so hash its noise. Computing the hash pulls every pixel
// of `image` through the decoder; decoding failures surface here as ImageError.
std::string perceptual_hash_hex(const vips::VImage& image);

}  // namespace nimbrel
