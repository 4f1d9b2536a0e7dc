#include "server/routes.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "clip_engine/analysis_job.h"
#include "common/json_text.h"
#include "common/protected_folders.h"
#include "database/scan_sessions.h"
#include "dedupe/duplicates.h"
#include "dedupe/similar.h"
#include "event_engine/grouping_job.h"
#include "face_engine/face_job.h"
#include "imaging/image_io.h"
#include "plan/plan.h"
#include "scanner/scan_job.h"
#include "search/text_search.h"
#include "server/grouping_options.h"
#include "server/http_server.h"
#include "transfer/execute.h"
#include "transfer/journal.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

Json object(std::initializer_list<std::pair<const char*, Json>> items) {
  Json o = Json::object();
  for (const auto& [k, v] : items) o[k] = v;
  return o;
}

Task<Response> root(Services& services, const RequestInfo& info, const Args&) {
  const fs::path page = services.frontend_dir / "index.html";
  std::error_code ec;
  if (!fs::is_regular_file(page, ec))
    co_return json_reply(object({{"message", "Nimbrel API running"}}));
  std::ifstream in(page, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + page.string());
  std::ostringstream text;
  text << in.rdbuf();
  Response r;
  r.content_type = "text/html; charset=utf-8";
  r.body = rewrite_api_port(text.str(), port_of_host(info.host));
  co_return r;
}

Task<Response> scan_start(Services& services, const RequestInfo&, const Args& args) {
  const std::string folder = args.body["folder_path"].get<std::string>();
  // The service's working directory is nobody's business: only a full path names
  // the folder the user means.
  if (!folder.empty() && !fs::path(folder).is_absolute())
    co_return error_reply(400, "Folder path must be absolute: " + folder);
  // A folder on a slow or sleeping disk must not hold the loop while it answers.
  enum class Found { none, file, folder };
  std::optional<std::string> refused;
  const Found found = co_await run_on(services.pool, [&folder, &refused] {
    std::error_code ec;
    if (folder.empty() || !fs::exists(fs::path(folder), ec)) return Found::none;
    if (!fs::is_directory(fs::path(folder), ec)) return Found::file;
    refused = protected_scan_folder(fs::path(folder));
    return Found::folder;
  });
  if (found == Found::none) co_return error_reply(400, "Folder ne postoji: " + folder);
  if (found == Found::file) co_return error_reply(400, "Not a folder: " + folder);
  if (refused) co_return error_reply(400, *refused);
  const auto id = co_await services.catalogue.create_session(folder);
  co_return json_reply(object({{"session_id", id}, {"folder", normalise_folder_text(folder)}}));
}

Task<Response> session_status(Services& services, const RequestInfo&, const Args& args) {
  const Json row = co_await services.catalogue.get_session(args.integer("session_id"));
  if (row.is_null()) co_return error_reply(404, "Session ne postoji");
  co_return json_reply(row);
}

// A scan started by mistake and never run is dropped, so that its folder weighs on
// nothing; a scan that ran keeps its record.
Task<Response> drop_session(Services& services, const RequestInfo&, const Args& args) {
  const SessionDrop result =
      co_await drop_unstarted_session(services.catalogue, args.integer("session_id"));
  if (result == SessionDrop::not_found) co_return error_reply(404, "Session ne postoji");
  if (result == SessionDrop::has_run)
    co_return error_reply(409,
                          "This scan has run, and what it catalogued stays; only a scan that "
                          "never started can be dropped");
  co_return json_reply(object({{"ok", true}, {"message", "Scan dropped."}}));
}

Task<Response> scan_progress(Services& services, const RequestInfo&, const Args& args) {
  const auto session_id = args.integer("session_id");
  const Json session = co_await services.catalogue.get_session(session_id);
  if (session.is_null()) co_return error_reply(404, "Session ne postoji");
  const std::string folder = session["folder_path"].get<std::string>();
  co_return stream_reply([&services, folder, session_id](EventSink& out) {
    return scan_folder(out, services.catalogue, services.pool, folder, session_id, true);
  });
}

Task<Response> analyze_start(Services& services, const RequestInfo&, const Args&) {
  co_return stream_reply([&services](EventSink& out) {
    return run_clip_analysis(out, services.catalogue, services.pool, services.models_dir);
  });
}

Task<Response> events_group(Services& services, const RequestInfo&, const Args& args) {
  const GroupingOptions options = page_grouping_options(args.integer("trips") == 1);
  co_return stream_reply([&services, options](EventSink& out) {
    return run_event_grouping(out, services.catalogue, services.pool, options);
  });
}

Task<Response> faces_detect(Services& services, const RequestInfo&, const Args&) {
  co_return stream_reply([&services](EventSink& out) {
    return run_face_detection(out, services.catalogue, services.pool, services.models_dir);
  });
}

Task<Response> duplicates_detect(Services& services, const RequestInfo&, const Args&) {
  const Json summary = co_await detect_duplicates(services.catalogue, services.pool);
  // Not a stream, but a step of the page all the same: its outcome is kept like a job's.
  Json outcome = summary;
  outcome["status"] = "done";
  services.jobs->record("duplicates_detect", outcome);
  co_return json_reply(summary);
}

Task<Response> duplicates_groups(Services& services, const RequestInfo&, const Args& args) {
  Json groups =
      co_await get_duplicate_groups(services.catalogue, services.pool, args.integer("limit"));
  const auto dump = [&groups] { return std::move(groups); };
  co_return co_await json_reply_on(services.pool, dump);
}

Task<Response> plan_generate(Services& services, const RequestInfo&, Args& args) {
  const std::string output_path = args.body["output_path"].get<std::string>();
  auto options = std::make_shared<Json>(std::move(args.body["options"]));
  co_return stream_reply([&services, output_path, options](EventSink& out) {
    // What earlier runs into the folder did is read from its own journal, never one above.
    return generate_plan(out, services.catalogue, services.pool, output_path, std::move(*options),
                         [](const std::filesystem::path& root) {
                           if (auto nested = Journal::nested_in_earlier_run(root))
                             throw Error(ErrorKind::invalid_input, *nested);
                           return earlier_runs_of(Journal::read(root));
                         });
  });
}

}  // namespace

std::string rewrite_api_port(const std::string& page, unsigned port) {
  const std::string from = API_DECLARATION;
  const std::string to = "const API = 'http://localhost:" + std::to_string(port) + "';";
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = page.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(page, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(page, pos, std::string::npos);
  return out;
}

std::string normalise_folder_text(const std::string& text) {
  if (text.empty()) return ".";
  std::string prefix;
  if (text[0] == '/')
    prefix =
        (text.size() > 1 && text[1] == '/' && (text.size() == 2 || text[2] != '/')) ? "//" : "/";
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  if (out.empty()) return prefix.empty() ? "." : prefix;
  return prefix + out;
}

Router build_router() {
  Router r;
  auto add = [&r](std::string method, std::string pattern, std::string name, Handler h,
                  Body body = Body::none, std::vector<QueryParam> query = {},
                  bool changes_state = false) {
    r.add(Route{std::move(method), std::move(pattern), std::move(name), std::move(query), body,
                changes_state, std::move(h)});
  };
  // Route 1, the static files, is answered by the server before this table is consulted.
  add("GET", "/", "root", root);
  add("POST", "/api/scan/start", "scan_start", scan_start, Body::scan_request);
  add("GET", "/api/scan/progress/{session_id}", "scan_progress", scan_progress, Body::none, {},
      true);
  add("GET", "/api/analyze/start", "analyze_start", analyze_start, Body::none, {}, true);
  add("GET", "/api/faces/detect", "faces_detect", faces_detect, Body::none, {}, true);
  add("GET", "/api/people", "get_people", get_people);
  add("POST", "/api/people/rename", "rename_person", rename_person, Body::rename_request);
  // Looking at a person and correcting the clustering.
  add("GET", "/api/people/details", "people_details", people_details);
  add("GET", "/api/people/{person_id}/photos", "person_photos", person_photos, Body::none,
      {{"offset", 0, 0}, {"limit", 60, 1, 1000}});
  add("GET", "/api/people/{person_id}/faces", "person_faces", person_faces);
  add("POST", "/api/people/merge", "merge_people", merge_people, Body::free_object);
  add("POST", "/api/people/hide", "hide_person", hide_person, Body::free_object);
  add("POST", "/api/people/cover", "set_person_cover", set_person_cover, Body::free_object);
  add("POST", "/api/people/undo", "undo_people_edit", undo_people_edit);
  add("GET", "/api/faces/unassigned", "unassigned_faces", unassigned_faces_route, Body::none,
      {{"offset", 0, 0}, {"limit", 60, 1, 1000}});
  add("POST", "/api/faces/assign", "assign_faces", assign_faces, Body::free_object);
  add("POST", "/api/faces/unassign", "unassign_faces", unassign_faces, Body::free_object);
  add("GET", "/api/faces/cluster", "faces_cluster", faces_cluster, Body::none, {}, true);
  add("GET", "/api/events/group", "events_group", events_group, Body::none, {{"trips", 0, 0, 1}},
      true);
  add("GET", "/api/events/home", "get_home", get_home);
  add("POST", "/api/events/home", "set_home", set_home, Body::free_object);
  add("DELETE", "/api/events/home", "clear_home", clear_home);
  add("GET", "/api/events", "get_events", get_events);
  add("POST", "/api/events/rename", "rename_event", rename_event, Body::rename_request);
  add("GET", "/api/events/{event_id}/photos", "event_photos", event_photos, Body::none,
      {{"limit", 24}});
  add("GET", "/api/duplicates/detect", "duplicates_detect", duplicates_detect, Body::none, {},
      true);
  add("GET", "/api/duplicates/groups", "duplicates_groups", duplicates_groups, Body::none,
      {{"limit", 20}});
  add("GET", "/api/duplicates/similar", "similar_photos", similar_photos, Body::none,
      {{"distance", SIMILAR_DISTANCE_DEFAULT, 0, SIMILAR_DISTANCE_MAX}, {"limit", 20}});
  add("GET", "/api/search", "search_photos", search_photos, Body::none,
      {{"q", 0, 0, 0, true},
       {"limit", SEARCH_LIMIT_DEFAULT, 1, SEARCH_LIMIT_MAX},
       {"event_id", 0},
       {"person_id", 0},
       {"year", 0}});
  add("POST", "/api/duplicates/keep", "duplicates_keep", duplicates_keep, Body::free_object);
  add("GET", "/api/thumb/event/{event_id}", "event_thumb", event_thumb);
  add("GET", "/api/thumb/person/{person_id}", "person_thumb", person_thumb);
  add("GET", "/api/thumb/face/{face_id}", "face_thumb", face_thumb);
  add("GET", "/api/thumb/photo/{photo_id}", "photo_thumb", photo_thumb, Body::none,
      {{"size", 300, 1, MAX_THUMB_SIZE}});
  add("POST", "/api/plan/cancel", "plan_cancel", plan_cancel, Body::optional_object);
  add("POST", "/api/plan/generate", "plan_generate", plan_generate, Body::plan_request);
  add("POST", "/api/plan/execute", "plan_execute", plan_execute, Body::execute_request);
  add("POST", "/api/plan/undo", "plan_undo", plan_undo, Body::free_object);
  add("POST", "/api/plan/journal", "plan_journal", plan_journal, Body::free_object);
  add("GET", "/api/edits", "user_edits", user_edits);
  add("POST", "/api/photos/move-event", "move_photo_to_event", move_photo_to_event,
      Body::free_object);
  add("DELETE", "/api/photos/{photo_id}", "delete_photo", delete_photo);
  add("GET", "/api/session/{session_id}", "session_status", session_status);
  add("DELETE", "/api/session/{session_id}", "drop_session", drop_session);
  // The page's library views.
  add("GET", "/api/status", "get_status", get_status);
  add("GET", "/api/defaults", "get_defaults", get_defaults);
  add("GET", "/api/photos", "list_photos", list_photos_route, Body::none,
      {{"offset", 0}, {"limit", 60}, {"event_id", 0}, {"person_id", 0}, {"year", 0}});
  add("GET", "/api/photos/{photo_id}", "get_photo", get_photo);
  add("GET", "/api/library/facets", "get_library_facets", get_library_facets, Body::none,
      {{"event_id", 0}, {"person_id", 0}, {"year", 0}});
  add("GET", "/api/duplicates/details", "duplicates_details", duplicates_details, Body::none,
      {{"limit", 20}});
  add("GET", "/api/scan/unreadable/{session_id}", "scan_unreadable", scan_unreadable);
  return r;
}

}  // namespace nimbrel
