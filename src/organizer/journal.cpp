/*
 * Keeps a log of JSON lines under a root folder and folds it back into the latest state of each
 * entry. Recording turns one event into an object and appends it as a line; reading replays the
 * lines in order, a later one replacing an earlier one for the same source and planned
 * destination. Constructing a journal makes its folder and opens the file, whereas reading needs
 * no open journal and gives an empty state when the file cannot be opened.
 */
#include "organizer/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/json_text.h"
#include "organizer/file_ops.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// A missing key or a value that is not text gives an empty string, so an incomplete line does not
// throw.
std::string text_of(const Json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Looks up by the planned destination, so an entry that landed under another free name is still
// found. The pointer is into `entries` and holds only while that vector is unchanged.
const JournalEntry* JournalState::find(const std::string& source,
                                       const std::string& planned) const {
  auto it = index.find({source, planned});
  return it == index.end() ? nullptr : &entries[it->second];
}

fs::path Journal::path_in(const fs::path& root) { return root / ".nimbrel" / "journal.jsonl"; }

bool Journal::exists_in(const fs::path& root) {
  struct stat st {};
  return ::stat(path_in(root).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path Journal::root_for(const fs::path& folder) {
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    if (exists_in(at)) return at;
    // The parent of "/" is "/" itself, so without this stop an absolute path would loop forever.
    if (at == at.root_path()) break;
  }
  return folder;
}

JournalState Journal::read(const fs::path& root) {
  JournalState state;
  std::ifstream in(path_in(root), std::ios::binary);
  if (!in) return state;
  // Latest line per key; a key's position is that of its latest line, so that undo,
  // walking backwards, meets the most recent work first.
  std::vector<std::optional<JournalEntry>> slots;
  std::map<std::pair<std::string, std::string>, std::size_t> slot_of;
  std::vector<std::string> folders;
  std::string text;
  while (std::getline(in, text)) {
    Json line;
    try {
      line = json_parse(text);
    } catch (const std::exception&) {
      continue;  // the torn last line of a run that was killed while writing it
    }
    if (!line.is_object()) continue;
    if (line.contains("folder")) {
      const std::string folder = text_of(line, "folder");
      const std::string st = text_of(line, "state");
      // Erased first, so a folder created again moves to the end and any other state drops it.
      std::erase(folders, folder);
      if (st == "created") folders.push_back(folder);
      continue;
    }
    JournalEntry e;
    e.source = text_of(line, "source");
    e.planned = text_of(line, "planned");
    e.destination = text_of(line, "destination");
    e.temporary = text_of(line, "temporary");
    e.md5 = text_of(line, "md5");
    e.mode = text_of(line, "mode");
    e.state = text_of(line, "state");
    if (auto it = line.find("size"); it != line.end() && it->is_number_integer())
      e.size = it->get<std::int64_t>();
    const auto key = std::make_pair(e.source, e.planned);
    // Lines A started, B started, A done fill slots 0, 1 and 2; slot 0 is emptied, leaving B
    // before A.
    if (auto it = slot_of.find(key); it != slot_of.end()) slots[it->second].reset();
    slot_of[key] = slots.size();
    slots.emplace_back(std::move(e));
  }
  // Positions shift as emptied slots are skipped, so the index is built only now.
  for (auto& slot : slots) {
    if (!slot) continue;
    state.index[{slot->source, slot->planned}] = state.entries.size();
    state.entries.push_back(std::move(*slot));
  }
  state.created_folders = std::move(folders);
  return state;
}

Journal::Journal(const fs::path& root) : path_(path_in(root).string()) {
  make_folders(root / ".nimbrel");
  fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd_.valid()) throw FileError(errno, path_);
}

Journal::~Journal() = default;

void Journal::append(const Json& line) {
  const std::string text = json_dumps(line) + "\n";
  // O_APPEND and one write per line: lines of two runs never interleave mid-line.
  std::size_t done = 0;
  // A write may take fewer bytes than asked; the next pass continues from `done`.
  while (done < text.size()) {
    const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path_);
    }
    done += static_cast<std::size_t>(n);
  }
}

void Journal::record(const JournalEntry& e) {
  Json line = Json::object();
  line["source"] = e.source;
  line["destination"] = e.destination;
  line["planned"] = e.planned;
  line["size"] = e.size;
  line["md5"] = e.md5;
  line["mode"] = e.mode;
  line["state"] = e.state;
  if (e.state == "started" && !e.temporary.empty()) line["temporary"] = e.temporary;
  append(line);
}

void Journal::record_folder(const std::string& folder, const std::string& state) {
  Json line = Json::object();
  line["folder"] = folder;
  line["state"] = state;
  append(line);
}

void make_folders_journalled(const fs::path& folder, Journal* journal) {
  if (journal) {
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty() && at != at.root_path(); at = at.parent_path()) {
      if (entry_at(at)) break;
      missing.push_back(at);
    }
    // Parents are logged before children, and all before any is made, so a run killed in between
    // leaves no unlogged folder. With only /out present, /out/a/b logs /out/a, then /out/a/b.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      journal->record_folder(it->string(), "created");
  }
  make_folders(folder);
}

}  // namespace nimbrel
