// The RAW file reader: one camera RAW in, one ScannedPhoto of kind "raw" out, with the
// facts its metadata gives and the perceptual hash of its embedded preview. And the rule
// that a RAW shot beside a JPEG (or any other picture of the same name in its folder) is
// not catalogued: it travels with that picture, which is the one shown and analysed.
//
// No shared state: any thread may call these, several at once.
#pragma once

#include <string>
#include <vector>

#include "database/photo_records.h"
#include "imaging/raw_io.h"

namespace nimbrel {

// The capture facts of a RAW's metadata, by the rules photos are read by (exif_fields):
// DateTimeOriginal, then DateTimeDigitized, then DateTime, each only when it is a real
// date; the camera's own offset tags ("exif"). LibRaw's own reading of the time serves
// when none of those tags holds one; its camera names when the tags hold none.
PhotoExif raw_exif(const RawFacts& facts);

// Reads one RAW file: size, MD5, the sensor's picture size as stored, camera, capture
// time and position, with the offset from UTC at that position as for photos, and the
// pHash of the preview. Throws ImageError or std::runtime_error with a one-line reason.
ScannedPhoto read_raw(const std::string& path, const std::string& filename);

// `files` without the RAW files (by name) that have a picture of the same base name,
// compared without regard to case, in the same folder among `files`. Order is kept.
std::vector<std::string> without_paired_raws(std::vector<std::string> files);

}  // namespace nimbrel
