#include "transfer/execute.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "common/json_text.h"
#include "database/file_records.h"
#include "plan/companions.h"
#include "plan/people_key.h"
#include "transfer/file_ops.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// Every run in progress, in the order they started. Loop only.
std::vector<RunTicket*>& running() {
  static std::vector<RunTicket*> runs;
  return runs;
}

constexpr std::int64_t PROGRESS_EVERY = 25;
// A batch looks at no more than this many entries, so that a resume over entries
// already in place still gives the loop and the cancel request their turns.
constexpr std::size_t BATCH_LOOKS = 256;
constexpr std::size_t ERRORS_SENT = 10;

Json empty_plan_event() { return Json{{"status", "done"}, {"message", "Plan je prazan."}}; }

Json start_event(std::int64_t total, const std::string& mode) {
  return Json{{"status", "executing"}, {"total", total}, {"done", 0}, {"mode", mode}};
}

// What a run has counted so far.
struct Counts {
  std::int64_t done = 0;
  std::int64_t already_there = 0;
  std::size_t errors = 0;
  std::int64_t companions_planned = 0;  // companion entries in the plan
  std::int64_t companions_placed = 0;   // of those, placed by this run
};

// Keys that only a plan with companions, a resumed run or a damaged journal has, so a
// first run's events of a plan of photos alone stay as they always were.
void add_tail(Json& event, const Counts& counts, std::int64_t unreadable) {
  if (counts.companions_planned != 0) event["companions_placed"] = counts.companions_placed;
  if (counts.already_there != 0) event["already_there"] = counts.already_there;
  if (unreadable != 0) event["unreadable"] = unreadable;
}

Json cancelled_event(std::int64_t total, const Counts& counts, std::int64_t unreadable) {
  Json event{{"status", "cancelled"},
             {"total", total},
             {"done", counts.done},
             {"message", "Cancelled after " + std::to_string(counts.done) + " files."}};
  add_tail(event, counts, unreadable);
  return event;
}

Json done_event(std::int64_t total, const Counts& counts, Json errors, std::int64_t unreadable) {
  Json event{{"status", "done"},
             {"total", total},
             {"done", counts.done},
             {"errors", static_cast<std::int64_t>(counts.errors)},
             {"error_list", std::move(errors)}};
  add_tail(event, counts, unreadable);
  return event;
}

Json progress_event(std::int64_t total, std::int64_t done) {
  const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return Json{
      {"status", "executing"}, {"total", total}, {"done", done}, {"percent", round_to(percent, 1)}};
}

// A regular file (not a link) at `path` with exactly this size and MD5.
bool holds(const std::string& path, std::int64_t size, const std::string& md5) {
  if (path.empty() || !is_md5_text(md5)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  return md5_of_file(path) == md5;
}

// A temporary of ours that an interrupted copy left: only ever beside its destination
// inside the output folder, and only a regular file.
void remove_leftover(const fs::path& destination, const RootGuard& guard) {
  const fs::path temporary = temporary_of(destination);
  struct stat st {};
  if (guard.holds(temporary) && ::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    ::unlink(temporary.c_str());
}

enum class Outcome { done, already_there };

// One plan entry on its way through a batch.

struct Item {
  std::string key;
  std::string source;
  bool people = false;
  bool companion = false;
  JournalEntry line;  // what the "started" line said
  bool move = false;  // placed as the source's own file, whose old name then goes
  fs::path from;
  std::optional<StagedCopy> staged;
  std::string written_md5;
  std::optional<Outcome> outcome;
  std::string failure;
  bool fresh = false;          // this run wrote its started line and owes it a file
  bool placed = false;         // this run put a file at line.destination
  bool linked = false;         // placed as a second name of `from`
  bool remove_source = false;  // a move: the source goes once its whole unit is in place
  // A companion's name chosen with its main file's, so that the two keep one base name
  // when the main file's planned name is taken; empty: its planned name.
  fs::path chosen;
};

// The main file's name for a unit whose planned name may be taken: the first of the
// planned name and its numbered forms that leaves every companion's name, made from it
// as the plan made it, free too; each companion's `chosen` is set to its name. So a
// photo and its companions keep one base name whatever lies in the folder before them.
fs::path choose_unit_names(const fs::path& dest, std::span<Item> companions,
                           std::span<const Json* const> destinations,
                           const std::set<fs::path>& taken) {
  const auto is_taken = [&taken](const fs::path& p) { return taken.contains(p) || entry_at(p); };
  const std::string main_name = dest.filename().string();
  for (long n = 0; n <= FREE_NAME_TRIES; ++n) {
    fs::path candidate = n == 0 ? dest : numbered_name(dest, n);
    if (is_taken(candidate)) continue;
    std::vector<fs::path> names;
    bool free = true;
    for (std::size_t i = 0; i < companions.size() && free; ++i) {
      const Json* d = destinations[i];
      if (!d->is_string()) {
        names.emplace_back();
        continue;
      }
      const fs::path planned = fs::path(d->get<std::string>()).lexically_normal();
      const fs::path name = n == 0 ? planned
                                   : planned.parent_path() /
                                         companion_new_name(main_name, planned.filename().string(),
                                                            candidate.filename().string());
      // A name that cannot even be looked at fails as its own entry, with its own reason.
      bool taken_now = false;
      try {
        taken_now = is_taken(name);
      } catch (const std::exception&) {
      }
      free = name != candidate && !taken_now &&
             std::find(names.begin(), names.end(), name) == names.end();
      names.push_back(name);
    }
    if (!free) continue;
    for (std::size_t i = 0; i < companions.size(); ++i) companions[i].chosen = names[i];
    return candidate;
  }
  throw std::runtime_error("No free name for '" + dest.string() + "' and its companions after " +
                           std::to_string(FREE_NAME_TRIES) + " tries");
}

// A main entry with its companions, or any other entry on its own: the items
// [first, end) of a batch. A unit is carried out whole or not at all.
struct Unit {
  std::size_t first = 0;
  std::size_t end = 0;
  bool failed = false;
};

// One run's state beyond the counters: the journal, what the catalogue knows of the
// sources, and where main entries put their files, so that in "move" mode the photo's
// people copies come from its new place rather than fail on the old one. Used on one
// pool thread at a time, while the loop waits.
struct Run {
  std::shared_ptr<Journal> journal;
  std::optional<RootGuard> guard;
  std::unordered_map<std::string, CataloguedFile> catalogued;
  std::unordered_map<std::string, std::string> moved;
  bool move = false;
  // Moves whose catalogue rows must follow, gathered per batch.
  std::vector<PathChange> to_catalogue;

  void record(const JournalEntry& e) {
    if (journal) journal->record(e);
  }

  // Clears what an interrupted run left: temporaries of copies that never reached their
  // place.
  void open() {
    if (!journal) return;
    guard.emplace(journal->root());
    for (const auto& e : journal->prior().entries) {
      if (e.state == "started") remove_leftover(e.destination, *guard);
    }
  }

  // The catalogue's MD5, when the file is the one the scan read: the same size, last
  // modified in a second before it was catalogued (the quick check of rsync and make).
  // Otherwise nothing: the file changed since, and only its bytes can tell.
  std::string settled_md5(const std::string& key_source, const struct stat& st) const {
    auto it = catalogued.find(key_source);
    if (it == catalogued.end()) return "";
    const CataloguedFile& known = it->second;
    if (!known.md5 || !is_md5_text(*known.md5) || known.size != st.st_size) return "";
    if (!known.scanned_at || st.st_mtim.tv_sec >= *known.scanned_at) return "";
    return *known.md5;
  }

  // Where this entry's file comes from: a people copy in "move" mode takes the photo
  // from where its main entry put it.
  fs::path copy_origin(const std::string& source, bool people) const {
    if (people) {
      if (auto it = moved.find(source); it != moved.end()) return it->second;
    }
    return source;
  }

  void moved_main(const std::string& source, const std::string& landed) {
    moved[source] = landed;
    to_catalogue.push_back({source, landed});
  }

  // What an earlier run left for this entry. Returns the outcome when the file is in
  // place already (a move's source may then still have to go: `remove_source`), or
  // nothing when the entry must be carried out (again).
  std::optional<Outcome> resume(Item& item, const std::string& planned) {
    const std::string& source = item.source;
    const JournalEntry* e = journal->prior().find(source, planned);
    if (!e || (e->state != "done" && e->state != "started")) return std::nullopt;
    if (!guard->holds(e->destination)) return std::nullopt;
    std::string md5 = e->md5;
    struct stat st {};
    if (!is_md5_text(md5) && e->state == "started" && ::lstat(e->destination.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size == e->size) {
      // A copy stopped after it was placed but before its done line: what is at the
      // destination is ours when it equals its source.
      const fs::path from = copy_origin(source, item.people);
      if (path_exists(from.string())) {
        const std::string placed = md5_of_file(e->destination);
        if (md5_of_file(from) == placed) md5 = placed;
      }
    }
    if (!holds(e->destination, e->size, md5)) {
      remove_leftover(e->destination, *guard);
      return std::nullopt;
    }
    const bool move_now = move && !item.people;
    if (e->mode == "copy" && move_now && path_exists(source)) {
      // Copied by an earlier run and now moved: the copy in place is the moved file, so
      // only the source has to go, and only while it is still the same file.
      if (md5_of_file(source) != md5) return std::nullopt;
      item.line = *e;
      item.line.entry = item.key;
      item.line.md5 = md5;
      item.line.mode = "move";
      item.line.state = "started";
      record(item.line);
      item.move = true;
      item.remove_source = true;
      return Outcome::done;
    }
    if (e->mode == "move" && e->state == "started" && path_exists(source) &&
        md5_of_file(source) == md5) {
      // A move stopped between placing its file and removing the source: the source
      // goes with the rest of its unit.
      item.line = *e;
      item.line.entry = item.key;
      item.line.md5 = md5;
      item.move = true;
      item.remove_source = true;
      return Outcome::already_there;
    }
    if (e->state != "done") {
      JournalEntry d = *e;
      d.entry = item.key;
      d.md5 = md5;
      d.state = "done";
      record(d);
    }
    // The catalogue may not have followed a move that a killed run made.
    if (!item.people && e->mode == "move") moved_main(source, e->destination);
    return Outcome::already_there;
  }

  // First half of an entry: checks, folders, the started line, and for a copy the
  // data written under its temporary name. `taken` holds the names this batch has
  // already given out; `companions` are a main entry's companions, whose names are
  // chosen with its own. Returns an outcome when the entry needs no second half.
  std::optional<Outcome> stage(Item& item, const Json& destination, std::set<fs::path>& taken,
                               std::span<Item> companions = {},
                               std::span<const Json* const> companion_destinations = {}) {
    if (!destination.is_string())
      throw std::invalid_argument("destination is not a path text: " + json_dumps(destination));
    const std::string planned = destination.get<std::string>();
    const fs::path dest = fs::path(planned).lexically_normal();
    if (planned.empty()) throw std::invalid_argument("empty destination for '" + item.source + "'");
    if (journal) {
      if (auto outcome = resume(item, dest.string())) return outcome;
    }

    // Checked before any folder is made: a link inside the output folder may lead out.
    if (guard && !guard->holds(dest))
      throw std::invalid_argument("'" + planned + "' lies outside the output folder " +
                                  journal->root().string());
    item.move = move && !item.people;
    item.from = copy_origin(item.source, item.people);
    // A move whose source cannot be removed would leave its unit split between the old
    // folder and the new one: found out before anything is placed.
    if (item.move) {
      const fs::path folder = item.from.parent_path();
      if (::access((folder.empty() ? fs::path(".") : folder).c_str(), W_OK) != 0)
        throw FileError(errno, folder.string());
    }
    // A file already lying where it is planned to go is in place: carrying it out would
    // only give it a second name beside itself.
    if (item.from.lexically_normal() == dest) return Outcome::already_there;
    if (dest.has_parent_path()) make_folders_journalled(dest.parent_path(), journal.get());
    fs::path target;
    if (!item.chosen.empty() && !taken.contains(item.chosen) && !entry_at(item.chosen)) {
      target = item.chosen;
    } else if (!companions.empty()) {
      target = choose_unit_names(dest, companions, companion_destinations, taken);
    } else {
      target = free_name(dest, &taken);
    }
    taken.insert(target);

    JournalEntry& e = item.line;
    e.entry = item.key;
    e.source = item.source;
    e.planned = dest.string();
    e.destination = target.string();
    e.mode = item.move ? "move" : "copy";
    e.state = "started";
    bool hash_copy = false;
    if (journal) {
      struct stat st {};
      if (::stat(item.from.c_str(), &st) != 0) throw FileError(errno, item.from.string());
      e.size = st.st_size;
      e.md5 = settled_md5(item.source, st);
      // A file that changed since its scan is hashed: before a move (a hard link never
      // reads it), while it is written for a copy.
      if (e.md5.empty() && item.move && S_ISREG(st.st_mode)) e.md5 = md5_of_file(item.from);
      hash_copy = e.md5.empty();
    }
    record(e);
    item.fresh = true;
    if (!item.move) {
      CopyOptions copy;
      copy.temporary_name = journal ? temporary_name_for(target) : std::string();
      copy.md5 = hash_copy ? &item.written_md5 : nullptr;
      item.staged.emplace(item.from, target, copy);
    }
    return std::nullopt;
  }

  // Puts a fresh entry's file in place without removing its source: a copy's staged
  // file is renamed into place; a move gives the file a second name on the same file
  // system, or across file systems is copied durably and compared with the MD5 it had.
  void place(Item& item) {
    fs::path landed;
    if (!item.move) {
      landed = item.staged->place();
      item.staged.reset();
    } else if (auto linked = link_file(item.from, item.line.destination)) {
      landed = *linked;
      item.linked = true;
    } else {
      CopyOptions copy;
      copy.durable = true;
      copy.temporary_name = journal ? temporary_name_for(item.line.destination) : std::string();
      copy.md5 = &item.written_md5;
      landed = copy_file_safely(item.from, item.line.destination, copy);
      item.placed = true;
      item.line.destination = landed.string();
      if (is_md5_text(item.line.md5) && item.written_md5 != item.line.md5)
        throw std::runtime_error("'" + item.from.string() + "' changed while it was moved");
    }
    item.placed = true;
    item.line.destination = landed.string();
    item.remove_source = item.move;
  }

  // Takes back a file this run put in place: a copy is removed, a second name only
  // while it still names the source's file.
  static void remove_placed(const Item& item) {
    const std::string& dest = item.line.destination;
    struct stat placed {};
    if (::lstat(dest.c_str(), &placed) != 0 || !S_ISREG(placed.st_mode)) return;
    struct stat from {};
    if (item.linked && (::lstat(item.from.c_str(), &from) != 0 || from.st_dev != placed.st_dev ||
                        from.st_ino != placed.st_ino))
      return;
    ::unlink(dest.c_str());
  }

  // Member `failing` of `unit` failed: whatever this run placed for the unit is taken
  // back, every source stays, and the other members fail with it. Members an earlier
  // run completed are left as they are.
  void fail_unit(std::vector<Item>& items, Unit& unit, std::size_t failing) {
    unit.failed = true;
    const Item& culprit = items[failing];
    const std::string reason =
        "kept back with '" + culprit.source + "', which failed: " + culprit.failure;
    for (std::size_t i = unit.first; i < unit.end; ++i) {
      Item& item = items[i];
      const bool pending = item.fresh || item.remove_source || item.outcome == Outcome::done ||
                           (!item.outcome && item.failure.empty());
      item.staged.reset();
      if (item.placed) remove_placed(item);
      if (item.fresh) {
        JournalEntry undone = item.line;
        undone.state = "undone";
        // Without room for this line (a full disk) the started line stays; it then tells
        // of a file never placed, which resume and undo both pass over.
        try {
          record(undone);
        } catch (const std::exception&) {
        }
      }
      item.placed = false;
      item.remove_source = false;
      if (i == failing || !pending) continue;
      item.outcome.reset();
      item.failure = reason;
    }
  }

  // Second half, for every unit of a batch at once: the copies' data and the started
  // lines on the disk, then every member of each unit in place, then the folders, and
  // only then the sources of moves and the done lines.
  void commit(std::vector<Item>& items, std::vector<Unit>& units) {
    for (auto& unit : units) {
      for (std::size_t i = unit.first; i < unit.end && !unit.failed; ++i) {
        if (!items[i].staged) continue;
        try {
          items[i].staged->flush();
        } catch (const std::exception& err) {
          items[i].failure = err.what();
          fail_unit(items, unit, i);
        }
      }
    }
    // The started lines go to the disk before any file is placed; when they cannot (a
    // full disk), nothing of the batch is placed, and its fresh units fail with the reason.
    if (journal) {
      try {
        journal->sync();
      } catch (const std::exception& err) {
        for (auto& unit : units) {
          for (std::size_t i = unit.first; i < unit.end && !unit.failed; ++i) {
            if (!items[i].fresh) continue;
            items[i].failure = err.what();
            fail_unit(items, unit, i);
          }
        }
      }
    }
    std::set<fs::path> folders;
    for (auto& unit : units) {
      for (std::size_t i = unit.first; i < unit.end && !unit.failed; ++i) {
        if (!items[i].fresh) continue;
        try {
          place(items[i]);
          folders.insert(fs::path(items[i].line.destination).parent_path());
        } catch (const std::exception& err) {
          items[i].failure = err.what();
          fail_unit(items, unit, i);
        }
      }
    }
    for (const auto& folder : folders) sync_folder(folder);
    std::set<fs::path> source_folders;
    for (auto& unit : units) {
      if (unit.failed) continue;
      for (std::size_t i = unit.first; i < unit.end; ++i) {
        Item& item = items[i];
        if (item.fresh) item.outcome = Outcome::done;
        if (!item.remove_source) continue;
        if (::unlink(item.source.c_str()) != 0) {
          item.failure = FileError(errno, item.source).what();
          item.outcome.reset();
          continue;
        }
        source_folders.insert(fs::path(item.source).parent_path());
      }
    }
    for (const auto& folder : source_folders) sync_folder(folder);
    for (auto& unit : units) {
      if (unit.failed) continue;
      for (std::size_t i = unit.first; i < unit.end; ++i) {
        Item& item = items[i];
        if (!item.outcome || (!item.fresh && !item.remove_source)) continue;
        if (!item.written_md5.empty()) item.line.md5 = item.written_md5;
        item.line.state = "done";
        // The durable started line already lets resume and undo find the file in place;
        // a done line the disk has no room for costs nothing but that shortcut.
        try {
          record(item.line);
        } catch (const std::exception&) {
        }
        if (item.move) moved_main(item.source, item.line.destination);
      }
    }
  }
};

// The companion entries of a plan by the main entry they travel with. A companion
// whose main file is no main entry of the plan is carried out on its own.
struct Companions {
  std::unordered_map<std::string, std::vector<std::pair<std::string, const Json*>>> of_main;
  std::int64_t count = 0;
};

Companions companions_in(const Json& plan) {
  Companions out;
  std::unordered_set<std::string> mains;
  for (const auto& [key, dest] : plan.items()) {
    if (is_companion_key(key)) {
      out.of_main[companion_key_main(key)].emplace_back(key, &dest);
      ++out.count;
    } else if (!is_people_key(key)) {
      mains.insert(key);
    }
  }
  std::erase_if(out.of_main, [&mains](const auto& kv) { return !mains.contains(kv.first); });
  return out;
}

// Puts a run's last done lines on the disk. Every file they tell of has its started line
// there already, so a disk that refuses them leaves resume and undo all they need.
void sync_done_lines(Run& run) {
  if (!run.journal) return;
  try {
    run.journal->sync();
  } catch (const std::exception& e) {
    std::cout << "[Nimbrel] The journal's last lines could not be made durable: " << e.what()
              << std::endl;
  }
}

// Frees a finished run's plan and tables (a million entries take seconds to free);
// called on the pool.
void release(Json& plan, Run& run, Companions& companions) {
  const Companions companions_gone = std::move(companions);
  const Json plan_gone = std::move(plan);
  const Run run_gone = std::move(run);
}

}  // namespace

RunTicket::RunTicket(std::string root) : root_(std::move(root)) { running().push_back(this); }
RunTicket::~RunTicket() { std::erase(running(), this); }

std::size_t request_cancel() {
  for (RunTicket* run : running()) run->cancelled_ = true;
  return running().size();
}

std::size_t request_cancel(const std::string& root) {
  std::size_t reached = 0;
  for (RunTicket* run : running()) {
    if (run->root_ != root) continue;
    run->cancelled_ = true;
    ++reached;
  }
  return reached;
}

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
  std::shared_ptr<Journal> journal;
  if (!destination_root.empty() && plan.is_object() && !plan.empty())
    co_await run_on(pool, [&journal, &destination_root] {
      journal = std::make_shared<Journal>(destination_root);
    });
  co_await execute_plan(out, catalogue, pool, std::move(plan), std::move(mode), std::move(journal));
}

Task<> execute_plan(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool, Json plan,
                    std::string mode, std::shared_ptr<Journal> journal) {
  RunTicket ticket(journal ? journal->root().string() : std::string());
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
  run.journal = std::move(journal);
  const std::int64_t unreadable = run.journal ? run.journal->prior().unreadable : 0;
  // A plan may hold a million entries: walking it and freeing what it took happen on
  // the pool, where they hold no request.
  std::unordered_set<std::string> sources;
  Companions companions;
  co_await run_on(pool, [&plan, &sources, &companions] {
    for (const auto& [key, dest] : plan.items()) sources.insert(plan_entry_source(key));
    companions = companions_in(plan);
  });
  run.catalogued = co_await catalogue.run_read(
      [&sources](Connection& c) { return catalogued_files_on(c, sources); });
  co_await run_on(pool, [&run, &sources] {
    std::unordered_set<std::string>().swap(sources);
    run.open();
  });

  const Json start = start_event(total, mode);
  co_await out.emit(start);

  Counts counts;
  counts.companions_planned = companions.count;
  Json errors = Json::array();
  auto member = plan.begin();
  while (member != plan.end()) {
    if (ticket.cancelled()) {
      co_await run_on(pool, [&run] { sync_done_lines(run); });
      const Json cancelled = cancelled_event(total, counts, unreadable);
      co_await out.emit(cancelled);
      co_await run_on(pool, [&plan, &run, &companions] { release(plan, run, companions); });
      co_return;
    }
    // One batch: units until the next multiple of 25 would be reached, a unit fails, or
    // BATCH_LOOKS entries were looked at.
    std::vector<Item> items;
    std::vector<Unit> units;
    co_await run_on(pool, [&] {
      const std::int64_t wanted = PROGRESS_EVERY - counts.done % PROGRESS_EVERY;
      std::int64_t going = 0;
      std::set<fs::path> taken;
      while (member != plan.end() && going < wanted && items.size() < BATCH_LOOKS) {
        const std::string& key = member.key();
        const Json& destination = member.value();
        ++member;
        // A companion goes with its main entry, wherever it stands in the plan.
        if (is_companion_key(key) && companions.of_main.contains(companion_key_main(key))) continue;
        Unit& unit = units.emplace_back();
        unit.first = items.size();
        items.emplace_back().key = key;
        std::vector<const Json*> destinations{&destination};
        if (auto it = companions.of_main.find(key); it != companions.of_main.end()) {
          for (const auto& [companion, dest] : it->second) {
            items.emplace_back().key = companion;
            destinations.push_back(dest);
          }
        }
        unit.end = items.size();
        for (std::size_t i = unit.first; i < unit.end; ++i) {
          Item& item = items[i];
          item.source = plan_entry_source(item.key);
          item.people = is_people_key(item.key);
          item.companion = is_companion_key(item.key);
        }
        for (std::size_t i = unit.first; i < unit.end && !unit.failed; ++i) {
          try {
            // The main entry chooses its companions' names with its own.
            const bool main = i == unit.first && unit.end - unit.first > 1;
            items[i].outcome =
                main ? run.stage(items[i], *destinations[0], taken,
                                 std::span<Item>(items).subspan(unit.first + 1,
                                                                unit.end - unit.first - 1),
                                 std::span<const Json* const>(destinations).subspan(1))
                     : run.stage(items[i], *destinations[i - unit.first], taken);
          } catch (const std::exception& e) {
            items[i].failure = e.what();
            run.fail_unit(items, unit, i);
          }
          if (items[i].outcome != Outcome::already_there) ++going;
        }
        if (unit.failed) break;
      }
      run.commit(items, units);
    });
    if (!run.to_catalogue.empty()) {
      co_await catalogue.run_write(
          [&run](Connection& c) { return move_photo_paths_on(c, run.to_catalogue); });
      run.to_catalogue.clear();
    }
    bool emitted = false;
    for (const Item& item : items) {
      if (!item.outcome) {
        if (++counts.errors <= ERRORS_SENT)
          errors.push_back(Json{{"file", item.source}, {"error", item.failure}});
      } else if (*item.outcome == Outcome::already_there) {
        ++counts.already_there;
      } else {
        if (item.companion) ++counts.companions_placed;
        if (++counts.done % PROGRESS_EVERY == 0) {
          const Json progress = progress_event(total, counts.done);
          co_await out.emit(progress);
          emitted = true;
        }
      }
    }
    if (!emitted) co_await yield_to_loop();
  }
  co_await run_on(pool, [&plan, &run, &companions] {
    sync_done_lines(run);
    release(plan, run, companions);
  });
  const Json end = done_event(total, counts, std::move(errors), unreadable);
  co_await out.emit(end);
}

}  // namespace nimbrel
