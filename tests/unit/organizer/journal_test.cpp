// Journalled execution: resuming, idempotent re-runs and undo, on real files.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "common/json_text.h"
#include "organizer/execute.h"
#include "organizer/file_ops.h"
#include "organizer/journal.h"
#include "organizer/undo.h"
#include "support.h"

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
  // recursive_directory_iterator throws on a missing root, so a folder that does not exist yet
  // counts as an empty tree.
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
  // Declared first because the paths and the catalogue below are built from it. Destruction runs
  // backwards: the pool joins its threads, then the catalogue goes, and the scratch folder goes
  // last.
  ScratchDir dir;
  const fs::path src = dir / "photos";
  const fs::path out = dir / "out";
  testing::SeededCatalogue db{dir / "catalogue.db"};
  asio::thread_pool pool{2};

  // The cancel request is shared by the whole process, so one left over from another test would
  // stop the first run here.
  void SetUp() override { reset_cancel(); }
  void TearDown() override { reset_cancel(); }

  // `n` source files in two folders and a plan that sends them into year/event folders
  // below `out`, with a people copy of the first.
  Json make_plan(int n) {
    // The result has n + 1 entries. For example, IMG_0 goes from a to Other, IMG_1 from b to Trip,
    // IMG_2 from a to Trip and IMG_3 from b to Other.
    Json plan = Json::object();
    for (int i = 0; i < n; ++i) {
      const fs::path s = src / (i % 2 ? "b" : "a") / ("IMG_" + std::to_string(i) + ".jpg");
      // The padding grows with i, so the files differ in size as well as in content and a mix-up
      // between two of them shows.
      write_file(s, "picture " + std::to_string(i) + std::string(100 + i, 'x'));
      plan[s.string()] = (out / "2023" / (i % 3 ? "Trip" : "Other") / s.filename()).string();
    }
    const std::string first = (src / "a" / "IMG_0.jpg").string();
    // Keys in a JSON object are unique, so the prefix is what lets one source appear twice.
    // plan_entry_source() gets the path back from such a key.
    plan["__people__Ana__" + first] = (out / "People" / "Ana" / "IMG_0.jpg").string();
    return plan;
  }
  std::vector<Json> execute(const Json& plan, const std::string& mode = "copy",
                            RecordingSink* sink = nullptr) {
    RecordingSink local;
    // A caller passes its own sink when it needs on_event, for example to cancel midway; otherwise
    // the events are gathered in the local one.
    RecordingSink& s = sink ? *sink : local;
    testing::run_job([&](asio::io_context&) {
      return execute_plan(s, db.catalogue(), pool, plan, mode, out.string());
    });
    return s.events;
  }
  std::vector<Json> undo(RecordingSink* sink = nullptr) {
    RecordingSink local;
    RecordingSink& s = sink ? *sink : local;
    // Undo is given neither the plan nor the catalogue: it has to work from what the run left in
    // the output folder.
    testing::run_job([&](asio::io_context&) { return undo_execution(s, pool, out.string()); });
    return s.events;
  }
  // The tree below `out` without our own journal folder.
  std::map<std::string, std::string> placed() {
    auto files = snapshot(out);
    // Keys are relative to `out`, so this drops names at its top level only. A leftover such as
    // 2023/Trip/.nimbrel-part-IMG_1.jpg begins with its folder and stays visible to the tests.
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
  // The whole text is compared, so this also pins that already_there appears here but is absent
  // from the first summary, where it would be zero.
  EXPECT_EQ(json_dumps(second.back()), R"({"status": "done", "total": 31, "done": 0, "errors": 0, )"
                                       R"("error_list": [], "already_there": 31})");
  EXPECT_EQ(placed(), after_first);  // no IMG_1_1.jpg anywhere
  // Each file has a started and a done line, written before and after the copy.
  const auto lines = read_file(Journal::path_in(out));
  // Read after the second run, so the 67 lines also show that finding everything in place adds
  // none. The five folders are 2023, its Other and Trip, People and People/Ana; `out` itself has
  // no line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 31 * 2 + 5);  // + 5 folders made
  const JournalState state = Journal::read(out);
  // Reading folds the started and done lines of one file into a single entry, giving 31 and not
  // 62.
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
  // what is known before the copy, the copy's own bytes what is recorded after it.
  const std::string stale(32, '0');
  // The size matches the 16 bytes just written, but the file's mtime is now, far later than
  // scanned_at, so the catalogue's hash cannot stand for the copy.
  db.photo({{"path", s.string()},
            {"filename", "cat.jpg"},
            {"file_size", 16},
            {"file_hash", stale},
            {"scanned_at", "2001-02-03 04:05:06"}});
  execute(Json{{s.string(), (out / "x" / "cat.jpg").string()}});
  std::vector<Json> lines;
  std::istringstream in(read_file(Journal::path_in(out)));
  for (std::string line; std::getline(in, line);) lines.push_back(json_parse(line));
  // One folder line, then started, then done. The folder is recorded before the file, and the
  // order of the lines is part of what is checked.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (Json{{"folder", (out / "x").string()}, {"state", "created"}}));
  EXPECT_EQ(lines[1]["state"], "started");
  EXPECT_EQ(lines[1]["md5"], stale);
  // The temporary lies in the destination's own folder, its name being a fixed prefix and the
  // final file name.
  EXPECT_EQ(lines[1]["temporary"], (out / "x" / ".nimbrel-part-cat.jpg").string());
  EXPECT_EQ(lines[2]["state"], "done");
  EXPECT_EQ(lines[2]["md5"], md5_of_file(s));
  EXPECT_EQ(lines[2]["size"], 16);
  EXPECT_EQ(lines[2]["source"], s.string());
  EXPECT_EQ(lines[2]["destination"], (out / "x" / "cat.jpg").string());
}

TEST_F(Journalled, AFileUnchangedSinceItsScanIsTakenAtTheCataloguesWord) {
  // Last modified well before it was catalogued: the catalogue's MD5 is recorded as
  // the copy's and the bytes are not hashed again. (The MD5 here is deliberately
  // not the file's, to show which one was recorded.) One second later than the scan,
  // or another size, and the copy's own bytes decide.
  const std::string catalogued(32, 'a');
  // "old bytes" is 9 bytes long. The first case matches in size and is a second older than the
  // scan. Equal seconds are not enough, since a write later in the scan's second would look the
  // same. The third fails on size alone, 8 against 9.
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
    // strptime() sets only the fields its format names, so the rest must start at zero.
    std::tm when{};
    ASSERT_NE(::strptime(c.modified, "%Y-%m-%d %H:%M:%S", &when), nullptr);
    // timegm() reads the fields as UTC, like scanned_at; mktime() would shift them by the
    // machine's time zone and upset the one-second margins.
    const struct timespec times[2] = {{::timegm(&when), 0}, {::timegm(&when), 0}};
    // This must follow write_file(), which sets the mtime to the current time.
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
    // Looked up by destination, so the test does not depend on the order of the journal's entries.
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
    // The request is made from within the progress report, and the run must stop before placing a
    // 26th file: the counts after the resume rely on exactly 25.
    if (e["done"] == 25) request_cancel();
  };
  EXPECT_EQ(execute(plan, "copy", &sink).back()["status"], "cancelled");

  // A copy killed mid-way: its started line and its half-written temporary.
  const std::string key = (src / "b" / "IMG_33.jpg").string();
  // The file must be one of the 16 not yet placed. As 33 is divisible by 3, its destination is in
  // 2023/Other.
  const fs::path dest = plan[key].get<std::string>();
  fs::create_directories(dest.parent_path());
  const fs::path temp = dest.parent_path() / temporary_name_for(dest);
  write_file(temp, "half");
  {
    // The inner scope closes this journal before the next run opens the same one.
    Journal j(out);
    JournalEntry e;
    e.source = key;
    e.planned = dest.string();
    e.destination = dest.string();
    e.temporary = temp.string();
    // The size is the source's, 10 + 133 = 143 bytes, not the 4 bytes of the half-written
    // temporary.
    e.size = static_cast<std::int64_t>(fs::file_size(key));
    e.mode = "copy";
    e.state = "started";
    j.record(e);
  }
  // There is no reset_cancel() in between, so the earlier request must not outlive the run it
  // stopped.
  const Json end = execute(plan).back();
  // The interrupted copy counts among these 16, since it is made afresh and not continued from its
  // temporary.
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
  // The content check above would pass with surplus files around; comparing the two sets finds
  // them.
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
    // The fields are filled by position, so reordering JournalEntry's members would put these
    // texts in the wrong ones without an error. 10 is the length of "bytes of a".
    JournalEntry e{s.string(), dest.string(), dest.string(), "", 10, "", "copy", "started"};
    j.record(e);
  }
  const Json end = execute(Json{{s.string(), dest.string()}}).back();
  EXPECT_EQ(end["already_there"], 1);
  EXPECT_EQ(end["done"], 0);
  EXPECT_EQ(placed().size(), 2u);  // 2023/ and 2023/a.jpg
  // The resumed run closes the open entry, so later runs and undo see a finished copy.
  EXPECT_EQ(Journal::read(out).entries.front().state, "done");
}

TEST_F(Journalled, AFileOfSomeoneElseAtTheDestinationIsNotMistakenForOurs) {
  // Three entries: IMG_0, IMG_1 and Ana's copy of IMG_0.
  const Json plan = make_plan(2);
  execute(plan);
  const std::string dest = plan[(src / "a" / "IMG_0.jpg").string()].get<std::string>();
  write_file(dest, "edited by the user");  // our copy changed since
  const Json end = execute(plan).back();
  // Only the edited destination no longer matches its entry. It is left alone and the source is
  // copied again under the next free name; the other two are recognised.
  EXPECT_EQ(end["done"], 1);
  EXPECT_EQ(end["already_there"], 2);
  EXPECT_EQ(read_file(dest), "edited by the user");
  const fs::path again = fs::path(dest).parent_path() / "IMG_0_1.jpg";
  EXPECT_EQ(read_file(again), read_file(src / "a" / "IMG_0.jpg"));
}

TEST_F(Journalled, UndoAfterCopyRemovesOnlyOurUnchangedCopies) {
  // Placed before the run and so not in the journal: undo must neither remove it nor count it.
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
  // A folder goes only once it is empty: Other and People disappear, while 2023 and Trip remain
  // because they still hold the edited copy.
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
  // A move takes the files and leaves their emptied folders, which undo can then fill again.
  EXPECT_EQ(snapshot(src), (std::map<std::string, std::string>{{"a/", ""}, {"b/", ""}}));
  // The people copy came from where the move put the photo.
  EXPECT_EQ(read_file(out / "People" / "Ana" / "IMG_0.jpg"), sources.at("a/IMG_0.jpg"));

  const Json undone = undo().back();
  // 30 photos moved back and one people copy deleted.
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
  // The move emptied this path, so undo wants to put IMG_1 back exactly here.
  write_file(taken, "a new file the user put here");
  const Json end = undo().back();
  EXPECT_EQ(end["left"], 1);
  EXPECT_EQ(end["left_list"][0]["file"], taken.string());
  EXPECT_EQ(end["left_list"][0]["reason"], "a file is already at " + taken.string());
  EXPECT_EQ(read_file(taken), "a new file the user put here");
  // The moved photo stays in the output folder, where it is now the only copy; its neighbours are
  // still restored.
  EXPECT_EQ(read_file(plan[taken.string()].get<std::string>()), sources.at("b/IMG_1.jpg"));
  EXPECT_EQ(read_file(src / "a" / "IMG_0.jpg"), sources.at("a/IMG_0.jpg"));
}

TEST_F(Journalled, MovingWhatWasCopiedRemovesTheSourcesWithoutSecondCopies) {
  const Json plan = make_plan(4);
  const auto sources = snapshot(src);
  execute(plan);
  const auto copied = placed();
  // The copies are already in place, so the move has only to remove the sources.
  const Json end = execute(plan, "move").back();
  EXPECT_EQ(end["errors"], 0);
  EXPECT_EQ(placed(), copied);
  EXPECT_EQ(snapshot(src), (std::map<std::string, std::string>{{"a/", ""}, {"b/", ""}}));
  // What began as copies must now be undone as moves. Deleting them, as undo does after a plain
  // copy, would destroy the only remaining bytes.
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
  // 60 files and the people copy make 61 entries; less the 25 already undone, 36 remain. The total
  // covers the open entries only.
  EXPECT_EQ(end["total"], 36);
  EXPECT_EQ(end["done"], 36);
  EXPECT_EQ(snapshot(src), sources);
  // With every entry settled, undo ends normally with a message and no done count, rather than
  // with an error.
  EXPECT_EQ(json_dumps(undo().back()),
            R"({"status": "done", "total": 0, "message": "Nothing to undo."})");
}

}  // namespace
}  // namespace nimbrel
