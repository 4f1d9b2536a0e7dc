// Which files travel with which photo, and the names they take.
#include "plan/companions.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nimbrel {
namespace {

TEST(Companions, APhoneAndACameraFolderFormTheirUnits) {
  const std::string d = "/lib/DCIM";
  const std::string cut = "long_photo_name_from_google_takeout1.jpg";  // 40 characters
  const std::vector<MainFile> mains = {
      {d + "/IMG_1.HEIC", "2024-05-01T10:00:00", {}},
      {d + "/IMG_1.MOV", "2024-05-01T10:00:01", {}},  // its Live Photo half
      {d + "/IMG_2.JPG", "2024-05-01T11:00:00", {}},
      {d + "/IMG_2.mov", "2024-05-01T11:00:30", {}},  // same name, filmed later: its own
      {d + "/DSC_3.JPG", std::nullopt, {}},
      {d + "/" + cut, std::nullopt, {}},
      {"/lib/other/IMG_1.JPG", "2024-05-01T10:00:00", {}},
      // A folder whose only other file is a RAW, and one of photos alone.
      {"/lib/raw/A.JPG", std::nullopt, {}},
      {"/lib/plain/B.JPG", std::nullopt, {}},
  };
  const std::vector<std::string> files = {
      d + "/IMG_1.HEIC",
      d + "/IMG_1.MOV",
      d + "/IMG_1.AAE",
      d + "/IMG_2.JPG",
      d + "/IMG_2.mov",
      d + "/IMG_2.jpg.json",
      d + "/IMG_2.mov.supplemental-metadata.json",
      d + "/DSC_3.JPG",
      d + "/DSC_3.NEF",
      d + "/DSC_3.NEF.xmp",
      d + "/DSC_3.xmp",
      d + "/" + cut,
      // Takeout's cut: the name and ".supplemental-metadata" cut to 46, then ".json".
      d + "/" + (cut + ".supplemental-metadata").substr(0, 46) + ".json",
      d + "/IMG_9.xmp",  // no photo of that name here
      d + "/notes.txt",
      "/lib/other/IMG_1.MOV",  // no catalogued time: no pair
      "/lib/other/IMG_1.AAE",
      "/lib/raw/A.JPG",
      "/lib/raw/A.CR2",
      "/lib/plain/B.JPG",
  };
  const CompanionMatch m = match_companions(files, mains);
  using V = std::vector<std::string>;
  EXPECT_EQ(m.of_main.at(d + "/IMG_1.HEIC"), (V{d + "/IMG_1.AAE", d + "/IMG_1.MOV"}));
  EXPECT_EQ(m.of_main.at(d + "/IMG_2.JPG"), (V{d + "/IMG_2.jpg.json"}));
  EXPECT_EQ(m.of_main.at(d + "/IMG_2.mov"), (V{d + "/IMG_2.mov.supplemental-metadata.json"}));
  EXPECT_EQ(m.of_main.at(d + "/DSC_3.JPG"),
            (V{d + "/DSC_3.NEF", d + "/DSC_3.NEF.xmp", d + "/DSC_3.xmp"}));
  EXPECT_EQ(m.of_main.at(d + "/" + cut), (V{d + "/" + cut.substr(0, 36) + ".jpg.suppl.json"}));
  EXPECT_EQ(m.of_main.at("/lib/other/IMG_1.JPG"), (V{"/lib/other/IMG_1.AAE"}));
  EXPECT_EQ(m.of_main.at("/lib/raw/A.JPG"), (V{"/lib/raw/A.CR2"}));
  EXPECT_FALSE(m.of_main.contains("/lib/plain/B.JPG"));
  EXPECT_EQ(m.paired_videos, (std::unordered_set<std::string>{d + "/IMG_1.MOV"}));
  EXPECT_EQ(m.lone_sidecars, (V{d + "/IMG_9.xmp"}));
}

TEST(Companions, ALivePhotoIsPairedByAppleIdentifierBeforeNameAndTime) {
  const std::string d = "/lib/DCIM";
  const std::string A = "5A1B2C3D-0000-4000-8000-00000000ABCD";
  const std::string B = "0F0E0D0C-1111-4222-8333-444455556666";
  const std::string C = "99999999-2222-4333-8444-555566667777";
  const std::vector<MainFile> mains = {
      // Renamed by an export and filed apart, hours off: the identifier still pairs them.
      {d + "/IMG_1.HEIC", "2024-05-01T10:00:00", A},
      {"/lib/export/clip_0007.mov", "2024-05-01T17:00:00", A},
      // Same name and time, but two different Live Photos: not a pair.
      {d + "/IMG_2.HEIC", "2024-05-01T11:00:00", B},
      {d + "/IMG_2.MOV", "2024-05-01T11:00:01", A},
      // Only one half carries an identifier: name and time decide.
      {d + "/IMG_3.HEIC", "2024-05-01T12:00:00", std::nullopt},
      {d + "/IMG_3.MOV", "2024-05-01T12:00:01", C},
  };
  const std::vector<std::string> files = {d + "/IMG_1.HEIC", "/lib/export/clip_0007.mov",
                                          d + "/IMG_2.HEIC", d + "/IMG_2.MOV",
                                          d + "/IMG_3.HEIC", d + "/IMG_3.MOV"};
  const CompanionMatch m = match_companions(files, mains);
  using V = std::vector<std::string>;
  EXPECT_EQ(m.of_main.at(d + "/IMG_1.HEIC"), (V{"/lib/export/clip_0007.mov"}));
  EXPECT_FALSE(m.of_main.contains(d + "/IMG_2.HEIC"));
  EXPECT_EQ(m.of_main.at(d + "/IMG_3.HEIC"), (V{d + "/IMG_3.MOV"}));
  EXPECT_EQ(m.paired_videos,
            (std::unordered_set<std::string>{"/lib/export/clip_0007.mov", d + "/IMG_3.MOV"}));
  // The renamed video takes its photo's new name, keeping its own suffix.
  EXPECT_EQ(companion_new_name("IMG_1.HEIC", "clip_0007.mov", "2024-05-01_Trip_001.HEIC"),
            "2024-05-01_Trip_001.mov");
}

TEST(Companions, EachKeepsItsOwnNamingStyle) {
  const struct {
    const char* main;
    const char* companion;
    const char* renamed;
    const char* expected;
  } cases[] = {
      {"IMG_1.HEIC", "IMG_1.MOV", "2024-05-01_Beach_001.HEIC", "2024-05-01_Beach_001.MOV"},
      {"IMG_1.HEIC", "IMG_1.AAE", "new.HEIC", "new.AAE"},
      {"DSC_3.JPG", "DSC_3.NEF.xmp", "new.JPG", "new.NEF.xmp"},
      {"DSC_3.JPG", "DSC_3.xmp", "new.JPG", "new.xmp"},
      {"img_2.jpg", "IMG_2.jpg.json", "new.jpg", "new.jpg.json"},
      {"IMG_2.jpg", "IMG_2.jpg.supplemental-metadata.json", "new.jpg",
       "new.jpg.supplemental-metadata.json"},
      {"IMG_2.jpg", "IMG_2.jpg.json", "IMG_2.jpg", "IMG_2.jpg.json"},
      {"a_rather_long_photo_name_from_google_1234.jpg",
       "a_rather_long_photo_name_from_google_1234.jpg.json", "short.jpg", "short.jpg.json"},
      // Cut inside the suffix: made again for the new name by the same rule.
      {"a_rather_long_photo_name_from_google_photos_12345.jpg",
       "a_rather_long_photo_name_from_google_photos_12345.json", "b.jpg", "b.json"},
      {"a_rather_long_photo_name_from_google_photos_123456.jpg",
       "a_rather_long_photo_name_from_google_photos_12345.json", "b.jpg",
       "b.jpg.supplemental-metadata.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(companion_new_name(c.main, c.companion, c.renamed), c.expected) << c.companion;
}

}  // namespace
}  // namespace nimbrel
