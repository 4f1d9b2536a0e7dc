// Real image files for tests, built at test time: pictures with known content, JPEGs
// carrying EXIF blocks written byte for byte, forged headers, and a temporary folder
// that cleans up after itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <vips/vips8>

struct _ExifData;

namespace nimbrel::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with everything in
// it (permissions restored first) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// 8-bit sRGB with red rising left to right and green top to bottom, blue fixed:
// every pixel tells where it came from.
vips::VImage gradient_rgb(int width, int height);

// A smooth, photo-like picture (Perlin noise per band); different seeds give
// pictures that look different.
vips::VImage textured_rgb(int width, int height, int seed);

// Encodings without any metadata.
std::string jpeg_bytes(const vips::VImage& image, int quality = 90);
std::string png_bytes(const vips::VImage& image);

void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

// `jpeg` with an APP1 segment holding `exif_block` (which starts with "Exif\0\0")
// inserted right after the start-of-image marker.
std::string with_exif_segment(const std::string& jpeg, const std::string& exif_block);

// Builds an EXIF block ("Exif\0\0" and a TIFF structure) through libexif, with each
// tag put exactly in the directory given.
class ExifBuilder {
 public:
  enum Ifd { ifd0 = 0, exif = 2, gps = 3 };
  explicit ExifBuilder(bool big_endian = false);
  ~ExifBuilder();
  ExifBuilder(const ExifBuilder&) = delete;
  ExifBuilder& operator=(const ExifBuilder&) = delete;

  // ASCII value; a NUL terminator is added unless `terminate` is false.
  ExifBuilder& ascii(Ifd ifd, std::uint16_t tag, const std::string& text, bool terminate = true);
  ExifBuilder& shorts(Ifd ifd, std::uint16_t tag, const std::vector<std::uint16_t>& values);
  ExifBuilder& rationals(Ifd ifd, std::uint16_t tag,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values);
  ExifBuilder& undefined(Ifd ifd, std::uint16_t tag, const std::string& bytes);
  std::string build() const;

 private:
  void add(Ifd ifd, std::uint16_t tag, int format, unsigned long components,
           const std::string& data);
  ::_ExifData* data_;
};

// A PNG whose header declares `width` x `height` but which carries almost no pixel
// data: costs nothing to write, and a decoder that trusts it would try to allocate
// width x height pixels.
std::string forged_png(std::uint32_t width, std::uint32_t height);

// `jpeg` with the size in its frame header replaced.
std::string with_jpeg_size(std::string jpeg, std::uint16_t width, std::uint16_t height);

// Pixel size and band count of an encoded image, and whether it carries EXIF.
struct Decoded {
  int width = 0;
  int height = 0;
  int bands = 0;
  bool has_exif = false;
  vips::VImage image;
};
Decoded decode(const std::string& bytes);

// MD5 of a file by the md5sum tool, an implementation independent of ours.
std::string md5sum_of(const fs::path& path);

}  // namespace nimbrel::test
