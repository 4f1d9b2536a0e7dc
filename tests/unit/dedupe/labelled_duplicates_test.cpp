// Duplicate detection on a labelled set built from real photos: each original with its
// camera's EXIF, re-saves at JPEG quality 40 to 95, resized copies, a copy without EXIF,
// a lossless copy, a byte-identical copy, and recoloured versions that keep the grey
// picture and so share the original's perceptual hash while being different pictures.
// Every file goes through the real photo reader into a real catalogue; the quality
// scores are set the way that misled the old rule: the lowest-quality re-save scores
// highest.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../scratch_catalogue.h"
#include "dedupe/duplicates.h"
#include "dedupe/picture_check.h"
#include "image_fixtures.h"
#include "imaging/image_io.h"
#include "scanner/photo_reader.h"

namespace nimbrel {
namespace {

using testing::ScratchDir;
using testing::SeededCatalogue;
using vips::VImage;

// What a file of the set is, as the test knows it.
struct Labelled {
  std::string picture;  // which picture it shows; copies share it
  std::string kind;     // original, resave-q40, resized, ...
  std::int64_t id = 0;
  std::string md5;
};

std::string camera_exif() {
  return test::ExifBuilder()
      .ascii(test::ExifBuilder::ifd0, 0x010F, "Canon")
      .ascii(test::ExifBuilder::ifd0, 0x0110, "Canon EOS R6")
      .ascii(test::ExifBuilder::exif, 0x9003, "2023:07:01 10:00:00")
      .build();
}

// The photo with its colours changed while its luma stays: the chroma plane turned by
// `degrees`. The grey picture, and with it the perceptual hash, stays.
VImage recoloured(const VImage& photo, double degrees) {
  const VImage ycc = photo.colourspace(VIPS_INTERPRETATION_LAB);
  const double r = degrees * 3.14159265358979 / 180.0;
  const VImage l = ycc.extract_band(0), a = ycc.extract_band(1), b = ycc.extract_band(2);
  const VImage a2 = a * std::cos(r) - b * std::sin(r), b2 = a * std::sin(r) + b * std::cos(r);
  return VImage::bandjoin(std::vector<VImage>{l, a2 * 1.6, b2 * 1.6})
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_LAB))
      .colourspace(VIPS_INTERPRETATION_sRGB)
      .cast(VIPS_FORMAT_UCHAR);
}

class LabelledDuplicates : public ::testing::Test {
 protected:
  ScratchDir dir;
  SeededCatalogue db{dir / "catalogue.db"};
  asio::thread_pool pool{1};
  std::vector<Labelled> files;
  ~LabelledDuplicates() override { pool.join(); }

  void add(const std::string& picture, const std::string& kind, const std::string& name,
           const std::string& bytes, double quality) {
    const auto path = dir / "library" / name;
    testing::write_file(path, bytes);
    const auto scanned = process_single_file(path.string());
    ASSERT_TRUE(scanned) << name;
    const ScannedPhoto& s = *scanned;
    const std::int64_t id = db.photo({{"path", s.path},
                                      {"filename", s.filename},
                                      {"file_size", s.file_size},
                                      {"width", s.width},
                                      {"height", s.height},
                                      {"file_hash", s.file_hash},
                                      {"perceptual_hash", s.perceptual_hash},
                                      {"taken_at", json_or_null(s.exif.taken_at)},
                                      {"camera_make", json_or_null(s.exif.camera_make)},
                                      {"camera_model", json_or_null(s.exif.camera_model)},
                                      {"quality_score", quality}});
    files.push_back(Labelled{picture, kind, id, s.file_hash});
  }
  static Json json_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

  std::string hash_of(std::int64_t id) {
    return db.query("SELECT perceptual_hash FROM photos WHERE id = " + std::to_string(id))
        .at(0)["perceptual_hash"]
        .get<std::string>();
  }

  // The set for one real photo: its copies and its recoloured look-alikes.
  void build_for(const std::string& name) {
    init_vips();
    const VImage photo =
        VImage::new_from_file(
            (std::filesystem::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/photos" / name).c_str())
            .copy_memory();
    const std::string stem = name.substr(0, name.find('.'));
    const std::string plain = test::jpeg_bytes(photo, 92);
    add(stem, "original", stem + "_original.jpg", test::with_exif_segment(plain, camera_exif()),
        50.0);
    const std::string original_hash = hash_of(files.back().id);
    add(stem, "without EXIF", stem + "_noexif.jpg", plain, 50.0);
    add(stem, "identical copy", "copies/" + stem + "_original.jpg",
        test::with_exif_segment(plain, camera_exif()), 50.0);
    add(stem, "lossless copy", stem + "_copy.png", test::png_bytes(photo), 50.0);
    // The old rule's trap: at the same size the harshest re-save scores highest.
    const std::pair<int, double> resaves[] = {{40, 90.0}, {60, 70.0}, {75, 60.0}, {95, 55.0}};
    for (const auto& [q, score] : resaves) {
      add(stem, "re-save q" + std::to_string(q), stem + "_q" + std::to_string(q) + ".jpg",
          test::jpeg_bytes(photo, q), score);
    }
    for (const double scale : {0.5, 0.75}) {
      add(stem, "resized", stem + "_x" + std::to_string(static_cast<int>(scale * 100)) + ".jpg",
          test::jpeg_bytes(photo.resize(scale), 85), 95.0);
    }
    // Look-alikes: searched among chroma turns for ones whose hash equals the original's.
    int found = 0;
    for (const double degrees : {180.0, 90.0, 270.0, 135.0, 45.0, 225.0}) {
      const std::string file =
          stem + "_recoloured" + std::to_string(static_cast<int>(degrees)) + ".jpg";
      add("recoloured " + stem + " " + std::to_string(degrees), "recoloured", file,
          test::jpeg_bytes(recoloured(photo, degrees), 92), 99.0);
      if (hash_of(files.back().id) == original_hash) {
        ++found;
      } else {
        files.pop_back();
        db.execute("DELETE FROM photos WHERE id = (SELECT MAX(id) FROM photos)");
      }
    }
    ASSERT_GE(found, 1) << "no recoloured look-alike of " << name << " shares its hash";
  }

  // id -> (group, kept)
  std::map<std::int64_t, std::pair<Json, Json>> marks() {
    std::map<std::int64_t, std::pair<Json, Json>> out;
    for (const auto& r : db.query("SELECT id, duplicate_group, is_best_in_group FROM photos"))
      out[r["id"].get<std::int64_t>()] = {r["duplicate_group"], r["is_best_in_group"]};
    return out;
  }
};

TEST_F(LabelledDuplicates, OriginalsAreKeptAndDifferentPicturesNeverShareAGroup) {
  build_for("landscape.jpg");
  build_for("portrait.jpg");
  Json reply;
  testing::run_job([&](asio::io_context&) -> Task<> {
    reply = co_await detect_duplicates(db.catalogue(), pool);
  });
  EXPECT_EQ(reply["duplicate_groups"], 2) << reply.dump();
  const auto m = marks();
  std::map<std::string, std::set<Json>> groups_of_picture;
  std::map<Json, std::set<std::string>> pictures_in_group;
  for (const Labelled& f : files) {
    const auto& [group, kept] = m.at(f.id);
    SCOPED_TRACE(f.picture + " / " + f.kind);
    if (f.kind == "recoloured") {
      // A different picture: in no group (it has no copy of its own here).
      EXPECT_TRUE(group.is_null());
      continue;
    }
    ASSERT_FALSE(group.is_null());
    groups_of_picture[f.picture].insert(group);
    pictures_in_group[group].insert(f.picture);
    // The original is kept, the first of its byte-identical copies by the lowest id.
    EXPECT_EQ(kept, Json(f.kind == "original" ? 1 : 0));
  }
  for (const auto& [picture, groups] : groups_of_picture)
    EXPECT_EQ(groups.size(), 1u) << picture << ": every copy in one group";
  for (const auto& [group, pictures] : pictures_in_group)
    EXPECT_EQ(pictures.size(), 1u) << "group " << group << " mixes pictures";

  std::vector<DuplicateGroupView> views;
  testing::run_job([&](asio::io_context&) -> Task<> {
    views = co_await get_duplicate_details(db.catalogue(), pool, 20);
  });
  ASSERT_EQ(views.size(), 2u);
  for (const auto& v : views) {
    EXPECT_EQ(v.tier, "same_picture");
    // The runner-up is the original's byte-identical copy, catalogued after it.
    EXPECT_EQ(v.reason.rfind("It has as many pixels as the next copy (", 0), 0u) << v.reason;
    EXPECT_NE(v.reason.find("both carry their camera\u2019s metadata"), std::string::npos)
        << v.reason;
  }
}

TEST_F(LabelledDuplicates, ByteIdenticalCopiesAreTheIdenticalTierAndNeedNoDecoding) {
  init_vips();
  const std::string bytes = test::jpeg_bytes(test::textured_rgb(320, 240, 3), 90);
  add("a", "original", "a.jpg", bytes, 10.0);
  add("a", "identical copy", "again/a.jpg", bytes, 10.0);
  // A third member that cannot be decoded any more stays, as the hash grouped it.
  add("a", "identical copy", "third/a.jpg", bytes, 10.0);
  std::filesystem::resize_file(dir / "library/third/a.jpg", 100);
  Json reply;
  testing::run_job([&](asio::io_context&) -> Task<> {
    reply = co_await detect_duplicates(db.catalogue(), pool);
  });
  EXPECT_EQ(reply, (Json{{"duplicate_groups", 1}, {"duplicates_found", 2}}));
  std::vector<DuplicateGroupView> views;
  testing::run_job([&](asio::io_context&) -> Task<> {
    views = co_await get_duplicate_details(db.catalogue(), pool, 20);
  });
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].tier, "identical");
  EXPECT_EQ(views[0].reason,
            "It has as many pixels as the next copy (320 \u00D7 240); neither carries camera "
            "metadata; the files are the same size and the quality scores equal, so the one "
            "catalogued first is kept.");
}

TEST(PictureCheck, SplitsDifferentPicturesAndKeepsUnreadableMembersWithTheFirstSet) {
  ScratchDir dir;
  init_vips();
  const VImage a = test::textured_rgb(400, 300, 1), b = test::textured_rgb(400, 300, 2);
  const auto put = [&](const std::string& name, const std::string& bytes) {
    testing::write_file(dir / name, bytes);
    return (dir / name).string();
  };
  const std::vector<CheckMember> members = {
      {1, put("a.jpg", test::jpeg_bytes(a, 90)), "m1"},
      {2, put("b.jpg", test::jpeg_bytes(b, 90)), "m2"},
      {3, put("broken.jpg", "not a picture"), "m3"},
      {4, put("a_small.png", test::png_bytes(a.resize(0.5))), "m4"},
      {5, put("b_q50.jpg", test::jpeg_bytes(b, 50)), "m5"},
      {6, (dir / "gone.jpg").string(), "m1"},  // the same bytes as 1: not looked at
      {7,
       put("a_wide.jpg", test::jpeg_bytes(a.resize(0.5, VImage::option()->set("vscale", 0.4)), 90)),
       "m7"},
  };
  EXPECT_EQ(split_by_picture(members),
            (std::vector<std::vector<std::int64_t>>{{1, 3, 4, 6}, {2, 5}}));
}

}  // namespace
}  // namespace nimbrel
