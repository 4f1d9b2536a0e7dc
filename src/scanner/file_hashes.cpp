/*
 * Fingerprints a photo in two ways that share no state: md5_file_hex streams the raw bytes from
 * disk, and perceptual_hash_hex shrinks an already opened picture to a small grey square and
 * hashes that. Both give hex text and report failure by throwing.
 */
#include "scanner/file_hashes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <opencv2/img_hash.hpp>
#include <opencv2/imgproc.hpp>

#include "common/md5.h"
#include "common/unique_fd.h"
#include "imaging/image_io.h"

namespace nimbrel {

namespace {

constexpr std::size_t MD5_CHUNK = 1 << 20;
constexpr int HASH_SIDE = 32;

}  // namespace

std::string md5_file_hex(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error(std::strerror(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Md5 md5;
  std::vector<unsigned char> chunk(MD5_CHUNK);
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) {
      // A signal can interrupt the read before any byte arrives; nothing is lost, so the same read
      // is simply tried again.
      if (errno == EINTR) continue;
      throw std::runtime_error(std::strerror(errno));
    }
    if (got == 0) break;
    md5.update(chunk.data(), static_cast<std::size_t>(got));
  }
  return md5.hex();
}

std::string perceptual_hash_hex(const vips::VImage& image) {
  const vips::VImage square = resize_to(to_rgb8(image), HASH_SIDE, HASH_SIDE);
  std::vector<unsigned char> pixels = pixels_of(square);
  // The matrix below borrows this buffer without knowing its length, so exactly 32 * 32 * 3 = 3072
  // bytes must be there, or OpenCV would read past the end.
  if (pixels.size() != static_cast<std::size_t>(HASH_SIDE * HASH_SIDE * 3)) {
    throw ImageError("unexpected pixel buffer size");
  }
  const cv::Mat rgb(HASH_SIDE, HASH_SIDE, CV_8UC3, pixels.data());
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  cv::Mat hash;
  cv::img_hash::PHash::create()->compute(grey, hash);
  return hex_digits(hash.ptr<unsigned char>(0), hash.total() * hash.elemSize());
}

}  // namespace nimbrel
