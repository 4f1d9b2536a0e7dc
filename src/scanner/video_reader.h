// The video file reader: one video in, one ScannedPhoto of kind "video" out, with the
// capture time and place its container records.
//
// No shared state: any thread may call these, several at once.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database/photo_records.h"
#include "imaging/video_io.h"

namespace nimbrel {

// The file-name suffixes that count as videos, lower-case, each with its dot.
inline constexpr std::array<std::string_view, 6> VIDEO_EXTENSIONS = {".mp4", ".mov", ".m4v",
                                                                     ".3gp", ".mkv", ".avi"};

// Whether a file name's suffix is among VIDEO_EXTENSIONS, without regard to case.
bool has_video_extension(std::string_view filename);

// A position in the ISO 6709 form phones write ("+45.8150+015.9819+120.5/"): decimal
// degrees of latitude then longitude, an optional altitude. Nothing for any other form
// or a position outside the globe.
std::optional<std::pair<double, double>> parse_iso6709(std::string_view text);

// The capture facts of a video's tags. The time is the Apple creation date with its own
// offset when there is one (source "quicktime"); otherwise the container's
// creation_time, an instant in UTC, turned into the local time at the video's position
// where the zone there is known (source "gps"), else kept in UTC (offset 0, source
// "utc"). The position is Apple's ISO 6709 key, else the ©xyz "location".
PhotoExif video_exif(const VideoFacts& facts);

// Reads one video file: size, MD5, frame size as stored, length and video_exif().
// Throws ImageError or std::runtime_error with a one-line reason.
ScannedPhoto read_video(const std::string& path, const std::string& filename);

}  // namespace nimbrel
