// The grouping job end to end on a real catalogue file: the progress events it emits
// and the events table it leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <map>

#include "common/json_text.h"
#include "database/catalogue.h"
#include "database/user_edits.h"
#include "event_engine/grouping_job.h"
#include "test_photos.h"

namespace nimbrel {
namespace {

using testing::labels;
using testing::PhotoSpec;
using testing::top;

// Records every event; optionally behaves like a client that leaves when it sees one.
class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(std::string leave_at = "") : leave_at_(std::move(leave_at)) {}
  Task<> emit(const Json& event) override {
    // The throw comes before push_back, so the event that makes the client leave is not recorded.
    // The exception reaches the job at the point where it awaits emit.
    if (event.at("status") == leave_at_) throw ClientGone();
    events.push_back(event);
    // The hook runs to its end before emit returns, so whatever it writes to the catalogue is in
    // place before the job takes its next step.
    if (on_event) on_event(event);
    co_return;
  }
  std::vector<Json> events;
  // Runs while the job waits for the client, i.e. between two of its steps.
  std::function<void(const Json&)> on_event;

 private:
  std::string leave_at_;
};

// Gives each test its own directory, catalogue and thread pools. Tests fill the photos table with
// add_photo, call run, and then read the result back through events_table and assignments.
class GroupingJob : public ::testing::Test {
 protected:
  GroupingJob() {
    // The process id keeps test processes running side by side apart, and the counter does the
    // same for fixtures within one process, so no two of them share a database file.
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("nimbrel_events_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    catalogue_ = std::make_unique<Catalogue>(dir_ / "nimbrel.db", sqlite_pool_);
    catalogue_->init_db();
  }
  ~GroupingJob() override {
    // Both pools are joined before the directory is removed, so no pool thread is still working on
    // the database when its files go. The catalogue object is destroyed later, after this body,
    // since it is a member.
    sqlite_pool_.join();
    workers_.join();
    std::filesystem::remove_all(dir_);
  }

  std::int64_t add_photo(const std::string& path, const PhotoSpec& spec, Json event_id = nullptr) {
    return catalogue_->run_blocking([&](Connection& c) {
      c.execute(
          "INSERT INTO photos (path, filename, taken_at, gps_lat, gps_lon, clip_labels, event_id) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {path, std::filesystem::path(path).filename().string(), json_or_null(spec.taken_at),
           json_or_null(spec.lat), json_or_null(spec.lon), json_or_null(spec.clip_labels),
           event_id});
      // SQLite keeps the last row id per connection, so it has to be read in the same call as the
      // insert, before another insert on that connection replaces it.
      return c.last_insert_rowid();
    });
  }

  // Also used for statements that change data, such as INSERT, UPDATE and CREATE TRIGGER; those
  // calls ignore the returned rows.
  Rows query(const std::string& sql) {
    return catalogue_->run_blocking([&](Connection& c) { return c.query(sql); });
  }

  // Ids grow with each insert, so ordering by id gives the order in which the job wrote its
  // events. The tests rely on this when they index the table by position.
  Rows events_table() {
    return query(
        "SELECT id, name, category, start_date, end_date, photo_count, thumbnail_path FROM events "
        "ORDER BY id");
  }

  // photo id -> event id
  std::map<std::int64_t, Json> assignments() {
    std::map<std::int64_t, Json> out;
    for (const Row& r : query("SELECT id, event_id FROM photos"))
      out[r.at("id")] = r.at("event_id");
    return out;
  }

  // Runs the job on a loop of its own, as a stream would; rethrows what escapes it.
  void run(RecordingSink& sink) {
    asio::io_context loop;
    std::exception_ptr failure;
    // An exception that ends the coroutine arrives in this handler instead of leaving loop.run().
    // It is kept in failure and rethrown once the loop has stopped, which lets EXPECT_THROW see it
    // on the test's own thread.
    asio::co_spawn(loop, run_event_grouping(sink, *catalogue_, workers_),
                   [&](std::exception_ptr e) { failure = e; });
    loop.run();
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<Json> run() {
    RecordingSink sink;
    run(sink);
    return sink.events;
  }

  std::filesystem::path dir_;
  asio::thread_pool sqlite_pool_{1};
  asio::thread_pool workers_{1};
  // Declared after the pools so that it is destroyed before them, because it was built on
  // sqlite_pool_.
  std::unique_ptr<Catalogue> catalogue_;
};

std::vector<std::string> texts(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(json_dumps(e));
  return out;
}

// With no photos the job goes from "loading" straight to "done" and skips the rebuild, so even an
// event without photos survives.
TEST_F(GroupingJob, EmptyCatalogueReportsNoPhotosAndKeepsOldEvents) {
  query("INSERT INTO events (name, category, photo_count) VALUES ('Old', 'beach', 0)");
  const auto before = events_table();
  EXPECT_EQ(texts(run()),
            (std::vector<std::string>{
                R"({"status": "loading", "message": "U\u010ditavam slike..."})",
                R"({"status": "done", "events_created": 0, "message": "Nema slika."})",
            }));
  EXPECT_EQ(events_table(), before);
}

TEST_F(GroupingJob, RebuildsEventsAndAssignments) {
  // What an earlier grouping and a user's move left behind.
  query("INSERT INTO events (name, category, photo_count) VALUES ('My trip', 'beach', 6)");
  // The trailing 1 is the id of the event just inserted, the first row of a new table. Photo b is
  // added before a, though it was taken two hours later, so the expected thumbnail a.jpg shows
  // that photos are ordered by time and not by id.
  const auto b = add_photo("/lib/b.jpg", {"2023-07-15T12:00:00", top("beach"), 43.5, 16.4}, 1);
  const auto a = add_photo("/lib/a.jpg", {"2023-07-15T10:00:00", top("beach"), 43.5001, 16.4}, 1);
  const auto c = add_photo("/lib/c.jpg", {"2023-07-16T09:00:00", top("city"), 45.8, 15.9}, 1);
  const auto u1 = add_photo("/lib/u1.jpg", {std::nullopt, top("pets")}, 1);
  const auto x = add_photo("/lib/x.jpg",
                           {"2023-12-25T18:00:00", labels({{"family", 0.5}, {"christmas", 0.2}})});
  const auto u2 = add_photo("/lib/u2.jpg", {std::nullopt, "{broken"});

  const auto events = run();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(
      texts({events.begin(), events.begin() + 3}),
      (std::vector<std::string>{
          R"({"status": "loading", "message": "U\u010ditavam slike..."})",
          R"({"status": "clustering", "message": "Grupi\u0161em 6 slika...", "total": 6})",
          R"({"status": "saving", "message": "Prona\u0161ao 4 eventova, \u010duvam...", "events_found": 4})",
      }));

  const Rows table = events_table();
  ASSERT_EQ(table.size(), 4u);
  // The old event had id 1. Handing that number out again after the delete would make a leftover
  // reference to the old event point silently at a new one.
  for (const Row& row : table)
    EXPECT_GT(row.at("id").get<int>(), 1) << "ids are never given out twice";
  auto expect_row = [](const Row& row, const char* name, const char* category, Json start, Json end,
                       int count, const char* thumbnail) {
    EXPECT_EQ(row.at("name"), name);
    EXPECT_EQ(row.at("category"), category);
    EXPECT_EQ(row.at("start_date"), start);
    EXPECT_EQ(row.at("end_date"), end);
    EXPECT_EQ(row.at("photo_count"), count);
    EXPECT_EQ(row.at("thumbnail_path"), thumbnail);
  };
  // Inserted in event order: dated events by time, the undated one last.
  expect_row(table[0], "2023_07_15_Beach_Trip", "beach", "2023-07-15T10:00:00",
             "2023-07-15T12:00:00", 2, "/lib/a.jpg");
  expect_row(table[1], "2023_07_16_City_Trip", "city", "2023-07-16T09:00:00", "2023-07-16T09:00:00",
             1, "/lib/c.jpg");
  // The top scene of x is family, but on 25 December a christmas score of 0.2 is enough for a
  // holiday vote, and the vote outranks the scene.
  expect_row(table[2], "2023_12_25_Christmas", "christmas", "2023-12-25T18:00:00",
             "2023-12-25T18:00:00", 1, "/lib/x.jpg");
  // Photo u2 has unreadable scores, so it adds nothing to the scene count but still counts as one
  // of the two photos.
  expect_row(table[3], "Undated_Pets", "pets", nullptr, nullptr, 2, "/lib/u1.jpg");

  const Json beach = table[0].at("id"), city = table[1].at("id"), christmas = table[2].at("id"),
             undated = table[3].at("id");
  EXPECT_EQ(assignments(),
            (std::map<std::int64_t, Json>{
                {a, beach}, {b, beach}, {c, city}, {x, christmas}, {u1, undated}, {u2, undated}}));

  // The last event lists the events by start date, the undated one first.
  Json done = Json::object();
  done["status"] = "done";
  done["events_created"] = 4;
  done["total_photos"] = 6;
  done["events"] = Json::array();
  // The undated event was inserted last but is listed first, in line with SQLite, which sorts NULL
  // before any text in ascending order.
  for (const Row* row : {&table[3], &table[0], &table[1], &table[2]}) {
    Json e = Json::object();
    // These keys must stay in this order, because the finished object is compared as text below.
    for (const char* key : {"id", "name", "category", "photo_count", "start_date"})
      e[key] = row->at(key);
    done["events"].push_back(e);
  }
  EXPECT_EQ(json_dumps(events[3]), json_dumps(done));
}

TEST_F(GroupingJob, RunningAgainGivesTheSameEventsWithNewIds) {
  add_photo("/lib/1.jpg", {"2022-08-01T09:00:00", top("mountain"), 46.0, 13.0});
  // One hour after the first photo, but one degree of latitude away, about 111 km, and with
  // another scene. The two photos therefore form separate events, and the undated one makes three.
  add_photo("/lib/2.jpg", {"2022-08-01T10:00:00", top("beach"), 45.0, 13.0});
  add_photo("/lib/3.jpg", {std::nullopt, top("document")});
  run();
  const Rows first = events_table();
  const auto first_assignments = assignments();
  run();
  const Rows second = events_table();
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), first.size());
  std::map<Json, Json> renumbered;
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Each new id must be above the highest old one, not merely different from the old id at the
    // same position.
    EXPECT_GT(second[i].at("id").get<int>(), first.back().at("id").get<int>());
    Row a = first[i], b = second[i];
    // Pairs old and new ids by position, which works because both runs insert their events in the
    // same order. The loop below uses the map to check that each photo moved to the successor of
    // its old event.
    renumbered[a.at("id")] = b.at("id");
    a.erase("id");
    b.erase("id");
    EXPECT_EQ(a, b);
  }
  for (const auto& [photo_id, event_id] : assignments()) {
    EXPECT_EQ(event_id, renumbered.at(first_assignments.at(photo_id))) << photo_id;
  }
  EXPECT_EQ(second[2].at("name"), "Undated_Document");
}

TEST_F(GroupingJob, OddDatesAndScoresAreGroupedNotRefused) {
  const auto p1 = add_photo("/lib/p1.jpg", {"2023-07-15", "{broken"});
  const auto p2 = add_photo("/lib/p2.jpg", {"2023-07-15 10:00:00", "[]"});
  const auto p3 = add_photo("/lib/p3.jpg", {"2023-07-15T10:30:00+02:00", R"({"beach": "x"})"});
  const auto p4 = add_photo("/lib/p4.jpg", {"2023:07:15 10:00:00", "42"});
  const auto p5 = add_photo("/lib/p5.jpg", {"garbage", ""});
  // Values of the wrong kind: a number for the scores, text for a coordinate.
  const auto p6 = add_photo("/lib/p6.jpg", {});
  // Set with raw SQL because PhotoSpec has no room for values of the wrong kind. The photo has no
  // date either, so it ends up in the undated event.
  query("UPDATE photos SET clip_labels = 42, gps_lat = 'north', gps_lon = 16.4 WHERE id = " +
        std::to_string(p6));
  const auto events = run();
  ASSERT_EQ(events.back().at("status"), "done");
  // Text order: p1, p2, p3, p4, p5. Only p1 -> p2 is a readable gap of more than six
  // hours; a zoned next to a naive time, and unreadable dates, give no gap.
  const Rows table = events_table();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].at("name"), "2023_07_15_Misc");
  EXPECT_EQ(table[0].at("photo_count"), 1);
  EXPECT_EQ(table[1].at("name"), "2023_07_15_Misc");
  EXPECT_EQ(table[1].at("start_date"), "2023-07-15 10:00:00");
  // Start and end are the stored texts of the first and last photo in sorted order, copied even if
  // they don't read as dates; "garbage" sorts after the digits and so comes last.
  EXPECT_EQ(table[1].at("end_date"), "garbage");
  EXPECT_EQ(table[1].at("thumbnail_path"), "/lib/p2.jpg");
  EXPECT_EQ(table[1].at("photo_count"), 4);
  EXPECT_EQ(table[2].at("name"), "Undated_Misc");
  EXPECT_EQ(table[2].at("photo_count"), 1);
  const Json first = table[0].at("id"), second = table[1].at("id"), third = table[2].at("id");
  EXPECT_EQ(assignments(),
            (std::map<std::int64_t, Json>{
                {p1, first}, {p2, second}, {p3, second}, {p4, second}, {p5, second}, {p6, third}}));
}

TEST_F(GroupingJob, UndatedOnlyCatalogueGivesOneUndatedEvent) {
  for (int i = 0; i < 3; ++i)
    add_photo("/lib/" + std::to_string(i) + ".jpg", {std::nullopt, top("beach")});
  // An empty date counts as none, so this photo joins the other three. Beach then leads city by 3
  // to 1, and the thumbnail is that of the first photo added.
  add_photo("/lib/empty-date.jpg", {"", top("city")});
  run();
  const Rows table = events_table();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].at("name"), "Undated_Beach");
  EXPECT_EQ(table[0].at("start_date"), nullptr);
  EXPECT_EQ(table[0].at("end_date"), nullptr);
  EXPECT_EQ(table[0].at("photo_count"), 4);
  EXPECT_EQ(table[0].at("thumbnail_path"), "/lib/0.jpg");
}

TEST_F(GroupingJob, ChangesBetweenReadingAndSavingLeaveNoStaleEvent) {
  const auto a = add_photo("/lib/a.jpg", {"2023-07-15T10:00:00", top("beach")});
  const auto b = add_photo("/lib/b.jpg", {"2023-07-20T10:00:00", top("city")});
  run();
  const std::int64_t old_event = events_table().front().at("id");

  // While the job splits the photos it read, a scan catalogues a photo and the user
  // moves one; both point at an event the rebuild is about to delete.
  std::int64_t late = 0;
  RecordingSink sink;
  sink.on_event = [&](const Json& event) {
    // At "saving" the groups are already computed but not yet written, so the late photo is in
    // none of them.
    if (event.at("status") != "saving") return;
    late = add_photo("/lib/late.jpg", {"2023-07-15T11:00:00", top("beach")}, old_event);
    query("UPDATE photos SET event_id = " + std::to_string(old_event) +
          " WHERE id = " + std::to_string(b));
  };
  run(sink);
  const Rows table = events_table();
  ASSERT_EQ(table.size(), 2u);
  // The late photo loses its link to the deleted event and waits unassigned for the next run.
  // Photo b returns to its computed event, because a bare UPDATE, unlike move_photo_to_event_on in
  // the next test, leaves no record of a user edit.
  EXPECT_EQ(assignments(), (std::map<std::int64_t, Json>{
                               {a, table[0].at("id")}, {b, table[1].at("id")}, {late, nullptr}}));
  EXPECT_EQ(table[0].at("photo_count"), 1);
}

TEST_F(GroupingJob, EditsMadeWhileTheGroupsAreComputedAreKept) {
  const auto a = add_photo("/lib/a.jpg", {"2023-07-15T10:00:00", top("beach")});
  const auto a2 = add_photo("/lib/a2.jpg", {"2023-07-15T11:00:00", top("beach")});
  const auto b = add_photo("/lib/b.jpg", {"2023-07-20T10:00:00", top("city")});
  run();
  const std::int64_t event_of_a = events_table().front().at("id");

  // After the job has read the photos, the user names a's event and moves b into it.
  RecordingSink sink;
  sink.on_event = [&](const Json& event) {
    if (event.at("status") != "clustering") return;
    catalogue_->run_blocking([&](Connection& c) {
      // Both edits name the old event's id, which the rebuild replaces, so they have to be carried
      // over to the new event that takes its place.
      rename_event_on(c, event_of_a, "Baška");
      move_photo_to_event_on(c, b, event_of_a);
    });
  };
  run(sink);
  const Rows table = events_table();
  // The photos lie five days apart and would give two events. Moving b leaves its own group empty,
  // and no event is written for it.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].at("name"), "Baška");
  EXPECT_EQ(assignments(),
            (std::map<std::int64_t, Json>{
                {a, table[0].at("id")}, {a2, table[0].at("id")}, {b, table[0].at("id")}}));
  // And they are remembered for the next rebuild.
  EXPECT_EQ(json_dumps(Json(query("SELECT event_id, name FROM user_event_names"))),
            "[{\"event_id\": " + json_dumps(table[0].at("id")) + ", \"name\": \"Ba\\u0161ka\"}]");
  // This run has no edits made during it, so the name can come only from what was stored earlier.
  run();
  EXPECT_EQ(events_table().at(0).at("name"), "Baška");
}

TEST_F(GroupingJob, AFailedOrAbandonedRebuildLeavesThePreviousGrouping) {
  for (int day = 1; day <= 4; ++day) {
    add_photo("/lib/" + std::to_string(day) + ".jpg",
              {"2023-03-0" + std::to_string(day) + "T12:00:00", top("city")});
  }
  run();
  const Rows grouped = events_table();
  const auto grouped_assignments = assignments();
  ASSERT_EQ(grouped.size(), 4u);

  // The client leaves just before the rebuild: nothing of it is written.
  RecordingSink leaving("saving");
  // "saving" is emitted before the first write, so leaving there must keep the old rows, ids
  // included.
  EXPECT_THROW(run(leaving), ClientGone);
  EXPECT_EQ(events_table(), grouped);
  EXPECT_EQ(assignments(), grouped_assignments);

  // The catalogue refuses the third insert half-way through the rebuild.
  query(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON events WHEN (SELECT count(*) FROM events) >= 2 "
      "BEGIN SELECT RAISE(ABORT, 'simulated write failure'); END");
  // Once the four old events are deleted, two inserts pass and the third finds two rows and is
  // refused. By then the old grouping is already gone from the table, so the checks below hold
  // only if the whole rebuild is rolled back as one transaction.
  EXPECT_THROW(run(), DatabaseError);
  EXPECT_EQ(events_table(), grouped);
  EXPECT_EQ(assignments(), grouped_assignments);
}

}  // namespace
}  // namespace nimbrel
