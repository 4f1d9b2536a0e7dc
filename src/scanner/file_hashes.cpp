#include "scanner/file_hashes.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <opencv2/img_hash.hpp>
#include <opencv2/imgproc.hpp>

#include "common/unique_fd.h"
#include "imaging/image_io.h"

namespace nimbrel {

namespace {

constexpr std::size_t MD5_CHUNK = 1 << 20;
constexpr int HASH_SIDE = 32;

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string md5_file_hex(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error(std::strerror(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest unavailable");
  }
  std::vector<unsigned char> chunk(MD5_CHUNK);
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::strerror(errno));
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex(digest, length);
}

std::string perceptual_hash_hex(const vips::VImage& image) {
  const vips::VImage square = resize_to(to_rgb8(image), HASH_SIDE, HASH_SIDE);
  std::vector<unsigned char> pixels = pixels_of(square);
  if (pixels.size() != static_cast<std::size_t>(HASH_SIDE * HASH_SIDE * 3)) {
    throw ImageError("unexpected pixel buffer size");
  }
  const cv::Mat rgb(HASH_SIDE, HASH_SIDE, CV_8UC3, pixels.data());
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  cv::Mat hash;
  cv::img_hash::PHash::create()->compute(grey, hash);
  return hex(hash.ptr<unsigned char>(0), hash.total() * hash.elemSize());
}

}  // namespace nimbrel
