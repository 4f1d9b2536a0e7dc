#include "transfer/execute.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include "../scratch_catalogue.h"
#include "common/json_text.h"
#include "plan/people_key.h"

namespace nimbrel {
namespace {

using testing::read_file;
using testing::RecordingSink;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

class Execute : public ::testing::Test {
 protected:
  ScratchDir dir;
  const fs::path src = dir / "src";
  const fs::path out = dir / "out";
  testing::SeededCatalogue db{dir / "catalogue.db"};
  asio::thread_pool pool{2};
  // Where the journal is kept; empty: a run without one.
  std::string journal_root;

  fs::path source(const std::string& name, const std::string& content = "") {
    write_file(src / name, content.empty() ? "bytes of " + name : content);
    return src / name;
  }
  std::vector<Json> execute(const Json& plan, const std::string& mode = "copy",
                            RecordingSink* sink = nullptr) {
    RecordingSink local;
    RecordingSink& s = sink ? *sink : local;
    testing::run_job([&](asio::io_context&) {
      return execute_plan(s, db.catalogue(), pool, plan, mode, journal_root);
    });
    return s.events;
  }
  // Every name in a folder tree, relative to it: nothing stray may be left behind.
  static std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
      names.insert(fs::relative(e.path(), root).string());
    return names;
  }
};

TEST_F(Execute, EmptyPlanGivesOneEvent) {
  const auto events = execute(Json::object());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json_dumps(events[0]), R"({"status": "done", "message": "Plan je prazan."})");
}

TEST_F(Execute, CopiesContentPermissionsAndTimesWithProgressEvery25) {
  Json plan = Json::object();
  const struct timespec times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
  for (int i = 0; i < 30; ++i) {
    const auto s = source("f" + std::to_string(i) + ".jpg",
                          std::string(1000 + i, static_cast<char>('a' + i % 26)));
    ASSERT_EQ(::chmod(s.c_str(), i % 2 ? 0640 : 0755), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, s.c_str(), times, 0), 0);
    plan[s.string()] = (out / "2023" / "Trip" / s.filename()).string();
  }
  const auto events = execute(plan);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(json_dumps(events[0]),
            R"({"status": "executing", "total": 30, "done": 0, "mode": "copy"})");
  EXPECT_EQ(json_dumps(events[1]),
            R"({"status": "executing", "total": 30, "done": 25, "percent": 83.3})");
  EXPECT_EQ(json_dumps(events[2]),
            R"({"status": "done", "total": 30, "done": 30, "errors": 0, "error_list": []})");

  for (const auto& [from, to] : plan.items()) {
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(from.c_str(), &a), 0);  // a copy leaves its source
    ASSERT_EQ(::stat(to.get<std::string>().c_str(), &b), 0);
    EXPECT_EQ(read_file(from), read_file(to.get<std::string>()));
    EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777) << to;
    EXPECT_EQ(b.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(b.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(b.st_atim.tv_sec, 1500000000);
  }
  EXPECT_EQ(tree(out / "2023" / "Trip").size(), 30u);  // no temporary left over
}

TEST_F(Execute, PercentsOfAHundredEntries) {
  Json plan = Json::object();
  for (int i = 0; i < 100; ++i)
    plan[source("p" + std::to_string(i)).string()] = (out / ("p" + std::to_string(i))).string();
  const auto events = execute(plan);
  std::vector<std::string> percents;
  for (const auto& e : events) {
    if (e.contains("percent")) percents.push_back(json_dumps(e["percent"]));
  }
  EXPECT_EQ(percents, (std::vector<std::string>{"25.0", "50.0", "75.0", "100.0"}));
  EXPECT_EQ(events.back()["done"], 100);
}

TEST_F(Execute, TakenNamesGetTheNextFreeNameInTextOrder) {
  const auto z = source("z.jpg"), a = source("a.jpg"), b = source("b.jpg");
  const auto scan = source("scan"), arc = source("archive.tar.gz");
  write_file(out / "IMG_1_1.jpg", "was here first");
  write_file(out / "scan", "was here first");
  write_file(out / "archive.tar.gz", "was here first");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (out / "link.jpg").c_str()),
            0);  // a broken link is taken too
  const std::string img = (out / "IMG_1.jpg").string();
  // Member order comes from the request text, not from sorting the keys.
  const Json plan =
      json_parse("{" + json_dumps(z.string()) + ": " + json_dumps(img) + ", " +
                 json_dumps(a.string()) + ": " + json_dumps(img) + ", " + json_dumps(b.string()) +
                 ": " + json_dumps((out / "link.jpg").string()) + ", " + json_dumps(scan.string()) +
                 ": " + json_dumps((out / "scan").string()) + ", " + json_dumps(arc.string()) +
                 ": " + json_dumps((out / "archive.tar.gz").string()) + "}");
  execute(plan);
  EXPECT_EQ(read_file(out / "IMG_1.jpg"), "bytes of z.jpg");
  EXPECT_EQ(read_file(out / "IMG_1_1.jpg"), "was here first");
  EXPECT_EQ(read_file(out / "IMG_1_2.jpg"), "bytes of a.jpg");
  EXPECT_EQ(read_file(out / "link_1.jpg"), "bytes of b.jpg");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));  // nothing was written through the link
  EXPECT_EQ(read_file(out / "scan_1"), "bytes of scan");
  EXPECT_EQ(read_file(out / "archive.tar_1.gz"), "bytes of archive.tar.gz");
  EXPECT_EQ(read_file(out / "scan"), "was here first");
}

TEST(PlanText, MemberOrderSurvivesReadingAndARepeatedKeyKeepsItsFirstPlace) {
  // Large enough that the reader indexes the members; keys out of sorted order.
  std::string text = "{";
  for (int i = 60; i > 0; --i)
    text += "\"/p/" + std::to_string(i) + "\": \"/o/" + std::to_string(i) + "\", ";
  text += "\"/p/1\": \"/o/last\", \"/p/40\": {\"nested\": [1, 2]}}";
  const Json plan = json_parse(text);
  ASSERT_EQ(plan.size(), 60u);
  std::vector<std::string> keys;
  for (auto it = plan.begin(); it != plan.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "/p/60");
  EXPECT_EQ(keys.back(), "/p/1");
  EXPECT_EQ(plan["/p/1"], "/o/last");
  EXPECT_EQ(plan["/p/40"], (Json{{"nested", {1, 2}}}));
  EXPECT_THROW(json_parse(R"({"a": )"), std::invalid_argument);
}

TEST_F(Execute, FailedEntriesAreRecordedAndTheRunGoesOn) {
  const auto good = source("good.jpg");
  fs::create_directories(src / "a_folder");
  write_file(out / "blocker", "a file where a folder should be");
  Json plan = Json::object();
  plan[(src / "missing.jpg").string()] = (out / "x" / "missing.jpg").string();
  plan[(src / "a_folder").string()] = (out / "x" / "a_folder").string();
  plan[good.string()] = (out / "blocker" / "sub" / "good.jpg").string();
  plan["__people__Ana__" + (src / "gone.jpg").string()] =
      (out / "People" / "Ana" / "gone.jpg").string();
  plan[source("numbered.jpg").string()] = 42;
  plan[good.string() + "_again"] = (out / "y" / "again.jpg").string();
  for (int i = 0; i < 6; ++i)
    plan[(src / ("lost" + std::to_string(i))).string()] = (out / "z" / "lost").string();
  plan[""] = (out / "empty_key.jpg").string();  // keys that name no file
  plan["__people__Ana"] = (out / "no_path.jpg").string();
  plan[source("last.jpg").string()] = (out / "last.jpg").string();

  const Json end = execute(plan).back();
  EXPECT_EQ(end["done"], 1);
  EXPECT_EQ(end["errors"], 14);
  ASSERT_EQ(end["error_list"].size(), 10u);
  EXPECT_EQ(end["error_list"][0], (Json{{"file", (src / "missing.jpg").string()},
                                        {"error", "[Errno 2] No such file or directory: '" +
                                                      (src / "missing.jpg").string() + "'"}}));
  EXPECT_EQ(end["error_list"][1]["error"],
            "[Errno 21] Is a directory: '" + (src / "a_folder").string() + "'");
  EXPECT_EQ(end["error_list"][2]["error"],
            "[Errno 20] Not a directory: '" + (out / "blocker" / "sub").string() + "'");
  EXPECT_EQ(end["error_list"][3]["file"], (src / "gone.jpg").string());  // the path, not the key
  EXPECT_EQ(end["error_list"][4]["file"], (src / "numbered.jpg").string());
  EXPECT_EQ(read_file(out / "last.jpg"), "bytes of last.jpg");
  EXPECT_TRUE(fs::is_directory(out / "x"));  // a folder made for a failed copy stays
  EXPECT_EQ(read_file(good), "bytes of good.jpg");
}

TEST_F(Execute, MoveModeMovesMainEntriesAndCopiesPeopleFromTheirNewPlace) {
  const auto a = source("a.jpg"), b = source("b__x.jpg");
  Json plan = Json::object();
  plan[a.string()] = (out / "2023" / "People" / "Ana" / "a.jpg").string();
  plan[b.string()] = (out / "2023" / "Other" / "b__x.jpg").string();
  plan["__people__Ana__" + a.string()] = (out / "People" / "Ana" / "2023" / "a.jpg").string();
  plan[people_key("Jo__Ann", a.string())] = (out / "People" / "Jo__Ann" / "a.jpg").string();
  plan[people_key("AC__/DC", a.string())] = (out / "People" / "AC__DC" / "a.jpg").string();
  plan["__people__Ana__" + b.string()] = (out / "People" / "Ana" / "2023" / "b__x.jpg").string();

  const auto events = execute(plan, "move");
  EXPECT_EQ(events.front()["mode"], "move");
  EXPECT_EQ(events.back()["errors"], 0) << events.back().dump();
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(read_file(out / "2023" / "People" / "Ana" / "a.jpg"), "bytes of a.jpg");
  EXPECT_EQ(read_file(out / "People" / "Ana" / "2023" / "a.jpg"), "bytes of a.jpg");
  EXPECT_EQ(read_file(out / "People" / "Jo__Ann" / "a.jpg"), "bytes of a.jpg");
  EXPECT_EQ(read_file(out / "People" / "AC__DC" / "a.jpg"), "bytes of a.jpg");
  EXPECT_EQ(read_file(out / "People" / "Ana" / "2023" / "b__x.jpg"), "bytes of b__x.jpg");

  // Any other mode text copies, and is echoed as it came.
  const auto c = source("c.jpg");
  const auto copied = execute(Json{{c.string(), (out / "c.jpg").string()}}, "MOVE");
  EXPECT_EQ(copied.front()["mode"], "MOVE");
  EXPECT_TRUE(fs::exists(c));
}

TEST_F(Execute, MoveAcrossFileSystemsRemovesTheSourceOnlyAfterTheCopy) {
  struct stat here {
  }, shm{};
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than " << dir.path();
  }
  ScratchDir other_dir;  // created in the temp folder; the move goes to /dev/shm
  const fs::path target = fs::path("/dev/shm") / other_dir.path().filename() / "moved.jpg";
  const auto s = source("far.jpg");
  ASSERT_EQ(::chmod(s.c_str(), 0604), 0);
  const auto end = execute(Json{{s.string(), target.string()}}, "move").back();
  EXPECT_EQ(end["done"], 1) << end.dump();
  EXPECT_FALSE(fs::exists(s));
  EXPECT_EQ(read_file(target), "bytes of far.jpg");
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0604));
  fs::remove_all(target.parent_path());
}

TEST_F(Execute, AFullDiskLeavesNoPartialFileAndTheSourceIntact) {
  const fs::path small = dir / "small_fs";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs needs root and mount rights: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};

  const auto big = source("big.jpg", std::string(1 << 20, 'x'));
  const auto little = source("little.jpg", "fits");
  const auto end = execute(Json{{big.string(), (small / "big.jpg").string()},
                                {little.string(), (small / "little.jpg").string()}},
                           "move")
                       .back();
  EXPECT_EQ(end["done"], 1);
  ASSERT_EQ(end["errors"], 1);
  EXPECT_NE(end["error_list"][0]["error"].get<std::string>().find("No space left on device"),
            std::string::npos);
  EXPECT_EQ(tree(small),
            (std::set<std::string>{"little.jpg"}));  // no partial big.jpg, no temporary
  EXPECT_EQ(fs::file_size(big), 1u << 20);           // the source is kept
  EXPECT_FALSE(fs::exists(little));
}

TEST_F(Execute, CancelStopsBeforeTheNextEntry) {
  Json plan = Json::object();
  for (int i = 0; i < 60; ++i)
    plan[source("c" + std::to_string(i)).string()] = (out / ("c" + std::to_string(i))).string();

  // A cancel sent before the run has no effect on it.
  request_cancel();
  EXPECT_EQ(execute(plan).back()["done"], 60);

  // A cancel served in the pause after the start event stops the run before its first entry.
  RecordingSink sink;
  sink.on_event = [](const Json& e) {
    if (e["status"] == "executing" && e["done"] == 0) request_cancel();
  };
  const auto events = execute(plan, "copy", &sink);
  EXPECT_EQ(
      json_dumps(events.back()),
      R"({"status": "cancelled", "total": 60, "done": 0, "message": "Cancelled after 0 files."})");

  // After 25 files; the flag is cleared again, so the next run goes to its end.
  RecordingSink later;
  later.on_event = [](const Json& e) {
    if (e["done"] == 25) request_cancel();
  };
  EXPECT_EQ(execute(plan, "copy", &later).back()["message"], "Cancelled after 25 files.");
  EXPECT_EQ(execute(plan).back()["status"], "done");
}

TEST_F(Execute, FailingEntriesGiveTheLoopATurnEach) {
  Json plan = Json::object();
  for (int i = 0; i < 5; ++i)
    plan[(src / ("missing" + std::to_string(i))).string()] = (out / "m").string();
  int turns = 0;
  bool finished = false;
  RecordingSink sink;
  sink.on_event = [&](const Json& e) { finished = e["status"] == "done"; };
  testing::run_job([&](asio::io_context& loop) -> Task<> {
    asio::co_spawn(
        loop,
        [&]() -> Task<> {
          while (!finished) {
            ++turns;
            co_await yield_to_loop();
          }
        },
        asio::detached);
    co_await execute_plan(sink, db.catalogue(), pool, plan, "copy");
  });
  EXPECT_GE(turns, 5);
}

// Two runs into two folders at once, on one loop; `on_start` acts once both have sent
// their start events. Each run sets itself up on the pool first, so either may be ready
// first, and one could end before the other had begun: a sink holds its run in its start
// event until the other run has sent its own, and both are in progress from then on.
struct TwoRuns {
  std::vector<Json> first, second;
};

class StartTogether : public RecordingSink {
 public:
  explicit StartTogether(int& started) : started_(started) {}
  Task<> emit(const Json& event) override {
    if (event["status"] == "executing" && event["done"] == 0) {
      ++started_;
      while (started_ < 2) co_await yield_to_loop();
    }
    co_await RecordingSink::emit(event);
  }

 private:
  int& started_;
};

TEST_F(Execute, CancelReachesTheRunsItNames) {
  Json plan_a = Json::object(), plan_b = Json::object();
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    plan_a[source("a" + n).string()] = (out / "A" / ("a" + n)).string();
    plan_b[source("b" + n).string()] = (out / "B" / ("b" + n)).string();
  }
  const auto run_two = [&](const std::function<void()>& on_start) {
    int started = 0;
    StartTogether a(started), b(started);
    a.on_event = [&](const Json& e) {
      if (e["status"] == "executing" && e["done"] == 0) on_start();
    };
    testing::run_job([&](asio::io_context& loop) -> Task<> {
      asio::co_spawn(loop,
                     execute_plan(b, db.catalogue(), pool, plan_b, "copy", (out / "B").string()),
                     asio::detached);
      co_await execute_plan(a, db.catalogue(), pool, plan_a, "copy", (out / "A").string());
    });
    fs::remove_all(out);
    return TwoRuns{a.events, b.events};
  };
  const struct {
    const char* name;
    std::function<std::size_t()> cancel;
    std::size_t reached;
    const char* first;
    const char* second;
  } cases[] = {
      {"no folder: every run", [] { return request_cancel(); }, 2, "cancelled", "cancelled"},
      {"the first's folder", [&] { return request_cancel((out / "A").string()); }, 1, "cancelled",
       "done"},
      {"the second's folder", [&] { return request_cancel((out / "B").string()); }, 1, "done",
       "cancelled"},
      {"a folder nobody runs into", [&] { return request_cancel((out / "C").string()); }, 0, "done",
       "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t reached = 99;
    const auto runs = run_two([&] { reached = c.cancel(); });
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(runs.first.back()["status"], c.first);
    EXPECT_EQ(runs.second.back()["status"], c.second);
  }
  // A run that starts after a cancel is not touched by it, and its own start takes
  // nothing away from a cancel meant for another run.
  RecordingSink a, b;
  a.on_event = [&](const Json& e) {
    if (e["status"] == "executing" && e["done"] == 0) request_cancel((out / "A").string());
  };
  testing::run_job([&](asio::io_context& loop) -> Task<> {
    asio::co_spawn(loop,
                   execute_plan(a, db.catalogue(), pool, plan_a, "copy", (out / "A").string()),
                   asio::detached);
    while (a.events.empty()) co_await yield_to_loop();
    co_await execute_plan(b, db.catalogue(), pool, plan_b, "copy", (out / "B").string());
  });
  EXPECT_EQ(a.events.back()["status"], "cancelled");
  EXPECT_EQ(b.events.back()["status"], "done");
  EXPECT_EQ(b.events.back()["done"], 60);
}

}  // namespace
}  // namespace nimbrel
