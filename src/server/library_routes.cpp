// The routes that show the library as a whole: the status behind the step cards, the
// photo grid with its filters, one photo for the viewer, the duplicate groups laid out
// for comparison, and the files a scan could not read. All of them only read.
#include <algorithm>
#include <filesystem>

#include "common/json_text.h"
#include "database/catalogue.h"
#include "database/events_store.h"
#include "database/library_store.h"
#include "database/scan_failures.h"
#include "dedupe/duplicates.h"
#include "event_engine/naming.h"
#include "places/geocoder.h"
#include "plan/plan.h"
#include "server/routes.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// The steps the page has a card for, by route name, under the key it reads.
const std::pair<const char*, const char*> JOB_KINDS[] = {
    {"scan", "scan_progress"},           {"analysis", "analyze_start"},
    {"faces", "faces_detect"},           {"events", "events_group"},
    {"duplicates", "duplicates_detect"}, {"plan", "plan_generate"},
    {"execute", "plan_execute"},         {"undo", "plan_undo"},
};

// The most unreadable files named in one reply; all of them are counted.
constexpr std::int64_t MAX_FAILURES_SHOWN = 200;

// Shared by the grid, the viewer and the duplicate groups. The last two add their own keys to the
// object returned here, so a key changed here changes in all three replies, and a key added here
// must not clash with theirs.
Json summary_json(const PhotoSummary& p) {
  Json o = Json::object();
  o["id"] = p.id;
  o["path"] = p.path;
  o["filename"] = p.filename;
  // Derived from the path rather than read from the catalogue: "/pics/2020/a.jpg" gives
  // "/pics/2020", and a bare file name gives an empty string.
  o["folder"] = fs::path(p.path).parent_path().string();
  o["taken_at"] = json_or_null(p.taken_at);
  o["width"] = json_or_null(p.width);
  o["height"] = json_or_null(p.height);
  o["file_size"] = json_or_null(p.file_size);
  o["quality_score"] = json_or_null(p.quality_score);
  o["event_id"] = json_or_null(p.event_id);
  return o;
}

// Holds only the files that were read, so its length may be smaller than `failures.count`; callers
// send the count beside it.
Json failures_json(const ScanFailures& failures) {
  Json files = Json::array();
  for (const auto& f : failures.files)
    files.push_back(Json{{"path", f.path}, {"reason", f.reason}});
  return files;
}

// `s` is held by reference across the co_await. That works because get_status awaits this task at
// once while the counts that own the session stay in its own frame; a caller that stored the task
// for later would have to keep the summary alive.
Task<Json> session_json(Catalogue& catalogue, const SessionSummary& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["folder_path"] = s.folder_path;
  o["total_files"] = s.total_files;
  o["scanned"] = s.scanned;
  o["status"] = s.status;
  o["started_at"] = json_or_null(s.started_at);
  o["finished_at"] = json_or_null(s.finished_at);
  // A session not yet scanned has met no file at all.
  if (s.status == "pending") {
    // Null says that the number is not known yet, where 0 would claim a scan without failures. The
    // list is still sent as an empty array, so a reader can loop over it in either case.
    o["unreadable"] = nullptr;
    o["unreadable_files"] = Json::array();
    co_return o;
  }
  const ScanFailures failures = co_await read_scan_failures(catalogue, s.id, MAX_FAILURES_SHOWN);
  // The count may exceed the list below: with 350 unreadable files this is 350, while at most 200
  // are named.
  o["unreadable"] = failures.count;
  o["unreadable_files"] = failures_json(failures);
  co_return o;
}

// A filter id of 0 or less means "any".
std::optional<std::int64_t> positive(std::int64_t v) {
  return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
}

// Category keys are short lower_snake_case words; anything else cannot match one.
std::optional<std::string> category_param(const RequestInfo& info) {
  // Read from the raw query because it is text, not one of the integer arguments. A missing
  // parameter and an empty one both mean no category filter.
  const auto it = info.query.find("category");
  if (it == info.query.end() || it->second.empty()) return std::nullopt;
  const std::string& text = it->second;
  // "street_food" passes; "Food", "food2" and "street-food" do not. The length is tested first, so
  // an overlong text is refused without looking at its characters.
  const bool word = text.size() <= 40 && std::all_of(text.begin(), text.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || c == '_';
                    });
  // Refused rather than returned as nullopt: nullopt means no filter, so a mistyped category would
  // be answered with photos of every category.
  if (!word) throw ValidationError("query.category: Input should be a category key");
  return text;
}

// The last regrouping's outcome as the catalogue keeps it, in the board's form.
Task<std::optional<JobBoard::Outcome>> stored_grouping(Catalogue& catalogue) {
  const std::optional<GroupingOutcome> stored = co_await read_grouping_outcome(catalogue);
  if (!stored) co_return std::nullopt;
  co_return JobBoard::Outcome{json_parse(stored->summary), stored->finished_at,
                              stored->finished_unix_us};
}

}  // namespace

// The grid and the facets both build their filter here, so the same query selects by the same
// rules in each. A route that calls this must declare `event_id`, `person_id` and `year` as
// integers, because Args::integer throws for a name that is not there. With event_id=7,
// person_id=0 and year=0 only the event restricts the result.
PhotoFilter photo_filter_of(const RequestInfo& info, const Args& args) {
  PhotoFilter filter;
  filter.event_id = positive(args.integer("event_id"));
  filter.person_id = positive(args.integer("person_id"));
  filter.year = positive(args.integer("year"));
  filter.category = category_param(info);
  return filter;
}

Task<Response> get_status(Services& services, const RequestInfo&, const Args&) {
  const LibraryCounts n = co_await library_counts(services.catalogue);
  Json o = Json::object();
  o["photos"] = n.photos;
  o["analysed"] = n.analysed;
  o["searched_for_faces"] = n.searched_for_faces;
  o["faces"] = n.faces;
  o["people"] = n.people;
  o["events"] = n.events;
  o["duplicate_groups"] = n.duplicate_groups;
  o["last_session"] = nullptr;
  if (n.last_session)
    o["last_session"] = co_await session_json(services.catalogue, *n.last_session);
  Json running = Json::object();
  Json last_runs = Json::object();
  const std::optional<JobBoard::Outcome> grouped = co_await stored_grouping(services.catalogue);
  for (const auto& [kind, route] : JOB_KINDS) {
    running[kind] = services.jobs->running(route) > 0;
    auto outcome = services.jobs->last(route);
    // The events may have been regrouped by another process (`nimbrel index`) since this
    // service last grouped them: the card then tells what the catalogue holds.
    if (route == std::string_view("events_group") && grouped &&
        (!outcome || outcome->finished_unix_us <= grouped->finished_unix_us))
      outcome = grouped;
    last_runs[kind] = outcome
                          ? Json{{"finished_at", outcome->finished_at}, {"event", outcome->event}}
                          : Json(nullptr);
  }
  o["running"] = running;
  // How each step last ended since the service started, so that a reload shows it.
  o["last_runs"] = last_runs;
  // The service's clock in the form of finished_at, so that "how long ago" needs no zone.
  o["now"] = local_iso_now();
  co_return json_reply(o);
}

// Answers without touching the catalogue. The label pairs become one object, so that the page can
// look a label up by its category key.
Task<Response> get_defaults(Services&, const RequestInfo&, const Args&) {
  Json labels = Json::object();
  for (const auto& [key, label] : CATEGORY_LABELS) labels[std::string(key)] = std::string(label);
  co_return json_reply(Json{{"plan_options", DEFAULT_OPTIONS}, {"category_labels", labels}});
}

Task<Response> list_photos_route(Services& services, const RequestInfo& info, const Args& args) {
  const PhotoFilter filter = photo_filter_of(info, args);
  // Out-of-range paging is corrected, not refused: offset=-5 with limit=0 becomes offset 0 and
  // limit 1. The corrected values are sent back below, so the page can step on from what was
  // really used.
  const std::int64_t offset = std::max<std::int64_t>(0, args.integer("offset"));
  const std::int64_t limit = std::clamp<std::int64_t>(args.integer("limit"), 1, MAX_PHOTO_PAGE);
  const PhotoPage page = co_await list_photos(services.catalogue, filter, offset, limit);
  Json o = Json::object();
  o["total"] = page.total;
  o["offset"] = offset;
  o["limit"] = limit;
  Json photos = Json::array();
  for (const auto& p : page.photos) photos.push_back(summary_json(p));
  o["photos"] = std::move(photos);
  co_return json_reply(o);
}

Task<Response> get_photo(Services& services, const RequestInfo&, const Args& args) {
  const auto found = co_await photo_detail(services.catalogue, args.integer("photo_id"));
  if (!found) co_return error_reply(404, "Photo not found");
  // Refers into `found`, which stays in the coroutine's frame until the reply is made, so it
  // remains valid across the wait for the place name.
  const PhotoDetail& d = *found;
  Json o = summary_json(d.photo);
  o["camera_make"] = json_or_null(d.camera_make);
  o["camera_model"] = json_or_null(d.camera_model);
  o["gps_lat"] = json_or_null(d.gps_lat);
  o["gps_lon"] = json_or_null(d.gps_lon);
  // The place's name where the offline place data knows it; the first look reads that
  // data, on the pool.
  const std::optional<double> lat = d.gps_lat;
  const std::optional<double> lon = d.gps_lon;
  std::optional<std::string> place;
  // Capturing by reference is sound only because the coroutine waits for the pool before going on,
  // which keeps both values alive. The test below asks whether the coordinates are present, not
  // whether they are nonzero: latitude 0.0 is still looked up, while a photo lacking either one
  // gets a null place.
  const auto look_up = [&lat, &lon] { return get_city_name(lat, lon); };
  if (lat && lon) place = co_await run_on(services.pool, look_up);
  o["place"] = json_or_null(place);
  o["event_name"] = json_or_null(d.event_name);
  o["event_category"] = json_or_null(d.event_category);
  o["duplicate_group"] = json_or_null(d.duplicate_group);
  // Sent as 1 or 0, not as a boolean; duplicates_details uses the same form for this key.
  o["is_best_in_group"] = d.is_best_in_group ? 1 : 0;
  o["scanned_at"] = json_or_null(d.scanned_at);
  o["processed_at"] = json_or_null(d.processed_at);
  co_return json_reply(o);
}

Task<Response> get_library_facets(Services& services, const RequestInfo& info, const Args& args) {
  LibraryFacets facets = co_await library_facets(services.catalogue, photo_filter_of(info, args));
  const auto build = [&facets] {
    // The move empties the `facets` of the waiting coroutine, so `build` may run only once; a
    // second call would find nothing left to list.
    const LibraryFacets f = std::move(facets);  // freed on the pool as well
    Json years = Json::array();
    for (const auto& y : f.years) years.push_back(Json{{"year", y.year}, {"count", y.count}});
    Json categories = Json::array();
    for (const auto& c : f.categories)
      categories.push_back(Json{{"category", c.category}, {"count", c.count}});
    Json events = Json::array();
    for (const auto& e : f.events)
      events.push_back(Json{{"id", e.id}, {"name", json_or_null(e.name)}, {"count", e.count}});
    Json people = Json::array();
    for (const auto& p : f.people)
      people.push_back(Json{{"id", p.id}, {"name", json_or_null(p.name)}, {"count", p.count}});
    Json o = Json::object();
    o["years"] = std::move(years);
    o["categories"] = std::move(categories);
    o["events"] = std::move(events);
    o["people"] = std::move(people);
    o["undated"] = f.undated;
    return o;
  };
  co_return co_await json_reply_on(services.pool, build);
}

Task<Response> duplicates_details(Services& services, const RequestInfo&, const Args& args) {
  auto groups =
      co_await get_duplicate_details(services.catalogue, services.pool, args.integer("limit"));
  const auto build = [&groups] {
    Json out = Json::array();
    for (const auto& view : groups) {
      const DuplicateGroupDetail& g = view.detail;
      Json photos = Json::array();
      for (const auto& m : g.members) {
        // Starts from the grid's object and adds two keys, so code that shows a grid photo can
        // show a group member as well.
        Json p = summary_json(m.photo);
        p["camera_model"] = json_or_null(m.camera_model);
        p["is_best_in_group"] = m.is_best_in_group ? 1 : 0;
        photos.push_back(std::move(p));
      }
      Json o = Json::object();
      o["group_id"] = g.group_id;
      // Equals the length of `photos`, since the loop above adds one entry per member.
      o["count"] = g.members.size();
      o["tier"] = view.tier;
      o["reason"] = view.reason;
      o["photos"] = std::move(photos);
      out.push_back(std::move(o));
    }
    // Must stay after the loop, because `view` and `g` refer into `groups`. `out` no longer needs
    // them: its values are its own.
    groups = {};  // freed here too, rather than on the loop
    return out;
  };
  co_return co_await json_reply_on(services.pool, build);
}

// An unknown session is a normal answer here, not a 404: `known` is false, `count` is null and
// `files` is empty. A known session without failures differs by `known` being true and `count`
// being 0.
Task<Response> scan_unreadable(Services& services, const RequestInfo&, const Args& args) {
  const auto session_id = args.integer("session_id");
  const Json session = co_await services.catalogue.get_session(session_id);
  Json o = Json::object();
  o["session_id"] = session_id;
  o["known"] = !session.is_null();
  if (session.is_null()) {
    o["count"] = nullptr;
    o["files"] = Json::array();
    co_return json_reply(o);
  }
  const ScanFailures failures =
      co_await read_scan_failures(services.catalogue, session_id, MAX_FAILURES_SHOWN);
  o["count"] = failures.count;
  o["files"] = failures_json(failures);
  co_return json_reply(o);
}

}  // namespace nimbrel
