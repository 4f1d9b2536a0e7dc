/*
 * Computes an MD5 through one OpenSSL digest context: the constructor starts it, update feeds it,
 * and hex finalises it and has hex_digits turn the raw bytes into text.
 */
#include "common/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace nimbrel {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
    // A throwing constructor never reaches the destructor, so the context is freed here;
    // EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("MD5 digest unavailable");
  }
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

void Md5::update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }

std::string Md5::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  return hex_digits(digest, length);
}

std::string hex_digits(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: 0x3F gives "3f".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace nimbrel
