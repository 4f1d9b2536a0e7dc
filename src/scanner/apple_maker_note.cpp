#include "scanner/apple_maker_note.h"

#include <cstdint>

#include "common/text.h"
#include "imaging/vips_errors.h"
#include "scanner/exif_fields.h"

namespace nimbrel {

namespace {

constexpr std::string_view APPLE_SIGNATURE{"Apple iOS\0", 10};
constexpr std::size_t BYTE_ORDER_AT = 12;
constexpr std::size_t IFD_AT = 14;
constexpr std::size_t ENTRY_SIZE = 12;
constexpr std::uint16_t CONTENT_IDENTIFIER_TAG = 0x0011;
constexpr std::uint16_t ASCII_FORMAT = 2;
constexpr std::uint16_t MAKER_NOTE_TAG = 0x927c;
// An identifier is a UUID (36 characters); anything far longer is no identifier.
constexpr std::size_t IDENTIFIER_MAX = 128;

class Reader {
 public:
  Reader(std::string_view bytes, bool big_endian) : bytes_(bytes), big_(big_endian) {}
  // Nothing when the `width` bytes at `at` lie outside the note.
  std::optional<std::uint32_t> number(std::size_t at, std::size_t width) const {
    if (at > bytes_.size() || width > bytes_.size() - at) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<unsigned char>(bytes_[at + (big_ ? i : width - 1 - i)]);
      value = (value << 8) | byte;
    }
    return value;
  }

 private:
  std::string_view bytes_;
  bool big_;
};

}  // namespace

std::optional<std::string> apple_content_identifier(std::string_view note) {
  if (!note.starts_with(APPLE_SIGNATURE) || note.size() < IFD_AT + 2) return std::nullopt;
  const std::string_view order = note.substr(BYTE_ORDER_AT, 2);
  if (order != "MM" && order != "II") return std::nullopt;
  const Reader read(note, order == "MM");
  const auto count = read.number(IFD_AT, 2);
  // A directory that claims more entries than the note holds is damaged: nothing in it
  // is trusted.
  if (!count || *count > (note.size() - IFD_AT - 2) / ENTRY_SIZE) return std::nullopt;
  for (std::size_t i = 0; i < *count; ++i) {
    const std::size_t entry = IFD_AT + 2 + i * ENTRY_SIZE;
    const auto tag = read.number(entry, 2);
    const auto format = read.number(entry + 2, 2);
    const auto length = read.number(entry + 4, 4);
    if (!tag || !format || !length) return std::nullopt;  // the directory runs past the note
    if (*tag != CONTENT_IDENTIFIER_TAG) continue;
    if (*format != ASCII_FORMAT || *length == 0 || *length > IDENTIFIER_MAX) return std::nullopt;
    // Values of four bytes or fewer sit in the entry itself; longer ones at an offset.
    std::size_t at = entry + 8;
    if (*length > 4) {
      const auto offset = read.number(entry + 8, 4);
      if (!offset) return std::nullopt;
      at = *offset;
    }
    if (at > note.size() || *length > note.size() - at) return std::nullopt;
    std::string_view text = note.substr(at, *length);
    text = text.substr(0, text.find('\0'));
    if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> photo_content_identifier(const vips::VImage& header) {
  ExifTables tables;
  const VipsWork work;
  try {
    if (header.get_typeof("exif-data") == 0) return std::nullopt;
    std::size_t size = 0;
    const void* data = header.get_blob("exif-data", &size);
    tables = read_exif_tables(data, size);
  } catch (...) {
    vips_error_clear();
    return std::nullopt;
  }
  const auto note = tables.main.find(MAKER_NOTE_TAG);
  if (note == tables.main.end() || note->second.is_text) return std::nullopt;
  std::string bytes;
  bytes.reserve(note->second.numbers.size());
  for (const auto& byte : note->second.numbers) bytes += static_cast<char>(byte.value_or(0));
  return apple_content_identifier(bytes);
}

}  // namespace nimbrel
