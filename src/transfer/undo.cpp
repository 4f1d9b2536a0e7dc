#include "transfer/undo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <unordered_map>

#include "common/json.h"
#include "common/json_text.h"
#include "database/file_records.h"
#include "plan/people_key.h"
#include "transfer/execute.h"
#include "transfer/file_ops.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t PROGRESS_EVERY = 25;
constexpr std::size_t BATCH_LOOKS = 256;
constexpr std::size_t LEFT_SENT = 10;

// A regular file (not a link) at `path` with this size and MD5; a malformed MD5
// matches nothing.
bool regular_with(const std::string& path, std::int64_t size, const std::string& md5) {
  if (!is_md5_text(md5)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  return md5_of_file(path) == md5;
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Why a file stays where it is; nothing when it was undone (or there was nothing to do).
using Left = std::optional<std::string>;

class Undo {
 public:
  explicit Undo(std::shared_ptr<Journal> journal)
      : journal_(std::move(journal)), guard_(journal_->root()) {}

  // Why one journalled file could not go back, found without touching anything; nothing
  // when undo() would take it back. Runs on a pool thread.
  Left check(const JournalEntry& e) {
    if (!guard_.holds(e.destination))
      return "lies outside " + journal_->root().string() + " once links are followed";
    const bool at_destination = entry_at(e.destination);
    return e.mode == "move" ? move_back(e, at_destination, false)
                            : remove_copy(e, at_destination, false);
  }

  // Takes one journalled file back. Runs on a pool thread.
  Left undo(const JournalEntry& e) {
    const fs::path dest = e.destination;
    if (!guard_.holds(dest))
      return "lies outside " + journal_->root().string() + " once links are followed";
    // An interrupted copy's leftover, only ever beside its destination.
    const fs::path temporary = temporary_of(dest);
    if (regular_file(temporary)) ::unlink(temporary.c_str());
    const bool at_destination = entry_at(dest);
    Left left = e.mode == "move" ? move_back(e, at_destination, true)
                                 : remove_copy(e, at_destination, true);
    if (!left) {
      JournalEntry u = e;
      u.state = "undone";
      // The file is back whether or not its line fits on the disk (the disk the run
      // filled, say): without the line a later undo finds it back and passes over it.
      note([&] { journal_->record(u); });
      folders_.insert(dest.parent_path());
    }
    return left;
  }

  // Makes the batch's steps durable and hands over the moves the catalogue must follow.
  std::vector<PathChange> end_batch() {
    note([&] { journal_->sync(); });
    for (const auto& folder : folders_) {
      if (entry_at(folder)) sync_folder(folder);
    }
    folders_.clear();
    return std::exchange(to_catalogue_, {});
  }

  // Removes the folders we created that are empty now, deepest first.
  std::int64_t remove_folders(const std::vector<std::string>& created) {
    std::int64_t removed = 0;
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      struct stat st {};
      if (!guard_.holds(*it)) continue;
      if (::lstat(it->c_str(), &st) != 0) {
        if (errno == ENOENT) note([&] { journal_->record_folder(*it, "removed"); });
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;  // a link or a file the user put there
      if (::rmdir(it->c_str()) == 0) {
        note([&] { journal_->record_folder(*it, "removed"); });
        ++removed;
      }  // a folder that still holds something stays
    }
    note([&] { journal_->sync(); });
    return removed;
  }

 private:
  // Writes to the journal what undo already did. Undo only ever takes files back, so a
  // line the disk has no room for loses nothing: a later undo finds the file back.
  template <class F>
  void note(F write) {
    try {
      write();
    } catch (const std::exception& e) {
      if (!warned_) {
        std::cout << "[Nimbrel] Undo could not write to the journal in "
                  << journal_->root().string() << ": " << e.what() << std::endl;
        warned_ = true;
      }
    }
  }

  // With `act` false only the verdict is given, and nothing is touched.
  Left move_back(const JournalEntry& e, bool at_destination, bool act) {
    if (!is_md5_text(e.md5)) return "no MD5 was recorded for the move to " + e.destination;
    if (!at_destination) {
      // Never moved (a run stopped before it), moved back by hand, or moved back by an
      // undo stopped before its line: the catalogue follows in every case.
      if (regular_with(e.source, e.size, e.md5)) {
        if (act) to_catalogue_.push_back({e.destination, e.source});
        return std::nullopt;
      }
      return "the moved file is no longer at " + e.destination;
    }
    if (!regular_with(e.destination, e.size, e.md5))
      return "changed since it was moved to " + e.destination;
    if (entry_at(e.source)) {
      // A move across file systems that stopped before removing its source leaves
      // two equal files: the copy is ours to remove.
      if (e.state == "started" && regular_with(e.source, e.size, e.md5)) {
        if (!act) return std::nullopt;
        if (::unlink(e.destination.c_str()) != 0) throw FileError(errno, e.destination);
        to_catalogue_.push_back({e.destination, e.source});
        return std::nullopt;
      }
      return "a file is already at " + e.source;
    }
    if (!act) return std::nullopt;
    make_folders(fs::path(e.source).parent_path());
    if (!move_file_exactly(e.destination, e.source)) return "a file is already at " + e.source;
    folders_.insert(fs::path(e.source).parent_path());
    to_catalogue_.push_back({e.destination, e.source});
    return std::nullopt;
  }

  Left remove_copy(const JournalEntry& e, bool at_destination, bool act) {
    if (!at_destination) return std::nullopt;  // already gone: nothing of ours is left
    if (!is_md5_text(e.md5)) {
      // A copy stopped between its rename and its done line: ours only when it is the
      // same file as its source.
      struct stat st {};
      if (e.state == "started" && regular_file(e.destination) &&
          ::stat(e.source.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == e.size &&
          regular_with(e.destination, e.size, md5_of_file(e.source))) {
        if (act && ::unlink(e.destination.c_str()) != 0) throw FileError(errno, e.destination);
        return std::nullopt;
      }
      return "not known to be our copy (no MD5 was recorded): " + e.destination;
    }
    if (!regular_with(e.destination, e.size, e.md5))
      return "changed since it was copied to " + e.destination;
    if (act && ::unlink(e.destination.c_str()) != 0) throw FileError(errno, e.destination);
    return std::nullopt;
  }

  std::shared_ptr<Journal> journal_;
  RootGuard guard_;
  std::set<fs::path> folders_;
  std::vector<PathChange> to_catalogue_;
  bool warned_ = false;
};

// The file a left entry names: a moved file by its old place, a copy by where it lies.
std::string held_file(const JournalEntry& e) { return e.mode == "move" ? e.source : e.destination; }

Json left_record(const JournalEntry& e, const std::string& reason) {
  return Json{{"file", held_file(e)}, {"reason", reason}};
}

// The journal's files by the unit they were carried out in, in undo's order (a unit
// where undo meets its first member): a main entry with the companions whose plan keys
// name it. People copies, and entries of older journals without keys, go alone.
std::vector<std::vector<const JournalEntry*>> units_of(
    const std::vector<const JournalEntry*>& todo) {
  std::vector<std::vector<const JournalEntry*>> units;
  std::unordered_map<std::string, std::size_t> unit_of;
  for (const JournalEntry* e : todo) {
    std::string key;
    if (is_companion_key(e->entry)) {
      key = companion_key_main(e->entry);
    } else if (!e->entry.empty() && !is_people_key(e->entry)) {
      key = e->entry;
    }
    if (key.empty()) {
      units.push_back({e});
      continue;
    }
    const auto [it, fresh] = unit_of.try_emplace(std::move(key), units.size());
    if (fresh) units.emplace_back();
    units[it->second].push_back(e);
  }
  return units;
}

void add_unreadable(Json& event, std::int64_t unreadable) {
  if (unreadable != 0) event["unreadable"] = unreadable;
}

}  // namespace

Task<> undo_execution(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                      std::string destination_root) {
  std::shared_ptr<Journal> journal;
  co_await run_on(pool, [&journal, &destination_root] {
    journal = std::make_shared<Journal>(destination_root, false);
  });
  co_await undo_execution(out, catalogue, pool, std::move(journal));
}

Task<> undo_execution(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                      std::shared_ptr<Journal> journal) {
  RunTicket ticket(journal->root().string());
  const JournalState& state = journal->prior();
  const std::int64_t unreadable = state.unreadable;
  if (!state.written_for.empty() && state.written_for != journal->root().string())
    std::cout << "[Nimbrel] The journal in " << journal->root().string() << " was written for "
              << state.written_for << "; undoing what it records in " << journal->root().string()
              << std::endl;
  std::vector<const JournalEntry*> todo;
  for (auto it = state.entries.rbegin(); it != state.entries.rend(); ++it) {
    if (it->state == "done" || it->state == "started") todo.push_back(&*it);
  }
  const auto total = static_cast<std::int64_t>(todo.size());
  if (total == 0 && state.created_folders.empty()) {
    Json nothing{{"status", "done"}, {"total", 0}, {"message", "Nothing to undo."}};
    add_unreadable(nothing, unreadable);
    co_await out.emit(nothing);
    co_return;
  }
  std::optional<Undo> undo;
  co_await run_on(pool, [&undo, &journal] { undo.emplace(journal); });
  std::vector<std::vector<const JournalEntry*>> units;
  co_await run_on(pool, [&units, &todo] { units = units_of(todo); });

  const Json start{{"status", "undoing"}, {"total", total}, {"done", 0}};
  co_await out.emit(start);
  std::int64_t done = 0;
  std::int64_t left_count = 0;
  Json left_list = Json::array();
  std::size_t next = 0;
  while (next < units.size()) {
    if (ticket.cancelled()) {
      Json cancelled{{"status", "cancelled"},
                     {"total", total},
                     {"done", done},
                     {"message", "Cancelled after " + std::to_string(done) + " files."}};
      add_unreadable(cancelled, unreadable);
      co_await out.emit(cancelled);
      co_return;
    }
    // One batch: files until the next multiple of 25 is undone or BATCH_LOOKS were
    // looked at; then the journal and the folders on the disk, then the catalogue.
    std::vector<std::pair<const JournalEntry*, Left>> results;
    std::vector<PathChange> to_catalogue;
    co_await run_on(pool, [&] {
      const std::int64_t wanted = PROGRESS_EVERY - done % PROGRESS_EVERY;
      std::int64_t undone = 0;
      while (next < units.size() && undone < wanted && results.size() < BATCH_LOOKS) {
        // A photo and its companions go back together or stay together: when one of them
        // cannot go, none is touched, and each says which member held the unit back.
        const std::vector<const JournalEntry*>& unit = units[next++];
        const JournalEntry* culprit = nullptr;
        Left why;
        if (unit.size() > 1) {
          for (const JournalEntry* e : unit) {
            try {
              why = undo->check(*e);
            } catch (const std::exception& err) {
              why = err.what();
            }
            if (why) {
              culprit = e;
              break;
            }
          }
        }
        for (const JournalEntry* e : unit) {
          Left left;
          if (culprit) {
            left =
                e == culprit
                    ? why
                    : Left("kept with " + held_file(*culprit) + ", which cannot go back: " + *why);
          } else {
            try {
              left = undo->undo(*e);
            } catch (const std::exception& err) {
              left = err.what();
            }
          }
          if (!left) ++undone;
          results.emplace_back(e, std::move(left));
        }
      }
      to_catalogue = undo->end_batch();
    });
    if (!to_catalogue.empty()) {
      co_await catalogue.run_write(
          [&to_catalogue](Connection& c) { return move_photo_paths_on(c, to_catalogue); });
    }
    bool emitted = false;
    for (const auto& [e, left] : results) {
      if (left) {
        if (++left_count <= static_cast<std::int64_t>(LEFT_SENT))
          left_list.push_back(left_record(*e, *left));
      } else if (++done % PROGRESS_EVERY == 0) {
        const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
        const Json progress{{"status", "undoing"},
                            {"total", total},
                            {"done", done},
                            {"percent", round_to(percent, 1)}};
        co_await out.emit(progress);
        emitted = true;
      }
    }
    if (!emitted) co_await yield_to_loop();
  }
  std::int64_t folders_removed = 0;
  co_await run_on(pool, [&] { folders_removed = undo->remove_folders(state.created_folders); });
  Json end{{"status", "done"},   {"total", total},         {"done", done},
           {"left", left_count}, {"left_list", left_list}, {"folders_removed", folders_removed}};
  add_unreadable(end, unreadable);
  co_await out.emit(end);
}

}  // namespace nimbrel
