// Apple's ContentIdentifier: the identifier an iPhone writes into both halves of a Live
// Photo, the still's maker note (tag 0x0011) and the video's
// `com.apple.quicktime.content.identifier`, so that the pair is recognised whatever the
// two files are called.
//
// Apple's maker note is "Apple iOS\0", a two-byte version, "MM" or "II" for its byte
// order, then one IFD whose value offsets count from the note's first byte. It comes
// from the user's files, so every count and offset is checked against the note's length.
//
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vips/vips8>

namespace nimbrel {

// The ContentIdentifier of an Apple maker note's bytes; nothing for a note that is not
// Apple's, holds no such tag, or is damaged.
std::optional<std::string> apple_content_identifier(std::string_view maker_note);

// The ContentIdentifier of a photo, from the maker note in its `exif-data`.
std::optional<std::string> photo_content_identifier(const vips::VImage& header);

}  // namespace nimbrel
