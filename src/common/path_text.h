// Texts from outside that name a file or a folder, or a piece of one (a person's or an
// event's name becomes a folder name in the organised tree).
//
// The file system takes a path as a C string, so a NUL character cuts it short:
// "/tmp\0/etc" would be used as "/tmp", and a destination cut that way always looks
// taken. Such texts are refused where they come in instead of being used cut. NUL is
// the one character a Linux path cannot carry ("/" only separates its pieces).
//
// Pure functions; any thread may call them.
#pragma once

#include <string_view>

namespace nimbrel {

// The reason a text that cannot name a path is refused, for error messages.
inline constexpr const char* NUL_IN_PATH = "cannot contain the NUL character";

// True when the file system can take `text` as a path, or as a name within one.
inline bool is_path_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

}  // namespace nimbrel
