/*
 * Supplies the imaging tests with pictures, EXIF blocks and temporary folders, and decodes results
 * for checking. Pictures start as libvips images and are encoded to byte strings, which
 * with_exif_segment and with_jpeg_size then edit directly, so a header can disagree with its
 * pixels. ExifBuilder gathers entries in a libexif structure until build() serialises them into a
 * string that with_exif_segment accepts. gradient_rgb, textured_rgb and decode call init_vips()
 * themselves, so a test using them need not do so first.
 */
#include "image_fixtures.h"

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "imaging/image_io.h"

namespace nimbrel::test {

using vips::VImage;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "nimbrel-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer; afterwards
  // pattern holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests take permissions away from some folders; each is given back as the walk
  // reaches it, before the walk tries to enter it.
  ::chmod(path_.c_str(), 0700);
  // The error_code forms, increment(ec) included, keep a filesystem error from throwing out of the
  // destructor; an error ends the walk and removal is still tried.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows symbolic links, so a link to a directory is skipped lest a folder outside the
    // tree be changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

VImage gradient_rgb(int width, int height) {
  init_vips();
  const VImage xy = VImage::xyz(width, height);
  // Scales the last column to exactly 255: at width 1000, x = 999 gives 999 * 255 / 999. The max
  // avoids dividing by zero when the picture is one pixel wide.
  const VImage red = xy.extract_band(0) * (255.0 / std::max(1, width - 1));
  const VImage green = xy.extract_band(1) * (255.0 / std::max(1, height - 1));
  const VImage blue = VImage::black(width, height) + 128;
  return VImage::bandjoin(std::vector<VImage>{red, green, blue})
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage textured_rgb(int width, int height, int seed) {
  init_vips();
  std::vector<VImage> bands;
  for (int b = 0; b < 3; ++b) {
    // Three noise seeds per picture keep neighbouring seeds from sharing a band: seed 1 uses 3, 4,
    // 5 and seed 2 uses 6, 7, 8. Cells are a sixth of the width but at least 8 pixels.
    bands.push_back(VImage::perlin(width, height,
                                   VImage::option()
                                       ->set("cell_size", std::max(8, width / 6))
                                       ->set("seed", seed * 3 + b)
                                       ->set("uchar", true)));
  }
  return VImage::bandjoin(bands).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string jpeg_bytes(const VImage& image, int quality) { return encode_jpeg(image, quality); }

std::string png_bytes(const VImage& image) {
  VipsBlob* blob = image.pngsave_buffer(VImage::option()->set("strip", true));
  std::size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string out(static_cast<const char*>(data), size);
  // The blob belongs to the caller, so it is released only after its bytes have been copied into
  // out.
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string with_exif_segment(const std::string& jpeg, const std::string& exif_block) {
  // A JPEG segment length counts its own two bytes but not the marker, so a block may hold at most
  // 65533 bytes. A 300-byte block gives 302, stored high byte first as 01 2E.
  const std::size_t length = exif_block.size() + 2;
  if (length > 0xFFFF) throw std::invalid_argument("EXIF block too long for one segment");
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  segment += exif_block;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

ExifBuilder::ExifBuilder(bool big_endian) : data_(exif_data_new()) {
  // libexif's option (bit 1) that adds and rewrites tags to fit the EXIF standard;
  // the tests need each tag exactly as they put it.
  exif_data_unset_option(data_, static_cast<ExifDataOption>(1 << 1));
  exif_data_unset_option(data_, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  // Set before any entry is added, since shorts() and rationals() read the order back to lay out
  // their bytes.
  exif_data_set_byte_order(data_, big_endian ? EXIF_BYTE_ORDER_MOTOROLA : EXIF_BYTE_ORDER_INTEL);
}

ExifBuilder::~ExifBuilder() { exif_data_unref(data_); }

// Copies bytes unchanged, so multi-byte values must already be in the block's byte order.
// components counts values, not bytes: two shorts are 2 components in 4 bytes.
void ExifBuilder::add(Ifd ifd, std::uint16_t tag, int format, unsigned long components,
                      const std::string& bytes) {
  ExifEntry* e = exif_entry_new();
  e->tag = static_cast<ExifTag>(tag);
  e->format = static_cast<ExifFormat>(format);
  e->components = components;
  e->size = static_cast<unsigned int>(bytes.size());
  // The entry takes ownership and libexif frees the data with it, hence calloc rather than new. At
  // least one byte is requested because a zero-size calloc may return null.
  e->data = static_cast<unsigned char*>(std::calloc(1, std::max<std::size_t>(1, bytes.size())));
  std::memcpy(e->data, bytes.data(), bytes.size());
  exif_content_add_entry(data_->ifd[ifd], e);
  // The directory holds its own reference once the entry is added; this drops ours.
  exif_entry_unref(e);
}

ExifBuilder& ExifBuilder::ascii(Ifd ifd, std::uint16_t tag, const std::string& text,
                                bool terminate) {
  std::string bytes = text;
  // The terminator counts as a component: "abc" is stored as 4, or as 3 without it.
  if (terminate) bytes += '\0';
  add(ifd, tag, EXIF_FORMAT_ASCII, bytes.size(), bytes);
  return *this;
}

ExifBuilder& ExifBuilder::shorts(Ifd ifd, std::uint16_t tag,
                                 const std::vector<std::uint16_t>& values) {
  std::string bytes(values.size() * 2, '\0');
  const ExifByteOrder order = exif_data_get_byte_order(data_);
  for (std::size_t i = 0; i < values.size(); ++i) {
    exif_set_short(reinterpret_cast<unsigned char*>(bytes.data()) + i * 2, order, values[i]);
  }
  add(ifd, tag, EXIF_FORMAT_SHORT, values.size(), bytes);
  return *this;
}

ExifBuilder& ExifBuilder::rationals(
    Ifd ifd, std::uint16_t tag,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values) {
  std::string bytes(values.size() * 8, '\0');
  const ExifByteOrder order = exif_data_get_byte_order(data_);
  for (std::size_t i = 0; i < values.size(); ++i) {
    exif_set_rational(reinterpret_cast<unsigned char*>(bytes.data()) + i * 8, order,
                      ExifRational{values[i].first, values[i].second});
  }
  add(ifd, tag, EXIF_FORMAT_RATIONAL, values.size(), bytes);
  return *this;
}

ExifBuilder& ExifBuilder::undefined(Ifd ifd, std::uint16_t tag, const std::string& bytes) {
  add(ifd, tag, EXIF_FORMAT_UNDEFINED, bytes.size(), bytes);
  return *this;
}

std::string ExifBuilder::build() const {
  unsigned char* buf = nullptr;
  unsigned int len = 0;
  exif_data_save_data(data_, &buf, &len);
  if (buf == nullptr) throw std::runtime_error("libexif could not write the block");
  std::string out(reinterpret_cast<char*>(buf), len);
  // libexif allocated the buffer with malloc and leaves it to the caller to free.
  std::free(buf);
  return out;
}

namespace {

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string png_chunk(const std::string& type, const std::string& body) {
  // The length covers the body alone, while the checksum covers type and body.
  return be32(static_cast<std::uint32_t>(body.size())) + type + body + be32(crc32(type + body));
}

}  // namespace

std::string forged_png(std::uint32_t width, std::uint32_t height) {
  // The explicit lengths here and below keep the NUL bytes, at which a plain literal conversion
  // would stop.
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // A complete zlib stream holding a single empty stored block.
  const std::string idat("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
         png_chunk("IEND", "");
}

// Patches the first baseline or progressive frame header found and throws if there is none. After
// the two marker bytes come two of length and one of precision, so height starts at offset 5 and
// width at 7; a width of 4000 is written as 0F A0.
std::string with_jpeg_size(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xFF);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xFF);
      return jpeg;
    }
  }
  throw std::invalid_argument("no frame header found");
}

Decoded decode(const std::string& bytes) {
  init_vips();
  // libvips reads lazily from the caller's buffer; copy_memory decodes everything now, so the
  // returned image outlives bytes, which is often a temporary.
  VImage image = VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
  return Decoded{image.width(), image.height(), image.bands(), image.get_typeof("exif-data") != 0,
                 image};
}

std::string md5sum_of(const fs::path& path) {
  const std::string command = "md5sum -- '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run md5sum");
  char buf[33] = {};
  // Only the 32 hex digits ahead of the file name are read. If md5sum prints nothing, the result
  // is empty rather than an exception.
  const std::size_t got = std::fread(buf, 1, 32, pipe);
  ::pclose(pipe);
  return std::string(buf, got);
}

}  // namespace nimbrel::test
