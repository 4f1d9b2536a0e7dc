// The photo file reader: one image file in, one ScannedPhoto out, as the catalogue's
// insert_photo takes it.
//
// No shared state: any thread may call these, several at once.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "database/photo_records.h"

namespace nimbrel {

// The file-name suffixes that count as images, lower-case, each with its dot.
inline constexpr std::array<std::string_view, 9> SUPPORTED_EXTENSIONS = {
    ".jpg", ".jpeg", ".png", ".webp", ".heic", ".heif", ".tif", ".tiff", ".bmp"};

// Whether a file name's suffix (from its last dot, ignoring a leading dot that is the
// only one) is among SUPPORTED_EXTENSIONS, compared without regard to case. Only the
// name is looked at.
bool has_supported_extension(std::string_view filename);

// Reads one image file (path relative or absolute, as listed); a file named as a video
// (VIDEO_EXTENSIONS) is read by read_video instead, one named as a camera RAW
// (RAW_EXTENSIONS) by read_raw, with the same failure handling. A file without a capture
// time of its own takes the one of its Google Takeout sidecar (take_takeout_time).
// The picture is decoded once, fully, from its content; width and height are as
// stored (the EXIF orientation is not applied). `path` is absolute with every symbolic
// link resolved; `filename` is the last component as passed in.
//
// Never throws: a file that cannot be read gives nullopt and the one line
// "[Scanner] Greška za {name}: {error}" on standard output. A partly read photo is
// never returned.
std::optional<ScannedPhoto> process_single_file(const std::string& path);

// The same reading, keeping why a file could not be read: `photo` is set, or `error`
// holds the text that the log line carries after the file's name.
struct FileReading {
  std::optional<ScannedPhoto> photo;
  std::string error;
};
FileReading read_single_file(const std::string& path);

// The catalogue's form of a path: absolute, symbolic links resolved. A path that
// cannot be fully resolved (a dangling link) keeps what could be resolved.
std::string resolved_path(const std::string& path);

}  // namespace nimbrel
