// A photo and the files that travel with it (a Live Photo's video, a sidecar) are moved,
// journalled and undone as one unit: members broken on purpose, a full disk, and a run
// killed part-way, each followed by a listing of every file before and after.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "../scratch_catalogue.h"
#include "common/json_text.h"
#include "plan/people_key.h"
#include "transfer/execute.h"
#include "transfer/journal.h"
#include "transfer/undo.h"

namespace nimbrel {
namespace {

using testing::read_file;
using testing::RecordingSink;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;
using Listing = std::map<std::string, std::string>;

// Every file below a folder, relative path -> content; folders as "path/" -> "".
Listing snapshot(const fs::path& root) {
  Listing out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory())
      out[rel + "/"] = "";
    else if (e.is_regular_file())
      out[rel] = read_file(e.path());
    else
      out[rel] = "(not a regular file)";
  }
  return out;
}

Listing files_only(Listing listing) {
  std::erase_if(listing, [](const auto& kv) { return kv.first.ends_with("/"); });
  return listing;
}

class Units : public ::testing::Test {
 public:  // the breakages below reach in
  ScratchDir dir;
  const fs::path lib = dir / "library";
  const fs::path out = dir / "out";
  ScratchDir catalogue_dir;  // kept apart: the listings cover everything in `dir`
  testing::SeededCatalogue db{catalogue_dir / "catalogue.db"};
  asio::thread_pool pool{2};

  std::string at(const std::string& name) const { return (lib / name).string(); }
  std::string to(const std::string& name) const { return (out / "2024" / "Trip" / name).string(); }

  // A Live Photo with its edit file, and a camera JPEG with its XMP sidecar, planned as
  // plan generation writes them: each main entry followed by its companions.
  Json make_library() {
    write_file(at("IMG_1.HEIC"), "still of the live photo" + std::string(3000, 's'));
    write_file(at("IMG_1.MOV"), "motion of the live photo" + std::string(9000, 'm'));
    write_file(at("IMG_1.AAE"), "<plist>edits</plist>");
    write_file(at("IMG_2.JPG"), "camera picture" + std::string(2000, 'j'));
    write_file(at("IMG_2.xmp"), "<x:xmpmeta/>");
    Json plan = Json::object();
    plan[at("IMG_1.HEIC")] = to("IMG_1.HEIC");
    plan[companion_key(at("IMG_1.HEIC"), at("IMG_1.AAE"))] = to("IMG_1.AAE");
    plan[companion_key(at("IMG_1.HEIC"), at("IMG_1.MOV"))] = to("IMG_1.MOV");
    plan[at("IMG_2.JPG")] = to("IMG_2.JPG");
    plan[companion_key(at("IMG_2.JPG"), at("IMG_2.xmp"))] = to("IMG_2.xmp");
    return plan;
  }

  Json execute(const Json& plan, const std::string& mode) {
    RecordingSink sink;
    testing::run_job([&](asio::io_context&) {
      return execute_plan(sink, db.catalogue(), pool, plan, mode, out.string());
    });
    return sink.events.back();
  }
  Json undo() {
    RecordingSink sink;
    testing::run_job([&](asio::io_context&) {
      return undo_execution(sink, db.catalogue(), pool, out.string());
    });
    return sink.events.back();
  }
  // Everything in the scratch folder outside the output folder.
  Listing outside() {
    Listing all = snapshot(dir.path());
    std::erase_if(
        all, [](const auto& kv) { return kv.first == "out/" || kv.first.starts_with("out/"); });
    return all;
  }
  // The output folder without the journal's own folder.
  Listing placed() {
    Listing files = snapshot(out);
    std::erase_if(files, [](const auto& kv) { return kv.first.starts_with(".nimbrel"); });
    return files;
  }
};

// A small tmpfs mounted for one test, taken down when it goes; mounting needs root and
// mount rights, and the test skips, saying so, without them.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at_);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  std::string skip_reason() const {
    return "mounting a small tmpfs needs root and mount rights: " + why_;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// One member of the Live Photo's unit broken on purpose after planning; `repair`
// undoes the damage so that a second run can place the whole unit.
struct Breakage {
  const char* what;
  const char* member;  // the file whose failure holds the unit back
  const char* reason;  // part of that member's error text
  std::function<void(Units&, Json&)> apply;
  std::function<void(Units&, Json&)> repair;
};

TEST_F(Units, AMemberThatFailsHoldsBackItsWholeUnitAndLosesNothing) {
  const std::string too_long = std::string(300, 'x') + ".AAE";
  const Breakage cases[] = {
      {"the video vanished after planning", "IMG_1.MOV", "No such file",
       [](Units& u, Json&) { fs::remove(u.at("IMG_1.MOV")); },
       [](Units& u, Json&) {
         write_file(u.at("IMG_1.MOV"), "motion of the live photo" + std::string(9000, 'm'));
       }},
      {"the video was replaced by something unreadable (a named pipe)", "IMG_1.MOV",
       "not a regular file",
       [](Units& u, Json&) {
         fs::remove(u.at("IMG_1.MOV"));
         ASSERT_EQ(::mkfifo(u.at("IMG_1.MOV").c_str(), 0644), 0);
       },
       [](Units& u, Json&) {
         fs::remove(u.at("IMG_1.MOV"));
         write_file(u.at("IMG_1.MOV"), "motion of the live photo" + std::string(9000, 'm'));
       }},
      {"the edit file's destination name cannot be written", "IMG_1.AAE", "File name too long",
       [&too_long](Units& u, Json& plan) {
         plan[companion_key(u.at("IMG_1.HEIC"), u.at("IMG_1.AAE"))] = u.to(too_long);
       },
       [](Units& u, Json& plan) {
         plan[companion_key(u.at("IMG_1.HEIC"), u.at("IMG_1.AAE"))] = u.to("IMG_1.AAE");
       }},
      {"a file of the user's stands where the edit file's folder should be", "IMG_1.AAE",
       "Not a directory",
       [](Units& u, Json& plan) {
         write_file(u.out / "blocked", "the user's own file");
         plan[companion_key(u.at("IMG_1.HEIC"), u.at("IMG_1.AAE"))] =
             (u.out / "blocked" / "IMG_1.AAE").string();
       },
       [](Units& u, Json& plan) {
         plan[companion_key(u.at("IMG_1.HEIC"), u.at("IMG_1.AAE"))] = u.to("IMG_1.AAE");
       }},
  };
  for (const std::string mode : {"copy", "move"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + ": " + c.what);
      fs::remove_all(lib);
      fs::remove_all(out);
      Json plan = make_library();
      const Listing original = snapshot(lib);
      c.apply(*this, plan);
      const Listing before = outside();
      const Listing before_out = placed();

      const Json end = execute(plan, mode);
      // The camera JPEG's unit went; the Live Photo's three files all failed with the
      // member that held them back.
      EXPECT_EQ(end["done"], 2);
      EXPECT_EQ(end["errors"], 3);
      EXPECT_EQ(end["companions_placed"], 1);
      std::map<std::string, std::string> errors;
      for (const Json& e : end["error_list"]) errors[e["file"]] = e["error"];
      ASSERT_EQ(errors.size(), 3u) << end.dump();
      EXPECT_NE(errors[at(c.member)].find(c.reason), std::string::npos) << errors[at(c.member)];
      for (const char* other : {"IMG_1.HEIC", "IMG_1.AAE", "IMG_1.MOV"}) {
        if (std::string(other) == c.member) continue;
        EXPECT_NE(errors[at(other)].find("kept back with '" + at(c.member) + "'"),
                  std::string::npos)
            << errors[at(other)];
      }
      // Outside the output folder only the moved unit's sources are gone; inside it,
      // only that unit arrived: no member of the failed one, no temporary.
      Listing expected = before;
      if (mode == "move") {
        expected.erase("library/IMG_2.JPG");
        expected.erase("library/IMG_2.xmp");
      }
      EXPECT_EQ(outside(), expected);
      Listing arrived = before_out;
      arrived["2024/"] = "";
      arrived["2024/Trip/"] = "";
      arrived["2024/Trip/IMG_2.JPG"] = original.at("IMG_2.JPG");
      arrived["2024/Trip/IMG_2.xmp"] = original.at("IMG_2.xmp");
      EXPECT_EQ(placed(), arrived);

      // Repaired, the same plan places the held-back unit whole, and undo then gives
      // back the library byte for byte.
      c.repair(*this, plan);
      const Json again = execute(plan, mode);
      EXPECT_EQ(again["done"], 3) << again.dump();
      EXPECT_EQ(again["already_there"], 2);
      EXPECT_EQ(again["companions_placed"], 2);
      for (const char* name : {"IMG_1.HEIC", "IMG_1.AAE", "IMG_1.MOV"})
        EXPECT_EQ(read_file(to(name)), original.at(name)) << name;
      if (mode == "move") {
        EXPECT_TRUE(files_only(snapshot(lib)).empty());
      }
      const Json undone = undo();
      EXPECT_EQ(undone["done"], 5) << undone.dump();
      EXPECT_EQ(undone["left"], 0);
      EXPECT_EQ(snapshot(lib), original);
      EXPECT_EQ(files_only(placed()), files_only(before_out));
    }
  }
}

TEST_F(Units, AFullDiskPartWayThroughAUnitTakesBackTheMembersAlreadyPlaced) {
  const fs::path small = dir / "small_fs";
  const SmallDisk disk(small, "64k");
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  // Another file system, so a move copies: the still and the edit file fit and are
  // placed, the video does not.
  write_file(at("IMG_1.HEIC"), std::string(20000, 's'));
  write_file(at("IMG_1.AAE"), "<plist>edits</plist>");
  write_file(at("IMG_1.MOV"), std::string(1 << 20, 'm'));
  const Json plan = {
      {at("IMG_1.HEIC"), (small / "IMG_1.HEIC").string()},
      {companion_key(at("IMG_1.HEIC"), at("IMG_1.AAE")), (small / "IMG_1.AAE").string()},
      {companion_key(at("IMG_1.HEIC"), at("IMG_1.MOV")), (small / "IMG_1.MOV").string()}};
  for (const std::string mode : {"move", "copy"}) {
    SCOPED_TRACE(mode);
    const Listing before = snapshot(lib);
    RecordingSink sink;
    testing::run_job([&](asio::io_context&) {
      return execute_plan(sink, db.catalogue(), pool, plan, mode, small.string());
    });
    const Json end = sink.events.back();
    EXPECT_EQ(end["done"], 0);
    EXPECT_EQ(end["errors"], 3);
    EXPECT_EQ(end["companions_placed"], 0);
    EXPECT_NE(end["error_list"][2]["error"].get<std::string>().find("No space left on device"),
              std::string::npos)
        << end.dump();
    EXPECT_EQ(snapshot(lib), before);
    Listing left = snapshot(small);
    std::erase_if(left, [](const auto& kv) { return kv.first.starts_with(".nimbrel"); });
    EXPECT_TRUE(left.empty()) << left.begin()->first;
    // Nothing of the unit is left for undo to find.
    EXPECT_EQ(Journal::read(small).entries.size(), 3u);
    for (const auto& e : Journal::read(small).entries) EXPECT_EQ(e.state, "undone") << e.source;
  }
}

// A run killed with SIGKILL at many points, most of them inside a unit: right after the
// kill no file is lost (each is at its source or in place, whole), and both ways of
// recovering give a consistent library: a second run places every unit whole, and undo
// gives back the library byte for byte.
TEST_F(Units, ARunKilledInsideAUnitLosesNothingAndRecoversWhole) {
  constexpr int UNITS = 30;
  const auto make = [this] {
    Json plan = Json::object();
    for (int i = 0; i < UNITS; ++i) {
      const std::string n = "IMG_" + std::to_string(i);
      write_file(at(n + ".HEIC"), "still " + std::to_string(i) + std::string(40000, 's'));
      write_file(at(n + ".MOV"), "motion " + std::to_string(i) + std::string(200000, 'm'));
      write_file(at(n + ".AAE"), "edits " + std::to_string(i));
      plan[at(n + ".HEIC")] = to(n + ".HEIC");
      plan[companion_key(at(n + ".HEIC"), at(n + ".AAE"))] = to(n + ".AAE");
      plan[companion_key(at(n + ".HEIC"), at(n + ".MOV"))] = to(n + ".MOV");
    }
    return plan;
  };
  ScratchDir child_dir;
  int round = 0;
  for (const std::string mode : {"move", "copy"}) {
    for (const int delay_us : {2000, 10000, 30000, 60000, 100000, 250000}) {
      SCOPED_TRACE(mode + " killed " + std::to_string(delay_us) + " µs into its work");
      fs::remove_all(lib);
      fs::remove_all(out);
      const Json plan = make();
      const Listing original = files_only(snapshot(lib));

      std::cout.flush();  // or the child writes the parent's buffered lines again
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // A process of its own, with its own catalogue, pool and loop.
        {
          testing::SeededCatalogue child_db{child_dir / (mode + std::to_string(delay_us) + ".db")};
          asio::thread_pool child_pool{1};
          RecordingSink sink;
          testing::run_job([&](asio::io_context&) {
            return execute_plan(sink, child_db.catalogue(), child_pool, plan, mode, out.string());
          });
        }
        ::_exit(0);
      }
      // The delay counts from the journal's first line, when the child's work begins.
      for (int waited = 0; waited < 20000 && !Journal::exists_in(out); ++waited)
        std::this_thread::sleep_for(std::chrono::microseconds(250));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);

      // Nothing lost: every file is whole at its source or at its planned place.
      for (const auto& [name, content] : original) {
        const bool at_source = fs::exists(lib / name) && read_file(lib / name) == content;
        const bool in_place = fs::exists(to(name)) && read_file(to(name)) == content;
        EXPECT_TRUE(at_source || in_place) << name;
      }
      // Where the kill landed: how many files had reached their place.
      const JournalState state = Journal::read(out);
      const auto landed = std::count_if(state.entries.begin(), state.entries.end(),
                                        [](const JournalEntry& e) { return e.state == "done"; });
      std::cout << mode << ", killed " << delay_us << " µs in: " << state.entries.size()
                << " files begun, " << landed << " in place\n";
      if (!Journal::exists_in(out)) {
        EXPECT_EQ(files_only(snapshot(lib)), original);  // killed before it began
        continue;
      }
      if (++round % 2 == 1) {
        const Json undone = undo();
        EXPECT_EQ(undone.value("left", 0), 0) << undone.dump();
        EXPECT_EQ(files_only(snapshot(lib)), original);
        EXPECT_TRUE(files_only(placed()).empty()) << files_only(placed()).begin()->first;
        continue;
      }
      const Json end = execute(plan, mode);
      EXPECT_EQ(end["errors"], 0) << end.dump();
      EXPECT_EQ(end["done"].get<int>() + end.value("already_there", 0), 3 * UNITS);
      Listing expected;
      for (const auto& [name, content] : original) expected["2024/Trip/" + name] = content;
      EXPECT_EQ(files_only(placed()), expected);  // no temporaries, no "_1" copies
      if (mode == "move") {
        EXPECT_TRUE(files_only(snapshot(lib)).empty());
      }
      const Json undone = undo();
      EXPECT_EQ(undone.value("left", 0), 0) << undone.dump();
      EXPECT_EQ(files_only(snapshot(lib)), original);
      EXPECT_TRUE(files_only(placed()).empty());
    }
  }
}

// When a photo's planned name is taken in the output folder, the photo and its
// companions take one numbered name together, even where a companion's own numbered
// name is taken too; undo puts every one back.
TEST_F(Units, ATakenNameNumbersThePhotoAndItsCompanionsAlike) {
  const Json plan = make_library();
  const Listing before = outside();
  struct Taken {
    std::vector<std::string> files;             // already in the output folder
    std::map<std::string, std::string> expect;  // source name -> name it lands under
  };
  const Taken cases[] = {
      {{"IMG_1.HEIC"},
       {{"IMG_1.HEIC", "IMG_1_1.HEIC"},
        {"IMG_1.MOV", "IMG_1_1.MOV"},
        {"IMG_1.AAE", "IMG_1_1.AAE"}}},
      // Only a companion's name is taken: the photo moves to the number with it.
      {{"IMG_2.xmp"}, {{"IMG_2.JPG", "IMG_2_1.JPG"}, {"IMG_2.xmp", "IMG_2_1.xmp"}}},
      // The first number is taken for a companion alone: both go to the second.
      {{"IMG_2.JPG", "IMG_2_1.xmp"}, {{"IMG_2.JPG", "IMG_2_2.JPG"}, {"IMG_2.xmp", "IMG_2_2.xmp"}}},
  };
  for (const Taken& c : cases) {
    SCOPED_TRACE(c.files.front());
    fs::remove_all(out);
    for (const auto& name : c.files) write_file(to(name), "someone else's " + name);
    const Json end = execute(plan, "copy");
    ASSERT_EQ(end["status"], "done") << end;
    EXPECT_EQ(end["errors"], 0) << end;
    for (const auto& [source, landed] : c.expect) {
      EXPECT_EQ(read_file(to(landed)), read_file(at(source))) << source << " -> " << landed;
    }
    for (const auto& name : c.files) EXPECT_EQ(read_file(to(name)), "someone else's " + name);
    EXPECT_EQ(undo()["status"], "done");
    Listing left = files_only(placed());
    Listing theirs;
    for (const auto& name : c.files) theirs["2024/Trip/" + name] = "someone else's " + name;
    EXPECT_EQ(left, theirs);
  }
  EXPECT_EQ(outside(), before);
}

// A move onto a disk that fills up part-way, the journal's disk with it: the units the
// full disk reaches fail with its reason and the run goes on to its end; every unit is
// whole at its old place or its new one, and undo brings back exactly what was moved,
// listing nothing that never went.
TEST_F(Units, AMoveOntoADiskThatFillsUpFailsTheUnitsItReachesAndUndoListsNoneLeft) {
  const fs::path small = dir / "small_fs";
  const SmallDisk disk(small, "256k");
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  Json plan = Json::object();
  constexpr int UNITS = 40;
  for (int i = 0; i < UNITS; ++i) {
    const std::string name = "IMG_" + std::to_string(i);
    write_file(at(name + ".JPG"), std::string(12000 + i, static_cast<char>('a' + i % 26)));
    write_file(at(name + ".xmp"), "<x:xmpmeta>" + name + "</x:xmpmeta>");
    plan[at(name + ".JPG")] = (small / "2024" / (name + ".JPG")).string();
    plan[companion_key(at(name + ".JPG"), at(name + ".xmp"))] =
        (small / "2024" / (name + ".xmp")).string();
  }
  const Listing original = snapshot(lib);
  RecordingSink sink;
  testing::run_job([&](asio::io_context&) {
    return execute_plan(sink, db.catalogue(), pool, plan, "move", small.string());
  });
  const Json end = sink.events.back();
  ASSERT_EQ(end["status"], "done") << end.dump();
  const int placed_files = end["done"].get<int>();
  EXPECT_GT(placed_files, 0) << end.dump();
  EXPECT_GT(end["errors"].get<int>(), 0) << end.dump();
  EXPECT_EQ(placed_files + end["errors"].get<int>(), 2 * UNITS) << end.dump();
  for (const Json& e : end["error_list"]) {
    const std::string why = e["error"];
    EXPECT_TRUE(why.find("No space left on device") != std::string::npos ||
                why.find("kept back with") != std::string::npos)
        << why;
  }
  // Each unit whole in one place: both files moved, or both still at their source.
  for (int i = 0; i < UNITS; ++i) {
    const std::string name = "IMG_" + std::to_string(i);
    const bool moved = fs::exists(small / "2024" / (name + ".JPG"));
    EXPECT_EQ(fs::exists(small / "2024" / (name + ".xmp")), moved) << name;
    EXPECT_EQ(fs::exists(at(name + ".JPG")), !moved) << name;
    EXPECT_EQ(fs::exists(at(name + ".xmp")), !moved) << name;
    if (moved) {
      EXPECT_EQ(read_file(small / "2024" / (name + ".JPG")), original.at(name + ".JPG"));
    }
  }
  RecordingSink undone;
  testing::run_job([&](asio::io_context&) {
    return undo_execution(undone, db.catalogue(), pool, small.string());
  });
  const Json back = undone.events.back();
  EXPECT_EQ(back["left"], 0) << back.dump();
  EXPECT_TRUE(back["left_list"].empty()) << back.dump();
  // Every moved file came back (a unit the full disk stopped may add the started line of
  // a file that never went, which undo passes over without listing it).
  EXPECT_GE(back["done"].get<int>(), placed_files) << back.dump();
  EXPECT_EQ(snapshot(lib), original);
}

// Undo takes a unit back whole or leaves it whole: a member that cannot go back (a file
// of the user's now stands at its old place) keeps the photo and its other companions
// in the output folder with it, each saying why; once that is cleared, the next undo
// takes the unit back.
TEST_F(Units, UndoTakesAUnitBackWholeOrLeavesItWhole) {
  const Json plan = make_library();
  const Listing original = snapshot(lib);
  ASSERT_EQ(execute(plan, "move")["done"], 5);
  write_file(at("IMG_1.AAE"), "a new edit file the user made");
  Json back = undo();
  EXPECT_EQ(back["left"], 3) << back.dump();
  std::map<std::string, std::string> why;
  for (const Json& e : back["left_list"]) why[e["file"]] = e["reason"];
  EXPECT_EQ(why[at("IMG_1.AAE")], "a file is already at " + at("IMG_1.AAE"));
  for (const char* other : {"IMG_1.HEIC", "IMG_1.MOV"}) {
    EXPECT_EQ(why[at(other)], "kept with " + at("IMG_1.AAE") +
                                  ", which cannot go back: a file is already at " + at("IMG_1.AAE"))
        << other;
  }
  // The camera JPEG's unit went back; the Live Photo's stayed whole in its new place.
  EXPECT_EQ(read_file(at("IMG_2.JPG")), original.at("IMG_2.JPG"));
  EXPECT_EQ(read_file(at("IMG_2.xmp")), original.at("IMG_2.xmp"));
  for (const char* name : {"IMG_1.HEIC", "IMG_1.MOV", "IMG_1.AAE"})
    EXPECT_EQ(read_file(to(name)), original.at(name)) << name;
  EXPECT_FALSE(fs::exists(at("IMG_1.HEIC")));

  fs::remove(at("IMG_1.AAE"));
  back = undo();
  EXPECT_EQ(back["left"], 0) << back.dump();
  EXPECT_EQ(snapshot(lib), original);
}

}  // namespace
}  // namespace nimbrel
