// The files that travel with a photo: the motion half of a Live Photo, the RAW beside a
// camera JPEG, and the sidecars editors and exports write (.xmp, .aae, Google Takeout's
// .json). They are placed beside their photo under its new base name, each keeping the
// rest of its own name (IMG_1.CR2.xmp becomes NEW.CR2.xmp, IMG_1.xmp becomes NEW.xmp).
//
// A Live Photo's video goes with the photo whose Apple ContentIdentifier it shares,
// wherever the two lie and whatever they are called. Other matching is by name within one
// folder, compared without regard to case:
//  - a video catalogued with the same base name as a photo, both capture times known and
//    at most 2 s apart (the pair a phone writes for a Live Photo), unless both carry
//    identifiers and those differ;
//  - a RAW file (.dng .cr2 .cr3 .nef .arw .orf .rw2 .raf .pef) with a photo's base name;
//  - a sidecar named after a photo's base name or its whole name (X.xmp, X.jpg.xmp), after
//    a RAW companion's whole name (X.CR2.xmp), or Takeout's X.jpg.json,
//    X.jpg.supplemental-metadata.json and the forms of those cut to 51 characters.
// A sidecar that matches nothing is "lone".
//
// Pure functions over paths; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nimbrel {

// A catalogued file the plan places on its own.
struct MainFile {
  std::string path;
  std::optional<std::string> taken_at;
  std::optional<std::string> content_identifier;  // Apple's, on both halves of a Live Photo
};

struct CompanionMatch {
  // The companions of each main file, by the main's path, in name order.
  std::unordered_map<std::string, std::vector<std::string>> of_main;
  // Catalogued videos that are the motion half of a photo: placed as its companion,
  // not on their own.
  std::unordered_set<std::string> paired_videos;
  std::vector<std::string> lone_sidecars;
};

// `files` are every regular file below the scanned folders (paths as the catalogue
// holds them); `mains` the catalogued files among them.
CompanionMatch match_companions(const std::vector<std::string>& files,
                                const std::vector<MainFile>& mains);

// The new name of `companion_name` for a main file renamed from `main_name` to
// `new_main_name`.
std::string companion_new_name(const std::string& main_name, const std::string& companion_name,
                               const std::string& new_main_name);

// Whether a file name's suffix marks a sidecar (.xmp, .aae, .json).
bool is_sidecar_name(const std::string& name);

}  // namespace nimbrel
