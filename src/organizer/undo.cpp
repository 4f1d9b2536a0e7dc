#include "organizer/undo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/json.h"
#include "common/json_text.h"
#include "organizer/execute.h"
#include "organizer/file_ops.h"
#include "organizer/journal.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t PROGRESS_EVERY = 25;
constexpr std::size_t LEFT_SENT = 10;

bool regular_with(const std::string& path, std::int64_t size, const std::string& md5) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  return md5.empty() || md5_of_file(path) == md5;
}

// Why a file stays where it is; nothing when it was undone (or there was nothing to do).
using Left = std::optional<std::string>;

class Undo {
 public:
  explicit Undo(const std::string& root) : journal_(root) {}

  // Takes one journalled file back. Runs on a pool thread.
  Left undo(const JournalEntry& e) {
    if (!e.temporary.empty()) ::unlink(e.temporary.c_str());  // an interrupted copy's leftover
    const bool at_destination = entry_at(e.destination);
    Left left;
    if (e.mode == "move")
      left = move_back(e, at_destination);
    else
      left = remove_copy(e, at_destination);
    if (!left) {
      JournalEntry u = e;
      u.state = "undone";
      journal_.record(u);
    }
    return left;
  }

  // Removes the folders we created that are empty now, deepest first.
  std::int64_t remove_folders(const std::vector<std::string>& created) {
    std::int64_t removed = 0;
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      if (::rmdir(it->c_str()) == 0) {
        journal_.record_folder(*it, "removed");
        ++removed;
      } else if (errno == ENOENT) {
        journal_.record_folder(*it, "removed");
      }  // a folder that still holds something stays
    }
    return removed;
  }

 private:
  Left move_back(const JournalEntry& e, bool at_destination) {
    if (!at_destination) {
      // Never moved (a run stopped before it), or moved back by hand already.
      if (regular_with(e.source, e.size, e.md5)) return std::nullopt;
      return "the moved file is no longer at " + e.destination;
    }
    if (!regular_with(e.destination, e.size, e.md5))
      return "changed since it was moved to " + e.destination;
    if (entry_at(e.source)) {
      // A move across file systems that stopped before removing its source leaves
      // two equal files: the copy is ours to remove.
      if (e.state == "started" && regular_with(e.source, e.size, e.md5)) {
        if (::unlink(e.destination.c_str()) != 0) throw FileError(errno, e.destination);
        return std::nullopt;
      }
      return "a file is already at " + e.source;
    }
    make_folders(fs::path(e.source).parent_path());
    if (!move_file_exactly(e.destination, e.source)) return "a file is already at " + e.source;
    return std::nullopt;
  }

  Left remove_copy(const JournalEntry& e, bool at_destination) {
    if (!at_destination) return std::nullopt;  // already gone: nothing of ours is left
    if (!regular_with(e.destination, e.size, e.md5))
      return "changed since it was copied to " + e.destination;
    if (::unlink(e.destination.c_str()) != 0) throw FileError(errno, e.destination);
    return std::nullopt;
  }

  Journal journal_;
};

Json left_record(const JournalEntry& e, const std::string& reason) {
  return Json{{"file", e.mode == "move" ? e.source : e.destination}, {"reason", reason}};
}

}  // namespace

Task<> undo_execution(EventSink& out, asio::thread_pool& pool, std::string destination_root) {
  reset_cancel();
  JournalState state;
  co_await run_on(pool, [&state, &destination_root] { state = Journal::read(destination_root); });
  std::vector<const JournalEntry*> todo;
  for (auto it = state.entries.rbegin(); it != state.entries.rend(); ++it) {
    if (it->state == "done" || it->state == "started") todo.push_back(&*it);
  }
  const auto total = static_cast<std::int64_t>(todo.size());
  if (total == 0 && state.created_folders.empty()) {
    const Json nothing{{"status", "done"}, {"total", 0}, {"message", "Nothing to undo."}};
    co_await out.emit(nothing);
    co_return;
  }
  std::optional<Undo> undo;
  co_await run_on(pool, [&undo, &destination_root] { undo.emplace(destination_root); });

  const Json start{{"status", "undoing"}, {"total", total}, {"done", 0}};
  co_await out.emit(start);
  std::int64_t done = 0;
  std::int64_t left_count = 0;
  Json left_list = Json::array();
  for (const JournalEntry* e : todo) {
    if (cancel_requested()) {
      const Json cancelled{{"status", "cancelled"},
                           {"total", total},
                           {"done", done},
                           {"message", "Cancelled after " + std::to_string(done) + " files."}};
      co_await out.emit(cancelled);
      reset_cancel();
      co_return;
    }
    Left left;
    co_await run_on(pool, [&] {
      try {
        left = undo->undo(*e);
      } catch (const std::exception& err) {
        left = err.what();
      }
    });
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
    }
  }
  std::int64_t folders_removed = 0;
  co_await run_on(pool, [&] { folders_removed = undo->remove_folders(state.created_folders); });
  const Json end{{"status", "done"},       {"total", total},
                 {"done", done},           {"left", left_count},
                 {"left_list", left_list}, {"folders_removed", folders_removed}};
  co_await out.emit(end);
}

}  // namespace nimbrel
