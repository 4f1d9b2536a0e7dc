// The execution journal: the record, kept in the destination root, of what plan
// execution did to the user's files, so that a run can resume where it stopped and
// be undone later.
//
// The journal is one append-only file, ROOT/.nimbrel/journal.jsonl, one JSON object
// per line, each line written with a single write() as soon as it is known (a
// process killed at any moment loses at most the line it was writing; a torn last
// line is skipped on reading). Lines are never rewritten: a later line about the same
// file supersedes an earlier one.
//
// File lines: {"source", "destination", "planned", "size", "md5", "mode", "state"}
// with state "started" (written before the file is touched, with the "temporary" the
// copy goes through), "done" (the file is in place), or "undone" (undo took it back).
// Folder lines: {"folder", "state"} with "created" (written before the folder is
// made) or "removed" (undo removed it, empty).
//
// Not thread-safe; one job uses a Journal from one thread at a time (a pool thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/unique_fd.h"

namespace nimbrel {

// What the journal says about one file of a plan: its latest line.
struct JournalEntry {
  std::string source;       // the file's source path (for people copies: the photo's path)
  std::string planned;      // the destination the plan asked for
  std::string destination;  // where the file went (a free name when `planned` was taken)
  std::string temporary;    // the copy's temporary path while it is being written
  std::int64_t size = 0;
  std::string md5;
  std::string mode;   // "move" or "copy"
  std::string state;  // "started", "done", "undone"
};

// The journal folded to its latest state.
struct JournalState {
  // Keyed by source and planned destination, in the order of each key's latest line.
  std::vector<JournalEntry> entries;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  // Folders we created and have not removed, in the order they were made.
  std::vector<std::string> created_folders;

  const JournalEntry* find(const std::string& source, const std::string& planned) const;
};

class Journal {
 public:
  // ROOT/.nimbrel/journal.jsonl
  static std::filesystem::path path_in(const std::filesystem::path& root);
  // True when a journal file exists in `root`.
  static bool exists_in(const std::filesystem::path& root);
  // `folder` or the nearest folder above it that holds a journal; `folder` itself when
  // none does. A plan whose destinations all lie in one subfolder of an earlier run's
  // output root thus finds that run's journal.
  static std::filesystem::path root_for(const std::filesystem::path& folder);
  // Reads and folds the journal of `root`; an empty state when there is none.
  static JournalState read(const std::filesystem::path& root);

  // Opens (creating ROOT/.nimbrel and the file when missing) for appending. Throws
  // FileError when the root or the journal cannot be made or opened.
  explicit Journal(const std::filesystem::path& root);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  void record(const JournalEntry& entry);
  void record_folder(const std::string& folder, const std::string& state);

 private:
  void append(const Json& line);
  UniqueFd fd_;
  std::string path_;
};

// Creates `folder` and every missing folder above it, writing a "created" line for
// each missing one before making it, so that undo can remove what we made.
void make_folders_journalled(const std::filesystem::path& folder, Journal* journal);

}  // namespace nimbrel
