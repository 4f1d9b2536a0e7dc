// The routes that carry out a plan and undo it, with the checks that must pass before
// anything on disk is touched, and the page's look at what a re-run would weigh.

#include <filesystem>
#include <memory>
#include <optional>

#include "common/path_text.h"
#include "database/catalogue_store.h"
#include "plan/destination.h"
#include "server/routes.h"
#include "transfer/execute.h"
#include "transfer/journal.h"
#include "transfer/undo.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// A destination root from a request body: an absolute path, else a 400.
fs::path root_from(const std::string& text) {
  if (!is_path_text(text))
    throw ValidationError(std::string("The destination ") + NUL_IN_PATH, 400);
  if (text.empty() || !fs::path(text).is_absolute())
    throw ValidationError(relative_destination_message(text), 400);
  return normal_folder(text);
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
  std::shared_ptr<Journal> journal;
  if (!plan->empty() && !root_text.empty()) {
    fs::path root = root_from(root_text);
    const auto scanned = co_await list_scanned_folders(services.catalogue);
    std::optional<std::string> problem;
    co_await run_on(services.pool, [&] {
      // The journal lies in the folder the request names, else in the folder all the
      // plan's destinations share; never in one above it, whose journal would speak for
      // every run below it.
      problem =
          plan_destination_problem(*plan, root, root_given, scanned, services.catalogue.path());
      if (!problem) problem = Journal::nested_in_earlier_run(root);
      // The folder's lock is taken here, so that a second run into it is refused
      // before anything is touched (Error: conflict).
      if (!problem) journal = std::make_shared<Journal>(root);
    });
    if (problem) co_return error_reply(400, *problem);
  }
  co_return stream_reply([&services, plan, mode, journal](EventSink& out) {
    return execute_plan(out, services.catalogue, services.pool, std::move(*plan), mode, journal);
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
  std::shared_ptr<Journal> journal;
  co_await run_on(services.pool, [&] { journal = std::make_shared<Journal>(root, false); });
  co_return stream_reply([&services, journal](EventSink& out) {
    return undo_execution(out, services.catalogue, services.pool, journal);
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
    JournalState state;
    if (exists) {
      state = Journal::read(root);
      for (const auto& e : state.entries) {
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
    // A journal that came with a copied or moved folder: undo acts on this folder.
    if (!state.written_for.empty() && state.written_for != root.string())
      reply["written_for"] = state.written_for;
    if (state.unreadable != 0) reply["unreadable"] = state.unreadable;
  });
  co_return json_reply(reply);
}

Task<Response> plan_cancel(Services&, const RequestInfo&, const Args& args) {
  const Json given = args.body.value("destination", Json());
  if (!given.is_null() && !given.is_string())
    co_return error_reply(400, "The destination must be a folder path");
  if (given.is_null()) {
    request_cancel();
  } else {
    request_cancel(root_from(given.get<std::string>()).string());
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["message"] = "Cancel requested.";
  co_return json_reply(reply);
}

Task<Response> user_edits(Services& services, const RequestInfo&, const Args&) {
  const EditCounts n = co_await read_edit_counts(services.catalogue);
  co_return json_reply(counts_reply(n));
}

}  // namespace nimbrel
