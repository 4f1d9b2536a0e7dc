// Decoding, conversion, thumbnails and face crops on real encoded files.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "common/errors.h"
#include "image_fixtures.h"
#include "imaging/image_io.h"
#include "imaging/jpeg_codec.h"

namespace nimbrel {
namespace {

using test::decode;
using test::Decoded;
using test::gradient_rgb;
using test::TempDir;
using test::write_file;
using vips::VImage;

// Colour of a gradient_rgb pixel, for comparing against decoded output.
std::vector<double> gradient_at(int x, int y, int width, int height) {
  // Red rises from 0 at the left edge to 255 at the right, green does the same from top to bottom,
  // and blue stays at 128. Dividing by size minus one puts exactly 255 on the last pixel, so both
  // sides must be larger than 1.
  return {x * 255.0 / (width - 1), y * 255.0 / (height - 1), 128.0};
}

// Compares the first three bands only, so an alpha band goes unnoticed here and callers check the
// band count themselves. A failed ASSERT_GE leaves this helper, not the test that called it.
void expect_colour_near(const VImage& image, int x, int y, const std::vector<double>& expected,
                        double tolerance) {
  const std::vector<double> got = image.getpoint(x, y);
  ASSERT_GE(got.size(), 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_NEAR(got[b], expected[b], tolerance) << "band " << b << " at (" << x << ", " << y << ")";
  }
}

std::string save_as(const TempDir& dir, const std::string& name, const VImage& image) {
  const std::string path = (dir / name).string();
  // libvips picks the encoder from the suffix of the path, so the name decides the file format. A
  // second call with the same name replaces the file.
  image.write_to_file(path.c_str());
  return path;
}

TEST(Thumbnail, FitsWithinTheBoxKeepingAspectAndNeverEnlarges) {
  // The expected sides come from scaling the longer side to the box, rounding the other and
  // keeping it at 1 or more: 301 x 300 gives 300 * 300 / 301 = 299.003, so 299, and 2 x 900 gives
  // 0.67, so 1. The 200 x 150 source already fits and keeps its size.
  const struct {
    int width, height;
    const char* suffix;
    int size;
    int want_width, want_height;
  } cases[] = {
      {4000, 3000, ".jpg", 300, 300, 225}, {4000, 3000, ".jpg", 1000, 1000, 750},
      {3000, 4000, ".jpg", 300, 225, 300}, {200, 150, ".jpg", 300, 200, 150},
      {2400, 1800, ".jpg", 300, 300, 225}, {4000, 3000, ".png", 300, 300, 225},
      {301, 300, ".png", 300, 300, 299},   {2, 900, ".png", 300, 1, 300},
      {900, 2, ".png", 300, 300, 1},       {300, 300, ".png", 300, 300, 300},
      {1000, 1000, ".jpg", 1, 1, 1},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + c.suffix + " in " +
                 std::to_string(c.size));
    // Cases with the same suffix write to the same path, so a decode remembered by file name would
    // show up as a wrong size: 3000 x 4000 follows 4000 x 3000 under one name.
    const std::string path =
        save_as(dir, "source" + std::string(c.suffix), gradient_rgb(c.width, c.height));
    const Decoded thumb = decode(make_thumb(path, c.size));
    EXPECT_EQ(thumb.width, c.want_width);
    EXPECT_EQ(thumb.height, c.want_height);
    EXPECT_EQ(thumb.bands, 3);
    EXPECT_FALSE(thumb.has_exif);
  }
}

TEST(Thumbnail, ShowsThePictureNotJustItsSize) {
  TempDir dir;
  const std::string path = save_as(dir, "g.jpg", gradient_rgb(4000, 3000));
  const Decoded thumb = decode(make_thumb(path, 300));
  // The thumbnail of a gradient is the same gradient at the smaller size, so the expected colour
  // is computed on 300 x 225. The two corners and the middle, where red and green are both near
  // 128, would expose a flipped, cropped or blank picture.
  expect_colour_near(thumb.image, 0, 0, gradient_at(0, 0, 300, 225), 8);
  expect_colour_near(thumb.image, 150, 112, gradient_at(150, 112, 300, 225), 8);
  expect_colour_near(thumb.image, 299, 224, gradient_at(299, 224, 300, 225), 8);
}

TEST(Thumbnail, DropsAlphaWithoutBlending) {
  // Fully transparent red: blending or premultiplying would turn it black or white.
  TempDir dir;
  // Arithmetic on a libvips image yields floating point, hence the cast back to 8 bits. The sRGB
  // tag then makes the fourth band count as alpha instead of a plain extra channel.
  const VImage rgba = (VImage::black(640, 640, VImage::option()->set("bands", 4)) +
                       std::vector<double>{200, 30, 40, 0})
                          .cast(VIPS_FORMAT_UCHAR)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const std::string path = save_as(dir, "clear.png", rgba);
  // The 640 pixel source is shrunk for 300 and keeps its size for 1000, so alpha has to be dropped
  // whether or not a resize takes place.
  for (const int size : {300, 1000}) {
    const Decoded thumb = decode(make_thumb(path, size));
    EXPECT_EQ(thumb.bands, 3);
    expect_colour_near(thumb.image, thumb.width / 2, thumb.height / 2, {200, 30, 40}, 4);
  }
}

TEST(Thumbnail, ExpandsGreyAndSixteenBitImagesToRgb) {
  TempDir dir;
  // The red band alone varies with x and not with y, which makes it a horizontal grey ramp.
  const VImage grey = gradient_rgb(320, 240).extract_band(0).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  // Multiplying by 257 stretches 0..255 onto 0..65535 exactly (255 * 257 = 65535), so the 16-bit
  // picture shows the same colours as the 8-bit one. The product is floating point and needs the
  // second cast.
  const VImage deep = (gradient_rgb(320, 240).cast(VIPS_FORMAT_USHORT) * 257)
                          .cast(VIPS_FORMAT_USHORT)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  for (const auto& path : {save_as(dir, "grey.png", grey), save_as(dir, "deep.png", deep)}) {
    SCOPED_TRACE(path);
    const Decoded thumb = decode(make_thumb(path, 300));
    EXPECT_EQ(thumb.bands, 3);
    EXPECT_EQ(thumb.width, 300);
    // Column 150 of 300 has its centre at (150 + 0.5) * 320 / 300 - 0.5 = 160.03 in the source, so
    // it should show the ramp's value at column 160, about 127.9. A 16-bit image cut down by
    // clipping instead of scaling would be near 255.
    const double expected_red = 160 * 255.0 / 319;
    EXPECT_NEAR(thumb.image.getpoint(150, 112)[0], expected_red, 8);
  }
}

TEST(Thumbnail, RefusesBadSizesAndUndecodableFiles) {
  TempDir dir;
  const std::string good = save_as(dir, "good.jpg", gradient_rgb(64, 48));
  // Sizes outside 1..MAX_THUMB_SIZE are the caller's mistake, refused before any read.
  for (const int size : {0, -5, MAX_THUMB_SIZE + 1, 100000}) {
    SCOPED_TRACE(size);
    try {
      // No file of this name is created in the directory, so the refusal cannot depend on image
      // content.
      make_thumb((dir / "missing.jpg").string(), size);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
    }
  }
  // The upper limit itself is allowed, and the 64 pixel wide source is still not enlarged.
  EXPECT_EQ(decode(make_thumb(good, MAX_THUMB_SIZE)).width, 64);

  const std::string jpeg = test::jpeg_bytes(gradient_rgb(640, 480));
  // The first half keeps the JPEG start marker, so the file is recognised as a JPEG and has to
  // fail later, for its missing data.
  write_file(dir / "truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
  write_file(dir / "text.jpg", "this is not a picture\n");
  write_file(dir / "empty.jpg", "");
  for (const char* name : {"truncated.jpg", "text.jpg", "empty.jpg", "missing.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(make_thumb((dir / name).string(), 300), ImageError);
  }
}

TEST(FaceCrop, WorkedExampleCutsTheMarginBox) {
  // Box (100, 50, 80, 100) in 640 x 480: margins 24 and 40, crop (76, 10)-(204, 190).
  TempDir dir;
  const std::string path = save_as(dir, "face.png", gradient_rgb(640, 480));
  // The margins are 30% of the box width on the left and right and 40% of its height above and
  // below: 80 * 0.3 = 24 and 100 * 0.4 = 40.
  const Decoded crop = decode(make_face_crop(path, 100, 50, 80, 100));
  EXPECT_EQ(crop.width, 128);
  EXPECT_EQ(crop.height, 180);
  EXPECT_EQ(crop.bands, 3);
  EXPECT_FALSE(crop.has_exif);
  expect_colour_near(crop.image, 0, 0, gradient_at(76, 10, 640, 480), 5);
  // The crop's right and bottom edges are exclusive: its last pixel is (76 + 127, 10 + 179) =
  // (203, 189), one short of (204, 190).
  expect_colour_near(crop.image, 127, 179, gradient_at(203, 189, 640, 480), 5);
}

TEST(FaceCrop, ClipsToThePhotoAndFitsTheBox) {
  // The first box has margins 15 and 20, of which only the right and bottom ones lie in the photo:
  // 50 + 15 = 65 and 50 + 20 = 70. The last one reaches from x 10 to 490 and from y -20, clipped
  // to 0, to 520; fitting 520 into 200 turns 480 into 184.6, so 185.
  const struct {
    int image_w, image_h;
    int x, y, w, h;
    int left, top, want_w, want_h;
  } cases[] = {
      // At the top left corner the crop starts at (0, 0).
      {640, 480, 0, 0, 50, 50, 0, 0, 65, 70},
      // Past the right and bottom edges it stops at the photo's border.
      {640, 480, 600, 440, 80, 100, 576, 400, 64, 80},
      // A crop larger than 200 x 200 is fitted: 480 x 520 becomes 185 x 200.
      {1000, 1000, 100, 100, 300, 300, -1, -1, 185, 200},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE("box at " + std::to_string(c.x) + "," + std::to_string(c.y));
    const std::string path = save_as(dir, "p.png", gradient_rgb(c.image_w, c.image_h));
    const Decoded crop = decode(make_face_crop(path, c.x, c.y, c.w, c.h));
    EXPECT_EQ(crop.width, c.want_w);
    EXPECT_EQ(crop.height, c.want_h);
    // A left of -1 marks a crop that was scaled down, where a crop pixel no longer stands for one
    // photo pixel and the corner colour is not compared.
    if (c.left >= 0) {
      expect_colour_near(crop.image, 0, 0, gradient_at(c.left, c.top, c.image_w, c.image_h), 5);
    }
  }
}

TEST(FaceCrop, BoxOutsideThePhotoIsAnError) {
  TempDir dir;
  const std::string path = save_as(dir, "p.png", gradient_rgb(64, 48));
  // Even with its margin of 6 this box starts at x 494, far right of a 64 pixel wide photo, so
  // clipping leaves nothing.
  EXPECT_THROW(make_face_crop(path, 500, 10, 20, 20), ImageError);
  // Margins grow with the box, so an empty box inside the photo has an empty crop too.
  EXPECT_THROW(make_face_crop(path, 10, 10, 0, 0), ImageError);
}

TEST(Decoding, ReadsEveryPhotoFormatFromItsContent) {
  TempDir dir;
  const VImage picture = gradient_rgb(96, 64);
  // The tolerance follows the encoder: 1.0 for lossless formats covers the fraction lost when the
  // gradient was stored in 8 bits, and the lossy ones get more.
  struct Case {
    std::string name;
    double tolerance;
  };
  std::vector<Case> cases = {{save_as(dir, "a.jpg", picture), 6},
                             {save_as(dir, "a.png", picture), 1.0},
                             {save_as(dir, "a.webp", picture), 10},
                             {save_as(dir, "a.tif", picture), 1.0}};
  const std::string bmp = (dir / "a.bmp").string();
  // libvips has no BMP writer of its own, so this one goes through ImageMagick, with the format
  // named explicitly.
  picture.magicksave(bmp.c_str(), VImage::option()->set("format", "bmp"));
  cases.push_back({bmp, 1.0});
  const std::string heic = (dir / "a.heic").string();
  picture.heifsave(heic.c_str());
  cases.push_back({heic, 12});
  // A name says nothing: PNG bytes under a JPEG name are read as PNG.
  write_file(dir / "png-named.jpg", test::read_file(dir / "a.png"));
  cases.push_back({(dir / "png-named.jpg").string(), 1.0});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VImage rgb = read_rgb8(c.name);
    EXPECT_EQ(rgb.width(), 96);
    EXPECT_EQ(rgb.height(), 64);
    EXPECT_EQ(rgb.bands(), 3);
    EXPECT_EQ(rgb.format(), VIPS_FORMAT_UCHAR);
    expect_colour_near(rgb, 48, 32, gradient_at(48, 32, 96, 64), c.tolerance);
  }
}

TEST(Decoding, RefusesWhatIsNoPhoto) {
  TempDir dir;
  const std::string jpeg = test::jpeg_bytes(gradient_rgb(640, 480));
  write_file(dir / "truncated.jpg", jpeg.substr(0, jpeg.size() * 2 / 3));
  // libvips can render SVG when built with librsvg, so being loadable is not enough to count as a
  // photo.
  write_file(dir / "drawing.jpg",
             "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'></svg>");
  std::filesystem::create_directory(dir / "folder.jpg");
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"truncated.jpg", ""},
      {"drawing.jpg", ""},
      {"folder.jpg", "directory"},
      {"missing.jpg", "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_rgb8((dir / c.name).string());
      ADD_FAILURE() << "decoded";
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      // libvips ends the entries of its error buffer with a newline, so a message passed on
      // unchanged would fail here.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

TEST(Decoding, RefusesEnormousDeclaredSizesFromTheHeader) {
  TempDir dir;
  // As 8-bit RGB, 100000 x 100000 pixels would take 30 GB, so the refusal has to come from the
  // declared size and not from a failed allocation.
  write_file(dir / "huge.png", test::forged_png(100000, 100000));
  write_file(dir / "huge.jpg",
             test::with_jpeg_size(test::jpeg_bytes(gradient_rgb(64, 48)), 65000, 65000));
  for (const char* name : {"huge.png", "huge.jpg"}) {
    SCOPED_TRACE(name);
    try {
      // No pixels are requested here: opening alone must refuse the file. The make_thumb call
      // below checks that the refusal also reaches callers as an ImageError.
      open_image((dir / name).string());
      ADD_FAILURE() << "opened";
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
    EXPECT_THROW(make_thumb((dir / name).string(), 300), ImageError);
  }
}

TEST(Decoding, ShrinkOnLoadStillCatchesTruncation) {
  // The reduced-scale JPEG decode must still read the whole entropy-coded stream.
  TempDir dir;
  // Texture keeps the entropy-coded data large, so the 2000 bytes cut off below take away picture
  // data and not just the end marker.
  const std::string jpeg = test::jpeg_bytes(test::textured_rgb(1600, 1200, 7));
  write_file(dir / "cut.jpg", jpeg.substr(0, jpeg.size() - 2000));
  const std::string path = (dir / "cut.jpg").string();
  EXPECT_THROW(pixels_of(decode_pixels(path, open_image(path), 8)), ImageError);
}

// One verdict per file: what the scan's decoder (libvips) reads, every other decoding
// path reads too, and what it refuses, they refuse.
TEST(Decoding, EveryPathGivesTheSameVerdict) {
  TempDir dir;
  const VImage picture = test::textured_rgb(2400, 1800, 11);
  const std::string baseline = test::jpeg_bytes(picture);
  VipsBlob* blob = picture.jpegsave_buffer(VImage::option()->set("interlace", true));
  std::size_t size = 0;
  // The bytes belong to the blob, so they are copied into the string before the reference is
  // dropped.
  const void* data = vips_blob_get(blob, &size);
  const std::string progressive(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  // The readable flag is the verdict expected of each path below. The run of 0xFF replaces 4096
  // bytes in place, so that file keeps its length and its end marker, and only the data in the
  // middle is bad.
  const struct {
    const char* name;
    std::string bytes;
    bool readable;
  } cases[] = {
      // Some cameras and editors leave out the closing marker; every pixel is there.
      {"no-end-marker.jpg", baseline.substr(0, baseline.size() - 2), true},
      {"progressive-no-end-marker.jpg", progressive.substr(0, progressive.size() - 2), true},
      {"cut-in-the-data.jpg", baseline.substr(0, baseline.size() - 3000), false},
      {"progressive-cut-in-a-scan.jpg", progressive.substr(0, progressive.size() - 3000), false},
      // As a camera's damaged flash block leaves it: a run of 0xFF in the middle of the
      // data. Viewers that ignore libjpeg's warnings show the rows above it and grey below.
      {"run-of-ff-in-the-data.jpg",
       baseline.substr(0, baseline.size() / 2) + std::string(4096, '\xFF') +
           baseline.substr(baseline.size() / 2 + 4096),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    write_file(path, c.bytes);
    // Runs one decoding path and compares its outcome with the expected verdict. Only ImageError
    // counts as a refusal; another exception type leaves the lambda and fails the test.
    const auto reads = [&](const char* what, const std::function<void()>& decode_it) {
      try {
        decode_it();
        EXPECT_TRUE(c.readable) << what << " read it";
      } catch (const ImageError& e) {
        EXPECT_FALSE(c.readable) << what << ": " << e.what();
      }
    };
    reads("libvips at 1/8, as the scan", [&] {
      const OpenedImage opened = open_image(path);
      pixels_of(decode_pixels(path, opened, 8));
    });
    reads("the scan's hash source", [&] {
      // The file is opened anew for each path, so no path can profit from what an earlier one has
      // decoded.
      const OpenedImage opened = open_image(path);
      pixels_of(resize_to(to_rgb8(decode_pixels(path, opened, 8)), 32, 32));
    });
    // 300 takes the DC-only pass at 1/8, 1600 libjpeg at 1/1, 1200 libjpeg at 1/2.
    for (const int size : {300, 1200, 1600}) {
      // The temporary string behind c_str() lives until the end of the full expression, which
      // covers the whole call.
      reads(("thumbnail " + std::to_string(size)).c_str(), [&] { make_thumb(path, size); });
    }
    reads("rows, as the analysis", [&] {
      JpegReader reader(path);
      // The receiver ignores the rows because some may arrive before damage is found; the verdict
      // is whether the call returns or throws.
      reader.decode_rgb_rows([](int, const std::uint8_t*) {});
    });
    reads("face detection's decode", [&] { read_rgb8_reduced(path, open_image(path), 640, 480); });
  }
}

}  // namespace
}  // namespace nimbrel
