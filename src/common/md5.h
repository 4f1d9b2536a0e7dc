// MD5 over bytes fed in pieces, for the two places that fingerprint whole files: the
// scanner's file hash (duplicates) and the copier's check of what it wrote. One digest,
// so that both rooms give the same text for the same bytes.
//
// One object per digest; not shared between threads.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace nimbrel {

class Md5 {
 public:
  // Throws std::runtime_error when the crypto library offers no MD5.
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const void* data, std::size_t n);
  // The digest of everything fed so far as 32 lower-case hex digits. Call once.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

// `n` bytes as lower-case hex digits, two per byte, in order.
std::string hex_digits(const unsigned char* bytes, std::size_t n);

}  // namespace nimbrel
