// The thumbnail cache through the routes: a second request is served from the disk
// entry, a changed file gets a new thumbnail, a deleted photo's entries go with it, and
// a cache that cannot write (a full disk) gives way while the route still answers.
// Also the cache on its own: its bound, and many writers at once. And HEIC thumbnails
// from the embedded picture when it is large enough.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <csignal>
#include <fstream>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vips/vips8>

#include "api/heic_fixture.h"
#include "api/http_client.h"
#include "api/test_server.h"
#include "common/json_text.h"
#include "imaging/image_io.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

void write_jpeg(const fs::path& p, int w, int h, int shade) {
  init_vips();
  vips::VImage img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + shade;
  img.cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
}

vips::VImage decode(const std::string& bytes) {
  init_vips();
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

// Every cache entry file below the cache folder.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ThumbCacheRoutes : public ::testing::Test {
 protected:
  std::int64_t add_photo(const fs::path& path) {
    return server_.catalogue().run_blocking([&](Connection& c) {
      c.execute("INSERT INTO photos (path, filename) VALUES (?, ?)",
                {path.string(), path.filename().string()});
      return c.last_insert_rowid();
    });
  }
  HttpReply thumb(std::int64_t id, int size = 300) {
    return request(server_.port(), "GET",
                   "/api/thumb/photo/" + std::to_string(id) + "?size=" + std::to_string(size));
  }
  fs::path cache_dir() { return server_.services().thumbs->dir(); }

  TestServer server_;
  TempDir files_;
};

TEST_F(ThumbCacheRoutes, SecondRequestIsServedFromTheDiskEntry) {
  const fs::path photo = files_.path() / "a.jpg";
  write_jpeg(photo, 800, 600, 60);
  const auto id = add_photo(photo);
  ASSERT_TRUE(entries(cache_dir()).empty());

  const auto first = thumb(id);
  ASSERT_EQ(first.status, 200);
  const auto stored = entries(cache_dir());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(cache_dir().parent_path(), server_.root());  // beside the catalogue

  // Replace the cached picture with a recognisable one: the route must now serve it,
  // which only a read of the entry can do.
  std::string entry = read_all(stored[0]);
  const std::string header = entry.substr(0, entry.size() - first.body.size());
  EXPECT_NE(header.find(photo.string()), std::string::npos);
  init_vips();
  std::string other;
  {
    const vips::VImage img =
        (vips::VImage::black(7, 5, vips::VImage::option()->set("bands", 3)) + 200)
            .cast(VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(".jpg", &buf, &len);
    other.assign(static_cast<char*>(buf), len);
    g_free(buf);
  }
  write_file(stored[0], header + other);
  const auto second = thumb(id);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, other);
  EXPECT_EQ(second.headers.at("content-type"), "image/jpeg");
  EXPECT_EQ(second.headers.at("cache-control"), "max-age=86400");

  // Another size is another entry.
  const auto big = thumb(id, 500);
  EXPECT_EQ(decode(big.body).width(), 500);
  EXPECT_EQ(entries(cache_dir()).size(), 2u);
}

// A cached thumbnail is read beside the decodes, not behind them: with every worker of
// the pool held up (as a scan's decodes hold it), the second request is still answered.
TEST_F(ThumbCacheRoutes, ACachedThumbnailDoesNotWaitForTheWorkerPool) {
  const fs::path photo = files_.path() / "a.jpg";
  write_jpeg(photo, 800, 600, 60);
  const auto id = add_photo(photo);
  const auto first = thumb(id);
  ASSERT_EQ(first.status, 200);

  std::promise<void> gate;
  const std::shared_future<void> opened = gate.get_future().share();
  std::latch held(TestServer::WORKERS);
  for (int i = 0; i < TestServer::WORKERS; ++i)
    boost::asio::post(server_.services().pool, [&held, opened] {
      held.count_down();
      opened.wait();
    });
  held.wait();
  Socket s(server_.port());
  // A route that waited for the pool would never answer while it is held.
  s.set_receive_timeout(20);
  s.send_all(build_request("GET", "/api/thumb/photo/" + std::to_string(id) + "?size=300", "", {},
                           server_.port()));
  const HttpReply second = parse_reply(s.read_all());
  gate.set_value();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
}

TEST_F(ThumbCacheRoutes, AChangedFileGetsANewThumbnail) {
  const fs::path photo = files_.path() / "a.jpg";
  write_jpeg(photo, 800, 600, 60);
  const auto id = add_photo(photo);
  EXPECT_EQ(decode(thumb(id).body).height(), 225);
  thumb(id, 100);
  EXPECT_EQ(entries(cache_dir()).size(), 2u);

  // Same name, other picture (another shape, so the size tells them apart).
  write_jpeg(photo, 600, 600, 200);
  const auto fresh = decode(thumb(id).body);
  EXPECT_EQ(fresh.width(), 300);
  EXPECT_EQ(fresh.height(), 300);
  // The old file's two entries made way for the new one.
  EXPECT_EQ(entries(cache_dir()).size(), 1u);
}

TEST_F(ThumbCacheRoutes, DeletingAPhotoRemovesItsEntries) {
  const fs::path keep = files_.path() / "keep.jpg";
  const fs::path doomed = files_.path() / "doomed.jpg";
  write_jpeg(keep, 400, 300, 60);
  write_jpeg(doomed, 400, 300, 90);
  const auto keep_id = add_photo(keep);
  const auto doomed_id = add_photo(doomed);
  thumb(keep_id);
  thumb(doomed_id);
  thumb(doomed_id, 120);
  ASSERT_EQ(entries(cache_dir()).size(), 3u);

  const auto r = request(server_.port(), "DELETE", "/api/photos/" + std::to_string(doomed_id));
  EXPECT_EQ(r.status, 200);
  const auto left = entries(cache_dir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(read_all(left[0]).find(keep.string()), std::string::npos);
}

TEST_F(ThumbCacheRoutes, AFullDiskMakesTheCacheGiveWayNotTheRoute) {
  const fs::path photo = files_.path() / "a.jpg";
  write_jpeg(photo, 800, 600, 60);
  const auto id = add_photo(photo);
  // Writes past 16 bytes fail as on a full disk (EFBIG instead of ENOSPC, the same path).
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const auto first = thumb(id);
  const auto second = thumb(id);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(decode(first.body).width(), 300);
  EXPECT_EQ(first.body, second.body);
  // Nothing half-written is left behind, not even a temporary file.
  EXPECT_TRUE(entries(cache_dir()).empty());

  // With room again the cache works as before.
  EXPECT_EQ(thumb(id).status, 200);
  EXPECT_EQ(entries(cache_dir()).size(), 1u);
}

TEST(ThumbCache, StaysWithinItsBoundDroppingTheOldest) {
  TempDir dir;
  ThumbCache cache(dir.path() / "thumbs", 10000);
  const std::string jpeg(1000, 'x');
  const FileStamp stamp{1, 1};
  // Entries are told apart by age through their file times; each new one is dated a
  // second after the one before, so the order does not hang on the clock's resolution.
  const auto first_time = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  std::set<fs::path> seen;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(cache.put("/p/" + std::to_string(i) + ".jpg", stamp, 300, jpeg));
    for (const auto& e : entries(cache.dir())) {
      if (seen.insert(e).second) fs::last_write_time(e, first_time + std::chrono::seconds(i));
    }
  }
  std::uint64_t on_disk = 0;
  for (const auto& e : entries(cache.dir())) on_disk += fs::file_size(e);
  EXPECT_LE(on_disk, 10000u);
  EXPECT_EQ(cache.bytes(), on_disk);
  EXPECT_TRUE(cache.get("/p/29.jpg", stamp, 300).has_value());
  EXPECT_FALSE(cache.get("/p/0.jpg", stamp, 300).has_value());

  // A new cache on the same folder counts what is there before it writes.
  ThumbCache again(dir.path() / "thumbs", 10000);
  again.put("/p/new.jpg", stamp, 300, jpeg);
  std::uint64_t after = 0;
  for (const auto& e : entries(again.dir())) after += fs::file_size(e);
  EXPECT_LE(after, 10000u);
}

TEST(ThumbCache, ManyWritersOfTheSameEntriesLeaveWholeFiles) {
  TempDir dir;
  ThumbCache cache(dir.path() / "thumbs");
  const FileStamp stamp{42, 7};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&cache, &stamp, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string path = "/p/" + std::to_string(i % 5) + ".jpg";
        // Every writer of an entry writes the same bytes, as thumbnails of one file do.
        cache.put(path, stamp, 300,
                  std::string(2000 + (i % 5) * 100, static_cast<char>('a' + i % 5)));
        if (auto hit = cache.get(path, stamp, 300)) {
          EXPECT_EQ(hit->size(), 2000u + (i % 5) * 100u) << t;
          EXPECT_EQ(hit->find_first_not_of(static_cast<char>('a' + i % 5)), std::string::npos);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto files = entries(cache.dir());
  EXPECT_EQ(files.size(), 5u);  // no temporary file left over
  EXPECT_TRUE(cache.get("/p/0.jpg", stamp, 300).has_value());
  EXPECT_FALSE(cache.get("/p/elsewhere.jpg", stamp, 300).has_value());
}

// The mean colour of a decoded thumbnail.
std::array<double, 3> mean_rgb(const std::string& jpeg) {
  const vips::VImage img = decode(jpeg);
  return {img.extract_band(0).avg(), img.extract_band(1).avg(), img.extract_band(2).avg()};
}

TEST_F(ThumbCacheRoutes, HeicThumbnailsUseTheEmbeddedPictureWhenLargeEnough) {
  const fs::path with = files_.path() / "with.heic";
  const fs::path without = files_.path() / "without.heic";
  try {
    // Grey main image; the embedded thumbnail (fitted within 400) is red.
    write_heic(with, 1200, 900, {128, 128, 128}, 400, {220, 30, 30});
    write_heic(without, 1200, 900, {128, 128, 128});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "libheif cannot write HEIC here: " << e.what();
  }
  const auto with_id = add_photo(with);
  const auto without_id = add_photo(without);

  const struct {
    std::int64_t id;
    int size;
    int width, height;
    bool red;  // the embedded picture was used
  } cases[] = {
      {with_id, 300, 300, 225, true},     // 400 x 300 embedded: large enough
      {with_id, 400, 400, 300, true},     // exactly its size
      {with_id, 1000, 1000, 750, false},  // too small: the full decode
      {without_id, 300, 300, 225, false},
  };
  for (const auto& c : cases) {
    const auto r = thumb(c.id, c.size);
    ASSERT_EQ(r.status, 200) << c.size;
    const vips::VImage img = decode(r.body);
    EXPECT_EQ(img.width(), c.width) << c.size;
    EXPECT_EQ(img.height(), c.height) << c.size;
    const auto rgb = mean_rgb(r.body);
    if (c.red) {
      EXPECT_GT(rgb[0], 180) << c.size;
      EXPECT_LT(rgb[1], 80) << c.size;
    } else {
      EXPECT_NEAR(rgb[0], 128, 12) << c.size;
      EXPECT_NEAR(rgb[1], 128, 12) << c.size;
    }
  }
}

TEST_F(ThumbCacheRoutes, ARawIsShownByItsUprightPreview) {
  const fs::path raws = fs::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/raw";
  fs::copy_file(raws / "jpeg_preview.dng", files_.path() / "DSC_0001.DNG");
  fs::copy_file(raws / "bitmap_preview.dng", files_.path() / "IMG_0002.dng");
  const std::string whole = read_all(raws / "jpeg_preview.dng");
  std::ofstream(files_.path() / "cut.nef", std::ios::binary) << whole.substr(0, 1200);
  // Both previews were made from this photo.
  const vips::VImage source =
      read_rgb8((fs::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/photos/landscape.jpg").string());
  const struct {
    const char* name;
    int size;
    int status, width, height;
    bool turned;
  } cases[] = {
      {"DSC_0001.DNG", 48, 200, 48, 32, false},
      // Stored 48 x 32, shown a quarter turn clockwise; never enlarged.
      {"IMG_0002.dng", 400, 200, 32, 48, true},
      {"cut.nef", 48, 500, 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto r = thumb(add_photo(files_.path() / c.name), c.size);
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status != 200) continue;
    const vips::VImage img = decode(r.body);
    ASSERT_EQ(img.width(), c.width) << c.name;
    ASSERT_EQ(img.height(), c.height) << c.name;
    vips::VImage expected = c.turned ? resize_to(source, c.height, c.width).rot(VIPS_ANGLE_D90)
                                     : resize_to(source, c.width, c.height);
    const double difference =
        (img.cast(VIPS_FORMAT_FLOAT) - expected.cast(VIPS_FORMAT_FLOAT)).abs().avg();
    EXPECT_LT(difference, 14.0) << c.name << ": the preview, not the sensor's mosaic";
  }
}
}  // namespace
}  // namespace nimbrel::testing
