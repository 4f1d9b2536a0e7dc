// The folder scan job end to end: real folders, a real catalogue file, and a sink
// that records every event together with the session row as it stood at that moment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <regex>
#include <set>

#include "common/json_text.h"
#include "image_fixtures.h"
#include "recording_sink.h"
#include "scanner/folder_listing.h"
#include "scanner/photo_reader.h"
#include "scanner/scan_job.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

using test::RecordingSink;

// Gives each test its own temporary folder, catalogue file and thread pools. A test fills
// photos(), opens a session, runs scan() with a recording sink, and then compares the events with
// the session row and the photo rows. The database lies beside the photo folder, so a scan does
// not walk over it.
class ScanJob : public ::testing::Test {
 protected:
  ScanJob() : catalogue_(dir_ / "nimbrel.db", sqlite_pool_) {
    ::testing::internal::CaptureStdout();
    // Whatever init_db prints is captured and thrown away, which keeps the test output to the
    // scans themselves.
    catalogue_.init_db();
    ::testing::internal::GetCapturedStdout();
    fs::create_directory(photos());
  }

  fs::path photos() const { return dir_ / "photos"; }

  // Drives one coroutine to its end on a loop of its own and hands back its value or rethrows its
  // exception. The error has to be checked before the result is dereferenced, because a failed
  // task leaves the optional empty.
  template <class T>
  T block_on(Task<T> task) {
    asio::io_context loop;
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result = std::move(value);
    });
    loop.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  std::int64_t new_session(const std::string& folder) {
    return block_on(catalogue_.create_session(folder));
  }

  // "status total_files scanned" of the session, as the page would read it now.
  std::string session_state(std::int64_t id) {
    // Reads the columns directly with SQL instead of through get_session, and blocks until the
    // answer is there. That makes it usable inside a sink callback, where it shows what the job
    // had written by the time of that event, for example "scanning 100 64".
    const Json row = catalogue_.run_blocking([id](Connection& c) {
      return c.query_one("SELECT status, total_files, scanned FROM scan_sessions WHERE id = ?",
                         {id});
    });
    return row["status"].get<std::string>() + " " + std::to_string(row["total_files"].get<int>()) +
           " " + std::to_string(row["scanned"].get<int>());
  }

  Json session(std::int64_t id) { return block_on(catalogue_.get_session(id)); }

  std::vector<std::string> photo_paths() {
    std::vector<std::string> paths;
    // Ordering by id gives the order of insertion, which the tests on listing order and on
    // repeated scans depend on.
    for (const Row& row : catalogue_.run_blocking(
             [](Connection& c) { return c.query("SELECT path FROM photos ORDER BY id"); })) {
      paths.push_back(row["path"].get<std::string>());
    }
    return paths;
  }

  // Runs the job to its end; returns the log it printed. Rethrows what escaped it.
  std::string scan(RecordingSink& sink, const std::string& folder, std::int64_t session_id,
                   bool resume = true) {
    ::testing::internal::CaptureStdout();
    // The failure is stored and not thrown from the completion handler, so that the stdout capture
    // is always closed first. Rethrowing before that would leave the capture open and break the
    // next one.
    std::exception_ptr error;
    {
      asio::io_context loop;
      asio::co_spawn(loop, scan_folder(sink, catalogue_, workers_, folder, session_id, resume),
                     [&](std::exception_ptr e) { error = e; });
      loop.run();
    }
    std::string log = ::testing::internal::GetCapturedStdout();
    if (error) std::rethrow_exception(error);
    return log;
  }

  // A sink that notes the session row at every event.
  RecordingSink sink_with_states(std::int64_t id, std::vector<std::string>& states) {
    // The list is held by reference, so it must outlive the sink; the tests declare it first.
    return RecordingSink([this, id, &states](const Json&) { states.push_back(session_state(id)); });
  }

  // Every file gets the same bytes under a different zero-padded name, such as img000.jpg. The
  // tests that expect one row for each file therefore also show that equal content does not merge
  // rows.
  void write_jpegs(const fs::path& folder, int count, const std::string& prefix = "img") {
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%03d.jpg", prefix.c_str(), i);
      write_file(folder / name, jpeg_);
    }
  }

  // Puts a photo into the catalogue without a scan or a session, as if an earlier scan had found
  // it. The assertion leaves only this helper on failure; the calling test carries on.
  void catalogue_file(const fs::path& file) {
    const auto record = process_single_file(file.string());
    ASSERT_TRUE(record.has_value());
    catalogue_.run_blocking([&](Connection& c) { insert_photo_on(c, *record); });
  }

  // Members are built in this order and destroyed in reverse. The catalogue is constructed from
  // the folder and the SQLite pool, so both must be declared before it.
  TempDir dir_;
  asio::thread_pool sqlite_pool_{2};
  asio::thread_pool workers_{2};
  Catalogue catalogue_;
  const std::string jpeg_ = test::jpeg_bytes(test::textured_rgb(48, 32, 9));
};

TEST_F(ScanJob, NothingToScan) {
  write_file(photos() / "notes.txt", "x");
  write_file(photos() / "photo.jpeg.txt", "x");
  write_file(dir_ / "single.jpg", jpeg_);
  // The second case passes a file where a folder is expected. Although it is a readable JPEG, it
  // counts as a folder without pictures and not as an error.
  for (const fs::path& folder : {photos(), dir_ / "single.jpg"}) {
    SCOPED_TRACE(folder);
    const auto id = new_session(folder.string());
    std::vector<std::string> states;
    RecordingSink sink = sink_with_states(id, states);
    scan(sink, folder.string(), id);
    EXPECT_EQ(
        sink.events,
        (std::vector<std::string>{
            R"({"status": "done", "total": 0, "scanned": 0, "message": "Nema slika u folderu."})"}));
    // The single event finds the row already set to done, so the status is written before the
    // event is sent. This early end leaves finished_at empty, unlike a scan that read files.
    EXPECT_EQ(states, (std::vector<std::string>{"done 0 0"}));
    EXPECT_EQ(session(id)["finished_at"], nullptr);
  }
  EXPECT_TRUE(photo_paths().empty());
}

TEST_F(ScanJob, MissingFolderFailsBeforeAnyEventAndLeavesTheSession) {
  const std::string folder = (dir_ / "gone").string();
  const auto id = new_session(folder);
  RecordingSink sink;
  // Caught by hand so that the message can be compared as well as the failure itself. ADD_FAILURE
  // only records a failure and does not throw, so it does not end up in the handler below.
  try {
    scan(sink, folder, id);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Folder ne postoji: " + folder);
  }
  EXPECT_TRUE(sink.events.empty());
  // The folder is checked before the session is touched, so the row still has the state it was
  // created with.
  EXPECT_EQ(session_state(id), "pending 0 0");
}

TEST_F(ScanJob, HundredFilesOfWhichFortyCatalogued) {
  write_jpegs(photos(), 100);
  for (int i = 0; i < 40; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "img%03d.jpg", i);
    catalogue_file(photos() / name);
  }
  // Scanned through a link to the folder: the skip test compares resolved paths.
  fs::create_directory_symlink(photos(), dir_ / "via-link");
  // The trailing slash is deliberate: the session must keep the folder exactly as it was given,
  // while the photo rows hold resolved paths.
  const std::string folder = (dir_ / "via-link").string() + "/";
  const auto id = new_session(folder);
  std::vector<std::string> states;
  RecordingSink sink = sink_with_states(id, states);
  const std::string log = scan(sink, folder, id);

  // The 40 known files count as scanned from the start, which leaves 60 to read. They fit into one
  // batch of 64, so there is a single progress event, going from 40 straight to 100.
  EXPECT_EQ(
      sink.events,
      (std::vector<std::string>{
          R"({"status": "scanning", "total": 100, "scanned": 40, "skipped": 40, "new": 60})",
          R"({"status": "scanning", "total": 100, "scanned": 100, "percent": 100.0})",
          R"({"status": "done", "total": 100, "scanned": 100, "skipped": 40, "percent": 100.0})"}));
  // At the first event the row still says 0 scanned although the event reports 40. The skipped
  // files reach the row only with the first batch.
  EXPECT_EQ(states,
            (std::vector<std::string>{"scanning 100 0", "scanning 100 100", "done 100 100"}));
  const Json row = session(id);
  EXPECT_EQ(row["folder_path"], folder);
  // The fraction of a second is optional, but when present it must have exactly six digits.
  EXPECT_TRUE(std::regex_match(row["finished_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")))
      << row["finished_at"];
  EXPECT_EQ(photo_paths().size(), 100u);
  EXPECT_EQ(log, "");
}

TEST_F(ScanJob, ThreeHundredFilesInFiveBatchesInsertedInListingOrder) {
  fs::create_directory(photos() / "2019");
  write_jpegs(photos(), 150, "a");
  write_jpegs(photos() / "2019", 150, "b");
  const auto id = new_session(photos().string());
  std::vector<std::string> states;
  RecordingSink sink = sink_with_states(id, states);
  scan(sink, photos().string(), id);

  // Progress comes after each batch of 64, and the fifth batch holds the remaining 300 - 256 = 44.
  // Percentages are rounded to one decimal: 64 / 300 gives 21.3 and 128 / 300 gives 42.7.
  const std::vector<std::string> want = {
      R"({"status": "scanning", "total": 300, "scanned": 0, "skipped": 0, "new": 300})",
      R"({"status": "scanning", "total": 300, "scanned": 64, "percent": 21.3})",
      R"({"status": "scanning", "total": 300, "scanned": 128, "percent": 42.7})",
      R"({"status": "scanning", "total": 300, "scanned": 192, "percent": 64.0})",
      R"({"status": "scanning", "total": 300, "scanned": 256, "percent": 85.3})",
      R"({"status": "scanning", "total": 300, "scanned": 300, "percent": 100.0})",
      R"({"status": "done", "total": 300, "scanned": 300, "skipped": 0, "percent": 100.0})"};
  EXPECT_EQ(sink.events, want);
  // Each state carries the same count as its event, so the row is updated before the client hears
  // of the progress.
  EXPECT_EQ(states, (std::vector<std::string>{
                        "scanning 300 0", "scanning 300 64", "scanning 300 128", "scanning 300 192",
                        "scanning 300 256", "scanning 300 300", "done 300 300"}));
  // Two workers may finish files out of order, yet the rows must follow the listing. The listing
  // is taken again here and resolved, because it returns paths below the given folder while the
  // rows hold canonical ones.
  std::vector<std::string> listed;
  for (const auto& p : list_image_files(photos().string()))
    listed.push_back(fs::canonical(p).string());
  EXPECT_EQ(photo_paths(), listed);
}

TEST_F(ScanJob, EverythingCataloguedGivesTheNothingNewEvent) {
  write_jpegs(photos(), 12);
  const auto first = new_session(photos().string());
  RecordingSink first_sink;
  scan(first_sink, photos().string(), first);

  const auto id = new_session(photos().string());
  std::vector<std::string> states;
  RecordingSink sink = sink_with_states(id, states);
  scan(sink, photos().string(), id);
  EXPECT_EQ(
      sink.events,
      (std::vector<std::string>{
          R"({"status": "scanning", "total": 12, "scanned": 12, "skipped": 12, "new": 0})",
          R"({"status": "done", "total": 12, "scanned": 12, "percent": 100.0, "message": "Sve 12 slika ve\u0107 scanirano."})"}));
  // With nothing to read there is no batch to move the counter, so the row goes from 0 to 12 in
  // the same step that marks it done.
  EXPECT_EQ(states, (std::vector<std::string>{"scanning 12 0", "done 12 12"}));
  EXPECT_EQ(session(id)["finished_at"], nullptr);
  EXPECT_EQ(photo_paths().size(), 12u);
}

TEST_F(ScanJob, BadFilesAreCountedLoggedAndNeverInserted) {
  const fs::path p = photos();
  const std::string truncated = test::jpeg_bytes(test::textured_rgb(400, 300, 2));
  write_file(p / "IMG_0001.JPG", jpeg_);
  write_file(p / "IMG_0002.jpeg", test::jpeg_bytes(test::textured_rgb(48, 32, 10)));
  // The length is needed because the data begins with a NUL byte; without it the string would be
  // empty. It covers 4 bytes, a space and the 11 letters of the word.
  write_file(p / "._IMG_0001.JPG", std::string("\x00\x05\x16\x07 AppleDouble", 16));
  write_file(p / "truncated.jpg", truncated.substr(0, truncated.size() / 2));
  write_file(p / "empty.jpg", "");
  write_file(p / "text.jpg", "hello\n");
  write_file(p / "notes.txt", "not listed");
  // A folder with a picture's name is listed as an entry, which fails when read, and is also
  // entered, so inner.png is still found.
  fs::create_directory(p / "album.jpg");
  test::write_file(p / "album.jpg" / "inner.png", test::png_bytes(test::gradient_rgb(20, 10)));
  fs::create_symlink("nowhere.jpg", p / "broken.jpg");
  fs::create_symlink("loop.jpg", p / "loop.jpg");
  fs::create_directory(dir_ / "outside");
  write_file(dir_ / "outside" / "target.jpg", test::jpeg_bytes(test::textured_rgb(48, 32, 11)));
  write_file(dir_ / "outside" / "never-listed.jpg", jpeg_);
  fs::create_symlink("../outside/target.jpg", p / "first-link.jpg");
  fs::create_symlink("../outside/target.jpg", p / "second-link.jpg");
  // A link to a folder is listed for its picture-like name but not followed, so never-listed.jpg
  // must not appear in the catalogue.
  fs::create_directory_symlink("../outside", p / "linked-folder.jpg");

  const auto id = new_session(p.string());
  RecordingSink sink;
  const std::string log = scan(sink, p.string(), id);

  // The 13 are the six files with picture names directly in the folder, album.jpg and its
  // inner.png, and the five links. notes.txt is not counted. Files that fail still count as
  // scanned, so the total is reached.
  EXPECT_EQ(
      sink.events,
      (std::vector<std::string>{
          R"({"status": "scanning", "total": 13, "scanned": 0, "skipped": 0, "new": 13})",
          R"({"status": "scanning", "total": 13, "scanned": 13, "percent": 100.0})",
          R"({"status": "done", "total": 13, "scanned": 13, "skipped": 0, "percent": 100.0})"}));
  const std::vector<std::string> rows = photo_paths();
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()),
            (std::set<std::string>{fs::canonical(p / "IMG_0001.JPG").string(),
                                   fs::canonical(p / "IMG_0002.jpeg").string(),
                                   fs::canonical(dir_ / "outside" / "target.jpg").string(),
                                   fs::canonical(p / "album.jpg" / "inner.png").string()}));
  // Both links lead to target.jpg, and the catalogue keeps one row per resolved path. Of the 13
  // entries, 8 fail with a log line and 5 are read, which gives 4 rows.
  EXPECT_EQ(rows.size(), 4u);
  for (const char* name : {"._IMG_0001.JPG", "truncated.jpg", "empty.jpg", "text.jpg", "album.jpg",
                           "broken.jpg", "loop.jpg", "linked-folder.jpg"}) {
    EXPECT_NE(log.find(std::string("[Scanner] Greška za ") + name + ": "), std::string::npos)
        << name;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8) << log;
  EXPECT_EQ(session_state(id), "done 13 13");

  // Without resume every file is read again; the catalogue keeps one row per path.
  const auto again = new_session(p.string());
  RecordingSink again_sink;
  scan(again_sink, p.string(), again, /*resume=*/false);
  EXPECT_EQ(again_sink.events.front(),
            R"({"status": "scanning", "total": 13, "scanned": 0, "skipped": 0, "new": 13})");
  // The comparison includes the order by id, so reading the files again must neither add rows nor
  // move existing ones.
  EXPECT_EQ(photo_paths(), rows);
}

TEST_F(ScanJob, AbandonedScanKeepsWhatItCommittedAndResumes) {
  write_jpegs(photos(), 100);
  const auto id = new_session(photos().string());
  int seen = 0;
  RecordingSink leaving([&](const Json&) {
    // The first event announces the scan and the second follows the first batch. Throwing at the
    // second therefore stops the job after 64 files, and the exception has to come out of the scan
    // unchanged.
    if (++seen == 2) throw ClientGone();
  });
  EXPECT_THROW(scan(leaving, photos().string(), id), ClientGone);
  EXPECT_EQ(photo_paths().size(), 64u);
  EXPECT_EQ(session_state(id), "scanning 100 64");

  RecordingSink sink;
  // The same session is used again. The 64 photos already stored are skipped, which leaves 100 -
  // 64 = 36 to read, and the row moves on from "scanning" to "done".
  scan(sink, photos().string(), id);
  EXPECT_EQ(sink.events.front(),
            R"({"status": "scanning", "total": 100, "scanned": 64, "skipped": 64, "new": 36})");
  EXPECT_EQ(photo_paths().size(), 100u);
  EXPECT_EQ(session_state(id), "done 100 100");
}

TEST(FolderListing, ListsOwnEntriesFirstThenSubfoldersDepthFirst) {
  TempDir dir;
  const fs::path root = dir / "root";
  const std::string x = "x";
  // Parents come before their children, with the empty name standing for the root. One folder is
  // hidden and one has a picture's name, and both must be entered like the rest.
  for (const char* folder : {"", "/a", "/a/deep", "/b", "/.hidden", "/c.jpg"}) {
    fs::create_directories(root.string() + folder);
    for (const char* name : {"/1.jpg", "/2.PNG", "/skip.txt", "/.dot.heic"}) {
      write_file(root.string() + folder + name, x);
    }
  }
  fs::create_directory(dir / "elsewhere");
  write_file(dir / "elsewhere" / "far.jpg", x);
  // Neither link may be followed, so far.jpg stays out. Only link.tif shows up, because its name
  // passes the suffix test and link-plain does not.
  fs::create_directory_symlink("../elsewhere", root / "link.tif");
  fs::create_directory_symlink("../elsewhere", root / "link-plain");

  const std::vector<std::string> listed = list_image_files(root.string());
  // Each directory's entries form one run; runs appear in a depth-first pre-order.
  std::vector<std::string> runs;
  for (const auto& path : listed) {
    EXPECT_EQ(path.rfind(root.string() + "/", 0), 0u) << path;
    const std::string parent = fs::path(path).parent_path().string().substr(root.string().size());
    // A new run starts whenever the parent folder changes. If a folder's entries were split around
    // a subfolder, that folder would appear twice and the count would go above six.
    if (runs.empty() || runs.back() != parent) runs.push_back(parent);
  }
  ASSERT_EQ(runs.size(), 6u) << ::testing::PrintToString(listed);
  EXPECT_EQ(runs.front(), "");
  const auto at = [&](const std::string& r) {
    return std::find(runs.begin(), runs.end(), r) - runs.begin();
  };
  // With one subfolder in /a, depth-first order puts it directly after its parent. The order among
  // /a, /b and the other siblings is not checked, because directory iteration promises none.
  EXPECT_EQ(at("/a/deep"), at("/a") + 1);
  EXPECT_EQ(std::set<std::string>(runs.begin(), runs.end()),
            (std::set<std::string>{"", "/a", "/a/deep", "/b", "/.hidden", "/c.jpg"}));

  // The same names occur in every folder, so a plain set could not tell one occurrence from
  // several.
  std::multiset<std::string> names;
  for (const auto& path : listed) names.insert(fs::path(path).filename().string());
  // Per folder: 1.jpg, 2.PNG, .dot.heic; the root also lists c.jpg and link.tif by name.
  EXPECT_EQ(listed.size(), 6u * 3 + 2);
  EXPECT_EQ(names.count("c.jpg"), 1u);
  EXPECT_EQ(names.count("link.tif"), 1u);
  EXPECT_EQ(names.count("far.jpg"), 0u);
  EXPECT_EQ(names.count("skip.txt"), 0u);
}

TEST(FolderListing, PassesOverUnreadableFolders) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  fs::create_directories(dir / "root" / "locked");
  write_file(dir / "root" / "open.jpg", "x");
  write_file(dir / "root" / "locked" / "hidden.jpg", "x");
  ::chmod((dir / "root" / "locked").c_str(), 0);
  // The locked folder is passed over without an exception, and its readable neighbour is still
  // listed.
  EXPECT_EQ(list_image_files((dir / "root").string()),
            (std::vector<std::string>{(dir / "root" / "open.jpg").string()}));
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

TEST_F(ScanJob, APhoneFolderCataloguesItsVideosBesideItsPhotos) {
  const fs::path fixtures = fs::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/media";
  for (const char* name : {"phone.mp4", "live.mov", "nowhere.mkv"})
    fs::copy_file(fixtures / name, photos() / name);
  write_jpegs(photos(), 2);
  write_file(photos() / "notes.txt", "x");
  const auto id = new_session(photos().string());
  RecordingSink sink;
  scan(sink, photos().string(), id);
  // Three videos and two JPEGs make five; notes.txt is not listed.
  EXPECT_EQ(session_state(id), "done 5 5");
  // COUNT on a column skips NULL values, so hashed and timed give the number of rows that have a
  // perceptual hash and a duration.
  const Rows kinds = catalogue_.run_blocking([](Connection& c) {
    return c.query(
        "SELECT media_kind, COUNT(*) AS n, COUNT(perceptual_hash) AS hashed, "
        "COUNT(duration_seconds) AS timed FROM photos GROUP BY media_kind ORDER BY media_kind");
  });
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0]["media_kind"], "photo");
  EXPECT_EQ(kinds[0]["n"], 2);
  EXPECT_EQ(kinds[0]["hashed"], 2);
  EXPECT_EQ(kinds[0]["timed"], 0);
  EXPECT_EQ(kinds[1]["media_kind"], "video");
  EXPECT_EQ(kinds[1]["n"], 3);
  EXPECT_EQ(kinds[1]["hashed"], 0) << "videos stay out of the perceptual duplicate search";
  EXPECT_EQ(kinds[1]["timed"], 3);
  const Row mov = catalogue_.run_blocking([](Connection& c) {
    return c.query_one(
        "SELECT taken_at, utc_offset_minutes, gps_lat FROM photos WHERE filename = 'live.mov'");
  });
  EXPECT_EQ(mov["taken_at"], "2024-03-10T14:30:00");
  // The time is local, five hours behind UTC: -300 = -5 * 60 minutes.
  EXPECT_EQ(mov["utc_offset_minutes"], -300);
}

TEST_F(ScanJob, ACameraFolderCataloguesLoneRawsAndLeavesPairedOnesToTheirJpeg) {
  const fs::path raws = fs::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/raw";
  fs::copy_file(raws / "jpeg_preview.dng", photos() / "DSC_0001.DNG");
  // This RAW shares its base name with DSC_0002.JPG and is dropped from the listing before
  // anything is counted. DSC_0001.DNG has no such partner and is read as a photo of its own.
  fs::copy_file(raws / "bitmap_preview.dng", photos() / "DSC_0002.dng");
  write_file(photos() / "DSC_0002.JPG", jpeg_);
  write_file(photos() / "DSC_0002.dng.xmp", "<x:xmpmeta/>");
  // A Takeout export beside them: no EXIF time, the JSON keeps it.
  write_file(photos() / "PXL_1.jpg", jpeg_);
  // The timestamp is 08:15:30 UTC on 1 June 2021. The position lies in Zagreb, two hours ahead in
  // summer, so the local time in the record must be 10:15:30.
  write_file(photos() / "PXL_1.jpg.supplemental-metadata.json",
             R"({"photoTakenTime": {"timestamp": "1622535330"},
                 "geoData": {"latitude": 45.815, "longitude": 15.9819}})");
  const auto id = new_session(photos().string());
  RecordingSink sink;
  scan(sink, photos().string(), id);
  // The three are DSC_0001.DNG, DSC_0002.JPG and PXL_1.jpg; the .xmp and .json files beside them
  // are not listed.
  EXPECT_EQ(session_state(id), "done 3 3") << "the paired RAW is not listed";
  const Rows rows = catalogue_.run_blocking([](Connection& c) {
    // Sorting by filename fixes which row each index below refers to, and the IS NOT NULL test
    // yields 1 or 0, so the hash itself need not be known.
    return c.query(
        "SELECT filename, media_kind, width, taken_at, utc_offset_source, perceptual_hash IS NOT "
        "NULL AS hashed FROM photos ORDER BY filename");
  });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["filename"], "DSC_0001.DNG");
  EXPECT_EQ(rows[0]["media_kind"], "raw");
  EXPECT_EQ(rows[0]["width"], 64);
  EXPECT_EQ(rows[0]["taken_at"], "2021-06-01T10:15:30");
  EXPECT_EQ(rows[0]["hashed"], 1);
  EXPECT_EQ(rows[1]["filename"], "DSC_0002.JPG");
  EXPECT_EQ(rows[1]["media_kind"], "photo");
  EXPECT_EQ(rows[2]["filename"], "PXL_1.jpg");
  EXPECT_EQ(rows[2]["taken_at"], "2021-06-01T10:15:30");
  EXPECT_EQ(rows[2]["utc_offset_source"], "takeout");
}
}  // namespace
}  // namespace nimbrel
