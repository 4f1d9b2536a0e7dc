// The decode budget: reservations that wait instead of piling up, refusals for what can
// never fit, and the hostile files that made decodes hold far too much.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "image_fixtures.h"
#include "imaging/decode_budget.h"
#include "imaging/image_io.h"
#include "imaging/jpeg_codec.h"
#include "jpeg_builder.h"

namespace nimbrel {
namespace {

using test::TempDir;

// Spins (yielding) until `budget` has `n` reservations waiting.
void wait_for_waiters(const DecodeBudget& budget, int n) {
  while (budget.waiting() < n) std::this_thread::yield();
}

TEST(DecodeBudget, RefusesWhatCanNeverFitAndHoldsNothingForIt) {
  DecodeBudget budget(1000);
  try {
    budget.reserve(1001, "test image");
    ADD_FAILURE() << "reserved more than the budget";
  } catch (const ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("decode budget"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("test image"), std::string::npos) << e.what();
  }
  EXPECT_EQ(budget.in_use(), 0);
  const DecodeBudget::Reservation whole = budget.reserve(1000);
  EXPECT_EQ(budget.in_use(), 1000);
}

TEST(DecodeBudget, AReservationWaitsUntilEnoughIsGivenBack) {
  DecodeBudget budget(100);
  auto first = std::make_unique<DecodeBudget::Reservation>(budget.reserve(80));
  std::atomic<bool> given_back{false};
  std::atomic<bool> got_it_early{false};
  std::thread second([&] {
    const DecodeBudget::Reservation r = budget.reserve(50);
    if (!given_back) got_it_early = true;
  });
  wait_for_waiters(budget, 1);
  EXPECT_EQ(budget.in_use(), 80);
  given_back = true;
  first.reset();
  second.join();
  EXPECT_FALSE(got_it_early);
  EXPECT_EQ(budget.in_use(), 0);
}

TEST(DecodeBudget, SmallDecodesAreNotHeldBehindAWaitingLargeOne) {
  DecodeBudget budget(100);
  auto held = std::make_unique<DecodeBudget::Reservation>(budget.reserve(60));
  std::atomic<bool> large_done{false};
  std::thread large([&] {
    const DecodeBudget::Reservation r = budget.reserve(90);
    large_done = true;
  });
  wait_for_waiters(budget, 1);
  {
    // Fits beside what is held: granted at once while the large one still waits.
    const DecodeBudget::Reservation small = budget.reserve(30);
    EXPECT_EQ(budget.in_use(), 90);
    EXPECT_FALSE(large_done);
  }
  held.reset();
  large.join();
  EXPECT_TRUE(large_done);
}

TEST(DecodeBudget, AWaiterFailsWhenTheBudgetShrinksBelowItsNeed) {
  DecodeBudget budget(100);
  const DecodeBudget::Reservation held = budget.reserve(60);
  std::atomic<bool> failed{false};
  std::thread waiter([&] {
    try {
      budget.reserve(80);
    } catch (const ImageError&) {
      failed = true;
    }
  });
  wait_for_waiters(budget, 1);
  budget.set_capacity(70);
  waiter.join();
  EXPECT_TRUE(failed);
  EXPECT_EQ(budget.in_use(), 60);
}

TEST(DecodeBudget, MovedReservationsAreGivenBackOnce) {
  DecodeBudget budget(100);
  {
    DecodeBudget::Reservation a = budget.reserve(40);
    DecodeBudget::Reservation b = std::move(a);
    DecodeBudget::Reservation c = budget.reserve(10);
    c = std::move(b);
    EXPECT_EQ(budget.in_use(), 40);
  }
  EXPECT_EQ(budget.in_use(), 0);
}

// Sets the process budget for one test and puts the default back afterwards.
class ProcessBudget {
 public:
  explicit ProcessBudget(std::int64_t bytes) { DecodeBudget::process().set_capacity(bytes); }
  ~ProcessBudget() { DecodeBudget::process().set_capacity(DEFAULT_DECODE_BUDGET); }
};

TEST(HostileImages, AThumbnailLargerThanTheBudgetFailsClearly) {
  TempDir dir;
  const std::string path = (dir / "big.png").string();
  test::write_file(path, test::png_bytes(test::gradient_rgb(1000, 1000)));
  {
    const ProcessBudget budget(std::int64_t{1} << 20);
    try {
      make_thumb(path, 300);
      ADD_FAILURE() << "decoded past the budget";
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find("decode budget"), std::string::npos) << e.what();
    }
    EXPECT_EQ(DecodeBudget::process().in_use(), 0);
  }
  EXPECT_EQ(test::decode(make_thumb(path, 300)).width, 300);
}

TEST(HostileImages, AWebPReservesTheFramesItsDecoderHolds) {
  // libvips holds a whole RGBA frame of a WebP before any pixel leaves the loader, and
  // libwebp's lossless decoder a whole ARGB picture besides: at 1000 x 1000 that is 4 and
  // 8 MB on top of what a PNG of the same picture reserves (about 7 MB for this size).
  TempDir dir;
  const vips::VImage picture = test::gradient_rgb(1000, 1000);
  const std::string png = (dir / "p.png").string(), lossy = (dir / "lossy.webp").string(),
                    lossless = (dir / "lossless.webp").string();
  test::write_file(png, test::png_bytes(picture));
  picture.webpsave(lossy.c_str(), vips::VImage::option()->set("Q", 80));
  picture.webpsave(lossless.c_str(), vips::VImage::option()->set("lossless", true));
  const struct {
    const std::string& path;
    bool fits;
  } cases[] = {{png, true}, {lossy, true}, {lossless, false}};
  const ProcessBudget budget(12 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      EXPECT_EQ(test::decode(make_thumb(c.path, 300)).width, 300);
      EXPECT_TRUE(c.fits) << "decoded without reserving what its decoder holds";
    } catch (const ImageError& e) {
      EXPECT_FALSE(c.fits) << e.what();
      EXPECT_NE(std::string(e.what()).find("decode budget"), std::string::npos) << e.what();
    }
    EXPECT_EQ(DecodeBudget::process().in_use(), 0);
  }
}

TEST(HostileImages, ProgressiveJpegOf16384SquareThumbnailsWithinASmallBudget) {
  // About 1.5 MB on disk; libjpeg would hold some 512 MB of coefficients to decode it
  // at any scale. The thumbnail comes from its DC scans and fits a 100 MiB budget; a
  // larger view, which needs libjpeg, is refused by the budget before decoding.
  test::JpegSpec spec;
  spec.width = 16384;
  spec.height = 16384;
  spec.progressive = true;
  spec.quant = {{}};
  spec.quant[0].fill(8);
  std::vector<std::pair<std::uint8_t, int>> dc_lengths;
  for (int s = 0; s <= 11; ++s) dc_lengths.emplace_back(static_cast<std::uint8_t>(s), s + 1);
  spec.dc_tables = {test::HuffSpec::from_lengths(dc_lengths)};
  spec.ac_tables = {test::HuffSpec::from_lengths({{0x00, 1}, {0x01, 2}})};
  spec.block = [](int, int index) {
    // Each row of 2048 blocks starts dark (DC -100) and brightens by one every 8 blocks.
    int diff = index % 8 == 7 ? 1 : 0;
    if (index == 0) diff = -100;
    if (index != 0 && index % 2048 == 0) diff = -256;
    return test::Block{diff, {}};
  };
  TempDir dir;
  const std::string path = (dir / "huge.jpg").string();
  test::write_file(path, test::build_jpeg(spec));
  EXPECT_LT(test::read_file(path).size(), 2u << 20);

  const ProcessBudget budget(std::int64_t{100} << 20);
  const test::Decoded thumb = test::decode(make_thumb(path, 300));
  EXPECT_EQ(thumb.width, 300);
  EXPECT_EQ(thumb.height, 300);
  const double left = thumb.image.getpoint(2, 150)[0];
  const double right = thumb.image.getpoint(297, 150)[0];
  EXPECT_LT(left, right - 50);
  try {
    make_thumb(path, 3000);
    ADD_FAILURE() << "a libjpeg decode of it fitted 100 MiB";
  } catch (const ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("decode budget"), std::string::npos) << e.what();
  }
}

// A little-endian TIFF of `width` x `rows`, 8-bit grey, one row per strip, pixels 0x80.
std::string tiff_with_row_strips(std::uint32_t width, std::uint32_t rows) {
  std::string out;
  const auto u16 = [&out](std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const std::uint32_t entries = 9;
  const std::uint32_t ifd = 8;
  const std::uint32_t offsets_at = ifd + 2 + entries * 12 + 4;
  const std::uint32_t counts_at = offsets_at + rows * 4;
  const std::uint32_t pixels_at = counts_at + rows * 4;
  out += "II";
  u16(42);
  u32(ifd);
  u16(entries);
  const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                         std::uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    if (type == 3 && count == 1) {
      u16(value);
      u16(0);
    } else {
      u32(value);
    }
  };
  entry(256, 4, 1, width);                                  // ImageWidth
  entry(257, 4, 1, rows);                                   // ImageLength
  entry(258, 3, 1, 8);                                      // BitsPerSample
  entry(259, 3, 1, 1);                                      // no compression
  entry(262, 3, 1, 1);                                      // black is zero
  entry(273, 4, rows, rows == 1 ? pixels_at : offsets_at);  // StripOffsets
  entry(277, 3, 1, 1);                                      // SamplesPerPixel
  entry(278, 4, 1, 1);                                      // RowsPerStrip
  entry(279, 4, rows, rows == 1 ? width : counts_at);       // StripByteCounts
  u32(0);
  for (std::uint32_t r = 0; r < rows; ++r) u32(pixels_at + r * width);
  for (std::uint32_t r = 0; r < rows; ++r) u32(width);
  out.append(static_cast<std::size_t>(width) * rows, '\x80');
  return out;
}

TEST(HostileImages, TiffWithMillionsOfStripsFailsFromItsHeader) {
  TempDir dir;
  const std::string many = (dir / "strips.tif").string();
  test::write_file(many, tiff_with_row_strips(1, 2'000'000));
  try {
    open_image(many);
    ADD_FAILURE() << "opened";
  } catch (const ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("2000000 strips"), std::string::npos) << e.what();
  }
  EXPECT_THROW(make_thumb(many, 300), ImageError);

  // The same layout with a sane number of strips reads as ever.
  const std::string few = (dir / "few.tif").string();
  test::write_file(few, tiff_with_row_strips(40, 3000));
  const test::Decoded thumb = test::decode(make_thumb(few, 300));
  EXPECT_EQ(thumb.width, 4);
  EXPECT_EQ(thumb.height, 300);
}

}  // namespace
}  // namespace nimbrel
