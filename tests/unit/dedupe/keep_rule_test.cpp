// The keep rule's sentence for each way a group can be decided, word for word, since the
// page shows it as it is.
#include "dedupe/keep_rule.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// Builds a candidate without a catalogue. The filename follows from the id (2 gives p2.jpg), which
// is how the expected sentences can quote it; nullopt stands for an unknown dimension or a missing
// score.
KeepCandidate photo(std::int64_t id, std::optional<std::int64_t> w, std::optional<std::int64_t> h,
                    std::int64_t bytes, std::optional<double> quality, bool metadata) {
  KeepCandidate c;
  c.id = id;
  c.filename = "p" + std::to_string(id) + ".jpg";
  c.width = w;
  c.height = h;
  c.file_size = bytes;
  c.quality = quality;
  c.camera_metadata = metadata;
  return c;
}

// Each row ties on the criteria before the one it tests and often favours the other photo on those
// after it, so both the choice and the sentence depend on that criterion. The sizes are worked in
// units of 1024: 304128 / 1024 is 297 KB and 812032 / 1024 is 793 KB, while 1048576 and 1048577
// would read the same when rounded and are therefore given in bytes. In the last row each photo
// lacks one dimension, which is enough to make its size unknown.
TEST(KeepRule, EachRuleGivesItsReason) {
  const struct {
    const char* what;
    std::vector<KeepCandidate> group;
    // An id, not a position: in the row with ids 7 and 4 the kept photo is the second of the
    // group.
    std::int64_t keeps;
    std::string reason;
  } cases[] = {
      {"more pixels beat metadata, size and score",
       {photo(1, 2000, 1500, 900000, 90, true), photo(2, 4000, 3000, 500000, 20, false)},
       2,
       "Kept because it has the most pixels: 4000 \u00D7 3000, against 2000 \u00D7 1500 for the "
       "next largest copy."},
      {"an unknown size counts as no pixels",
       {photo(1, std::nullopt, std::nullopt, 900000, 90, true), photo(2, 10, 10, 10, 0, false)},
       2,
       "Kept because it has the most pixels: 10 \u00D7 10, against an unknown size for the next "
       "largest copy."},
      {"the camera's metadata beats a larger file and a higher score",
       {photo(1, 800, 600, 900000, 90, false), photo(2, 800, 600, 300000, 20, true)},
       2,
       "It has as many pixels as the next copy (800 \u00D7 600), and it is kept because it still "
       "carries its camera\u2019s metadata (capture time or camera), which \u201Cp1.jpg\u201D has "
       "lost."},
      {"the larger file beats a higher score",
       {photo(1, 800, 600, 304128, 90, true), photo(2, 800, 600, 812032, 40, true)},
       2,
       "It has as many pixels as the next copy (800 \u00D7 600); both carry their camera\u2019s "
       "metadata; it is kept as the larger file, the less compressed: 793 KB against 297 KB."},
      {"sizes that round alike are told apart by their bytes",
       {photo(1, 800, 600, 1048576, 90, false), photo(2, 800, 600, 1048577, 10, false)},
       2,
       "It has as many pixels as the next copy (800 \u00D7 600); neither carries camera metadata; "
       "it is kept as the larger file, the less compressed: 1,048,577 bytes against 1,048,576."},
      {"then the quality score, a photo not analysed counting as 0",
       {photo(1, 800, 600, 5000, std::nullopt, false), photo(2, 800, 600, 5000, 0.5, false)},
       2,
       "It has as many pixels as the next copy (800 \u00D7 600); neither carries camera metadata; "
       "the files are the same size, and it is kept for its higher quality score: 0.5 against 0 "
       "(not analysed)."},
      {"equal in everything: the lowest id, whatever the order given",
       {photo(7, 800, 600, 5000, 50, true), photo(4, 800, 600, 5000, 50, true)},
       4,
       "It has as many pixels as the next copy (800 \u00D7 600); both carry their camera\u2019s "
       "metadata; the files are the same size and the quality scores equal, so the one "
       "catalogued first is kept."},
      {"sizes unknown everywhere",
       {photo(1, std::nullopt, 600, 5, 0.1, false), photo(2, 800, std::nullopt, 5, 0.2, false)},
       2,
       "The copies\u2019 pixel sizes are unknown; neither carries camera metadata; the files are "
       "the same size, and it is kept for its higher quality score: 0.2 against 0.1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // best_member returns a position in the group, so it is turned into an id before comparing.
    EXPECT_EQ(c.group[best_member(c.group)].id, c.keeps);
    // The second argument lists the ids marked as kept. Passing the rule's own choice brings out
    // the rule's explanation; another set gives the sentence for a choice made by hand.
    EXPECT_EQ(keep_reason(c.group, {c.keeps}), c.reason);
  }
}

// Against photo 1 the metadata would decide, but photo 2 ranks second and has metadata too, so the
// sentence must go on to the file size: 900 B against 700 B.
TEST(KeepRule, TheDeciderIsTheRunnerUpNotTheFirstOther) {
  // Three copies of one size: the kept one differs from the runner-up only by its size.
  const std::vector<KeepCandidate> group = {photo(1, 800, 600, 100, 99, false),
                                            photo(2, 800, 600, 700, 10, true),
                                            photo(3, 800, 600, 900, 10, true)};
  // Position 2 holds the photo with id 3, the id passed to keep_reason below.
  EXPECT_EQ(best_member(group), 2u);
  EXPECT_EQ(
      keep_reason(group, {3}),
      "It has as many pixels as the next copy (800 \u00D7 600); both carry their camera\u2019s "
      "metadata; it is kept as the larger file, the less compressed: 900 B against 700 B.");
}

TEST(KeepRule, TheUsersChoiceIsSaidToBeTheirs) {
  // Photo 1 wins by the rule with 12,000,000 pixels against 3,000,000, so keeping photo 2 departs
  // from it even though photo 2 scores higher.
  const std::vector<KeepCandidate> group = {photo(1, 4000, 3000, 5, 0.1, true),
                                            photo(2, 2000, 1500, 5, 0.9, false),
                                            photo(3, 2000, 1500, 5, 0.9, false)};
  EXPECT_EQ(keep_reason(group, {2}),
            "Chosen by hand: \u201Cp2.jpg\u201D is kept, where the rule (most pixels, then the "
            "camera\u2019s metadata, then the larger file, then the quality score) would keep "
            "\u201Cp1.jpg\u201D.");
  // Keeping more than one photo counts as a choice by hand even when the rule's own pick is among
  // them. rfind from position 0 returns 0 only when the text starts with the phrase, so the rest
  // of the sentence is left open here.
  EXPECT_EQ(keep_reason(group, {1, 3})
                .rfind("Chosen by hand: \u201Cp1.jpg\u201D and \u201Cp3.jpg\u201D are kept", 0),
            0u);
  // With no kept id there is no photo to explain, so the sentence states the consequence instead.
  EXPECT_EQ(keep_reason(group, {}),
            "No photo of this group is marked to keep, so all of them count as duplicates when "
            "organising. Choose one below.");
}

// Any one of the three values is enough by itself.
TEST(KeepRule, CameraMetadataIsACaptureTimeOrACamera) {
  EXPECT_FALSE(has_camera_metadata(std::nullopt, std::nullopt, std::nullopt));
  // Empty text counts as absent, just like nullopt; otherwise a blank field would outrank a larger
  // file.
  EXPECT_FALSE(has_camera_metadata("", "", ""));
  EXPECT_TRUE(has_camera_metadata("2023-07-01T10:00:00", std::nullopt, std::nullopt));
  EXPECT_TRUE(has_camera_metadata(std::nullopt, "Google", std::nullopt));
  EXPECT_TRUE(has_camera_metadata(std::nullopt, std::nullopt, "Pixel 7"));
}

}  // namespace
}  // namespace nimbrel
