// Camera RAW files through LibRaw: what their metadata says, and the preview the camera
// embedded, which stands for the picture wherever one is shown or hashed. The sensor data
// itself is never developed: the preview is what the camera itself showed, and developing
// a mosaic of tens of megapixels per thumbnail would cost far more than it tells.
//
// A file is taken for a RAW by its name (RAW_EXTENSIONS): DNG, NEF, CR2, ARW and the rest
// are TIFF or ISO containers by content, which the picture loaders would read as a
// different, smaller picture. LibRaw then decides from the content whether it can read it.
//
// Every call opens, uses and closes its own LibRaw handle (the thread-safe libraw_r);
// any thread may call these, several at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <vips/vips8>

#include "imaging/decode_budget.h"

namespace nimbrel {

// The file-name suffixes that count as camera RAW files, lower-case, each with its dot.
inline constexpr std::array<std::string_view, 9> RAW_EXTENSIONS = {
    ".dng", ".cr2", ".cr3", ".nef", ".arw", ".orf", ".rw2", ".raf", ".pef"};

// Whether the last component of `name` has a suffix among RAW_EXTENSIONS, without regard
// to case.
bool has_raw_extension(std::string_view name);

// What a RAW file's metadata says, each fact absent unless found.
struct RawFacts {
  int width = 0;  // the picture as the sensor stores it, before `orientation` is applied
  int height = 0;
  int orientation = 1;  // EXIF orientation number (1..8) that shows it upright
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  // The text values of the tags a capture time is read from, as the file holds them (up
  // to the first NUL), by tag number: IFD0's DateTime (0x0132), Make (0x010F) and Model
  // (0x0110); the Exif directory's DateTimeOriginal (0x9003), DateTimeDigitized (0x9004)
  // and the offsets OffsetTime (0x9010), OffsetTimeOriginal (0x9011) and
  // OffsetTimeDigitized (0x9012). The first value met wins.
  std::map<std::uint16_t, std::string> exif_text;
  // LibRaw's own reading of the capture time, for files whose dates are not in those
  // tags: the camera's clock as it showed it, YYYY-MM-DDTHH:MM:SS.
  std::optional<std::string> taken_at;
  std::optional<double> gps_lat;  // south negative; present together with gps_lon
  std::optional<double> gps_lon;  // west negative
};

// Opens `path` with LibRaw and reads its metadata. Throws ImageError for a file that is
// not a regular file, that LibRaw cannot identify, or whose size lies above
// MAX_IMAGE_PIXELS.
RawFacts probe_raw(const std::string& path);

// The embedded preview (a JPEG, or an 8-bit bitmap), decoded as 8-bit RGB on the stored
// grid (not turned by `orientation`), held in memory, with its share of the decode budget
// held for as long as the caller keeps it. Throws ImageError when the file has no preview
// LibRaw can hand out, the preview runs past the end of the file, or it does not decode.
struct RawPreview {
  vips::VImage picture;
  DecodeBudget::Reservation memory;
};
RawPreview raw_preview(const std::string& path);

// The JPEG thumbnail of the preview fitted within `size` x `size`, quality 82, upright.
std::string make_raw_thumb(const std::string& path, int size);

}  // namespace nimbrel
