// The photo file reader on real files: every supported format, EXIF, links, odd
// names, and the inputs that must give one log line and no record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <map>
#include <regex>
#include <thread>

#include "image_fixtures.h"
#include "scanner/photo_reader.h"
#include "scanner/time_zones.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::ExifBuilder;
using test::TempDir;
using test::write_file;
using B = ExifBuilder;

const std::regex HEX16("[0-9a-f]{16}");

std::string real_path(const fs::path& p) { return fs::canonical(p).string(); }

// The photo as read, and what the reader printed while reading it.
struct Reading {
  std::optional<ScannedPhoto> record;
  std::string output;
};

Reading read(const fs::path& path) {
  ::testing::internal::CaptureStdout();
  Reading r;
  r.record = process_single_file(path.string());
  r.output = ::testing::internal::GetCapturedStdout();
  return r;
}

TEST(SupportedExtensions, TestsTheLastSuffixWithoutCase) {
  const struct {
    const char* name;
    bool image;
  } cases[] = {
      {"IMG_0001.JPG", true},
      {"IMG_0001.jpg", true},
      {"a.jpeg", true},
      {"scan.TIFF", true},
      {"x.tif", true},
      {"p.PnG", true},
      {"w.webp", true},
      {"h.HEIC", true},
      {"h.heif", true},
      {"b.bmp", true},
      {"._IMG_0001.JPG", true},
      {"..jpg", true},
      {"photo.jpeg.txt", false},
      {".jpg", false},
      {"jpg", false},
      {"a.jpg.", false},
      {"a.gif", false},
      {"a.jpgx", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_supported_extension(c.name), c.image) << c.name;
}

TEST(ProcessSingleFile, BuildsTheFullRecordOfAJpegWithExif) {
  TempDir dir;
  const std::string exif = B().ascii(B::exif, 0x9003, "2021:07:04 18:30:15")
                               .ascii(B::ifd0, 0x010F, " FUJIFILM ")
                               .ascii(B::ifd0, 0x0110, "X-T3")
                               .ascii(B::gps, 1, "S")
                               .rationals(B::gps, 2, {{12, 1}, {30, 1}, {0, 1}})
                               .ascii(B::gps, 3, "E")
                               .rationals(B::gps, 4, {{130, 1}, {45, 1}, {0, 1}})
                               .build();
  const fs::path path = dir / "holiday.jpg";
  write_file(path,
             test::with_exif_segment(test::jpeg_bytes(test::textured_rgb(640, 480, 1)), exif));

  const Reading r = read(path);
  ASSERT_TRUE(r.record.has_value()) << r.output;
  EXPECT_EQ(r.output, "");
  const ScannedPhoto& rec = *r.record;
  EXPECT_EQ(rec.path, real_path(path));
  EXPECT_EQ(rec.filename, "holiday.jpg");
  EXPECT_EQ(rec.file_size, static_cast<std::int64_t>(fs::file_size(path)));
  EXPECT_EQ(rec.width, 640);
  EXPECT_EQ(rec.height, 480);
  EXPECT_EQ(rec.file_hash, test::md5sum_of(path));
  EXPECT_TRUE(std::regex_match(rec.perceptual_hash, HEX16)) << rec.perceptual_hash;
  // Without an offset tag, the offset is Darwin's (+09:30 all year) at that position.
  const bool zones_known = std::filesystem::is_regular_file(zone_map_file());
  EXPECT_EQ(rec.exif,
            (PhotoExif{.taken_at = "2021-07-04T18:30:15",
                       .gps_lat = -12.5,
                       .gps_lon = 130.75,
                       .camera_make = "FUJIFILM",
                       .camera_model = "X-T3",
                       .utc_offset_minutes = zones_known ? std::optional<int>(570) : std::nullopt,
                       .utc_offset_source =
                           zones_known ? std::optional<std::string>("gps") : std::nullopt}));
}

TEST(ProcessSingleFile, ReadsEverySupportedFormat) {
  TempDir dir;
  const vips::VImage picture = test::textured_rgb(160, 120, 2);
  const std::string exif = B().ascii(B::exif, 0x9003, "2020:05:17 09:00:00").build();
  vips::VImage with_exif = picture.copy();
  vips_image_set_blob_copy(with_exif.get_image(), "exif-data", exif.data(), exif.size());
  vips::VImage with_alpha =
      picture.bandjoin(vips::VImage::black(160, 120) + 90).cast(VIPS_FORMAT_UCHAR);

  with_exif.write_to_file((dir / "a.png").c_str());
  with_alpha.write_to_file((dir / "alpha.png").c_str());
  with_exif.write_to_file((dir / "a.webp").c_str());
  picture.write_to_file((dir / "a.tif").c_str());
  picture.magicksave((dir / "a.bmp").c_str(), vips::VImage::option()->set("format", "bmp"));
  with_exif.heifsave((dir / "a.heic").c_str());
  write_file(dir / "png-named.jpg", test::read_file(dir / "a.png"));
  write_file(dir / "plain.jpg", test::jpeg_bytes(picture));

  const struct {
    const char* name;
    bool dated;  // carries an EXIF capture time the format can hold
  } cases[] = {{"a.png", true},         {"alpha.png", false}, {"a.webp", true},
               {"a.tif", false},        {"a.bmp", false},     {"a.heic", true},
               {"png-named.jpg", true}, {"plain.jpg", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading r = read(dir / c.name);
    ASSERT_TRUE(r.record.has_value()) << r.output;
    EXPECT_EQ(r.record->width, 160);
    EXPECT_EQ(r.record->height, 120);
    EXPECT_TRUE(std::regex_match(r.record->perceptual_hash, HEX16));
    EXPECT_EQ(r.record->exif.taken_at,
              c.dated ? std::optional<std::string>("2020-05-17T09:00:00") : std::nullopt);
    EXPECT_EQ(r.record->exif.camera_make, std::nullopt);
  }
}

TEST(ProcessSingleFile, PerceptualHashFollowsThePictureNotTheFile) {
  TempDir dir;
  write_file(dir / "a.jpg", test::jpeg_bytes(test::textured_rgb(1600, 1200, 3), 92));
  write_file(dir / "same-picture.jpg", test::jpeg_bytes(test::textured_rgb(1600, 1200, 3), 92));
  write_file(dir / "other.jpg", test::jpeg_bytes(test::textured_rgb(1600, 1200, 4), 92));
  const ScannedPhoto a = *read(dir / "a.jpg").record;
  const ScannedPhoto again = *read(dir / "a.jpg").record;
  const ScannedPhoto same = *read(dir / "same-picture.jpg").record;
  const ScannedPhoto other = *read(dir / "other.jpg").record;
  EXPECT_EQ(a.perceptual_hash, again.perceptual_hash);
  EXPECT_EQ(a.perceptual_hash, same.perceptual_hash);
  EXPECT_NE(a.perceptual_hash, other.perceptual_hash);
  EXPECT_NE(a.file_hash, other.file_hash);
}

TEST(ProcessSingleFile, KeepsTheStoredSizeOfATurnedPhoto) {
  TempDir dir;
  const std::string exif = B().shorts(B::ifd0, 0x0112, {6}).build();
  write_file(dir / "turned.jpg",
             test::with_exif_segment(test::jpeg_bytes(test::gradient_rgb(64, 32)), exif));
  const ScannedPhoto rec = *read(dir / "turned.jpg").record;
  EXPECT_EQ(rec.width, 64);
  EXPECT_EQ(rec.height, 32);
}

TEST(ProcessSingleFile, SymbolicLinkGivesTheTargetPathAndTheLinkName) {
  TempDir dir;
  fs::create_directory(dir / "store");
  write_file(dir / "store" / "real.jpg", test::jpeg_bytes(test::gradient_rgb(40, 30)));
  fs::create_symlink("store/real.jpg", dir / "shortcut.jpg");
  const ScannedPhoto rec = *read(dir / "shortcut.jpg").record;
  EXPECT_EQ(rec.path, real_path(dir / "store" / "real.jpg"));
  EXPECT_EQ(rec.filename, "shortcut.jpg");
  EXPECT_EQ(rec.file_size, static_cast<std::int64_t>(fs::file_size(dir / "store" / "real.jpg")));
}

TEST(ProcessSingleFile, AcceptsOddFileNames) {
  TempDir dir;
  const std::string jpeg = test::jpeg_bytes(test::gradient_rgb(40, 30));
  for (const std::string name : {"with space.jpg", "fotografija-šđčćž-写真.jpg", "new\nline.jpg",
                                 ".hidden.jpg", "..dots.jpg", "\xff\xfe-not-utf8.jpg"}) {
    SCOPED_TRACE(name);
    write_file(dir / name, jpeg);
    // Relative to the working directory, as a listing may pass it.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const Reading r = read(name);
    fs::current_path(before);
    ASSERT_TRUE(r.record.has_value()) << r.output;
    EXPECT_EQ(r.record->filename, name);
    EXPECT_EQ(r.record->path, real_path(dir / name));
  }
}

TEST(ProcessSingleFile, UnreadableFilesGiveOneLogLineAndNoRecord) {
  TempDir dir;
  const std::string jpeg = test::jpeg_bytes(test::textured_rgb(640, 480, 5));
  write_file(dir / "truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
  write_file(dir / "empty.jpg", "");
  write_file(dir / "notes.jpg", "shopping list: milk, bread\n");
  write_file(dir / "drawing.png", "<svg xmlns='http://www.w3.org/2000/svg' width='9' height='9'/>");
  write_file(dir / "huge.png", test::forged_png(100000, 100000));
  write_file(dir / "huge.jpg", test::with_jpeg_size(jpeg, 65000, 65000));
  fs::create_directory(dir / "folder.jpg");
  fs::create_symlink("nowhere.jpg", dir / "broken.jpg");
  fs::create_symlink("loop.jpg", dir / "loop.jpg");
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);

  const struct {
    const char* name;
    const char* reason;  // part of the error text
  } cases[] = {
      {"truncated.jpg", ""},
      {"empty.jpg", ""},
      {"notes.jpg", ""},
      {"drawing.png", "unsupported"},
      {"huge.png", "too large"},
      {"huge.jpg", "too large"},
      {"folder.jpg", "directory"},
      {"broken.jpg", "No such file"},
      {"loop.jpg", "symbolic links"},
      {"pipe.jpg", "not a regular file"},
      {"gone.jpg", "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading r = read(dir / c.name);
    EXPECT_FALSE(r.record.has_value());
    const std::string prefix = std::string("[Scanner] Greška za ") + c.name + ": ";
    EXPECT_EQ(r.output.rfind(prefix, 0), 0u) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    EXPECT_NE(r.output.find(c.reason, prefix.size()), std::string::npos) << r.output;
    EXPECT_GT(r.output.size(), prefix.size() + 1) << "empty error text";
  }
}

// The image library keeps one error text for the whole process. Damaged files of
// several kinds read at once, by many threads, must each get the reason they get when
// read alone, never one naming another file or another file's failure.
TEST(ProcessSingleFile, EachUnreadableFileGetsItsOwnReasonWhenReadInParallel) {
  TempDir dir;
  const vips::VImage picture = test::textured_rgb(320, 240, 9);
  const auto bytes_of = [&](const char* name, const vips::VImage& image) {
    image.write_to_file((dir / name).c_str());
    return test::read_file(dir / name);
  };
  const std::string png = test::png_bytes(picture);
  std::string bad_png = png;
  for (std::size_t i = png.size() / 2; i < png.size() / 2 + 64; ++i) bad_png[i] ^= 0x5a;
  const std::string heic = bytes_of("whole.heic", picture);
  const std::string tiff = bytes_of("whole.tif", picture);
  const std::string webp = bytes_of("whole.webp", picture);
  const std::string jpeg = test::jpeg_bytes(picture);
  const struct {
    const char* kind;
    const char* suffix;
    std::string bytes;
  } kinds[] = {
      {"cutpng", ".png", png.substr(0, png.size() * 2 / 3)},
      {"flippedpng", ".png", bad_png},
      {"cutheic", ".heic", heic.substr(0, heic.size() / 2)},
      {"cuttiff", ".tif", tiff.substr(0, tiff.size() / 2)},
      {"cutwebp", ".webp", webp.substr(0, webp.size() / 2)},
      {"cutjpeg", ".jpg", jpeg.substr(0, jpeg.size() / 2)},
  };
  constexpr int COPIES = 6;
  std::vector<std::string> names;
  for (const auto& k : kinds) {
    for (int i = 0; i < COPIES; ++i) {
      names.push_back(std::string(k.kind) + "_" + std::to_string(i) + k.suffix);
      write_file(dir / names.back(), k.bytes);
    }
  }
  const auto reason_of = [&dir](const std::string& name) {
    const FileReading r = read_single_file((dir / name).string());
    return r.photo ? std::string("(read)") : r.error;
  };

  ::testing::internal::CaptureStdout();
  std::map<std::string, std::string> alone;
  for (const auto& name : names) alone[name] = reason_of(name);
  // Every thread reads every file, each starting at another place in the list.
  const unsigned threads = std::max(8u, std::thread::hardware_concurrency());
  std::vector<std::vector<std::pair<std::string, std::string>>> seen(threads);
  {
    std::latch start(static_cast<std::ptrdiff_t>(threads));
    std::vector<std::jthread> readers;
    for (unsigned t = 0; t < threads; ++t) {
      readers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int round = 0; round < 3; ++round) {
          for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[(i + t * 7) % names.size()];
            seen[t].emplace_back(name, reason_of(name));
          }
        }
      });
    }
  }
  ::testing::internal::GetCapturedStdout();

  for (const auto& k : kinds) {
    const std::string name = std::string(k.kind) + "_0" + k.suffix;
    EXPECT_NE(alone[name], "(read)") << name;
    EXPECT_FALSE(alone[name].empty()) << name;
  }
  int wrong = 0;
  for (const auto& reads : seen) {
    for (const auto& [name, reason] : reads) {
      for (const auto& other : names) {
        if (other != name && reason.find(other) != std::string::npos) {
          ADD_FAILURE() << name << " was given a reason naming " << other << ": " << reason;
          ++wrong;
        }
      }
      if (reason != alone[name] && ++wrong <= 10)
        ADD_FAILURE() << name << ": read alone \"" << alone[name] << "\", beside others \""
                      << reason << "\"";
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ProcessSingleFile, UnreadableByPermissionGivesALogLine) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  write_file(dir / "secret.jpg", test::jpeg_bytes(test::gradient_rgb(40, 30)));
  ::chmod((dir / "secret.jpg").c_str(), 0);
  const Reading r = read(dir / "secret.jpg");
  EXPECT_FALSE(r.record.has_value());
  EXPECT_EQ(r.output.rfind("[Scanner] Greška za secret.jpg: ", 0), 0u) << r.output;
}

TEST(ProcessSingleFile, DamagedExifNeverFailsTheFile) {
  TempDir dir;
  const std::string jpeg = test::jpeg_bytes(test::gradient_rgb(80, 60));
  const std::string blocks[] = {
      std::string("Exif\0\0II*\0\x00\xff\xff\xff", 14),
      std::string("Exif\0\0MM\0*\0\0\0\x08\xff\xff", 16),
      std::string("Exif\0\0", 6),
      std::string(500, '\xff'),
  };
  for (std::size_t i = 0; i < std::size(blocks); ++i) {
    SCOPED_TRACE(i);
    const fs::path path = dir / ("bad-exif-" + std::to_string(i) + ".jpg");
    write_file(path, test::with_exif_segment(jpeg, blocks[i]));
    const Reading r = read(path);
    ASSERT_TRUE(r.record.has_value()) << r.output;
    EXPECT_EQ(r.record->width, 80);
    EXPECT_EQ(r.record->exif.taken_at, std::nullopt);
  }
}

}  // namespace
}  // namespace nimbrel
