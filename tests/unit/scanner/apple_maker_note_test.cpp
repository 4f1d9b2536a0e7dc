// Apple's ContentIdentifier, read from the maker note of a Live Photo's still and from
// its video, and what damaged or foreign maker notes give: nothing, never a crash.
#include "scanner/apple_maker_note.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "scanner/photo_reader.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* IDENTIFIER = "5A1B2C3D-0000-4000-8000-00000000ABCD";

fs::path fixture(const std::string& folder, const std::string& name) {
  return fs::path(NIMBREL_SOURCE_DIR) / "tests/fixtures" / folder / name;
}

// `bytes` of `value`, in the note's byte order.
std::string number(std::uint32_t value, int bytes, bool big) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (big ? bytes - 1 - i : i);
    out[static_cast<std::size_t>(i)] = static_cast<char>((value >> shift) & 0xFF);
  }
  return out;
}

// An Apple maker note as an iPhone writes it: a version entry, then the identifier as
// ASCII at an offset from the note's start.
std::string apple_note(const std::string& id, bool big = true) {
  const std::string value = id + '\0';
  std::string note("Apple iOS\0", 10);
  note += number(1, 2, true);
  note += big ? "MM" : "II";
  note += number(2, 2, big);
  note += number(0x0001, 2, big) + number(9, 2, big) + number(1, 4, big) + number(14, 4, big);
  const std::uint32_t at = 14 + 2 + 2 * 12 + 4;
  note += number(0x0011, 2, big) + number(2, 2, big) +
          number(static_cast<std::uint32_t>(value.size()), 4, big) + number(at, 4, big);
  note += number(0, 4, big);
  return note + value;
}

TEST(AppleMakerNote, BothHalvesOfALivePhotoCarryTheSameIdentifier) {
  // live_still.jpg: a small JPEG with an Apple maker note written by exiftool (see the
  // fixtures' README); live.mov: the video with Apple's QuickTime key.
  const struct {
    fs::path file;
    std::optional<std::string> identifier;
  } cases[] = {
      {fixture("media", "live_still.jpg"), IDENTIFIER},
      {fixture("media", "live.mov"), IDENTIFIER},
      {fixture("media", "phone.mp4"), std::nullopt},
      {fixture("photos", "landscape.jpg"), std::nullopt},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    const FileReading reading = read_single_file(c.file.string());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reading.photo) << c.file;
    EXPECT_EQ(reading.photo->content_identifier, c.identifier) << c.file;
  }
}

TEST(AppleMakerNote, DamagedOrForeignNotesGiveNothing) {
  const std::string good = apple_note(IDENTIFIER);
  ASSERT_EQ(apple_content_identifier(good), IDENTIFIER);
  EXPECT_EQ(apple_content_identifier(apple_note(IDENTIFIER, false)), IDENTIFIER) << "II order";
  // Four bytes or fewer sit inside the entry itself.
  std::string inline_value = good.substr(0, 14 + 2 + 12) + number(0x0011, 2, true) +
                             number(2, 2, true) + number(4, 4, true) + std::string("abc\0", 4) +
                             number(0, 4, true);
  inline_value.replace(14, 2, number(2, 2, true));
  EXPECT_EQ(apple_content_identifier(inline_value), "abc");

  const auto patched = [&good](std::size_t at, const std::string& bytes) {
    std::string note = good;
    note.replace(at, bytes.size(), bytes);
    return note;
  };
  const std::size_t entry = 14 + 2 + 12;  // the identifier's directory entry
  const std::pair<const char*, std::string> cases[] = {
      {"another maker's note", patched(0, "Nikon\0")},
      {"an unknown byte order", patched(12, "XX")},
      {"a directory that claims 65535 entries", patched(14, number(0xFFFF, 2, true))},
      {"a value offset past the end", patched(entry + 8, number(0xFFFFFFF0, 4, true))},
      {"a value length past the end", patched(entry + 4, number(120, 4, true))},
      {"a length beyond any identifier", patched(entry + 4, number(0xFFFFFFFF, 4, true))},
      {"a number where text belongs", patched(entry + 2, number(4, 2, true))},
      {"an empty text", patched(good.size() - 37, std::string(1, '\0'))},
      {"text that is not UTF-8", patched(good.size() - 37, "\xff\xfe")},
      {"nothing at all", ""},
  };
  for (const auto& [what, note] : cases)
    EXPECT_EQ(apple_content_identifier(note), std::nullopt) << what;
  // Every cut of a good note: the identifier whole, or nothing.
  for (std::size_t n = 0; n < good.size(); ++n) {
    const auto id = apple_content_identifier(good.substr(0, n));
    EXPECT_TRUE(!id || *id == IDENTIFIER) << n;
  }
}

}  // namespace
}  // namespace nimbrel
