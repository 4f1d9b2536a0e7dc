// Pictures as the user sees them: thumbnails, renditions and face crops turned upright by
// the EXIF orientation (all eight, mirrored ones included) and converted to sRGB by the
// embedded colour profile, checked against libvips' own autorotation and colour
// management on a real photo; and boxes found upright mapped back to the stored grid.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "image_fixtures.h"
#include "imaging/image_io.h"
#include "imaging/upright.h"

namespace nimbrel {
namespace {

using test::decode;
using test::Decoded;
using test::gradient_rgb;
using test::TempDir;
using test::write_file;
using vips::VImage;

constexpr std::uint16_t ORIENTATION = 0x0112;

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/photos" / name;
}

VImage real_photo(const std::string& name) {
  init_vips();
  return VImage::new_from_file(fixture(name).c_str()).copy_memory();
}

// The pixels to store so that a viewer honouring orientation `o` shows `upright`; made
// with libvips' turns, independently of the code under test.
VImage stored_for(const VImage& upright, int o) {
  switch (o) {
    case 2:
      return upright.fliphor();
    case 3:
      return upright.rot180();
    case 4:
      return upright.flipver();
    case 5:
      return upright.rot90().fliphor();
    case 6:
      return upright.rot270();
    case 7:
      return upright.rot90().flipver();
    case 8:
      return upright.rot90();
    default:
      return upright;
  }
}

std::string exif_with_orientation(int o, bool big_endian = false) {
  return test::ExifBuilder(big_endian)
      .shorts(test::ExifBuilder::ifd0, ORIENTATION, {static_cast<std::uint16_t>(o)})
      .build();
}

// Mean absolute difference over every sample of two images of one size.
double mean_difference(const VImage& a, const VImage& b) {
  EXPECT_EQ(a.width(), b.width());
  EXPECT_EQ(a.height(), b.height());
  if (a.width() != b.width() || a.height() != b.height()) return 1e9;
  return (a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT)).abs().avg();
}

VImage resized_to(const VImage& image, int width, int height) {
  if (image.width() == width && image.height() == height) return image;
  return image.resize(
      static_cast<double>(width) / image.width(),
      VImage::option()->set("vscale", static_cast<double>(height) / image.height()));
}

TEST(Orientation, ReadFromTheExifBlockInEitherByteOrder) {
  for (const bool big : {false, true}) {
    for (int o = 1; o <= 8; ++o)
      EXPECT_EQ(orientation_from_exif(exif_with_orientation(o, big)), o) << o << " big " << big;
    for (const int bad : {0, 9, 300})
      EXPECT_EQ(orientation_from_exif(exif_with_orientation(bad, big)), 1);
  }
  const std::string six = exif_with_orientation(6);
  EXPECT_EQ(orientation_from_exif(""), 1);
  EXPECT_EQ(orientation_from_exif("Exif\0\0II*\0"), 1);
  EXPECT_EQ(orientation_from_exif(six.substr(0, 16)), 1);  // the directory cut off
  EXPECT_EQ(orientation_from_exif("JFIF" + six.substr(4)), 1);
  EXPECT_EQ(orientation_from_exif(
                test::ExifBuilder().ascii(test::ExifBuilder::ifd0, 0x010F, "Canon").build()),
            1);
}

// Every orientation, in the direct JPEG path (each decode scale, 1/8 included), through
// libvips (TIFF), and as a face crop: what the user sees is the upright photo.
TEST(Orientation, ThumbnailsAreUprightForAllEightOrientations) {
  TempDir dir;
  for (const char* name : {"landscape.jpg", "portrait.jpg"}) {
    const VImage upright = real_photo(name);
    for (int o = 1; o <= 8; ++o) {
      SCOPED_TRACE(std::string(name) + " orientation " + std::to_string(o));
      const VImage stored = stored_for(upright, o);
      const std::string jpeg = (dir / ("o" + std::to_string(o) + ".jpg")).string();
      write_file(jpeg,
                 test::with_exif_segment(test::jpeg_bytes(stored, 95), exif_with_orientation(o)));
      const std::string tiff = (dir / ("o" + std::to_string(o) + ".tif")).string();
      VImage tagged = stored.copy();
      tagged.set(VIPS_META_ORIENTATION, o);
      tagged.tiffsave(tiff.c_str());
      // The reference rendition: libvips' own autorotation of the same file.
      const VImage reference = VImage::new_from_file(jpeg.c_str()).autorot();
      ASSERT_LT(mean_difference(reference, upright), 3.0) << "the fixture itself";

      for (const std::string& path : {jpeg, tiff}) {
        for (const int size : {50, 300, 1600}) {
          const Decoded thumb = decode(make_thumb(path, size));
          EXPECT_FALSE(thumb.has_exif);
          const auto [w, h] = fit_size(upright.width(), upright.height(), size);
          ASSERT_EQ(thumb.width, w) << path << " at " << size;
          ASSERT_EQ(thumb.height, h) << path << " at " << size;
          EXPECT_LT(mean_difference(thumb.image, resized_to(reference, w, h)),
                    size < 100 ? 8.0 : 4.0)
              << path << " at " << size;
        }
      }
    }
  }
}

TEST(Orientation, FaceCropsAreCutFromTheStoredGridThenTurned) {
  TempDir dir;
  const VImage upright = real_photo("landscape.jpg");
  const std::string reference_path = (dir / "upright.jpg").string();
  write_file(reference_path, test::jpeg_bytes(upright, 95));
  const PixelBox face{250, 120, 250 + 90, 120 + 120};  // on the upright picture
  const Decoded want = decode(make_face_crop(reference_path, 250, 120, 90, 120));
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const VImage stored = stored_for(upright, o);
    const std::string path = (dir / "stored.jpg").string();
    write_file(path,
               test::with_exif_segment(test::jpeg_bytes(stored, 95), exif_with_orientation(o)));
    const PixelBox box = stored_box(face, o, stored.width(), stored.height());
    const Decoded crop =
        decode(make_face_crop(path, std::lround(box.x1), std::lround(box.y1),
                              std::lround(box.x2 - box.x1), std::lround(box.y2 - box.y1)));
    EXPECT_FALSE(crop.has_exif);
    ASSERT_EQ(crop.width, want.width);
    ASSERT_EQ(crop.height, want.height);
    EXPECT_LT(mean_difference(crop.image, want.image), 3.0);
  }
}

// A white box drawn on an upright picture is found, after libvips turns the picture
// into its stored form, exactly where stored_box says.
TEST(Orientation, BoxesFoundUprightMapBackToTheStoredGrid) {
  init_vips();
  const int width = 120, height = 80;
  const PixelBox drawn{70, 10, 100, 30};
  // draw_rect paints in place: on a copy of its own in memory.
  VImage upright = VImage::black(width, height).copy_memory();
  upright.draw_rect({255}, static_cast<int>(drawn.x1), static_cast<int>(drawn.y1),
                    static_cast<int>(drawn.x2 - drawn.x1), static_cast<int>(drawn.y2 - drawn.y1),
                    VImage::option()->set("fill", true));
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const VImage stored = stored_for(upright, o).copy_memory();
    const std::vector<unsigned char> pixels = pixels_of(stored);
    int left = stored.width(), top = stored.height(), right = 0, bottom = 0;
    for (int y = 0; y < stored.height(); ++y) {
      for (int x = 0; x < stored.width(); ++x) {
        if (pixels[static_cast<std::size_t>(y) * stored.width() + x] < 128) continue;
        left = std::min(left, x), top = std::min(top, y);
        right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
      }
    }
    const PixelBox got = stored_box(drawn, o, stored.width(), stored.height());
    EXPECT_EQ(got.x1, left);
    EXPECT_EQ(got.y1, top);
    EXPECT_EQ(got.x2, right);
    EXPECT_EQ(got.y2, bottom);
    const auto [uw, uh] = upright_size(stored.width(), stored.height(), o);
    EXPECT_EQ(uw, width);
    EXPECT_EQ(uh, height);
  }
}

// A photo saved in a wide-gamut space with its profile embedded is shown as a
// colour-managed viewer shows it (libvips' thumbnail exporting sRGB).
TEST(ColourProfile, WideGamutPhotosMatchAColourManagedRendition) {
  const std::filesystem::path profiles = "/usr/share/color/icc/colord";
  if (!std::filesystem::exists(profiles / "AdobeRGB1998.icc"))
    GTEST_SKIP() << "colord-data's profiles are missing; run scripts/setup";
  TempDir dir;
  const auto three_bands = [](const VImage& image) {
    return image.extract_band(0, VImage::option()->set("n", 3)).copy_memory();
  };
  // The real photo, and a picture of saturated colours, where the spaces differ most.
  const std::pair<const char*, VImage> pictures[] = {{"photo", real_photo("landscape.jpg")},
                                                     {"saturated", gradient_rgb(600, 400)}};
  for (const auto& [what, picture] : pictures) {
    for (const char* profile : {"AdobeRGB1998.icc", "ProPhotoRGB.icc"}) {
      const VImage wide = picture.icc_transform(
          (profiles / profile).c_str(),
          VImage::option()->set("input_profile", "srgb")->set("embedded", false));
      for (const char* format : {".jpg", ".png"}) {
        SCOPED_TRACE(std::string(what) + " " + profile + format);
        const std::string path = (dir / (std::string("wide") + format)).string();
        wide.write_to_file(path.c_str(), VImage::option()->set("Q", 95));
        // The reference: libvips' thumbnail exporting sRGB, as a colour-managed viewer
        // shows the file, saved without a profile in the same format, so that it takes
        // the same decoding path. Only the colours can make the two differ.
        const VImage managed = three_bands(
            VImage::thumbnail(path.c_str(), 600, VImage::option()->set("export_profile", "srgb")));
        const std::string reference = (dir / (std::string("reference") + format)).string();
        managed.write_to_file(reference.c_str(), VImage::option()->set("Q", 95));
        // Unmanaged, the pixels are visibly off: the fixture is worth its name. (Within
        // a few grey levels below means two JPEG encodings of different colours apart.)
        EXPECT_GT(mean_difference(three_bands(VImage::new_from_file(path.c_str())), managed), 3.5);
        for (const int size : {600, 300, 64}) {
          EXPECT_LT(mean_difference(decode(make_thumb(path, size)).image,
                                    decode(make_thumb(reference, size)).image),
                    2.5)
              << "size " << size;
        }
        EXPECT_LT(mean_difference(decode(make_face_crop(path, 200, 100, 100, 100)).image,
                                  decode(make_face_crop(reference, 200, 100, 100, 100)).image),
                  2.5);
      }
    }
  }
}

TEST(ColourProfile, ADamagedProfileCostsTheColoursNotThePicture) {
  TempDir dir;
  const VImage photo = real_photo("landscape.jpg");
  VImage tagged = photo.copy();
  const std::string junk(600, 'x');
  vips_image_set_blob_copy(tagged.get_image(), VIPS_META_ICC_NAME, junk.data(), junk.size());
  for (const char* format : {".jpg", ".png"}) {
    SCOPED_TRACE(format);
    const std::string path = (dir / (std::string("junk") + format)).string();
    const std::string plain = (dir / (std::string("plain") + format)).string();
    tagged.write_to_file(path.c_str());
    photo.write_to_file(plain.c_str());
    const Decoded thumb = decode(make_thumb(path, 300));
    const Decoded without = decode(make_thumb(plain, 300));
    EXPECT_EQ(thumb.width, 300);
    EXPECT_LT(mean_difference(thumb.image, without.image), 0.5);
  }
}

}  // namespace
}  // namespace nimbrel
