// The routes that carry out a plan and undo it, with the checks that must pass before
// anything on disk is touched, and the page's look at what a re-run would weigh.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "common/path_text.h"
#include "database/catalogue_store.h"
#include "organizer/execute.h"
#include "organizer/journal.h"
#include "organizer/undo.h"
#include "server/routes.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// `inner` is `outer` or lies below it; both lexically normal and absolute.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last piece of a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path normal(const std::string& text) {
  fs::path p = fs::path(text).lexically_normal();
  if (p.has_filename() || p == p.root_path()) return p;
  return p.parent_path();  // "/a/b/" -> "/a/b"
}

// Both the lexical form and, where it resolves, the form with links followed, so a
// link to the photos folder is no way around the check.
std::vector<fs::path> forms(const fs::path& p) {
  std::vector<fs::path> out{p};
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(p, ec);
  if (!ec && real != p) out.push_back(real);
  return out;
}

// Why the plan must not run into `root`, or nothing. Runs on the worker pool.
std::optional<std::string> destination_problem(const Json& plan, const fs::path& root,
                                               bool root_given,
                                               const std::vector<std::string>& scanned) {
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return "The destination is a file, not a folder: " + root.string();
  std::set<std::string> trees;  // sorted: the outermost folder is named first
  std::vector<fs::path> scanned_folders;
  for (const auto& f : scanned) {
    if (fs::path(f).is_absolute()) scanned_folders.push_back(normal(f));
  }
  for (const auto& [key, dest] : plan.items()) {
    if (root_given && dest.is_string()) {
      const fs::path d = normal(dest.get<std::string>());
      if (!inside(d, root))
        return "The destination " + d.string() + " lies outside " + root.string();
    }
    const fs::path source = normal(plan_entry_source(key));
    if (!source.is_absolute()) continue;  // fails as an entry of its own
    trees.insert(source.parent_path().string());
    for (const auto& folder : scanned_folders) {
      if (inside(source, folder)) trees.insert(folder.string());
    }
  }
  const auto roots = forms(root);
  for (const auto& tree : trees) {
    for (const auto& t : forms(tree)) {
      for (const auto& r : roots) {
        if (inside(r, t))
          return "The destination " + root.string() + " lies inside " + tree +
                 ", which holds photos of this plan; choose a folder outside it";
      }
    }
  }
  return std::nullopt;
}

// A destination root from a request body: an absolute path, else a 400.
fs::path root_from(const std::string& text) {
  if (!is_path_text(text))
    throw ValidationError(std::string("The destination ") + NUL_IN_PATH, 400);
  if (text.empty() || !fs::path(text).is_absolute())
    throw ValidationError("The destination must be an absolute path: " + text, 400);
  return normal(text);
}

Json counts_reply(const EditCounts& n) {
  Json o = Json::object();
  o["named_events"] = n.named_events;
  o["moved_photos"] = n.moved_photos;
  o["keep_choices"] = n.keep_choices;
  return o;
}

}  // namespace

Task<Response> plan_execute(Services& services, const RequestInfo&, Args& args) {
  // A plan can hold a million entries: it is handed on to the job, never copied, and
  // walked only on the worker pool.
  auto plan = std::make_shared<Json>(std::move(args.body["plan"]));
  const std::string mode = args.body["mode"].get<std::string>();
  const Json given = args.body.value("destination", Json());
  if (!given.is_null() && !given.is_string())
    co_return error_reply(400, "The destination must be a folder path");
  const bool root_given = given.is_string();
  std::string root_text = root_given ? given.get<std::string>() : std::string();
  if (!root_given && !plan->empty())
    co_await run_on(services.pool, [&] { root_text = common_destination_root(*plan); });
  if (!plan->empty() && !root_text.empty()) {
    fs::path root = root_from(root_text);
    const auto scanned = co_await list_scanned_folders(services.catalogue);
    std::optional<std::string> problem;
    co_await run_on(services.pool, [&] {
      problem = destination_problem(*plan, root, root_given, scanned);
      // Without a named root, the journal of an earlier run above the destinations.
      if (!problem && !root_given) root = Journal::root_for(root);
    });
    if (problem) co_return error_reply(400, *problem);
    root_text = root.string();
  }
  co_return stream_reply([&services, plan, mode, root_text](EventSink& out) {
    return execute_plan(out, services.catalogue, services.pool, std::move(*plan), mode, root_text);
  });
}

Task<Response> plan_undo(Services& services, const RequestInfo&, const Args& args) {
  const Json given = args.body.value("destination", Json());
  if (!given.is_string()) co_return error_reply(400, "The destination must be a folder path");
  const fs::path root = root_from(given.get<std::string>());
  bool journalled = false;
  co_await run_on(services.pool, [&] { journalled = Journal::exists_in(root); });
  if (!journalled)
    co_return error_reply(400, "Nothing was copied or moved into " + root.string() +
                                   " by this program: it holds no journal");
  const std::string root_text = root.string();
  co_return stream_reply([&services, root_text](EventSink& out) {
    return undo_execution(out, services.pool, root_text);
  });
}

Task<Response> plan_journal(Services& services, const RequestInfo&, const Args& args) {
  const Json given = args.body.value("destination", Json());
  if (!given.is_string()) co_return error_reply(400, "The destination must be a folder path");
  const fs::path root = root_from(given.get<std::string>());
  Json reply = Json::object();
  co_await run_on(services.pool, [&] {
    const bool exists = Journal::exists_in(root);
    // Files in place, files a run began and did not finish, and of those in place how
    // many were moved: what the page needs to offer "continue or undo" after a reload.
    std::int64_t placed = 0;
    std::int64_t unfinished = 0;
    std::int64_t moved = 0;
    if (exists) {
      for (const auto& e : Journal::read(root).entries) {
        placed += e.state == "done" ? 1 : 0;
        unfinished += e.state == "started" ? 1 : 0;
        moved += e.state == "done" && e.mode == "move" ? 1 : 0;
      }
    }
    reply["journal"] = exists;
    reply["undoable"] = placed + unfinished;
    reply["placed"] = placed;
    reply["unfinished"] = unfinished;
    reply["moved"] = moved;
  });
  co_return json_reply(reply);
}

Task<Response> user_edits(Services& services, const RequestInfo&, const Args&) {
  const EditCounts n = co_await read_edit_counts(services.catalogue);
  co_return json_reply(counts_reply(n));
}

}  // namespace nimbrel
