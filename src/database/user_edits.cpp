#include "database/user_edits.h"

#include <algorithm>

namespace nimbrel {

const char* const USER_EDITS_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS user_event_names (
    event_id INTEGER PRIMARY KEY,
    name TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS user_photo_moves (
    photo_id INTEGER PRIMARY KEY,
    event_id INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS user_keep_choices (
    members TEXT PRIMARY KEY,
    kept TEXT NOT NULL
);
)SQL";

namespace {

std::set<std::int64_t> parse_ids(std::string_view text) {
  std::set<std::int64_t> ids;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > pos) ids.insert(std::stoll(std::string(text.substr(pos, comma - pos))));
    pos = comma + 1;
  }
  return ids;
}

}  // namespace

void recount_event_photos_on(Connection& c) {
  c.execute(
      "UPDATE events SET photo_count = (SELECT COUNT(*) FROM photos WHERE photos.event_id = "
      "events.id)");
}

void rename_event_on(Connection& c, std::int64_t event_id, const std::string& name) {
  if (c.execute("UPDATE events SET name = ? WHERE id = ?", {name, event_id}) == 0) return;
  c.execute("INSERT OR REPLACE INTO user_event_names (event_id, name) VALUES (?, ?)",
            {event_id, name});
}

void move_photo_to_event_on(Connection& c, std::optional<std::int64_t> photo_id,
                            std::optional<std::int64_t> event_id) {
  c.execute("UPDATE photos SET event_id = ? WHERE id = ?",
            {json_or_null(event_id), json_or_null(photo_id)});
  recount_event_photos_on(c);
  if (!photo_id) return;
  if (!event_id) {
    c.execute("DELETE FROM user_photo_moves WHERE photo_id = ?", {*photo_id});
  } else {
    c.execute("INSERT OR REPLACE INTO user_photo_moves (photo_id, event_id) VALUES (?, ?)",
              {*photo_id, *event_id});
  }
}

EventEdits read_event_edits(Connection& c) {
  EventEdits edits;
  c.for_each_row("SELECT id, event_id FROM photos WHERE event_id IS NOT NULL", {},
                 [&](const RowView& row) {
                   if (row.is_integer(1)) edits.event_of_photo[row.integer(0)] = row.integer(1);
                 });
  c.for_each_row("SELECT event_id, name FROM user_event_names", {}, [&](const RowView& row) {
    edits.user_names[row.integer(0)] = std::string(row.text(1));
  });
  c.for_each_row("SELECT photo_id, event_id FROM user_photo_moves", {},
                 [&](const RowView& row) { edits.hand_moves[row.integer(0)] = row.integer(1); });
  return edits;
}

void forget_event_edits_on(Connection& c) {
  c.execute("DELETE FROM user_event_names");
  c.execute("DELETE FROM user_photo_moves");
}

void remember_event_name_on(Connection& c, std::int64_t event_id, const std::string& name) {
  c.execute("INSERT OR REPLACE INTO user_event_names (event_id, name) VALUES (?, ?)",
            {event_id, name});
}

void remember_photo_move_on(Connection& c, std::int64_t photo_id, std::int64_t event_id) {
  c.execute("INSERT OR REPLACE INTO user_photo_moves (photo_id, event_id) VALUES (?, ?)",
            {photo_id, event_id});
}

std::string group_members_key(std::vector<std::int64_t> member_ids) {
  std::sort(member_ids.begin(), member_ids.end());
  std::string key;
  for (const auto id : member_ids) {
    if (!key.empty()) key += ',';
    key += std::to_string(id);
  }
  return key;
}

void keep_duplicates_on(Connection& c, const std::vector<std::int64_t>& keep_ids,
                        const std::vector<std::int64_t>& remove_ids) {
  for (const auto id : keep_ids)
    c.execute("UPDATE photos SET is_best_in_group = 1 WHERE id = ?", {id});
  for (const auto id : remove_ids)
    c.execute("UPDATE photos SET is_best_in_group = 0 WHERE id = ?", {id});

  std::set<std::int64_t> groups;
  for (const auto& ids : {keep_ids, remove_ids}) {
    for (const auto id : ids) {
      const Row row = c.query_one("SELECT duplicate_group FROM photos WHERE id = ?", {id});
      if (!row.is_null() && row["duplicate_group"].is_number_integer())
        groups.insert(row["duplicate_group"].get<std::int64_t>());
    }
  }
  for (const auto group : groups) {
    std::vector<std::int64_t> members, kept;
    c.for_each_row("SELECT id, is_best_in_group FROM photos WHERE duplicate_group = ?", {group},
                   [&](const RowView& row) {
                     members.push_back(row.integer(0));
                     if (row.is_number(1) && row.integer(1) != 0) kept.push_back(row.integer(0));
                   });
    c.execute("INSERT OR REPLACE INTO user_keep_choices (members, kept) VALUES (?, ?)",
              {group_members_key(members), group_members_key(kept)});
  }
}

std::map<std::string, std::set<std::int64_t>> read_keep_choices(Connection& c) {
  std::map<std::string, std::set<std::int64_t>> choices;
  c.for_each_row("SELECT members, kept FROM user_keep_choices", {}, [&](const RowView& row) {
    choices[std::string(row.text(0))] = parse_ids(row.text(1));
  });
  return choices;
}

void forget_keep_choices_except(Connection& c, const std::set<std::string>& live_keys) {
  std::vector<std::string> stale;
  c.for_each_row("SELECT members FROM user_keep_choices", {}, [&](const RowView& row) {
    std::string key(row.text(0));
    if (!live_keys.contains(key)) stale.push_back(std::move(key));
  });
  for (const auto& key : stale) c.execute("DELETE FROM user_keep_choices WHERE members = ?", {key});
}

EditCounts count_user_edits(Connection& c) {
  EditCounts n;
  // Only edits that still refer to something count: a name of an event that is gone
  // or a move of a photo that left its event since is nothing to lose.
  n.named_events =
      c.integer_of("SELECT COUNT(*) FROM user_event_names u JOIN events e ON e.id = u.event_id");
  n.moved_photos = c.integer_of(
      "SELECT COUNT(*) FROM user_photo_moves m JOIN photos p ON p.id = m.photo_id "
      "AND p.event_id = m.event_id");
  n.keep_choices = c.integer_of("SELECT COUNT(*) FROM user_keep_choices");
  n.confirmed_people = c.integer_of("SELECT COUNT(*) FROM people WHERE confirmed = 1");
  return n;
}

}  // namespace nimbrel
