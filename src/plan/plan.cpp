#include "plan/plan.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/errors.h"
#include "common/file_status.h"
#include "common/json_text.h"
#include "database/catalogue_store.h"
#include "database/plan_store.h"
#include "database/scan_failures.h"
#include "places/geocoder.h"
#include "plan/companions.h"
#include "plan/destination.h"
#include "plan/left_behind.h"
#include "plan/naming.h"
#include "plan/people_key.h"

namespace nimbrel {

const Json DEFAULT_OPTIONS = {
    {"screenshots", "folder"}, {"duplicates", "folder"}, {"min_event_size", 5},
    {"year_folders", true},    {"export_people", true},  {"named_locations", false},
    {"season_folders", false}, {"blur_threshold", 0},    {"batch_rename", false},
};

namespace {

const std::string MIDDLE_DOT_SEPARATOR = " \xc2\xb7 ";  // space, U+00B7, space

// ---- Options ----

// false, null, 0, "" and empty lists and objects are false; anything else is true.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    default:
      return !v.empty();  // lists and objects
  }
}

[[noreturn]] void bad_option(const char* key, const char* wanted, const Json& value) {
  throw std::invalid_argument(std::string("Option ") + key + " must be " + wanted + ", got " +
                              json_dumps(value));
}

// A whole number from a number (fractions cut toward zero) or from the text of one.
std::int64_t whole_number(const char* key, const Json& v) {
  constexpr double limit = 9.2e18;
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      if (v.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        break;
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d) || std::fabs(d) > limit) break;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case Json::value_t::string: {
      std::string text = v.get<std::string>();
      const auto first = text.find_first_not_of(" \t\n\r\f\v");
      if (first == std::string::npos) break;
      text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
      std::size_t pos = (text[0] == '+' || text[0] == '-') ? 1 : 0;
      std::string digits;
      bool ok = pos < text.size();
      for (; ok && pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c >= '0' && c <= '9')
          digits += c;
        else if (c == '_' && !digits.empty() && pos + 1 < text.size() && text[pos + 1] != '_')
          continue;
        else
          ok = false;
      }
      std::int64_t value = 0;
      if (!ok ||
          std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc())
        break;
      return text[0] == '-' ? -value : value;
    }
    default:
      break;
  }
  bad_option(key, "a whole number", v);
}

struct PlanOptions {
  bool skip_screenshots;
  bool skip_duplicates;
  Json min_event_size;  // checked when the first named event needs it
  bool year_folders;
  bool export_people;
  std::optional<std::unordered_set<std::string>> export_only;  // set: only these names
  bool named_locations;
  bool season_folders;
  std::int64_t blur_threshold;
  bool batch_rename;
};

PlanOptions read_options(const Json& given) {
  if (!given.is_null() && !given.is_object())
    throw std::invalid_argument("Options must be an object, got " + json_dumps(given));
  Json o = DEFAULT_OPTIONS;
  if (given.is_object()) {
    for (const auto& [k, v] : given.items()) o[k] = v;
  }
  PlanOptions p;
  p.skip_screenshots = o["screenshots"] == "skip";
  p.skip_duplicates = o["duplicates"] == "skip";
  p.min_event_size = o["min_event_size"];
  p.year_folders = truthy(o["year_folders"]);
  const Json& people = o["export_people"];
  p.export_people = truthy(people);
  if (people.is_array()) {
    p.export_only.emplace();
    for (const auto& name : people) {
      if (name.is_string()) p.export_only->insert(name.get<std::string>());
    }
  }
  p.named_locations = truthy(o["named_locations"]);
  p.season_folders = truthy(o["season_folders"]);
  p.blur_threshold = whole_number("blur_threshold", o["blur_threshold"]);
  p.batch_rename = truthy(o["batch_rename"]);
  return p;
}

// event size < min_event_size, with a null size as 0.
bool below_min_size(const Json& event_size, const Json& min_size) {
  if (!min_size.is_number() && !min_size.is_boolean())
    bad_option("min_event_size", "a number", min_size);
  const double size = event_size.is_number() ? event_size.get<double>() : 0.0;
  if (min_size.is_boolean()) return size < (min_size.get<bool>() ? 1.0 : 0.0);
  if (event_size.is_number_integer() && min_size.is_number_integer()) {
    return event_size.get<std::int64_t>() < min_size.get<std::int64_t>();
  }
  return size < min_size.get<double>();
}

// ---- Building the plan ----

// Counts per key, keys in order of first occurrence.
class OrderedCounter {
 public:
  void add(const std::string& key) {
    auto [it, fresh] = index_.try_emplace(key, counts_.size());
    if (fresh) counts_.emplace_back(key, 0);
    ++counts_[it->second].second;
  }
  Json to_json() const {
    Json out = Json::object();
    for (const auto& [k, n] : counts_) out[k] = n;  // few keys: the linear lookup is fine
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::int64_t>> counts_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Sidecars that belong to no photo are gathered here rather than left behind.
constexpr const char* UNMATCHED_FOLDER = "Unmatched";

std::string name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

class PlanBuilder {
 public:
  PlanBuilder(const std::string& root, bool year_folders)
      : root_(normalise_root(root)), year_folders_(year_folders) {}

  // Stores an entry, at `pinned` when an earlier run gave the key its destination. A
  // people key met again keeps its first place; main keys are catalogued paths (or the
  // paths their photos came from), unique already.
  void add(std::string key, const std::vector<std::string>& components,
           const std::string* pinned = nullptr) {
    const bool people = is_people_key(key);
    if (people && !people_keys_.insert(key).second) return;
    if (people || is_companion_key(key)) sources_.emplace_back(key, plan_entry_source(key));
    if (is_companion_key(key)) companion_of_.emplace_back(key, companion_key_main(key));
    if (pinned) {
      count(components_below_root(*pinned), people);
      entries_.emplace_back(std::move(key), *pinned);
      return;
    }
    count(components, people);
    entries_.emplace_back(std::move(key), join_dest(root_, components));
  }

  Json done_event() && {
    // Keys are unique by construction; appending directly keeps building linear, where
    // the ordered object's own insert searches every member first.
    Json plan = Json::object();
    JsonMembers& members = members_of(plan);
    members.reserve(entries_.size());
    for (auto& [key, dest] : entries_) members.emplace_back(std::move(key), Json(std::move(dest)));
    // The page shows each entry's source and the folder the plan was made below as the
    // service reads them, rather than keeping its own copy of the key and folder rules.
    Json sources = Json::object();
    JsonMembers& source_members = members_of(sources);
    source_members.reserve(sources_.size());
    for (auto& [key, source] : sources_)
      source_members.emplace_back(std::move(key), Json(std::move(source)));
    Json companion_of = Json::object();
    JsonMembers& companion_members = members_of(companion_of);
    companion_members.reserve(companion_of_.size());
    for (auto& [key, main] : companion_of_)
      companion_members.emplace_back(std::move(key), Json(std::move(main)));
    return Json{{"status", "done"},
                {"total", static_cast<std::int64_t>(members.size())},
                {"folders", folders_.to_json()},
                {"years", years_.to_json()},
                {"plan", std::move(plan)},
                {"root", root_},
                {"sources", std::move(sources)},
                {"companion_of", std::move(companion_of)}};
  }

 private:
  void count(const std::vector<std::string>& rel, bool people) {
    if (rel.empty()) return;
    // The People tree has no year level; elsewhere the folder under the year counts.
    const bool under_year = year_folders_ && rel.size() > 2 && rel[0] != "People";
    folders_.add(under_year ? rel[1] : rel[0]);
    if (!people && year_folders_ && rel.size() > 1) years_.add(rel[0]);
  }

  std::vector<std::string> components_below_root(const std::string& dest) const {
    std::vector<std::string> parts;
    const auto rel = std::filesystem::path(dest).lexically_relative(root_);
    for (const auto& part : rel) parts.push_back(part.string());
    return parts;
  }

  std::string root_;
  bool year_folders_;
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_set<std::string> people_keys_;
  std::vector<std::pair<std::string, std::string>> sources_;
  std::vector<std::pair<std::string, std::string>> companion_of_;
  OrderedCounter folders_, years_;
};

// One run's planning state: the options, the per-event city cache and the per-folder
// counters of batch names.
class Planner {
 public:
  Planner(const PlanOptions& options, std::string root, const CompanionMatch& companions,
          const EarlierRuns& earlier)
      : o_(options), root_(std::move(root)), companions_(companions), earlier_(earlier) {}

  Json plan(const std::vector<PlanPhoto>& photos) && {
    // Main entries all go in before the first people entry: that is the plan's order.
    // Each main entry is followed by its companions; sidecars that belong to no photo
    // follow the main entries, in a folder of their own.
    PlanBuilder plan(root_, o_.year_folders);
    for (const auto& photo : photos) {
      if (companions_.paired_videos.contains(photo.path)) continue;
      const std::string key = key_of(photo);
      // A file that came as another photo's companion or copy is that entry's business.
      if (key.empty()) continue;
      // A photo whose move an earlier run began is planned even when the catalogue has
      // not yet followed it: the run finds where it went.
      if (path_exists(photo.path) || earlier_.planned.contains(key)) place(photo, key, plan);
    }
    for (const auto& lone : companions_.lone_sidecars)
      plan.add(lone, dest_components("", UNMATCHED_FOLDER, name_of(lone), false));
    if (o_.export_people) {
      for (const auto& photo : photos) {
        const std::string key = key_of(photo);
        if (!photo.people.empty() && !key.empty() &&
            (path_exists(photo.path) || earlier_.planned.contains(key)))
          export_people(photo, key, plan);
      }
    }
    return std::move(plan).done_event();
  }

 private:
  // The plan key of a catalogued photo: its path, or, when an earlier run moved it to
  // where it lies, the key it came by; empty when it came as part of another entry.
  std::string key_of(const PlanPhoto& p) const {
    const auto at = earlier_.key_at.find(p.path);
    if (at == earlier_.key_at.end()) return p.path;
    if (is_people_key(at->second) || is_companion_key(at->second)) return "";
    return at->second;
  }

  const std::string* pinned(const std::string& key) const {
    const auto it = earlier_.planned.find(key);
    return it == earlier_.planned.end() ? nullptr : &it->second;
  }

  void place(const PlanPhoto& p, const std::string& key, PlanBuilder& plan) {
    // An event's photos all go under the year it started: a New Year's Eve party or a
    // trip over the turn of the year stays in one folder.
    const std::string year = get_year(p.event_start ? p.event_start : p.date);
    const std::optional<std::string> city = get_city(p);
    const std::optional<std::string> folder = choose_folder(p, city);
    if (!folder) return;
    const std::string file_name = resolve_filename(p, *folder, city);
    plan.add(key, dest_components(year, *folder, file_name, o_.year_folders), pinned(key));
    const auto members = companions_.of_main.find(p.path);
    if (members == companions_.of_main.end()) return;
    for (const auto& member : members->second) {
      const std::string name = companion_new_name(p.filename, name_of(member), file_name);
      const std::string member_key = companion_key(key, member);
      plan.add(member_key, dest_components(year, *folder, name, o_.year_folders),
               pinned(member_key));
    }
  }

  // The first placement rule that holds; null when a skip option leaves the photo out.
  std::optional<std::string> choose_folder(const PlanPhoto& p,
                                           const std::optional<std::string>& city) const {
    if (o_.blur_threshold > 0 && is_blurry(p.quality, o_.blur_threshold)) return "Review";
    if (p.duplicate)
      return o_.skip_duplicates ? std::nullopt : std::optional<std::string>("Duplicates");
    if (p.event_category == "screenshot" || p.event_category == "document") {
      return o_.skip_screenshots ? std::nullopt : std::optional<std::string>("Screenshots");
    }
    if (!p.event_name.empty()) {
      if (below_min_size(p.event_size, o_.min_event_size)) return "Other";
      if (o_.season_folders) return get_season(p.date);
      // Names are one folder level each, whatever characters they hold.
      if (o_.named_locations && city && !city->empty())
        return folder_component(p.event_name + MIDDLE_DOT_SEPARATOR + *city);
      return folder_component(p.event_name);
    }
    if (!p.people.empty()) return "People/" + folder_component(p.people.front());
    return "Other";
  }

  std::optional<std::string> get_city(const PlanPhoto& p) {
    if (!o_.named_locations) return std::nullopt;
    auto it = location_cache_.find(p.event_id);
    if (it == location_cache_.end())
      it = location_cache_.emplace(p.event_id, get_city_name(p.lat, p.lon)).first;
    return it->second;
  }

  std::string resolve_filename(const PlanPhoto& p, const std::string& folder,
                               const std::optional<std::string>& city) {
    if (!o_.batch_rename) return p.filename;
    const std::int64_t counter = ++folder_counters_[folder];
    return build_batch_filename(p.filename, p.date, p.people, city, get_season(p.date), counter);
  }

  void export_people(const PlanPhoto& p, const std::string& key, PlanBuilder& plan) {
    // The copy of a duplicate group that is kept stands for the others in the people
    // folders: one picture per person, not one per copy of it.
    if (p.duplicate) return;
    const std::string year = get_year(p.date);
    for (const auto& name : p.people) {
      if (o_.export_only && !o_.export_only->contains(name)) continue;
      std::string folder = "People/" + people_folder_name(name);
      if (o_.year_folders) folder += "/" + year;
      const std::string person_key = people_key(name, key);
      plan.add(person_key, dest_components("", folder, p.filename, false), pinned(person_key));
    }
  }

  const PlanOptions& o_;
  std::string root_;
  const CompanionMatch& companions_;
  const EarlierRuns& earlier_;
  std::map<std::optional<std::int64_t>, std::optional<std::string>> location_cache_;
  std::unordered_map<std::string, std::int64_t> folder_counters_;
};

// A scan's failure is recorded under the path as listed; the walk finds it resolved.
std::string resolved_or_same(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  return ec ? path : real.string();
}

// What the preview shows of the files left where they are: counts by kind, then each.
Json left_behind_json(const std::vector<LeftBehind>& files) {
  Json by_kind = Json::object();
  Json list = Json::array();
  for (const auto& f : files) {
    by_kind[f.kind] = by_kind.value(f.kind, std::int64_t{0}) + 1;
    list.push_back(Json{{"path", f.path}, {"kind", f.kind}});
  }
  return Json{{"total", static_cast<std::int64_t>(files.size())},
              {"by_kind", std::move(by_kind)},
              {"files", std::move(list)}};
}

Json loading_event() { return Json{{"status", "loading"}, {"message", "Učitavam podatke..."}}; }

Json planning_event(std::size_t n) {
  return Json{{"status", "planning"},
              {"message", "Pravim plan za " + std::to_string(n) + " slika..."}};
}

}  // namespace

Task<> generate_plan(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                     std::string output_path, Json options, EarlierRunsReader earlier) {
  // Options come from the request: a large value among them is read, and freed, on the
  // pool rather than on the loop.
  const PlanOptions o = co_await run_on(pool, [&options] {
    PlanOptions read = read_options(options);
    const Json released = std::move(options);
    return read;
  });
  // Each event is built before it is awaited: g++ 12 cannot keep a braced
  // initializer list alive across a suspension point.
  const Json loading = loading_event();
  co_await out.emit(loading);
  std::vector<PlanPhoto> photos = co_await read_plan_photos(catalogue);
  const std::vector<std::string> scanned = co_await list_scanned_folders(catalogue);
  std::unordered_set<std::string> catalogued = co_await list_catalogued_paths(catalogue);
  const std::unordered_set<std::string> unreadable = co_await list_scan_failure_paths(catalogue);
  const Json planning = planning_event(photos.size());
  co_await out.emit(planning);
  Json done = co_await run_on(pool, [&o, &output_path, &photos, &scanned, &catalogued, &unreadable,
                                     &earlier, &catalogue_file = catalogue.path()] {
    // Refused here as execution would refuse it, so that a plan is never offered as
    // ready that cannot be carried out.
    if (!std::filesystem::path(output_path).is_absolute())
      throw Error(ErrorKind::invalid_input, relative_destination_message(output_path));
    const std::filesystem::path root = normal_folder(output_path);
    const EarlierRuns runs = earlier ? earlier(root) : EarlierRuns{};
    const std::vector<std::string> files = files_below(scanned);
    std::vector<MainFile> mains;
    mains.reserve(photos.size());
    for (const auto& p : photos) mains.push_back({p.path, p.date, p.content_identifier});
    const CompanionMatch companions = match_companions(files, mains);
    Json event = Planner(o, std::move(output_path), companions, runs).plan(photos);
    if (auto problem =
            plan_destination_problem(event.at("plan"), root, true, scanned, catalogue_file))
      throw Error(ErrorKind::invalid_input, *problem);
    // Lone sidecars are listed though planned: they go without their photo. Companions
    // of a photo the options leave out stay with it.
    std::unordered_set<std::string> planned;
    for (const auto& [key, dest] : event.at("plan").items()) {
      if (!is_people_key(key)) planned.insert(plan_entry_source(key));
    }
    for (const auto& lone : companions.lone_sidecars) planned.erase(lone);
    std::unordered_set<std::string> kept = catalogued;
    for (const auto& [main, members] : companions.of_main)
      kept.insert(members.begin(), members.end());
    std::unordered_set<std::string> failed;
    for (const auto& path : unreadable) failed.insert(resolved_or_same(path));
    event["not_organised"] = left_behind_json(files_left_behind(files, planned, kept, failed));
    return event;
  });
  // A million photos, their paths and their plan take a while to free; that too happens
  // on the pool.
  co_await run_on(pool, [&photos, &catalogued] {
    const auto released = std::move(photos);
    const auto released_paths = std::move(catalogued);
  });
  co_await out.emit(done);
  co_await run_on(pool, [&done] { const Json released = std::move(done); });
}

}  // namespace nimbrel
