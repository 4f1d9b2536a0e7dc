// One verdict per file: every file the scan accepts renders as a thumbnail at every size,
// as an event cover and as a face crop, and a file that cannot render is refused by the
// scan with a reason. Run over damaged and odd files of every format a library holds.
#include <gtest/gtest.h>

#include <vips/vips8>

#include "api/heic_fixture.h"
#include "image_fixtures.h"
#include "imaging/image_io.h"
#include "scanner/photo_reader.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using vips::VImage;

// libjpeg's Adobe marker makes a four-band JPEG a CMYK one.
VImage cmyk_of(const VImage& rgb) {
  return rgb.bandjoin(VImage::black(rgb.width(), rgb.height()) + 40)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
}

VImage sixteen_bit(const VImage& rgb) {
  return (rgb.cast(VIPS_FORMAT_USHORT) * 257)
      .cast(VIPS_FORMAT_USHORT)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
}

VImage grey_of(const VImage& rgb) { return rgb.colourspace(VIPS_INTERPRETATION_B_W); }

VImage with_alpha(const VImage& image) {
  return image.bandjoin(VImage::black(image.width(), image.height()) + 128)
      .cast(image.format())
      .copy(VImage::option()->set("interpretation", image.interpretation()));
}

VImage with_orientation(VImage image, int orientation) {
  image = image.copy();
  image.set(VIPS_META_ORIENTATION, orientation);
  return image;
}

void save(const VImage& image, const fs::path& path, const char* options = "") {
  image.write_to_file((path.string() + options).c_str());
}

// The files: name, and how to write it.
struct Odd {
  std::string name;
  std::function<void(const fs::path&)> write;
};

std::vector<Odd> odd_files() {
  const VImage photo = test::textured_rgb(240, 160, 3);
  const std::string jpeg = test::jpeg_bytes(photo);
  std::vector<Odd> odd = {
      {"plain.jpg", [=](const fs::path& p) { write_file(p, jpeg); }},
      {"cut-in-data.jpg",
       [=](const fs::path& p) { write_file(p, jpeg.substr(0, jpeg.size() / 2)); }},
      {"no-end-marker.jpg",
       [=](const fs::path& p) { write_file(p, jpeg.substr(0, jpeg.size() - 2)); }},
      {"cmyk.jpg", [=](const fs::path& p) { save(cmyk_of(photo), p); }},
      {"grey.jpg", [=](const fs::path& p) { save(grey_of(photo), p); }},
      {"turned.jpg", [=](const fs::path& p) { save(with_orientation(photo, 6), p); }},
      {"mirrored.jpg", [=](const fs::path& p) { save(with_orientation(photo, 5), p); }},
      {"tiny.jpg", [=](const fs::path& p) { save(photo.crop(0, 0, 1, 1), p); }},
      {"column.jpg",
       [=](const fs::path& p) {
         save(photo.resize(1.0 / 240, VImage::option()->set("vscale", 30.0)), p);
       }},
      {"row.jpg",
       [=](const fs::path& p) {
         save(photo.resize(30.0, VImage::option()->set("vscale", 1.0 / 160)), p);
       }},
      {"turned-column.jpg",
       [=](const fs::path& p) {
         save(with_orientation(photo.resize(1.0 / 240, VImage::option()->set("vscale", 30.0)), 8),
              p);
       }},
      {"plain.png", [=](const fs::path& p) { save(photo, p); }},
      {"rgba.png", [=](const fs::path& p) { save(with_alpha(photo), p); }},
      {"grey.png", [=](const fs::path& p) { save(grey_of(photo), p); }},
      {"grey-alpha.png", [=](const fs::path& p) { save(with_alpha(grey_of(photo)), p); }},
      {"palette.png", [=](const fs::path& p) { save(photo, p, "[palette]"); }},
      {"sixteen.png", [=](const fs::path& p) { save(sixteen_bit(photo), p); }},
      {"sixteen-alpha.png", [=](const fs::path& p) { save(with_alpha(sixteen_bit(photo)), p); }},
      {"sixteen-grey.png",
       [=](const fs::path& p) {
         save((grey_of(photo).cast(VIPS_FORMAT_USHORT) * 257)
                  .cast(VIPS_FORMAT_USHORT)
                  .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16)),
              p);
       }},
      {"bilevel.png", [=](const fs::path& p) { save(grey_of(photo) > 128, p, "[bitdepth=1]"); }},
      {"tiny.png", [=](const fs::path& p) { save(photo.crop(5, 5, 1, 1), p); }},
      {"column.png", [=](const fs::path& p) { save(photo.crop(0, 0, 1, 160), p); }},
      {"row.png", [=](const fs::path& p) { save(photo.crop(0, 0, 240, 1), p); }},
      {"cut.png",
       [=](const fs::path& p) {
         const std::string png = test::png_bytes(photo);
         write_file(p, png.substr(0, png.size() * 2 / 3));
       }},
      {"plain.webp", [=](const fs::path& p) { save(photo, p); }},
      {"alpha.webp", [=](const fs::path& p) { save(with_alpha(photo), p); }},
      {"tiny.webp", [=](const fs::path& p) { save(photo.crop(0, 0, 1, 1), p); }},
      {"plain.tif", [=](const fs::path& p) { save(photo, p); }},
      {"sixteen.tif", [=](const fs::path& p) { save(sixteen_bit(photo), p); }},
      {"cmyk.tif", [=](const fs::path& p) { save(cmyk_of(photo), p); }},
      {"grey-alpha.tif", [=](const fs::path& p) { save(with_alpha(grey_of(photo)), p); }},
      {"float.tif", [=](const fs::path& p) { save(photo.cast(VIPS_FORMAT_FLOAT) / 255, p); }},
      {"plain.bmp",
       [=](const fs::path& p) {
         photo.magicksave(p.c_str(), VImage::option()->set("format", "bmp"));
       }},
      {"plain.heic", [=](const fs::path& p) { photo.heifsave(p.c_str()); }},
      {"tiny.heic", [=](const fs::path& p) { photo.crop(0, 0, 2, 2).heifsave(p.c_str()); }},
      {"thumbnailed.heic",
       [=](const fs::path& p) {
         testing::write_heic(p, 640, 480, {200, 30, 30}, 160, {30, 200, 30});
       }},
  };
  // JPEGs damaged inside their data, where decoders that only warn and decoders that
  // give up part ways: bytes flipped at several places, plain and progressive.
  const VImage large = test::textured_rgb(1200, 900, 4);
  for (const bool progressive : {false, true}) {
    const std::string base = progressive ? "progressive" : "baseline";
    std::string whole;
    {
      const VImage copy = large.copy();
      void* buf = nullptr;
      std::size_t size = 0;
      vips_jpegsave_buffer(copy.get_image(), &buf, &size, "Q", 90, "interlace", progressive,
                           nullptr);
      whole.assign(static_cast<const char*>(buf), size);
      g_free(buf);
    }
    for (const int tenth : {2, 5, 8}) {
      odd.push_back({base + "-flipped" + std::to_string(tenth) + ".jpg", [=](const fs::path& p) {
                       std::string bytes = whole;
                       for (std::size_t i = 0; i < 24; ++i)
                         bytes[whole.size() * tenth / 10 + i] ^= 0x3c;
                       write_file(p, bytes);
                     }});
      odd.push_back({base + "-zeroed" + std::to_string(tenth) + ".jpg", [=](const fs::path& p) {
                       std::string bytes = whole;
                       for (std::size_t i = 0; i < 4096; ++i)
                         bytes[whole.size() * tenth / 10 + i] = 0;
                       write_file(p, bytes);
                     }});
      odd.push_back({base + "-cut" + std::to_string(tenth) + ".jpg", [=](const fs::path& p) {
                       write_file(p, whole.substr(0, whole.size() * tenth / 10));
                     }});
    }
  }
  // A phone's HEIC whose end is lost: the main picture may still be whole while the small
  // one stored after it is not, or the other way round.
  for (const int cut : {16, 64, 256, 1024}) {
    odd.push_back({"thumbnailed-cut" + std::to_string(cut) + ".heic", [cut](const fs::path& p) {
                     testing::write_heic(p, 640, 480, {200, 30, 30}, 160, {30, 200, 30});
                     const std::string whole = test::read_file(p);
                     write_file(p, whole.substr(0, whole.size() - cut));
                   }});
  }
  return odd;
}

TEST(Renditions, EveryAcceptedFileRendersAtEverySizeOrIsRefusedWithAReason) {
  init_vips();
  TempDir dir;
  int accepted = 0;
  for (const Odd& odd : odd_files()) {
    SCOPED_TRACE(odd.name);
    const fs::path path = dir / odd.name;
    try {
      odd.write(path);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cannot write the fixture: " << e.what();
      continue;
    }
    ::testing::internal::CaptureStdout();
    const FileReading scanned = read_single_file(path.string());
    ::testing::internal::GetCapturedStdout();
    if (!scanned.photo) {
      EXPECT_FALSE(scanned.error.empty()) << "refused without a reason";
      continue;
    }
    ++accepted;
    const auto width = scanned.photo->width, height = scanned.photo->height;
    // The page's sizes, the event cover, the largest, and the smallest there are.
    for (const int size : {1, 2, 3, 16, 64, 300, 400, 1600, MAX_THUMB_SIZE}) {
      try {
        const std::string jpeg = make_thumb(path.string(), size);
        const VImage thumb = VImage::new_from_buffer(jpeg, "");
        EXPECT_LE(std::max(thumb.width(), thumb.height()), size) << "size " << size;
        EXPECT_EQ(thumb.bands(), 3) << "size " << size;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thumbnail at " << size << " of an accepted " << width << "x" << height
                      << " file failed: " << e.what();
      }
    }
    // Faces: the whole picture, its top left pixel and its bottom right one.
    const std::int64_t boxes[][4] = {
        {0, 0, width, height}, {0, 0, 1, 1}, {width - 1, height - 1, 1, 1}};
    for (const auto& box : boxes) {
      try {
        const VImage crop = VImage::new_from_buffer(
            make_face_crop(path.string(), box[0], box[1], box[2], box[3]), "");
        EXPECT_LE(std::max(crop.width(), crop.height()), 200);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "face crop " << box[0] << "," << box[1] << " " << box[2] << "x" << box[3]
                      << " of an accepted " << width << "x" << height
                      << " file failed: " << e.what();
      }
    }
  }
  EXPECT_GT(accepted, 20);
}

}  // namespace
}  // namespace nimbrel
