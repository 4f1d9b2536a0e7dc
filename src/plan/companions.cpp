#include "plan/companions.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/datetime.h"

namespace nimbrel {

namespace {

namespace fs = std::filesystem;

// Takeout cuts the name of a photo's JSON to this many characters, ".json" included.
constexpr std::size_t TAKEOUT_NAME_LIMIT = 51;
constexpr std::string_view SUPPLEMENTAL = ".supplemental-metadata";
constexpr std::string_view JSON_SUFFIX = ".json";
// A Live Photo's still and motion start within this many seconds of each other.
constexpr double LIVE_PAIR_SECONDS = 2.0;

constexpr std::array<std::string_view, 6> VIDEO_SUFFIXES = {".mp4", ".mov", ".m4v",
                                                            ".3gp", ".mkv", ".avi"};
constexpr std::array<std::string_view, 9> RAW_SUFFIXES = {".dng", ".cr2", ".cr3", ".nef", ".arw",
                                                          ".orf", ".rw2", ".raf", ".pef"};
constexpr std::array<std::string_view, 3> SIDECAR_SUFFIXES = {".xmp", ".aae", ".json"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string suffix_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return lower(name.substr(dot));
}

std::string stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, const std::string& suffix) {
  return std::find(list.begin(), list.end(), suffix) != list.end();
}

std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }
std::string folder_of(const std::string& path) { return fs::path(path).parent_path().string(); }

bool within_live_pair(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  const auto ta = parse_iso_datetime(*a);
  const auto tb = parse_iso_datetime(*b);
  if (!ta || !tb) return false;
  const auto apart = seconds_between(*ta, *tb);
  return apart && *apart <= LIVE_PAIR_SECONDS && *apart >= -LIVE_PAIR_SECONDS;
}

// Both halves carry Apple's identifier and they are not the same: two Live Photos,
// whatever their names and times say.
bool identifiers_differ(const MainFile& a, const MainFile& b) {
  return a.content_identifier && b.content_identifier &&
         *a.content_identifier != *b.content_identifier;
}

// The main files of one folder, by lower-case base name and whole name.
struct FolderIndex {
  std::unordered_map<std::string, std::string> by_stem;
  std::unordered_map<std::string, std::string> by_name;    // mains and their RAW companions
  std::vector<std::pair<std::string, std::string>> names;  // lower-case name, main path
};

std::optional<std::string> find_in(const std::unordered_map<std::string, std::string>& map,
                                   const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The main file a sidecar belongs to, if any.
std::optional<std::string> owner_of_sidecar(const FolderIndex& index, const std::string& name) {
  const std::string suffix = suffix_of(name);
  const std::string base = lower(std::string_view(name).substr(0, name.size() - suffix.size()));
  if (auto m = find_in(index.by_name, base)) return m;
  if (auto m = find_in(index.by_stem, base)) return m;
  if (suffix != JSON_SUFFIX) return std::nullopt;
  if (base.ends_with(SUPPLEMENTAL)) {
    if (auto m = find_in(index.by_name, base.substr(0, base.size() - SUPPLEMENTAL.size())))
      return m;
  }
  if (name.size() == TAKEOUT_NAME_LIMIT) {
    for (const auto& [main_name, path] : index.names) {
      if ((main_name + std::string(SUPPLEMENTAL)).starts_with(base)) return path;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_sidecar_name(const std::string& name) { return among(SIDECAR_SUFFIXES, suffix_of(name)); }

CompanionMatch match_companions(const std::vector<std::string>& files,
                                const std::vector<MainFile>& mains) {
  CompanionMatch out;
  std::unordered_set<std::string_view> main_paths;
  for (const auto& m : mains) main_paths.insert(m.path);
  std::vector<std::string> others;
  for (const auto& f : files) {
    if (!main_paths.contains(f)) others.push_back(f);
  }
  std::sort(others.begin(), others.end());
  // Only the folders that hold a video, a RAW or a sidecar need their photos' names
  // indexed: a library is mostly folders of photos alone, and indexing every photo's
  // names was a quarter of the plan's time.
  std::unordered_set<std::string> wanted;
  for (const auto& m : mains) {
    if (among(VIDEO_SUFFIXES, suffix_of(name_of(m.path)))) wanted.insert(folder_of(m.path));
  }
  for (const auto& f : others) {
    const std::string name = name_of(f);
    if (among(RAW_SUFFIXES, suffix_of(name)) || is_sidecar_name(name)) wanted.insert(folder_of(f));
  }
  std::unordered_map<std::string, FolderIndex> folders;
  std::vector<const MainFile*> videos;
  std::unordered_map<std::string, const MainFile*> photo_of_stem_key;
  std::unordered_map<std::string, const MainFile*> photo_of_identifier;
  for (const auto& m : mains) {
    const std::string name = name_of(m.path);
    if (among(VIDEO_SUFFIXES, suffix_of(name))) {
      videos.push_back(&m);
      continue;
    }
    if (m.content_identifier) photo_of_identifier.try_emplace(*m.content_identifier, &m);
    const std::string folder = folder_of(m.path);
    if (!wanted.contains(folder)) continue;
    FolderIndex& index = folders[folder];
    if (index.by_stem.try_emplace(lower(stem_of(name)), m.path).second)
      photo_of_stem_key.emplace(folder + "/" + lower(stem_of(name)), &m);
    index.by_name.try_emplace(lower(name), m.path);
    index.names.emplace_back(lower(name), m.path);
  }
  // Live Photos: the video goes with its still, one video to a still, paired by their
  // shared identifier first and by name and time after. Other videos stand on their own
  // and take sidecars named after them, after any photo of the same name.
  const auto pair = [&out](const MainFile& still, const MainFile& video) {
    out.paired_videos.insert(video.path);
    out.of_main[still.path].push_back(video.path);
  };
  std::unordered_set<std::string> stills_paired;
  for (const MainFile* v : videos) {
    if (!v->content_identifier) continue;
    const auto still = photo_of_identifier.find(*v->content_identifier);
    if (still != photo_of_identifier.end() && stills_paired.insert(still->second->path).second)
      pair(*still->second, *v);
  }
  for (const MainFile* v : videos) {
    if (out.paired_videos.contains(v->path)) continue;
    const std::string name = name_of(v->path);
    const std::string key = folder_of(v->path) + "/" + lower(stem_of(name));
    const auto photo = photo_of_stem_key.find(key);
    if (photo != photo_of_stem_key.end() && !identifiers_differ(*photo->second, *v) &&
        within_live_pair(photo->second->taken_at, v->taken_at) &&
        stills_paired.insert(photo->second->path).second) {
      pair(*photo->second, *v);
      continue;
    }
    FolderIndex& index = folders[folder_of(v->path)];
    index.by_stem.try_emplace(lower(stem_of(name)), v->path);
    index.by_name.try_emplace(lower(name), v->path);
    index.names.emplace_back(lower(name), v->path);
  }

  // RAW files first: a sidecar may be named after one (X.CR2.xmp).
  for (const auto& f : others) {
    const std::string name = name_of(f);
    if (!among(RAW_SUFFIXES, suffix_of(name))) continue;
    const auto it = folders.find(folder_of(f));
    if (it == folders.end()) continue;
    if (auto m = find_in(it->second.by_stem, lower(stem_of(name)))) {
      out.of_main[*m].push_back(f);
      it->second.by_name.try_emplace(lower(name), *m);
    }
  }
  for (const auto& f : others) {
    const std::string name = name_of(f);
    if (!is_sidecar_name(name)) continue;
    const auto it = folders.find(folder_of(f));
    const auto owner = it == folders.end() ? std::nullopt : owner_of_sidecar(it->second, name);
    if (owner) {
      out.of_main[*owner].push_back(f);
    } else {
      out.lone_sidecars.push_back(f);
    }
  }
  for (auto& [main, members] : out.of_main) std::sort(members.begin(), members.end());
  return out;
}

std::string companion_new_name(const std::string& main_name, const std::string& companion_name,
                               const std::string& new_main_name) {
  const std::string stem = stem_of(main_name);
  if (lower(companion_name).starts_with(lower(stem) + "."))
    return stem_of(new_main_name) + companion_name.substr(stem.size());
  // A Live Photo's video paired by its identifier, under a name of its own.
  if (suffix_of(companion_name) != JSON_SUFFIX)
    return stem_of(new_main_name) + companion_name.substr(stem_of(companion_name).size());
  // A Takeout name cut short: made again from the new name by Takeout's own rule.
  std::string full = new_main_name + std::string(SUPPLEMENTAL) + std::string(JSON_SUFFIX);
  if (full.size() > TAKEOUT_NAME_LIMIT)
    full = full.substr(0, TAKEOUT_NAME_LIMIT - JSON_SUFFIX.size()) + std::string(JSON_SUFFIX);
  return full;
}

}  // namespace nimbrel
