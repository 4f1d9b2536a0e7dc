#include "transfer/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/errors.h"
#include "common/folder_paths.h"
#include "common/json_text.h"
#include "common/path_text.h"
#include "transfer/file_ops.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

constexpr int JOURNAL_FORM = 2;
constexpr std::string_view CRC_KEY = ", \"crc\": \"";
// `, "crc": "` + 8 hex digits + `"}`
constexpr std::size_t CRC_TAIL = CRC_KEY.size() + 8 + 2;

// CRC-32C (Castagnoli), the checksum LevelDB's log puts on each record.
std::uint32_t crc32c(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// The line's JSON when its checksum holds.
std::optional<Json> checked_line(std::string_view text) {
  if (text.size() <= CRC_TAIL || text.back() != '}' || text[text.size() - 2] != '"')
    return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - CRC_TAIL);
  if (text.substr(body.size(), CRC_KEY.size()) != CRC_KEY) return std::nullopt;
  if (text.substr(body.size() + CRC_KEY.size(), 8) != hex8(crc32c(body))) return std::nullopt;
  try {
    Json line = json_parse(std::string(text));
    if (line.is_object()) return line;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (!is_path_text(text)) return std::nullopt;
  return text;
}

// A path relative to the output folder that stays inside it: no "..", no "." and no
// empty pieces, not the folder itself, and not our own .nimbrel folder.
std::optional<fs::path> confined(const Json& line, const char* key, const fs::path& root) {
  const auto text = text_of(line, key);
  if (!text || text->empty()) return std::nullopt;
  const fs::path rel(*text);
  if (rel.is_absolute() || rel.lexically_normal() != rel) return std::nullopt;
  bool first = true;
  for (const auto& part : rel) {
    if (part.empty() || part == "." || part == ".." || (first && part == ".nimbrel"))
      return std::nullopt;
    first = false;
  }
  return root / rel;
}

// Reads one file line; nothing when any field is missing or out of bounds.
std::optional<JournalEntry> file_line(const Json& line, const fs::path& root) {
  const auto source = text_of(line, "source");
  const auto destination = confined(line, "destination", root);
  const auto planned = confined(line, "planned", root);
  const auto md5 = text_of(line, "md5");
  const auto mode = text_of(line, "mode");
  const auto state = text_of(line, "state");
  const auto size = line.find("size");
  if (!source || !fs::path(*source).is_absolute() || !destination || !planned || !md5 || !mode ||
      !state || size == line.end() || !size->is_number_integer())
    return std::nullopt;
  if (*mode != "move" && *mode != "copy") return std::nullopt;
  if (*state != "started" && *state != "done" && *state != "undone") return std::nullopt;
  JournalEntry e;
  e.source = *source;
  e.destination = destination->string();
  e.planned = planned->string();
  e.size = size->get<std::int64_t>();
  e.md5 = *md5;
  e.mode = *mode;
  e.state = *state;
  if (e.size < 0) return std::nullopt;
  if (line.contains("entry")) {
    const auto entry = text_of(line, "entry");
    if (!entry) return std::nullopt;
    e.entry = *entry;
  }
  return e;
}

// Folds the complete lines of `text` (a torn last line is left out) into a state.
JournalState fold(std::string_view text, const fs::path& root) {
  JournalState state;
  // Latest line per key; a key's position is that of its latest line, so that undo,
  // walking backwards, meets the most recent work first.
  std::vector<std::optional<JournalEntry>> slots;
  std::map<std::pair<std::string, std::string>, std::size_t> slot_of;
  std::vector<std::string> folders;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string_view::npos; at = end + 1) {
    const auto line = checked_line(text.substr(at, end - at));
    if (!line) {
      ++state.unreadable;
      continue;
    }
    if (line->contains("journal")) {
      const auto written_for = text_of(*line, "root");
      if (written_for) state.written_for = *written_for;
      continue;
    }
    if (line->contains("folder")) {
      const auto folder = confined(*line, "folder", root);
      const auto st = text_of(*line, "state");
      if (!folder || !st || (*st != "created" && *st != "removed")) {
        ++state.unreadable;
        continue;
      }
      std::erase(folders, folder->string());
      if (*st == "created") folders.push_back(folder->string());
      continue;
    }
    auto e = file_line(*line, root);
    if (!e) {
      ++state.unreadable;
      continue;
    }
    const auto key = std::make_pair(e->source, e->planned);
    if (auto it = slot_of.find(key); it != slot_of.end()) slots[it->second].reset();
    slot_of[key] = slots.size();
    slots.emplace_back(std::move(e));
  }
  for (auto& slot : slots) {
    if (!slot) continue;
    state.index[{slot->source, slot->planned}] = state.entries.size();
    state.entries.push_back(std::move(*slot));
  }
  state.created_folders = std::move(folders);
  return state;
}

std::string read_all(int fd, const std::string& path) {
  std::string text;
  char buf[1 << 16];
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path);
    }
    text.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return text;
}

fs::path normal_root(const fs::path& root) {
  return without_trailing_separator(root.lexically_normal());
}

}  // namespace

bool is_md5_text(const std::string& text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string journal_line_text(const Json& line) {
  std::string text = json_dumps(line);
  text.pop_back();  // the closing brace: the checksum covers what comes before its key
  const std::uint32_t crc = crc32c(text);
  text += CRC_KEY;
  text += hex8(crc);
  text += "\"}\n";
  return text;
}

fs::path temporary_of(const fs::path& destination) {
  return destination.parent_path() / temporary_name_for(destination);
}

RootGuard::RootGuard(const fs::path& root) {
  std::error_code ec;
  real_root_ = fs::canonical(root, ec);
  if (ec) real_root_.clear();  // no such folder: nothing lies inside it
}

bool RootGuard::holds(const fs::path& path) const {
  if (real_root_.empty() || !path.is_absolute()) return false;
  // The nearest folder on the way that exists, resolved; what lies below it does not
  // exist yet, so it holds no link.
  fs::path at = path.parent_path();
  std::error_code ec;
  fs::path real;
  for (;;) {
    real = fs::canonical(at, ec);
    if (!ec) break;
    if (at == at.root_path() || at.empty()) return false;
    at = at.parent_path();
  }
  const fs::path rest = path.parent_path().lexically_relative(at);
  const fs::path resolved = (real / rest).lexically_normal();
  auto r = real_root_.begin();
  auto p = resolved.begin();
  for (; r != real_root_.end(); ++r, ++p) {
    if (p == resolved.end() || *p != *r) return false;
  }
  return true;
}

EarlierRuns earlier_runs_of(const JournalState& state) {
  EarlierRuns runs;
  for (const JournalEntry& e : state.entries) {
    if (e.state != "started" && e.state != "done") continue;
    const std::string& key = e.entry.empty() ? e.source : e.entry;
    if (!e.entry.empty()) runs.planned[key] = e.planned;
    if (e.state == "done" && e.mode == "move") runs.key_at[e.destination] = key;
  }
  return runs;
}

const JournalEntry* JournalState::find(const std::string& source,
                                       const std::string& planned) const {
  auto it = index.find({source, planned});
  return it == index.end() ? nullptr : &entries[it->second];
}

fs::path Journal::path_in(const fs::path& root) { return root / ".nimbrel" / "journal.jsonl"; }

bool Journal::exists_in(const fs::path& root) {
  struct stat st {};
  return ::lstat(path_in(root).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> Journal::nested_in_earlier_run(const fs::path& root) {
  const fs::path normal = normal_root(root);
  for (fs::path at = normal.parent_path(); !at.empty(); at = at.parent_path()) {
    if (exists_in(at))
      return "The destination " + normal.string() + " is inside " + at.string() +
             ", the output folder of an earlier run; name " + at.string() +
             " as the destination to add to it, or choose a folder outside it";
    if (at == at.root_path()) break;
  }
  return std::nullopt;
}

JournalState Journal::read(const fs::path& root) {
  const fs::path normal = normal_root(root);
  const std::string path = path_in(normal).string();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return {};
  return fold(read_all(fd.get(), path), normal);
}

Journal::Journal(const fs::path& root, bool create)
    : root_(normal_root(root)), path_(path_in(root_).string()) {
  const fs::path folder = root_ / ".nimbrel";
  if (create) make_folders(folder);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (!create && errno == ENOENT)
      throw Error(ErrorKind::not_found, "Nothing was copied or moved into " + root_.string() +
                                            " by this program: it holds no journal");
    throw FileError(S_ISLNK(st.st_mode) ? ELOOP : errno, folder.string());
  }
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  fd_ = UniqueFd(::open(path_.c_str(), flags, 0644));
  if (!fd_.valid()) {
    if (!create && errno == ENOENT)
      throw Error(ErrorKind::not_found, "Nothing was copied or moved into " + root_.string() +
                                            " by this program: it holds no journal");
    throw FileError(errno, path_);
  }
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw Error(ErrorKind::conflict, "Another copy, move or undo is running into " +
                                           root_.string() +
                                           "; wait until it ends or cancel it, then try again");
    throw FileError(errno, path_);
  }
  const std::string text = read_all(fd_.get(), path_);
  // A torn last line of a run killed while writing it: cut off, or the next line
  // would be glued to it and lost with it.
  const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  if (whole != text.size() && ::ftruncate(fd_.get(), static_cast<off_t>(whole)) != 0)
    throw FileError(errno, path_);
  prior_ = fold(std::string_view(text).substr(0, whole), root_);
  header_written_ = prior_.written_for == root_.string();
}

Journal::~Journal() = default;

std::string Journal::inside(const std::string& path) const {
  const fs::path rel = fs::path(path).lexically_normal().lexically_relative(root_);
  if (rel.empty() || rel == "." || *rel.begin() == ".." || *rel.begin() == ".nimbrel")
    throw std::invalid_argument("'" + path + "' lies outside the output folder " + root_.string());
  return rel.string();
}

void Journal::append(const Json& line) {
  if (!header_written_) {
    header_written_ = true;
    Json header = Json::object();
    header["journal"] = JOURNAL_FORM;
    header["root"] = root_.string();
    append(header);
  }
  const std::string text = journal_line_text(line);
  // O_APPEND and one write per line: a line is whole or torn at the end, never mixed.
  // A write that fails part-way (a full disk) is cut back off, so that the next line,
  // once there is room, does not start inside a torn one and get lost with it.
  const off_t start = ::lseek(fd_.get(), 0, SEEK_END);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int failure = errno;
      if (start >= 0 && done > 0) (void)::ftruncate(fd_.get(), start);
      throw FileError(failure, path_);
    }
    done += static_cast<std::size_t>(n);
  }
  unsynced_ = true;
}

void Journal::sync() {
  if (!unsynced_) return;
  if (::fdatasync(fd_.get()) != 0) throw FileError(errno, path_);
  unsynced_ = false;
}

void Journal::record(const JournalEntry& e) {
  Json line = Json::object();
  line["source"] = e.source;
  line["destination"] = inside(e.destination);
  line["planned"] = inside(e.planned);
  line["size"] = e.size;
  line["md5"] = e.md5;
  line["mode"] = e.mode;
  line["state"] = e.state;
  if (!e.entry.empty()) line["entry"] = e.entry;
  append(line);
}

void Journal::record_folder(const std::string& folder, const std::string& state) {
  Json line = Json::object();
  line["folder"] = inside(folder);
  line["state"] = state;
  append(line);
}

void make_folders_journalled(const fs::path& folder, Journal* journal) {
  if (journal) {
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty() && at != at.root_path() && at != journal->root();
         at = at.parent_path()) {
      if (entry_at(at)) break;
      missing.push_back(at);
    }
    if (!missing.empty()) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        journal->record_folder(it->string(), "created");
      journal->sync();
    }
  }
  make_folders(folder);
}

}  // namespace nimbrel
