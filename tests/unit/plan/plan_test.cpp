#include "plan/plan.h"

#include <unistd.h>

#include <future>
#include <map>

#include "../scratch_catalogue.h"
#include "common/json_text.h"
#include "places/geocoder.h"
#include "plan/people_key.h"

namespace nimbrel {
namespace {

using testing::RecordingSink;
using testing::ScratchDir;
using testing::SeededCatalogue;
using testing::write_file;

class Plan : public ::testing::Test {
 protected:
  ScratchDir dir;
  SeededCatalogue db{dir / "catalogue.db"};
  const std::string lib = (dir / "library").string();

  // A photo file on disk and its catalogue row; `fields` adds or overrides columns.
  std::int64_t photo(const std::string& name, Json fields = Json::object()) {
    const std::string path = lib + "/" + name;
    write_file(path, "jpeg bytes of " + name);
    Json row = {{"path", path}, {"filename", name}, {"taken_at", "2023-05-01T12:00:00"}};
    for (const auto& [k, v] : fields.items()) row[k] = v;
    return db.photo(row);
  }
  std::string path_of(const std::string& name) const { return lib + "/" + name; }
  std::string people_key(const std::string& person, const std::string& name) const {
    return "__people__" + person + "__" + path_of(name);
  }

  std::vector<Json> generate(const Json& options, const std::string& root = "/out") {
    RecordingSink sink;
    asio::thread_pool workers(1);
    testing::run_job([&](asio::io_context&) {
      return generate_plan(sink, db.catalogue(), workers, root, options);
    });
    return sink.events;
  }
  Json plan(const Json& options, const std::string& root = "/out") {
    const auto events = generate(options, root);
    EXPECT_EQ(events.back()["status"], "done");
    return events.back()["plan"];
  }
};

TEST_F(Plan, EmptyCatalogueGivesThreeEventsAndAnEmptyPlan) {
  const auto events = generate(nullptr);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(json_dumps(events[0]),
            R"({"status": "loading", "message": "U\u010ditavam podatke..."})");
  EXPECT_EQ(json_dumps(events[1]),
            R"({"status": "planning", "message": "Pravim plan za 0 slika..."})");
  EXPECT_EQ(
      json_dumps(events[2]),
      R"({"status": "done", "total": 0, "folders": {}, "years": {}, "plan": {}, "root": "/out", "sources": {}, "companion_of": {}, "not_organised": {"total": 0, "by_kind": {}, "files": []}})");
}

// The placement runs on the worker pool, not the loop: with the pool's one thread held
// up after "planning", the loop keeps turning and no plan arrives until the pool is free.
TEST_F(Plan, PlanningLeavesTheLoopFree) {
  photo("a.jpg");
  RecordingSink sink;
  asio::thread_pool workers(1);
  std::promise<void> gate;
  const std::shared_future<void> opened = gate.get_future().share();
  int turns = 0;
  bool planned_while_held = true;
  std::function<void()> turn;
  testing::run_job([&](asio::io_context& loop) {
    turn = [&] {
      // A planner on the loop would have sent its plan within these turns.
      if (++turns < 20) return asio::post(loop, turn);
      planned_while_held = sink.events.back()["status"] == "done";
      gate.set_value();
    };
    sink.on_event = [&](const Json& e) {
      if (e["status"] != "planning") return;
      asio::post(workers, [opened] { opened.wait(); });
      asio::post(loop, turn);
    };
    return generate_plan(sink, db.catalogue(), workers, "/out", nullptr);
  });
  EXPECT_EQ(turns, 20);
  EXPECT_FALSE(planned_while_held);
  EXPECT_EQ(sink.events.back()["status"], "done");
  EXPECT_EQ(sink.events.back()["total"], 1);
}

TEST_F(Plan, ThePreviewNamesEveryFileOfTheScannedFoldersThatStaysBehind) {
  db.execute("INSERT INTO scan_sessions (folder_path, status) VALUES ('" + lib + "', 'done')");
  photo("a.jpg");
  photo("clip.mp4", {{"media_kind", "video"}});
  photo("dup.jpg", {{"duplicate_group", 1}, {"is_best_in_group", 0}});
  write_file(path_of("a.jpg.json"), "{}");
  write_file(path_of("sub/IMG_1.AAE"), "<plist/>");
  write_file(path_of("sub/IMG_1.CR2"), "raw");
  write_file(path_of("broken.jpg"), "not a jpeg");
  write_file((dir / "outside.txt").string(), "not below a scanned folder");
  db.execute("INSERT INTO scan_failures (session_id, path, reason) VALUES (1, '" +
             path_of("broken.jpg") + "', 'bad')");
  ASSERT_EQ(::symlink(path_of("a.jpg").c_str(), path_of("link.jpg").c_str()), 0);

  const Json done = generate({{"duplicates", "skip"}}).back();
  ASSERT_EQ(done["status"], "done");
  EXPECT_TRUE(done["plan"].contains(path_of("clip.mp4"))) << "videos are organised like photos";
  const Json& left = done["not_organised"];
  std::map<std::string, std::string> kinds;
  for (const Json& f : left["files"]) kinds[f["path"].get<std::string>()] = f["kind"];
  EXPECT_TRUE(done["plan"].contains(companion_key(path_of("a.jpg"), path_of("a.jpg.json"))))
      << "it goes with a.jpg";
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{path_of("sub/IMG_1.AAE"), "sidecar"},
                                                       {path_of("sub/IMG_1.CR2"), "unknown"},
                                                       {path_of("broken.jpg"), "unreadable"},
                                                       {path_of("dup.jpg"), "left_out"}}));
  EXPECT_EQ(left["total"], 4);
  std::map<std::string, int> counts;
  for (const auto& [kind, n] : left["by_kind"].items()) counts[kind] = n.get<int>();
  EXPECT_EQ(counts, (std::map<std::string, int>{
                        {"left_out", 1}, {"sidecar", 1}, {"unknown", 1}, {"unreadable", 1}}));
}

TEST_F(Plan, CompanionsGoBesideTheirPhotoUnderItsNewNameAndLoneSidecarsToUnmatched) {
  db.execute("INSERT INTO scan_sessions (folder_path, status) VALUES ('" + lib + "', 'done')");
  photo("IMG_1.HEIC", {{"taken_at", "2024-05-01T10:00:00"}});
  photo("IMG_1.MOV", {{"taken_at", "2024-05-01T10:00:01"}, {"media_kind", "video"}});
  write_file(path_of("IMG_1.AAE"), "<plist/>");
  photo("DSC_3.JPG", {{"taken_at", "2024-05-02T09:00:00"}});
  write_file(path_of("DSC_3.NEF"), "raw");
  write_file(path_of("DSC_3.NEF.xmp"), "<x/>");
  write_file(path_of("DSC_3.jpg.supplemental-metadata.json"), "{}");
  write_file(path_of("IMG_9.xmp"), "<x/>");

  const Json done = generate({{"batch_rename", true}}).back();
  ASSERT_EQ(done["status"], "done");
  const Json& plan = done["plan"];
  const auto dest = [&plan, this](const std::string& name) {
    return plan.at(path_of(name)).get<std::string>();
  };
  // A companion's key names the main file it travels with.
  const auto with = [&plan, this](const std::string& main, const std::string& name) {
    return plan.at(companion_key(path_of(main), path_of(name))).get<std::string>();
  };
  const auto stem = [](const std::string& path) { return path.substr(0, path.rfind('.')); };
  const std::string heic = dest("IMG_1.HEIC"), jpg = dest("DSC_3.JPG");
  EXPECT_EQ(with("IMG_1.HEIC", "IMG_1.MOV"), stem(heic) + ".MOV");
  EXPECT_EQ(with("IMG_1.HEIC", "IMG_1.AAE"), stem(heic) + ".AAE");
  EXPECT_EQ(with("DSC_3.JPG", "DSC_3.NEF"), stem(jpg) + ".NEF");
  EXPECT_EQ(with("DSC_3.JPG", "DSC_3.NEF.xmp"), stem(jpg) + ".NEF.xmp");
  EXPECT_EQ(with("DSC_3.JPG", "DSC_3.jpg.supplemental-metadata.json"),
            stem(jpg) + ".jpg.supplemental-metadata.json");
  EXPECT_EQ(dest("IMG_9.xmp"), "/out/Unmatched/IMG_9.xmp");
  // Each unit in one piece, its main first: the order execution follows. The page is
  // told each companion's source and main file.
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan.items()) {
    const std::string source = plan_entry_source(key);
    keys.push_back(source.substr(lib.size() + 1));
    if (!is_companion_key(key)) continue;
    EXPECT_EQ(done["sources"][key], source);
    EXPECT_EQ(done["companion_of"][key], companion_key_main(key));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"IMG_1.HEIC", "IMG_1.AAE", "IMG_1.MOV", "DSC_3.JPG",
                                            "DSC_3.NEF", "DSC_3.NEF.xmp",
                                            "DSC_3.jpg.supplemental-metadata.json", "IMG_9.xmp"}));
  EXPECT_EQ(done["companion_of"].size(), 5u);
  const Json& left = done["not_organised"];
  EXPECT_EQ(left["total"], 1);
  EXPECT_EQ(left["files"][0]["path"], path_of("IMG_9.xmp"));
  EXPECT_EQ(left["files"][0]["kind"], "sidecar");
}

TEST_F(Plan, ALivePhotoIsPairedByItsCataloguedIdentifierWhateverItsNames) {
  const std::string a = "5A1B2C3D-0000-4000-8000-00000000ABCD";
  photo("IMG_5.HEIC", {{"taken_at", "2024-05-01T10:00:00"}, {"content_identifier", a}});
  // Renamed, and its time taken from the container in UTC: only the identifier tells.
  photo("export_0007.mov",
        {{"taken_at", "2024-05-01T08:00:00"}, {"media_kind", "video"}, {"content_identifier", a}});
  photo("IMG_6.HEIC", {{"taken_at", "2024-05-01T11:00:00"}, {"content_identifier", "B"}});
  photo(
      "IMG_6.MOV",
      {{"taken_at", "2024-05-01T11:00:01"}, {"media_kind", "video"}, {"content_identifier", "C"}});
  const Json p = plan(Json::object());
  const std::string still = p.at(path_of("IMG_5.HEIC"));
  EXPECT_EQ(p.at(companion_key(path_of("IMG_5.HEIC"), path_of("export_0007.mov"))),
            still.substr(0, still.rfind('.')) + ".mov");
  EXPECT_FALSE(p.contains(path_of("export_0007.mov")));
  // Same name, same second, but two Live Photos: each is placed on its own.
  EXPECT_TRUE(p.contains(path_of("IMG_6.HEIC")));
  EXPECT_TRUE(p.contains(path_of("IMG_6.MOV")));
  EXPECT_FALSE(p.contains(companion_key(path_of("IMG_6.HEIC"), path_of("IMG_6.MOV"))));
}

TEST_F(Plan, PlacementRulesApplyInOrder) {
  const auto beach = db.event("Beach Trip", "beach", 5);
  const auto small = db.event("Small Party", "party", 4);
  const auto shots = db.event("Screens", "screenshot", 9);
  const auto docs = db.event("Papers", "document", 9);
  const auto ana = db.person("Ana");
  const auto marko = db.person("Marko");

  photo("blurry_dup.jpg",
        {{"quality_score", 10.0}, {"duplicate_group", 1}, {"is_best_in_group", 0}});
  photo("kept_dup.jpg", {{"quality_score", 60.0},
                         {"duplicate_group", 2},
                         {"is_best_in_group", 1},
                         {"event_id", beach}});
  photo("dup_null_flag.jpg",
        {{"quality_score", 60.0}, {"duplicate_group", 2}, {"is_best_in_group", nullptr}});
  photo("dup_in_shots.jpg", {{"quality_score", 60.0}, {"duplicate_group", 3}, {"event_id", shots}});
  photo("shot.png", {{"quality_score", 60.0}, {"event_id", shots}});
  photo("doc.jpg", {{"quality_score", 60.0}, {"event_id", docs}});
  photo("small.jpg", {{"quality_score", 60.0}, {"event_id", small}});
  photo("beach.jpg",
        {{"quality_score", 30.0}, {"event_id", beach}});  // at the threshold: sharp enough
  const auto with_people = photo("people.jpg", {{"quality_score", 60.0}});
  db.face(with_people, ana);
  db.face(with_people, marko);
  photo("plain.jpg", {{"quality_score", nullptr}});  // never analysed: never blurry
  const auto gone = photo("gone.jpg");
  db.face(gone, ana);
  std::filesystem::remove(path_of("gone.jpg"));

  const Json p = plan({{"blur_threshold", 30}, {"duplicates", "skip"}, {"export_people", false}});
  const Json expected = {
      {path_of("blurry_dup.jpg"), "/out/2023/Review/blurry_dup.jpg"},  // blur comes before the skip
      {path_of("kept_dup.jpg"), "/out/2023/Beach Trip/kept_dup.jpg"},
      // dup_null_flag.jpg and dup_in_shots.jpg: duplicates, skipped
      {path_of("shot.png"), "/out/2023/Screenshots/shot.png"},
      {path_of("doc.jpg"), "/out/2023/Screenshots/doc.jpg"},
      {path_of("small.jpg"), "/out/2023/Other/small.jpg"},
      {path_of("beach.jpg"), "/out/2023/Beach Trip/beach.jpg"},
      {path_of("people.jpg"), "/out/2023/People/Ana/people.jpg"},
      {path_of("plain.jpg"), "/out/2023/Other/plain.jpg"},
  };
  EXPECT_EQ(p, expected);

  // With the duplicates folder, the screenshot event's duplicate goes to "Duplicates".
  const Json folders = plan({{"export_people", false}});
  EXPECT_EQ(folders[path_of("dup_null_flag.jpg")], "/out/2023/Duplicates/dup_null_flag.jpg");
  EXPECT_EQ(folders[path_of("dup_in_shots.jpg")], "/out/2023/Duplicates/dup_in_shots.jpg");
  EXPECT_EQ(folders[path_of("blurry_dup.jpg")],
            "/out/2023/Duplicates/blurry_dup.jpg");  // blur off at 0
  // Skipped screenshots get no main entry.
  const Json skipped = plan({{"export_people", false}, {"screenshots", "skip"}});
  EXPECT_FALSE(skipped.contains(path_of("shot.png")));
  EXPECT_FALSE(skipped.contains(path_of("doc.jpg")));
  EXPECT_EQ(skipped[path_of("dup_in_shots.jpg")], "/out/2023/Duplicates/dup_in_shots.jpg");
}

TEST_F(Plan, SummariesAndEntryOrder) {
  const auto ana = db.person("Ana");
  photo("a.jpg");
  const auto b = photo("b.jpg");
  db.face(b, ana);
  photo("c.jpg", {{"taken_at", nullptr}, {"quality_score", 5.0}});

  const auto events = generate({{"blur_threshold", 30}});
  EXPECT_EQ(json_dumps(events[1]),
            R"({"status": "planning", "message": "Pravim plan za 3 slika..."})");
  const Json done = events.back();
  // Undated photos are read first; people entries follow every main entry.
  EXPECT_EQ(json_dumps(done["plan"]),
            json_dumps(Json{{path_of("c.jpg"), "/out/Unknown/Review/c.jpg"},
                            {path_of("a.jpg"), "/out/2023/Other/a.jpg"},
                            {path_of("b.jpg"), "/out/2023/People/Ana/b.jpg"},
                            {people_key("Ana", "b.jpg"), "/out/People/Ana/2023/b.jpg"}}));
  EXPECT_EQ(done["total"], 4);
  // The page reads a people entry's source from here, not from the key.
  EXPECT_EQ(done["sources"], (Json{{people_key("Ana", "b.jpg"), path_of("b.jpg")}}));
  EXPECT_EQ(json_dumps(done["folders"]), R"({"Review": 1, "Other": 1, "People": 2})");
  EXPECT_EQ(json_dumps(done["years"]), R"({"Unknown": 1, "2023": 2})");
}

TEST_F(Plan, WithoutYearFoldersMainAndPeopleEntriesShareTheirLayout) {
  const auto ana = db.person("Ana");
  const auto id = photo("IMG_1.jpg");
  db.face(id, ana);
  const auto done = generate({{"year_folders", 0}}).back();
  EXPECT_EQ(done["plan"], (Json{{path_of("IMG_1.jpg"), "/out/People/Ana/IMG_1.jpg"},
                                {people_key("Ana", "IMG_1.jpg"), "/out/People/Ana/IMG_1.jpg"}}));
  EXPECT_EQ(json_dumps(done["folders"]), R"({"People": 2})");
  EXPECT_EQ(done["years"], Json::object());
}

TEST_F(Plan, PeopleExportChoosesNamesAndKeepsFirstPositions) {
  const auto ana = db.person("Ana");
  const auto marko = db.person("Marko");
  const auto slash = db.person("Ana/Marko");
  const auto twice = photo("twice.jpg");
  db.face(twice, marko);
  db.face(twice, ana);
  db.face(twice, marko);      // a second face of the same person
  db.face(twice, ana, "[]");  // a placeholder row is no face
  db.face(twice, nullptr);    // a face in no cluster
  const auto odd = photo("odd.jpg", {{"taken_at", "2019-01-02T03:04:05"}});
  db.face(odd, slash);
  db.face(odd, 999);  // its person row is gone

  // A skip option leaves the main entry out but not the people copies.
  const Json all = plan({{"duplicates", "skip"}});
  EXPECT_EQ(all, (Json{{path_of("odd.jpg"), "/out/2019/People/Ana-Marko/odd.jpg"},
                       {path_of("twice.jpg"), "/out/2023/People/Marko/twice.jpg"},
                       {people_key("Ana/Marko", "odd.jpg"), "/out/People/AnaMarko/2019/odd.jpg"},
                       {people_key("Marko", "twice.jpg"), "/out/People/Marko/2023/twice.jpg"},
                       {people_key("Ana", "twice.jpg"), "/out/People/Ana/2023/twice.jpg"}}));

  const Json only_ana = plan({{"export_people", Json::array({"Ana", 7})}});
  EXPECT_EQ(only_ana.size(), 3u);
  EXPECT_TRUE(only_ana.contains(people_key("Ana", "twice.jpg")));
  EXPECT_EQ(plan({{"export_people", Json::array()}}).size(), 2u);
  EXPECT_EQ(plan({{"export_people", ""}}).size(), 2u);
}

// The people folders hold each photo of a person once: a person the user hid gets no
// folder (and decides no photo's folder), and of a duplicate group only the copy kept
// goes to its people.
TEST_F(Plan, PeopleFoldersLeaveOutHiddenPeopleAndDuplicateCopies) {
  const auto ana = db.person("Ana");
  const auto stranger = db.person("Stranger");
  db.execute("UPDATE people SET hidden = 1 WHERE id = " + std::to_string(stranger));
  const auto kept = photo("kept.jpg", {{"duplicate_group", 1}, {"is_best_in_group", 1}});
  const auto copy = photo("copy.jpg", {{"duplicate_group", 1}, {"is_best_in_group", 0}});
  const auto crowd = photo("crowd.jpg");
  for (const auto id : {kept, copy}) db.face(id, ana);
  db.face(crowd, stranger);
  const Json p = plan(Json::object());
  EXPECT_EQ(p, (Json{{path_of("kept.jpg"), "/out/2023/People/Ana/kept.jpg"},
                     {path_of("copy.jpg"), "/out/2023/Duplicates/copy.jpg"},
                     {path_of("crowd.jpg"), "/out/2023/Other/crowd.jpg"},
                     {people_key("Ana", "kept.jpg"), "/out/People/Ana/2023/kept.jpg"}}));
}

TEST_F(Plan, SeasonFoldersAndUndatedPhotos) {
  const auto summer = db.event("Summer Days", "beach", 5, "2023-07-01T00:00:00");
  const auto undated = db.event("Old Scans", "misc", 5, nullptr);
  photo("july.jpg", {{"taken_at", "2023-07-02T00:00:00"}, {"event_id", summer}});
  photo("dec.jpg", {{"taken_at", "2023-12-24T00:00:00"}, {"event_id", summer}});
  photo("no_own_date.jpg", {{"taken_at", ""}, {"event_id", summer}});  // filed by the event's start
  photo("scan.jpg", {{"taken_at", nullptr}, {"event_id", undated}});
  const Json p = plan({{"season_folders", true}});
  EXPECT_EQ(p[path_of("july.jpg")], "/out/2023/Summer/july.jpg");
  EXPECT_EQ(p[path_of("dec.jpg")], "/out/2023/Winter/dec.jpg");
  EXPECT_EQ(p[path_of("no_own_date.jpg")], "/out/2023/Summer/no_own_date.jpg");
  EXPECT_EQ(p[path_of("scan.jpg")], "/out/Unknown/Unknown/scan.jpg");
}

TEST_F(Plan, AnEventOverTheTurnOfTheYearStaysUnderItsStartYear) {
  const auto party = db.event("2023_12_31_New_Year", "new_year", 3, "2023-12-31T21:00:00");
  const auto small = db.event("2023_12_31_Night_Out", "night", 2, "2023-12-31T23:00:00");
  photo("eve.jpg", {{"taken_at", "2023-12-31T21:00:00"}, {"event_id", party}});
  photo("midnight.jpg", {{"taken_at", "2024-01-01T00:10:00"}, {"event_id", party}});
  photo("late.jpg", {{"taken_at", "2024-01-01T02:00:00"}, {"event_id", party}});
  // Too small for a folder of its own, and still under one year.
  photo("bar.jpg", {{"taken_at", "2023-12-31T23:00:00"}, {"event_id", small}});
  photo("home.jpg", {{"taken_at", "2024-01-01T03:00:00"}, {"event_id", small}});
  // A photo without an event is filed by its own date.
  photo("loose.jpg", {{"taken_at", "2024-01-01T12:00:00"}});
  const Json p = plan({{"min_event_size", 3}});
  EXPECT_EQ(p[path_of("eve.jpg")], "/out/2023/2023_12_31_New_Year/eve.jpg");
  EXPECT_EQ(p[path_of("midnight.jpg")], "/out/2023/2023_12_31_New_Year/midnight.jpg");
  EXPECT_EQ(p[path_of("late.jpg")], "/out/2023/2023_12_31_New_Year/late.jpg");
  EXPECT_EQ(p[path_of("bar.jpg")], "/out/2023/Other/bar.jpg");
  EXPECT_EQ(p[path_of("home.jpg")], "/out/2023/Other/home.jpg");
  EXPECT_EQ(p[path_of("loose.jpg")], "/out/2024/Other/loose.jpg");
}

TEST_F(Plan, BatchNamesCountPerFolderTextAcrossYears) {
  const auto ana = db.person("Ana");
  photo("x.JPG", {{"taken_at", "2022-03-01T00:00:00"}});
  photo("y.png", {{"taken_at", "2023-08-01T00:00:00"}});
  const auto z = photo("z.jpg", {{"taken_at", "2023-09-01T00:00:00"}});
  db.face(z, ana);
  const Json p = plan({{"batch_rename", true}});
  EXPECT_EQ(p, (Json{{path_of("x.JPG"), "/out/2022/Other/2022-03-01_Spring_001.jpg"},
                     {path_of("y.png"), "/out/2023/Other/2023-08-01_Summer_002.png"},
                     {path_of("z.jpg"), "/out/2023/People/Ana/2023-09-01_Ana_001.jpg"},
                     {people_key("Ana", "z.jpg"), "/out/People/Ana/2023/z.jpg"}}));
}

TEST_F(Plan, NamedLocationsTakeEachEventsFirstPhoto) {
  if (!RG_AVAILABLE)
    GTEST_SKIP() << "no place data at " << geocoder_data_dir() << " (run scripts/setup)";
  const auto trip = db.event("2023_07_15_Beach_Trip", "beach", 5);
  const auto hike = db.event("Hike", "mountain", 5);
  photo("t1.jpg", {{"taken_at", "2023-07-15T09:00:00"},
                   {"event_id", trip},
                   {"gps_lat", 43.5081},
                   {"gps_lon", 16.4402}});
  photo("t2.jpg", {{"taken_at", "2023-07-15T10:00:00"}, {"event_id", trip}});
  photo("h1.jpg", {{"taken_at", "2023-08-01T09:00:00"}, {"event_id", hike}});
  photo("h2.jpg", {{"taken_at", "2023-08-01T10:00:00"},
                   {"event_id", hike},
                   {"gps_lat", 45.815},
                   {"gps_lon", 15.98}});
  const Json p = plan({{"named_locations", true}, {"batch_rename", true}});
  const std::string trip_folder = "/out/2023/2023_07_15_Beach_Trip \xc2\xb7 Split/";
  EXPECT_EQ(p[path_of("t1.jpg")], trip_folder + "2023-07-15_Split_001.jpg");
  EXPECT_EQ(p[path_of("t2.jpg")], trip_folder + "2023-07-15_Split_002.jpg");
  // The hike's first photo has no position, so the hike has no city.
  EXPECT_EQ(p[path_of("h2.jpg")], "/out/2023/Hike/2023-08-01_Summer_002.jpg");
}

TEST_F(Plan, NamesFromUsersNeverLeaveTheOutputRoot) {
  const auto evil = db.event("../../../etc", "party", 9);
  const auto root_person = db.person("/root/.ssh");
  photo("e.jpg", {{"event_id", evil}});
  const auto id = photo("p.jpg");
  db.face(id, root_person);
  const auto done = generate(nullptr, "/out/").back();
  EXPECT_EQ(done["plan"],
            (Json{{path_of("e.jpg"), "/out/2023/..-..-..-etc/e.jpg"},
                  {path_of("p.jpg"), "/out/2023/People/-root-.ssh/p.jpg"},
                  {people_key("/root/.ssh", "p.jpg"), "/out/People/rootssh/2023/p.jpg"}}));
  EXPECT_EQ(json_dumps(done["folders"]), R"({"..-..-..-etc": 1, "People": 2})");
  // A person's name holding "/" and "." still gives back the photo's own path, and the
  // root comes back as the destinations were joined below it.
  EXPECT_EQ(done["sources"], (Json{{people_key("/root/.ssh", "p.jpg"), path_of("p.jpg")}}));
  EXPECT_EQ(done["root"], "/out");
}

TEST_F(Plan, EventAndPersonNamesAreOneFolderLevelEach) {
  const struct {
    const char* name;
    const char* folder;
  } cases[] = {
      {"Christmas / Badnjak", "Christmas - Badnjak"},
      {"a\\b", "a-b"},
      {"Ljeto\n2023\t", "Ljeto 2023"},
      {"x\xc2\x85y", "x y"},  // U+0085, a C1 control
      {"..", "Unknown"},
      {"\xc4\x8c"
       "evapi",
       "\xc4\x8c"
       "evapi"},
  };
  for (const auto& c : cases) {
    db.execute("DELETE FROM photos");
    db.execute("DELETE FROM events");
    const auto event = db.event(c.name, "party", 9);
    photo("e.jpg", {{"event_id", event}});
    EXPECT_EQ(plan(Json::object())[path_of("e.jpg")],
              std::string("/out/2023/") + c.folder + "/e.jpg")
        << c.name;
  }
  db.execute("DELETE FROM photos");
  const auto person = db.person("Ana / Marko");
  db.face(photo("p.jpg"), person);
  EXPECT_EQ(plan({{"export_people", false}})[path_of("p.jpg")],
            "/out/2023/People/Ana - Marko/p.jpg");
  // The stored name is left as typed.
  EXPECT_EQ(db.query("SELECT name FROM people")[0]["name"], "Ana / Marko");
}

TEST_F(Plan, ZeroZeroPositionGivesNoCity) {
  if (!RG_AVAILABLE)
    GTEST_SKIP() << "no place data at " << geocoder_data_dir() << " (run scripts/setup)";
  const auto trip = db.event("Trip", "beach", 5);
  photo("z.jpg", {{"event_id", trip}, {"gps_lat", 0.0}, {"gps_lon", 0.0}});
  EXPECT_EQ(plan({{"named_locations", true}})[path_of("z.jpg")], "/out/2023/Trip/z.jpg");
}

TEST_F(Plan, OptionValuesAreReadByKind) {
  const auto party = db.event("Party", "party", 5);
  photo("q25.jpg", {{"quality_score", 25.0}, {"event_id", party}});
  const struct {
    Json options;
    const char* dest;
  } cases[] = {
      {{{"blur_threshold", "30"}}, "/out/2023/Review/q25.jpg"},
      {{{"blur_threshold", " +26 "}}, "/out/2023/Review/q25.jpg"},
      {{{"blur_threshold", 25.9}}, "/out/2023/Party/q25.jpg"},  // cut to 25: 25 is not below
      {{{"blur_threshold", true}}, "/out/2023/Party/q25.jpg"},
      {{{"min_event_size", 5}}, "/out/2023/Party/q25.jpg"},
      {{{"min_event_size", 5.5}}, "/out/2023/Other/q25.jpg"},
      {{{"min_event_size", false}}, "/out/2023/Party/q25.jpg"},
      {{{"year_folders", Json::object()}}, "/out/Party/q25.jpg"},
      {{{"year_folders", "no"}}, "/out/2023/Party/q25.jpg"},  // any non-empty text is true
      {{{"unknown_key", 1}}, "/out/2023/Party/q25.jpg"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan(c.options)[path_of("q25.jpg")], c.dest) << c.options.dump();
}

TEST_F(Plan, OptionsOfTheWrongKindEndTheRun) {
  for (const Json& bad :
       {Json{{"blur_threshold", "abc"}}, Json{{"blur_threshold", nullptr}},
        Json{{"blur_threshold", "1.5"}}, Json{{"blur_threshold", Json::array()}}}) {
    EXPECT_THROW(generate(bad), std::invalid_argument) << bad.dump();
  }
  // min_event_size is only needed once a named event is met.
  photo("loose.jpg");
  EXPECT_EQ(plan({{"min_event_size", "x"}}).size(), 1u);
  const auto party = db.event("Party", "party", 9);
  photo("party.jpg", {{"event_id", party}});
  EXPECT_THROW(generate({{"min_event_size", "x"}}), std::invalid_argument);
}

TEST_F(Plan, OnlyAbsenceSkipsAPhoto) {
  photo("here.jpg");
  db.photo(
      {{"path", lib + "/here.jpg/inside.jpg"}, {"filename", "inside.jpg"}});  // a file on the way
  db.photo({{"path", lib + "/nowhere/x.jpg"}, {"filename", "x.jpg"}});
  ASSERT_EQ(::symlink((lib + "/missing.jpg").c_str(), (lib + "/broken.jpg").c_str()), 0);
  db.photo({{"path", lib + "/broken.jpg"}, {"filename", "broken.jpg"}});
  ASSERT_EQ(::symlink((lib + "/loop.jpg").c_str(), (lib + "/loop.jpg").c_str()), 0);
  db.photo({{"path", lib + "/loop.jpg"}, {"filename", "loop.jpg"}});
  ASSERT_EQ(::symlink((lib + "/here.jpg").c_str(), (lib + "/link.jpg").c_str()), 0);
  db.photo({{"path", lib + "/link.jpg"}, {"filename", "link.jpg"}});
  const Json p = plan(nullptr);
  EXPECT_EQ(p.size(), 2u);
  EXPECT_TRUE(p.contains(lib + "/link.jpg"));

  // A name the file system refuses to look up is a failure, not an absent file.
  db.photo({{"path", lib + "/" + std::string(300, 'n') + "/x.jpg"}, {"filename", "x.jpg"}});
  EXPECT_THROW(generate(nullptr), std::runtime_error);
}

}  // namespace
}  // namespace nimbrel
