#include "organizer/execute.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/json_text.h"
#include "database/file_records.h"
#include "organizer/file_ops.h"
#include "organizer/journal.h"
#include "organizer/people_key.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

bool cancel_execute = false;

constexpr std::int64_t PROGRESS_EVERY = 25;
constexpr std::int64_t LOOP_TURN_EVERY = 100;
constexpr std::size_t ERRORS_SENT = 10;

Json empty_plan_event() { return Json{{"status", "done"}, {"message", "Plan je prazan."}}; }

Json start_event(std::int64_t total, const std::string& mode) {
  return Json{{"status", "executing"}, {"total", total}, {"done", 0}, {"mode", mode}};
}

Json cancelled_event(std::int64_t total, std::int64_t done, std::int64_t already_there) {
  Json event{{"status", "cancelled"},
             {"total", total},
             {"done", done},
             {"message", "Cancelled after " + std::to_string(done) + " files."}};
  if (already_there != 0) event["already_there"] = already_there;
  return event;
}

Json done_event(std::int64_t total, std::int64_t done, std::size_t error_count, Json errors,
                std::int64_t already_there) {
  Json event{{"status", "done"},
             {"total", total},
             {"done", done},
             {"errors", static_cast<std::int64_t>(error_count)},
             {"error_list", std::move(errors)}};
  // Only a resumed run has this key, so a first run's events stay as they always were.
  if (already_there != 0) event["already_there"] = already_there;
  return event;
}

Json progress_event(std::int64_t total, std::int64_t done) {
  const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return Json{
      {"status", "executing"}, {"total", total}, {"done", done}, {"percent", round_to(percent, 1)}};
}

// A regular file at `path` with exactly this size and MD5.
bool holds(const std::string& path, std::int64_t size, const std::string& md5) {
  if (path.empty() || md5.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  return md5_of_file(path) == md5;
}

void remove_leftover(const std::string& temporary) {
  if (!temporary.empty()) ::unlink(temporary.c_str());
}

enum class Outcome { done, already_there };

// One run's state beyond the counters: the journal, what it held when the run began,
// what the catalogue knows of the sources, and where this run's (or an earlier run's)
// main entries put their files, so that in "move" mode the photo's people copies come
// from its new place rather than fail on the old one. Used on one pool thread at a
// time, while the loop waits.
struct Run {
  std::unique_ptr<Journal> journal;
  JournalState prior;
  std::unordered_map<std::string, CataloguedFile> catalogued;
  std::unordered_map<std::string, std::string> moved;
  bool move = false;

  void record(const JournalEntry& e) {
    if (journal) journal->record(e);
  }

  // Opens the journal and clears what an interrupted run left: temporaries of copies
  // that never reached their place.
  void open(const std::string& root) {
    if (root.empty()) return;
    prior = Journal::read(root);
    journal = std::make_unique<Journal>(root);
    for (const auto& e : prior.entries) {
      if (e.state == "started") remove_leftover(e.temporary);
    }
  }

  struct FileFacts {
    std::int64_t size = 0;
    std::string md5;
    bool settled = false;  // the MD5 is the file's as it is now: the copy needs no hashing
  };

  // The size and MD5 to record before the file is touched: the catalogue's, when it
  // knows this file at this size. Otherwise a move reads the file for it; a copy
  // leaves it to the done line, from the bytes it writes, rather than read twice.
  // The catalogue's MD5 is taken as settled when the file was last modified in a
  // second before it was catalogued (the quick check of rsync and make); the kernel
  // then copies the bytes without them passing through a hash. Otherwise the done
  // line records the MD5 of the bytes written.
  FileFacts facts_of(const std::string& key_source, const fs::path& file, bool moving) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw FileError(errno, file.string());
    auto it = catalogued.find(key_source);
    if (it != catalogued.end()) {
      const CataloguedFile& known = it->second;
      if (known.md5 && !known.md5->empty() && known.size == st.st_size) {
        const bool settled = known.scanned_at && st.st_mtim.tv_sec < *known.scanned_at;
        return {st.st_size, *known.md5, settled};
      }
    }
    if (!moving || !S_ISREG(st.st_mode)) return {st.st_size, "", false};  // a failing move says why
    return {st.st_size, md5_of_file(file), false};
  }

  // Where this entry's file comes from: a people copy in "move" mode takes the photo
  // from where its main entry put it.
  fs::path copy_origin(const std::string& source, bool people) const {
    if (people) {
      if (auto it = moved.find(source); it != moved.end()) return it->second;
    }
    return source;
  }

  // What an earlier run left for this entry. Returns the outcome when nothing more is
  // to be done, or nothing when the entry must be carried out (again).
  std::optional<Outcome> resume(const std::string& source, const std::string& planned,
                                bool people) {
    const JournalEntry* e = prior.find(source, planned);
    if (!e || (e->state != "done" && e->state != "started")) return std::nullopt;
    std::string md5 = e->md5;
    struct stat st {};
    if (md5.empty() && e->state == "started" && ::stat(e->destination.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size == e->size) {
      // A copy stopped after it was placed but before its done line: what is at the
      // destination is ours when it equals its source.
      const fs::path from = copy_origin(source, people);
      if (path_exists(from.string())) {
        const std::string placed = md5_of_file(e->destination);
        if (md5_of_file(from) == placed) md5 = placed;
      }
    }
    if (!holds(e->destination, e->size, md5)) {
      remove_leftover(e->temporary);
      return std::nullopt;
    }
    const bool move_now = move && !people;
    if (e->mode == "copy" && move_now && path_exists(source)) {
      // Copied by an earlier run and now moved: the copy in place is the moved file, so
      // only the source has to go, and only while it is still the same file.
      if (md5_of_file(source) != md5) return std::nullopt;
      JournalEntry m = *e;
      m.md5 = md5;
      m.mode = "move";
      m.state = "started";
      m.temporary.clear();
      record(m);
      if (::unlink(source.c_str()) != 0) throw FileError(errno, source);
      m.state = "done";
      record(m);
      moved[source] = e->destination;
      return Outcome::done;
    }
    if (e->mode == "move" && e->state == "started" && path_exists(source) &&
        md5_of_file(source) == md5) {
      // A move across file systems stopped between placing its copy and removing
      // the source: the source goes now.
      if (::unlink(source.c_str()) != 0) throw FileError(errno, source);
    }
    if (e->state != "done") {
      JournalEntry d = *e;
      d.md5 = md5;
      d.state = "done";
      record(d);
    }
    if (!people && e->mode == "move") moved[source] = e->destination;
    return Outcome::already_there;
  }

  Outcome carry_out(const std::string& key, const Json& destination) {
    const std::string source = plan_entry_source(key);
    if (!destination.is_string())
      throw std::invalid_argument("destination is not a path text: " + json_dumps(destination));
    const std::string planned = destination.get<std::string>();
    const fs::path dest(planned);
    if (dest.empty()) throw std::invalid_argument("empty destination for '" + source + "'");
    const bool people = is_people_key(key);
    if (journal) {
      if (auto outcome = resume(source, planned, people)) return *outcome;
    }

    if (dest.has_parent_path()) make_folders_journalled(dest.parent_path(), journal.get());
    const fs::path target = free_name(dest);
    const bool move_this = move && !people;
    const fs::path from = copy_origin(source, people);
    JournalEntry e;
    e.source = source;
    e.planned = planned;
    e.destination = target.string();
    e.mode = move_this ? "move" : "copy";
    e.state = "started";
    bool hash_copy = false;
    if (journal) {
      FileFacts facts = facts_of(source, from, move_this);
      e.size = facts.size;
      e.md5 = std::move(facts.md5);
      hash_copy = !facts.settled;
      e.temporary = (target.parent_path() / temporary_name_for(target)).string();
    }
    record(e);

    std::string written_md5;
    CopyOptions copy;
    copy.temporary_name = journal ? temporary_name_for(target) : std::string();
    copy.md5 = hash_copy ? &written_md5 : nullptr;
    const fs::path landed =
        move_this ? move_file_safely(from, target, copy) : copy_file_safely(from, target, copy);
    if (move_this) moved[source] = landed.string();

    e.destination = landed.string();
    if (!written_md5.empty()) e.md5 = written_md5;
    e.state = "done";
    record(e);
    return Outcome::done;
  }
};

// Frees a finished run's plan and tables (a million entries take seconds to free);
// called on the pool.
void release(Json& plan, Run& run) {
  const Json plan_gone = std::move(plan);
  const Run run_gone = std::move(run);
}

}  // namespace

std::string plan_entry_source(const std::string& key) {
  return is_people_key(key) ? people_key_source(key) : key;
}

void request_cancel() { cancel_execute = true; }
void reset_cancel() { cancel_execute = false; }
bool cancel_requested() { return cancel_execute; }

std::string common_destination_root(const Json& plan) {
  std::optional<fs::path> common;
  if (!plan.is_object()) return "";
  for (const auto& [key, dest] : plan.items()) {
    if (!dest.is_string()) continue;
    const fs::path folder = fs::path(dest.get<std::string>()).lexically_normal().parent_path();
    if (!common) {
      common = folder;
      continue;
    }
    fs::path shared;
    auto a = common->begin();
    auto b = folder.begin();
    for (; a != common->end() && b != folder.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  }
  return common ? common->string() : "";
}

Task<> execute_plan(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool, Json plan,
                    std::string mode, std::string destination_root) {
  reset_cancel();
  if (!plan.is_object())
    throw std::invalid_argument("the plan must be an object of source to destination");
  const auto total = static_cast<std::int64_t>(plan.size());
  // Events are built before they are awaited: g++ 12 cannot keep a braced
  // initializer list alive across a suspension point.
  if (total == 0) {
    const Json empty = empty_plan_event();
    co_await out.emit(empty);
    co_return;
  }

  Run run;
  run.move = mode == "move";
  // A plan may hold a million entries: walking it and freeing what it took happen on
  // the pool, where they hold no request.
  std::unordered_set<std::string> sources;
  co_await run_on(pool, [&plan, &sources] {
    for (const auto& [key, dest] : plan.items()) sources.insert(plan_entry_source(key));
  });
  run.catalogued = co_await catalogue.run_read(
      [&sources](Connection& c) { return catalogued_files_on(c, sources); });
  co_await run_on(pool, [&run, &destination_root, &sources] {
    std::unordered_set<std::string>().swap(sources);
    run.open(destination_root);
  });

  const Json start = start_event(total, mode);
  co_await out.emit(start);

  std::int64_t done = 0;
  std::int64_t already_there = 0;
  Json errors = Json::array();
  std::size_t error_count = 0;
  for (auto member = plan.begin(); member != plan.end(); ++member) {
    if (cancel_execute) {
      const Json cancelled = cancelled_event(total, done, already_there);
      co_await out.emit(cancelled);
      reset_cancel();
      co_await run_on(pool, [&plan, &run] { release(plan, run); });
      co_return;
    }
    const std::string& key = member.key();
    const Json& destination = member.value();
    std::optional<Outcome> outcome;
    std::string failure;
    co_await run_on(pool, [&] {
      try {
        outcome = run.carry_out(key, destination);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    if (!outcome) {
      if (++error_count <= ERRORS_SENT)
        errors.push_back(Json{{"file", plan_entry_source(key)}, {"error", failure}});
    } else if (*outcome == Outcome::already_there) {
      ++already_there;
    } else if (++done % PROGRESS_EVERY == 0) {
      const Json progress = progress_event(total, done);
      co_await out.emit(progress);
    }
    if (done % LOOP_TURN_EVERY == 0) co_await yield_to_loop();
  }
  co_await run_on(pool, [&plan, &run] { release(plan, run); });
  const Json end = done_event(total, done, error_count, std::move(errors), already_there);
  co_await out.emit(end);
}

}  // namespace nimbrel
