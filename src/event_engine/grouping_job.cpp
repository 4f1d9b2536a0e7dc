#include "event_engine/grouping_job.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "event_engine/clustering.h"
#include "event_engine/naming.h"
#include "event_engine/photo_facts.h"

namespace nimbrel {
namespace {

// One event row to insert, and the photos that belong to it.
struct EventRecord {
  std::string name;
  std::string category;
  Json start_date;  // text, or null for the undated event
  Json end_date;
  std::int64_t photo_count = 0;
  Json thumbnail_path;
  std::vector<std::int64_t> photo_ids;
};

// The photos as read, each photo's facts (which view into the rows' texts, so the
// rows stay put while the facts are used) and the groups as indices.
struct Split {
  Rows photos;
  std::vector<PhotoFacts> facts;
  IndexGroups groups;
};

Json _event(std::string_view status) {
  Json event = Json::object();
  event["status"] = status;
  return event;
}

Rows _read_photos(Connection& c) {
  // Undated rows come first, by id among themselves, which fixes the undated event's
  // order and cover photo.
  return c.query("SELECT id, path, taken_at, gps_lat, gps_lon, clip_labels FROM photos ORDER BY taken_at, id");
}

EventRecord _describe(const Split& split, const std::vector<std::size_t>& members) {
  EventRecord record;
  record.category = event_category(split.photos, split.facts, members);
  std::optional<std::string_view> first, last;
  for (const std::size_t i : members) {
    const auto& taken = split.facts[i].taken_text;
    if (!taken) continue;
    if (!first || *taken < *first) first = taken;
    if (!last || *taken > *last) last = taken;
  }
  if (first) {
    record.name = get_event_name(record.category, *first);
    record.start_date = std::string(*first);
    record.end_date = std::string(*last);
  } else {
    record.name = get_undated_event_name(record.category);
  }
  record.photo_count = static_cast<std::int64_t>(members.size());
  record.thumbnail_path = split.photos[members.front()].value("path", Json());
  record.photo_ids.reserve(members.size());
  for (const std::size_t i : members) record.photo_ids.push_back(split.photos[i].at("id").get<std::int64_t>());
  return record;
}

void _replace_events(Connection& c, const std::vector<EventRecord>& records) {
  c.execute("DELETE FROM events");
  std::vector<std::pair<std::int64_t, std::int64_t>> assignment;  // photo id, event id
  for (const EventRecord& r : records) {
    c.execute(
        "INSERT INTO events (name, category, start_date, end_date, photo_count, thumbnail_path) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {r.name, r.category, r.start_date, r.end_date, r.photo_count, r.thumbnail_path});
    const std::int64_t event_id = c.last_insert_rowid();
    for (const std::int64_t photo_id : r.photo_ids) assignment.emplace_back(photo_id, event_id);
  }
  // Photos are written in id order, a chunk of pairs per statement: the rows are then
  // visited in file order, which on a large catalogue is several times faster than
  // one statement per photo or per event. The pairs are integers read from the
  // catalogue, so they can go into the statement text as they are.
  std::sort(assignment.begin(), assignment.end());
  constexpr std::size_t CHUNK = 1000;
  for (std::size_t from = 0; from < assignment.size(); from += CHUNK) {
    std::string sql = "UPDATE photos SET event_id = v.column2 FROM (VALUES ";
    for (std::size_t k = from; k < std::min(from + CHUNK, assignment.size()); ++k) {
      if (k > from) sql += ',';
      sql += '(' + std::to_string(assignment[k].first) + ',' + std::to_string(assignment[k].second) + ')';
    }
    sql += ") AS v WHERE photos.id = v.column1";
    c.execute(sql);
  }
  // Every other photo loses its event: one catalogued or moved by the user since the
  // photos were read still points at an event that no longer exists. Done after the
  // assignment, so that each row is rewritten at most once.
  c.execute("UPDATE photos SET event_id = NULL WHERE event_id NOT IN (SELECT id FROM events)");
}

}  // namespace

Task<> run_event_grouping(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool) {
  Json loading = _event("loading");
  loading["message"] = "Učitavam slike...";
  co_await out.emit(loading);

  Rows photos = co_await catalogue.run(_read_photos);
  const std::int64_t total = static_cast<std::int64_t>(photos.size());
  if (photos.empty()) {
    Json done = _event("done");
    done["events_created"] = 0;
    done["message"] = "Nema slika.";
    co_await out.emit(done);
    co_return;
  }

  Json clustering = _event("clustering");
  clustering["message"] = "Grupišem " + std::to_string(total) + " slika...";
  clustering["total"] = total;
  co_await out.emit(clustering);

  // Parsing every photo's date and scene scores is the bulk of the work on a large
  // catalogue; it touches no shared state, so it leaves the loop free meanwhile.
  Split split{std::move(photos), {}, {}};
  co_await run_on(pool, [&split] {
    split.facts = read_photo_facts(split.photos);
    split.groups = split_into_events(split.facts);
    return true;
  });

  Json saving = _event("saving");
  saving["message"] = "Pronašao " + std::to_string(split.groups.size()) + " eventova, čuvam...";
  saving["events_found"] = split.groups.size();
  co_await out.emit(saving);

  std::vector<EventRecord> records;
  records.reserve(split.groups.size());
  for (const auto& members : split.groups) {
    if (!members.empty()) records.push_back(_describe(split, members));
  }
  // Captured by reference: g++ 12 destroys a by-move capture of a lambda temporary
  // inside a co_await expression twice.
  co_await catalogue.run([&records](Connection& c) { _replace_events(c, records); });

  Rows events = co_await catalogue.run([](Connection& c) {
    return c.query("SELECT id, name, category, photo_count, start_date FROM events ORDER BY start_date");
  });
  Json done = _event("done");
  done["events_created"] = events.size();
  done["total_photos"] = total;
  done["events"] = Json(std::move(events));
  co_await out.emit(done);
}

}  // namespace nimbrel
