// Journalled execution: resuming, idempotent re-runs and undo, on real files.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "../scratch_catalogue.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "transfer/execute.h"
#include "transfer/file_ops.h"
#include "transfer/journal.h"
#include "transfer/undo.h"

namespace nimbrel {
namespace {

using testing::read_file;
using testing::RecordingSink;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// Every file below a folder, relative path -> content; folders as "path/" -> "".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = read_file(e.path());
  }
  return out;
}

class Journalled : public ::testing::Test {
 protected:
  ScratchDir dir;
  const fs::path src = dir / "photos";
  const fs::path out = dir / "out";
  testing::SeededCatalogue db{dir / "catalogue.db"};
  asio::thread_pool pool{2};

  // `n` source files in two folders and a plan that sends them into year/event folders
  // below `out`, with a people copy of the first.
  Json make_plan(int n) {
    Json plan = Json::object();
    for (int i = 0; i < n; ++i) {
      const fs::path s = src / (i % 2 ? "b" : "a") / ("IMG_" + std::to_string(i) + ".jpg");
      write_file(s, "picture " + std::to_string(i) + std::string(100 + i, 'x'));
      plan[s.string()] = (out / "2023" / (i % 3 ? "Trip" : "Other") / s.filename()).string();
    }
    const std::string first = (src / "a" / "IMG_0.jpg").string();
    plan["__people__Ana__" + first] = (out / "People" / "Ana" / "IMG_0.jpg").string();
    return plan;
  }
  std::vector<Json> execute(const Json& plan, const std::string& mode = "copy",
                            RecordingSink* sink = nullptr) {
    RecordingSink local;
    RecordingSink& s = sink ? *sink : local;
    testing::run_job([&](asio::io_context&) {
      return execute_plan(s, db.catalogue(), pool, plan, mode, out.string());
    });
    return s.events;
  }
  std::vector<Json> undo(RecordingSink* sink = nullptr) {
    RecordingSink local;
    RecordingSink& s = sink ? *sink : local;
    testing::run_job(
        [&](asio::io_context&) { return undo_execution(s, db.catalogue(), pool, out.string()); });
    return s.events;
  }
  // The tree below `out` without our own journal folder.
  std::map<std::string, std::string> placed() {
    auto files = snapshot(out);
    std::erase_if(files, [](const auto& kv) { return kv.first.starts_with(".nimbrel"); });
    return files;
  }
};

TEST_F(Journalled, CopyingTwiceCopiesOnceAndCountsWhatIsAlreadyThere) {
  const Json plan = make_plan(30);
  const auto first = execute(plan);
  EXPECT_EQ(json_dumps(first.back()),
            R"({"status": "done", "total": 31, "done": 31, "errors": 0, "error_list": []})");
  const auto after_first = placed();
  const auto second = execute(plan);
  EXPECT_EQ(json_dumps(second.back()), R"({"status": "done", "total": 31, "done": 0, "errors": 0, )"
                                       R"("error_list": [], "already_there": 31})");
  EXPECT_EQ(placed(), after_first);  // no IMG_1_1.jpg anywhere
  // Each file has a started and a done line, written before and after the copy.
  const auto lines = read_file(Journal::path_in(out));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1 + 31 * 2 + 5);  // + 5 folders made
  const JournalState state = Journal::read(out);
  ASSERT_EQ(state.entries.size(), 31u);
  const JournalEntry& e = state.entries.front();
  EXPECT_EQ(e.state, "done");
  EXPECT_EQ(e.mode, "copy");
  EXPECT_EQ(e.md5, md5_of_file(e.source));
  EXPECT_EQ(e.size, static_cast<std::int64_t>(fs::file_size(e.source)));
}

TEST_F(Journalled, TheCatalogueMd5GoesFirstAndTheWrittenBytesDecide) {
  const fs::path s = src / "cat.jpg";
  write_file(s, "catalogued bytes");
  // The file changed after its scan without changing size: the catalogue's MD5 is
  // stale, so the started line knows none and the copy's own bytes are recorded after
  // it. Paths inside the output folder are relative to it.
  const std::string stale(32, '0');
  db.photo({{"path", s.string()},
            {"filename", "cat.jpg"},
            {"file_size", 16},
            {"file_hash", stale},
            {"scanned_at", "2001-02-03 04:05:06"}});
  execute(Json{{s.string(), (out / "x" / "cat.jpg").string()}});
  std::vector<Json> lines;
  std::istringstream in(read_file(Journal::path_in(out)));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(json_parse(line));
    lines.back().erase("crc");
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (Json{{"journal", 2}, {"root", out.string()}}));
  EXPECT_EQ(lines[1], (Json{{"folder", "x"}, {"state", "created"}}));
  EXPECT_EQ(lines[2]["state"], "started");
  EXPECT_EQ(lines[2]["md5"], "");
  EXPECT_EQ(lines[3]["state"], "done");
  EXPECT_EQ(lines[3]["md5"], md5_of_file(s));
  EXPECT_EQ(lines[3]["size"], 16);
  EXPECT_EQ(lines[3]["source"], s.string());
  EXPECT_EQ(lines[3]["destination"], "x/cat.jpg");
  EXPECT_EQ(lines[3]["planned"], "x/cat.jpg");
}

TEST_F(Journalled, AFileUnchangedSinceItsScanIsTakenAtTheCataloguesWord) {
  // Last modified well before it was catalogued: the catalogue's MD5 is recorded as
  // the copy's and the bytes are not hashed again. (The MD5 here is deliberately
  // not the file's, to show which one was recorded.) One second later than the scan,
  // or another size, and the copy's own bytes decide.
  const std::string catalogued(32, 'a');
  const struct {
    const char* name;
    const char* modified;  // the file's mtime, UTC
    std::int64_t size;     // the size the catalogue knows
    bool trusted;
  } cases[] = {
      {"old.jpg", "2001-02-03 04:05:05", 9, true},
      {"same-second.jpg", "2001-02-03 04:05:06", 9, false},
      {"resized.jpg", "2001-02-03 04:05:05", 8, false},
  };
  Json plan = Json::object();
  for (const auto& c : cases) {
    const fs::path s = src / c.name;
    write_file(s, "old bytes");
    std::tm when{};
    ASSERT_NE(::strptime(c.modified, "%Y-%m-%d %H:%M:%S", &when), nullptr);
    const struct timespec times[2] = {{::timegm(&when), 0}, {::timegm(&when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, s.c_str(), times, 0), 0);
    db.photo({{"path", s.string()},
              {"filename", c.name},
              {"file_size", c.size},
              {"file_hash", catalogued},
              {"scanned_at", "2001-02-03 04:05:06"}});
    plan[s.string()] = (out / c.name).string();
  }
  execute(plan);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file(out / c.name), "old bytes");
    const auto state = Journal::read(out);
    const auto it = std::find_if(
        state.entries.begin(), state.entries.end(),
        [&](const JournalEntry& e) { return e.destination == (out / c.name).string(); });
    ASSERT_NE(it, state.entries.end());
    EXPECT_EQ(it->state, "done");
    EXPECT_EQ(it->md5, c.trusted ? catalogued : md5_of_file(out / c.name));
  }
}

TEST_F(Journalled, CancelledRunResumesAndALeftoverTemporaryIsRemoved) {
  const Json plan = make_plan(40);
  RecordingSink sink;
  sink.on_event = [](const Json& e) {
    if (e["done"] == 25) request_cancel();
  };
  EXPECT_EQ(execute(plan, "copy", &sink).back()["status"], "cancelled");

  // A copy killed mid-way: its started line and its half-written temporary.
  const std::string key = (src / "b" / "IMG_33.jpg").string();
  const fs::path dest = plan[key].get<std::string>();
  fs::create_directories(dest.parent_path());
  const fs::path temp = dest.parent_path() / temporary_name_for(dest);
  write_file(temp, "half");
  {
    Journal j(out);
    JournalEntry e;
    e.source = key;
    e.planned = dest.string();
    e.destination = dest.string();
    e.size = static_cast<std::int64_t>(fs::file_size(key));
    e.mode = "copy";
    e.state = "started";
    j.record(e);
  }
  const Json end = execute(plan).back();
  EXPECT_EQ(end["done"], 41 - 25);
  EXPECT_EQ(end["already_there"], 25);
  EXPECT_FALSE(fs::exists(temp));
  for (const auto& [from, to] : plan.items()) {
    const std::string file = plan_entry_source(from);
    EXPECT_EQ(read_file(to.get<std::string>()), read_file(file)) << to;
  }
  // Exactly the planned files: no "_1" copies, no temporaries.
  std::set<std::string> planned, files;
  for (const auto& [from, to] : plan.items())
    planned.insert(fs::relative(to.get<std::string>(), out).string());
  for (const auto& [rel, content] : placed()) {
    if (!rel.ends_with("/")) files.insert(rel);
  }
  EXPECT_EQ(files, planned);
}

TEST_F(Journalled, ACopyPlacedJustBeforeACrashIsRecognised) {
  // The copy reached its place, the done line did not: no second copy, no "_1".
  const fs::path s = src / "a.jpg";
  write_file(s, "bytes of a");
  const fs::path dest = out / "2023" / "a.jpg";
  write_file(dest, "bytes of a");
  {
    Journal j(out);
    JournalEntry e{s.string(), dest.string(), dest.string(), 10, "", "copy", "started", ""};
    j.record(e);
  }
  const Json end = execute(Json{{s.string(), dest.string()}}).back();
  EXPECT_EQ(end["already_there"], 1);
  EXPECT_EQ(end["done"], 0);
  EXPECT_EQ(placed().size(), 2u);  // 2023/ and 2023/a.jpg
  EXPECT_EQ(Journal::read(out).entries.front().state, "done");
}

TEST_F(Journalled, AFileOfSomeoneElseAtTheDestinationIsNotMistakenForOurs) {
  const Json plan = make_plan(2);
  execute(plan);
  const std::string dest = plan[(src / "a" / "IMG_0.jpg").string()].get<std::string>();
  write_file(dest, "edited by the user");  // our copy changed since
  const Json end = execute(plan).back();
  EXPECT_EQ(end["done"], 1);
  EXPECT_EQ(end["already_there"], 2);
  EXPECT_EQ(read_file(dest), "edited by the user");
  const fs::path again = fs::path(dest).parent_path() / "IMG_0_1.jpg";
  EXPECT_EQ(read_file(again), read_file(src / "a" / "IMG_0.jpg"));
}

TEST_F(Journalled, UndoAfterCopyRemovesOnlyOurUnchangedCopies) {
  write_file(out / "mine.txt", "was here before");
  const Json plan = make_plan(30);
  const auto sources = snapshot(src);
  execute(plan);
  const std::string changed = plan[(src / "b" / "IMG_1.jpg").string()].get<std::string>();
  write_file(changed, "the user edited this copy");

  const auto events = undo();
  EXPECT_EQ(json_dumps(events.front()), R"({"status": "undoing", "total": 31, "done": 0})");
  const Json end = events.back();
  EXPECT_EQ(end["done"], 30);
  EXPECT_EQ(end["left"], 1);
  EXPECT_EQ(end["left_list"][0]["file"], changed);
  EXPECT_EQ(snapshot(src), sources);
  EXPECT_EQ(placed(), (std::map<std::string, std::string>{
                          {"mine.txt", "was here before"},
                          {"2023/", ""},
                          {"2023/Trip/", ""},
                          {"2023/Trip/IMG_1.jpg", "the user edited this copy"}}));
  // A second undo finds only what was left.
  EXPECT_EQ(undo().back()["left"], 1);
}

TEST_F(Journalled, UndoAfterMoveRestoresTheTreeByteForByte) {
  const Json plan = make_plan(30);
  const auto sources = snapshot(src);
  const Json end = execute(plan, "move").back();
  EXPECT_EQ(end["errors"], 0);
  EXPECT_EQ(snapshot(src), (std::map<std::string, std::string>{{"a/", ""}, {"b/", ""}}));
  // The people copy came from where the move put the photo.
  EXPECT_EQ(read_file(out / "People" / "Ana" / "IMG_0.jpg"), sources.at("a/IMG_0.jpg"));

  const Json undone = undo().back();
  EXPECT_EQ(undone["done"], 31);
  EXPECT_EQ(undone["left"], 0);
  EXPECT_EQ(snapshot(src), sources);
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(undone["folders_removed"], 5);
}

TEST_F(Journalled, UndoNeverOverwritesAFileThatAppearedAtTheSource) {
  const Json plan = make_plan(3);
  const auto sources = snapshot(src);
  execute(plan, "move");
  const fs::path taken = src / "b" / "IMG_1.jpg";
  write_file(taken, "a new file the user put here");
  const Json end = undo().back();
  EXPECT_EQ(end["left"], 1);
  EXPECT_EQ(end["left_list"][0]["file"], taken.string());
  EXPECT_EQ(end["left_list"][0]["reason"], "a file is already at " + taken.string());
  EXPECT_EQ(read_file(taken), "a new file the user put here");
  EXPECT_EQ(read_file(plan[taken.string()].get<std::string>()), sources.at("b/IMG_1.jpg"));
  EXPECT_EQ(read_file(src / "a" / "IMG_0.jpg"), sources.at("a/IMG_0.jpg"));
}

TEST_F(Journalled, MovingWhatWasCopiedRemovesTheSourcesWithoutSecondCopies) {
  const Json plan = make_plan(4);
  const auto sources = snapshot(src);
  execute(plan);
  const auto copied = placed();
  const Json end = execute(plan, "move").back();
  EXPECT_EQ(end["errors"], 0);
  EXPECT_EQ(placed(), copied);
  EXPECT_EQ(snapshot(src), (std::map<std::string, std::string>{{"a/", ""}, {"b/", ""}}));
  undo();
  EXPECT_EQ(snapshot(src), sources);
  EXPECT_TRUE(placed().empty());
}

TEST_F(Journalled, UndoCanBeCancelledAndCarriesOn) {
  const Json plan = make_plan(60);
  const auto sources = snapshot(src);
  execute(plan, "move");
  RecordingSink sink;
  sink.on_event = [](const Json& e) {
    if (e["done"] == 25) request_cancel();
  };
  EXPECT_EQ(
      json_dumps(undo(&sink).back()),
      R"({"status": "cancelled", "total": 61, "done": 25, "message": "Cancelled after 25 files."})");
  const Json end = undo().back();
  EXPECT_EQ(end["total"], 36);
  EXPECT_EQ(end["done"], 36);
  EXPECT_EQ(snapshot(src), sources);
  EXPECT_EQ(json_dumps(undo().back()),
            R"({"status": "done", "total": 0, "message": "Nothing to undo."})");
}

// --- Undo and resume act only inside the output folder ---

Json file_line(const std::string& source, const std::string& destination, std::int64_t size,
               const std::string& md5, const std::string& mode, const std::string& state) {
  return Json{{"source", source},
              {"destination", destination},
              {"planned", destination},
              {"size", size},
              {"md5", md5},
              {"mode", mode},
              {"state", state}};
}

TEST_F(Journalled, ACraftedJournalTouchesNothingOutsideItsFolder) {
  const fs::path victim = dir / "victim";
  write_file(victim / "a.jpg", "the user's photo a");
  write_file(victim / "b.jpg", "the user's photo b");
  fs::create_directories(victim / "empty");
  write_file(out / "mine.jpg", "a file the user keeps here");
  write_file(out / "mine2.jpg", "another one");
  write_file(out / "mine3.jpg", "and one more");
  fs::create_directory_symlink(victim, out / "link");
  const auto outside = snapshot(victim);
  const auto inside = placed();
  const std::string a_md5 = md5_of_file(victim / "a.jpg");
  const std::string src_a = (src / "a.jpg").string();
  write_file(src_a, "the user's photo a");

  std::string bad_checksum = journal_line_text(
      file_line(src_a, "mine3.jpg", 12, md5_of_file(out / "mine3.jpg"), "copy", "done"));
  bad_checksum[bad_checksum.size() - 5] ^= 1;
  const std::string truncated =
      journal_line_text(file_line(src_a, "mine.jpg", 1, "", "copy", "done"));
  const struct {
    std::string text;
    bool readable;
  } lines[] = {
      {journal_line_text(Json{{"journal", 2}, {"root", out.string()}}), true},
      // Paths that climb out, or are absolute, are not read at all.
      {journal_line_text(file_line(src_a, "../victim/a.jpg", 18, a_md5, "copy", "done")), false},
      {journal_line_text(file_line(src_a, (victim / "b.jpg").string(), 18,
                                   md5_of_file(victim / "b.jpg"), "copy", "done")),
       false},
      // Inside by its text, outside once the link is followed.
      {journal_line_text(file_line(src_a, "link/a.jpg", 18, a_md5, "copy", "done")), true},
      // An empty or malformed MD5 matches nothing.
      {journal_line_text(file_line(src_a, "mine.jpg", 26, "", "copy", "done")), true},
      {journal_line_text(file_line(src_a, "mine2.jpg", 11, "zz", "move", "done")), true},
      // A temporary named by the line is never read: ours are beside their destination.
      {journal_line_text(Json{{"source", src_a},
                              {"destination", "t.jpg"},
                              {"planned", "t.jpg"},
                              {"size", 18},
                              {"md5", ""},
                              {"mode", "copy"},
                              {"state", "started"},
                              {"temporary", (victim / "a.jpg").string()}}),
       true},
      {journal_line_text(Json{{"folder", "../victim/empty"}, {"state", "created"}}), false},
      {journal_line_text(Json{{"folder", (victim / "empty").string()}, {"state", "created"}}),
       false},
      {journal_line_text(Json{{"folder", "link"}, {"state", "created"}}), true},
      {journal_line_text(Json{{"folder", ".nimbrel"}, {"state", "created"}}), false},
      {"not a journal line at all\n", false},
      {bad_checksum, false},
      {truncated.substr(0, truncated.size() / 2) + "\n", false},
  };
  std::string journal;
  std::int64_t unreadable = 0;
  for (const auto& line : lines) {
    journal += line.text;
    unreadable += line.readable ? 0 : 1;
  }
  journal += truncated.substr(0, 20);  // a torn tail: tolerated, not counted
  write_file(Journal::path_in(out), journal);

  EXPECT_EQ(Journal::read(out).unreadable, unreadable);
  const Json end = undo().back();
  EXPECT_EQ(end["done"], 1) << end;  // t.jpg: never placed, nothing to take back
  EXPECT_EQ(end["left"], 3) << end;
  EXPECT_EQ(end["unreadable"], unreadable);
  EXPECT_EQ(end.items().begin().key(), "status");
  EXPECT_EQ((--end.end()).key(), "unreadable");  // appended after the existing keys
  EXPECT_EQ(snapshot(victim), outside);
  EXPECT_EQ(placed(), inside);

  // Resuming into the same folder: the journal's lines decide nothing outside either.
  Json plan = Json::object();
  plan[src_a] = (out / "link" / "a.jpg").string();
  const Json ran = execute(plan).back();
  EXPECT_EQ(ran["errors"], 1);
  EXPECT_NE(ran["error_list"][0]["error"].get<std::string>().find("lies outside"),
            std::string::npos);
  EXPECT_EQ(ran["unreadable"], unreadable);
  EXPECT_EQ(snapshot(victim), outside);
  EXPECT_EQ(placed(), inside);
}

TEST_F(Journalled, ATornTailIsCutSoTheNextLineStartsClean) {
  const Json plan = make_plan(2);
  execute(plan);
  const std::string whole = read_file(Journal::path_in(out));
  write_file(Journal::path_in(out), whole + R"({"source": "/x", "destin)");
  EXPECT_EQ(undo().back()["left"], 0);
  const auto state = Journal::read(out);
  EXPECT_EQ(state.unreadable, 0);
  for (const auto& e : state.entries) EXPECT_EQ(e.state, "undone");
}

TEST_F(Journalled, UndoOnABackupActsOnTheBackupAndLeavesTheOriginal) {
  for (const std::string mode : {"copy", "move"}) {
    SCOPED_TRACE(mode);
    const fs::path backup = dir / ("backup-" + mode);
    const Json plan = make_plan(6);
    execute(plan, mode);
    ASSERT_EQ(std::system(("cp -a '" + out.string() + "' '" + backup.string() + "'").c_str()), 0);
    const auto original = snapshot(out);
    const auto copied = snapshot(backup);
    EXPECT_EQ(Journal::read(backup).written_for, out.string());

    RecordingSink sink;
    testing::run_job([&](asio::io_context&) {
      return undo_execution(sink, db.catalogue(), pool, backup.string());
    });
    EXPECT_EQ(sink.events.back()["left"], 0) << sink.events.back();
    EXPECT_EQ(snapshot(out), original);  // not one file of the original touched
    auto rest = snapshot(backup);
    std::erase_if(rest, [](const auto& kv) { return kv.first.starts_with(".nimbrel"); });
    EXPECT_TRUE(rest.empty()) << copied.size();
    // In "move" mode the backup's files went back to their sources, which were free.
    for (const auto& [key, dest] : plan.items()) {
      if (key.starts_with("__people__")) continue;
      EXPECT_EQ(read_file(key), read_file(dest.get<std::string>())) << key;
    }
    undo();  // the original's own undo, before the next mode
  }
}

TEST_F(Journalled, APhotoEditedInPlaceSinceItsScanMovesAndComesBackWithItsEdits) {
  const fs::path s = src / "edited.jpg";
  write_file(s, "scanned bytes");
  db.photo({{"path", s.string()},
            {"filename", "edited.jpg"},
            {"file_size", 13},
            {"file_hash", md5_of_file(s)},
            {"scanned_at", "2001-02-03 04:05:06"}});
  write_file(s, "edited bytes!");  // same size, modified after the scan
  const Json plan{{s.string(), (out / "2023" / "edited.jpg").string()}};
  EXPECT_EQ(execute(plan, "move").back()["errors"], 0);
  EXPECT_EQ(Journal::read(out).entries.front().md5, md5_of_file(out / "2023" / "edited.jpg"));
  const Json end = undo().back();
  EXPECT_EQ(end["left"], 0) << end;
  EXPECT_EQ(read_file(s), "edited bytes!");
}

TEST_F(Journalled, ACopyOfAnEditedPhotoStoppedBeforeItsDoneLineIsNotCopiedTwice) {
  const fs::path s = src / "edited.jpg";
  write_file(s, "scanned bytes");
  db.photo({{"path", s.string()},
            {"filename", "edited.jpg"},
            {"file_size", 13},
            {"file_hash", md5_of_file(s)},
            {"scanned_at", "2001-02-03 04:05:06"}});
  write_file(s, "edited bytes!");
  const Json plan{{s.string(), (out / "edited.jpg").string()}};
  execute(plan);
  // The run dies after the rename and before its done line.
  std::string lines = read_file(Journal::path_in(out));
  lines.erase(lines.rfind('\n', lines.size() - 2) + 1);
  write_file(Journal::path_in(out), lines);
  const Json again = execute(plan).back();
  EXPECT_EQ(again["already_there"], 1) << again;
  EXPECT_FALSE(fs::exists(out / "edited_1.jpg"));
  EXPECT_EQ(undo().back()["left"], 0);
  EXPECT_FALSE(fs::exists(out / "edited.jpg"));
}

TEST_F(Journalled, TheCatalogueFollowsAMoveAndItsUndo) {
  const Json plan = make_plan(3);
  const std::string a = (src / "a" / "IMG_0.jpg").string();
  const std::string b = (src / "b" / "IMG_1.jpg").string();
  const auto id_a = db.photo({{"path", a}, {"filename", "IMG_0.jpg"}});
  const auto id_b = db.photo({{"path", b}, {"filename", "IMG_1.jpg"}});
  db.execute("INSERT INTO people (name, thumbnail_path) VALUES ('Ana', '" + a + "')");
  db.execute("INSERT INTO events (name, thumbnail_path) VALUES ('Trip', '" + b + "')");
  const auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& sql :
         {"SELECT path || ' ' || filename AS v FROM photos ORDER BY id",
          "SELECT thumbnail_path AS v FROM people", "SELECT thumbnail_path AS v FROM events"}) {
      for (const auto& row : db.query(sql)) out.push_back(row["v"].get<std::string>());
    }
    return out;
  };
  const auto before = paths();

  execute(plan);  // copies leave the catalogue alone
  EXPECT_EQ(paths(), before);
  undo();

  execute(plan, "move");
  const std::string new_a = plan[a].get<std::string>();
  const std::string new_b = plan[b].get<std::string>();
  EXPECT_EQ(paths(),
            (std::vector<std::string>{new_a + " IMG_0.jpg", new_b + " IMG_1.jpg", new_a, new_b}));
  EXPECT_EQ(undo().back()["left"], 0);
  EXPECT_EQ(paths(), before);
  EXPECT_EQ(db.query("SELECT id FROM photos WHERE path = '" + a + "'")[0]["id"], id_a);
  EXPECT_EQ(db.query("SELECT id FROM photos WHERE path = '" + b + "'")[0]["id"], id_b);
}

TEST_F(Journalled, AMoveLandingOnANameTakenByAFreeNameIsFollowedThere) {
  // Two entries of one batch with one destination: the second gets a "_1" name, and
  // the catalogue follows each photo to its own name.
  write_file(src / "x" / "IMG.jpg", "first");
  write_file(src / "y" / "IMG.jpg", "second");
  const std::string x = (src / "x" / "IMG.jpg").string();
  const std::string y = (src / "y" / "IMG.jpg").string();
  db.photo({{"path", x}, {"filename", "IMG.jpg"}});
  db.photo({{"path", y}, {"filename", "IMG.jpg"}});
  const Json plan{{x, (out / "IMG.jpg").string()}, {y, (out / "IMG.jpg").string()}};
  EXPECT_EQ(execute(plan, "move").back()["done"], 2);
  EXPECT_EQ(read_file(out / "IMG.jpg"), "first");
  EXPECT_EQ(read_file(out / "IMG_1.jpg"), "second");
  const auto rows = db.query("SELECT path, filename FROM photos ORDER BY id");
  EXPECT_EQ(rows[0]["path"], (out / "IMG.jpg").string());
  EXPECT_EQ(rows[1]["path"], (out / "IMG_1.jpg").string());
  EXPECT_EQ(rows[1]["filename"], "IMG_1.jpg");
}

TEST_F(Journalled, ASecondRunIntoTheSameFolderIsRefusedWhileTheFirstHoldsIt) {
  const Journal first(out);
  try {
    const Journal second(out);
    FAIL() << "two runs hold one journal";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::conflict);
    EXPECT_EQ(std::string(e.what()), "Another copy, move or undo is running into " + out.string() +
                                         "; wait until it ends or cancel it, then try again");
  }
  // The job that opens it itself ends with that message and touches nothing.
  const Json plan = make_plan(2);
  EXPECT_THROW(execute(plan), Error);
  EXPECT_TRUE(placed().empty());
}

}  // namespace
}  // namespace nimbrel
