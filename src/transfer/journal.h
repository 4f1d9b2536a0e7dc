// The execution journal: the record, kept in the output folder, of what plan execution
// did to the user's files, so that a run can resume where it stopped and be undone
// later.
//
// The journal is one append-only file, ROOT/.nimbrel/journal.jsonl, one JSON object per
// line, each line written with a single write() and ending in a CRC-32C of the bytes
// before it (`, "crc": "xxxxxxxx"}`). A line whose checksum does not hold is never acted
// on: it is counted as unreadable. A torn last line (a run killed while writing it) is
// cut off when the journal is next opened for writing, so the next line starts clean.
// Lines are never rewritten: a later line about the same file supersedes an earlier one.
//
// Every path that lies inside the output folder (destinations, planned destinations,
// folders) is stored relative to it, and a line whose relative path climbs out of it, or
// names the journal's own folder, is unreadable. A journal that is copied or moved
// along with its folder therefore speaks of the copy, never of the original; the first
// line records the folder it was written for, so such a journal is recognised. The
// temporary of a copy is not stored: it is always `.nimbrel-part-NAME` beside its
// destination.
//
// File lines: {"source", "destination", "planned", "size", "md5", "mode", "state",
// "entry"} with state "started" (written before the file is touched), "done" (the file
// is in place) or "undone" (undo took it back). The source is absolute: it lies outside.
// "entry" is the plan key the line was written for (lines of older journals lack it).
// Folder lines: {"folder", "state"} with "created" (written before the folder is made)
// or "removed" (undo removed it, empty).
//
// A Journal object holds an exclusive lock (flock) on the file for as long as it lives,
// so one run at a time writes into one output folder; the kernel drops the lock when
// the process dies. Lines reach the disk when sync() is called: the callers sync before
// the rename or unlink a line describes, many lines at once where many files go.
//
// Not thread-safe; one job uses a Journal from one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/unique_fd.h"
#include "plan/earlier_runs.h"

namespace nimbrel {

// What the journal says about one file of a plan: its latest line. Paths are absolute,
// the relative ones of the line resolved against the folder the journal lies in.
struct JournalEntry {
  std::string source;       // the file's source path (for people copies: the photo's path)
  std::string planned;      // the destination the plan asked for
  std::string destination;  // where the file went (a free name when `planned` was taken)
  std::int64_t size = 0;
  std::string md5;    // of the file as it was moved or copied; may be empty on "started"
  std::string mode;   // "move" or "copy"
  std::string state;  // "started", "done", "undone"
  std::string entry;  // the plan key; empty in lines of older journals
};

// The journal folded to its latest state.
struct JournalState {
  // Keyed by source and planned destination, in the order of each key's latest line.
  std::vector<JournalEntry> entries;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  // Folders we created and have not removed, in the order they were made.
  std::vector<std::string> created_folders;
  // Lines that could not be read (checksum, form, a path outside): never acted on.
  std::int64_t unreadable = 0;
  // The folder the journal was written for, as its first line says; empty when unknown.
  std::string written_for;

  const JournalEntry* find(const std::string& source, const std::string& planned) const;
};

// What earlier runs did, as plan generation reads it (see plan/earlier_runs.h): every
// key whose latest line is "started" or "done" with the destination it was planned to,
// and every file a "done" move left in the output folder with the key it came by (for
// lines without a key, a move's source is its key).
EarlierRuns earlier_runs_of(const JournalState& state);

// An MD5 as the journal and the catalogue write it: 32 lower-case hex digits. Anything
// else (an empty text included) matches no file.
bool is_md5_text(const std::string& text);

// The text of one journal line as it is written: the JSON text with its checksum and
// the newline. Tests write crafted journals with it.
std::string journal_line_text(const Json& line);

// Where a journalled copy to `destination` is written before it is renamed into place.
std::filesystem::path temporary_of(const std::filesystem::path& destination);

// Tells whether a path lies inside an output folder once links are followed: the
// folders on its way must resolve inside the folder's own resolved path. The last
// component itself is not followed; callers look at it with lstat.
class RootGuard {
 public:
  explicit RootGuard(const std::filesystem::path& root);
  bool holds(const std::filesystem::path& path) const;

 private:
  std::filesystem::path real_root_;
};

class Journal {
 public:
  // ROOT/.nimbrel/journal.jsonl
  static std::filesystem::path path_in(const std::filesystem::path& root);
  // True when a journal file exists in `root`.
  static bool exists_in(const std::filesystem::path& root);
  // Why a run into `root` may not keep its journal there: a folder above it holds the
  // journal of an earlier run, which would then not know the files placed below it.
  // Nothing when no folder above `root` holds one. Folders above are looked at, never
  // adopted: a run's journal is always in the folder the run names.
  static std::optional<std::string> nested_in_earlier_run(const std::filesystem::path& root);
  // Reads and folds the journal of `root` without taking its lock (a look, not a run);
  // an empty state when there is none.
  static JournalState read(const std::filesystem::path& root);

  // Opens the journal of `root` for one run and takes its lock; with `create`, makes
  // ROOT/.nimbrel and the file when missing. Then reads what earlier runs left.
  // Throws Error(conflict) when another run holds the lock, Error(not_found) when there
  // is no journal and `create` is false, FileError when it cannot be made or opened.
  explicit Journal(const std::filesystem::path& root, bool create = true);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The journal as it was when this run opened it.
  const JournalState& prior() const { return prior_; }

  // Appends a line; the paths inside the output folder must lie inside it
  // (std::invalid_argument otherwise). Not yet durable: see sync().
  void record(const JournalEntry& entry);
  void record_folder(const std::string& folder, const std::string& state);
  // Puts every line appended so far on the disk (fdatasync); nothing when none is new.
  void sync();

 private:
  void append(const Json& line);
  std::string inside(const std::string& path) const;
  std::filesystem::path root_;
  std::string path_;
  UniqueFd fd_;
  JournalState prior_;
  bool header_written_ = false;
  bool unsynced_ = false;
};

// Creates `folder` and every missing folder above it, writing (and syncing) a "created"
// line for each missing one below the journal's root before making it, so that undo
// can remove what we made.
void make_folders_journalled(const std::filesystem::path& folder, Journal* journal);

}  // namespace nimbrel
