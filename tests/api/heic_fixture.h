// HEIC files for the thumbnail tests, written with libheif: a flat main image and,
// when asked, an embedded thumbnail of another colour, so a test can tell from the
// thumbnail route's pixels which of the two it decoded.
#pragma once

#include <libheif/heif.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace nimbrel::testing {

struct Rgb {
  std::uint8_t r, g, b;
};

namespace heic_detail {

inline void check(const heif_error& e, const char* what) {
  if (e.code != heif_error_Ok)
    throw std::runtime_error(std::string(what) + ": " + (e.message ? e.message : "libheif error"));
}

struct ImageFree {
  void operator()(heif_image* p) const { heif_image_release(p); }
};
struct HandleFree {
  void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
};
struct ContextFree {
  void operator()(heif_context* p) const { heif_context_free(p); }
};
struct EncoderFree {
  void operator()(heif_encoder* p) const { heif_encoder_release(p); }
};

inline std::unique_ptr<heif_image, ImageFree> flat_image(int w, int h, Rgb colour) {
  heif_image* raw = nullptr;
  check(heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw), "create");
  std::unique_ptr<heif_image, ImageFree> image(raw);
  check(heif_image_add_plane(raw, heif_channel_interleaved, w, h, 8), "plane");
  int stride = 0;
  std::uint8_t* p = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = p + y * stride + x * 3;
      px[0] = colour.r;
      px[1] = colour.g;
      px[2] = colour.b;
    }
  }
  return image;
}

}  // namespace heic_detail

// Writes a w x h HEIC of `main`; with thumb_box > 0 also a thumbnail of colour `thumb`
// fitted within thumb_box x thumb_box.
inline void write_heic(const std::filesystem::path& path, int w, int h, Rgb main, int thumb_box = 0,
                       Rgb thumb = {0, 0, 0}) {
  using namespace heic_detail;
  std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
  heif_encoder* raw_encoder = nullptr;
  check(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder),
        "HEVC encoder");
  std::unique_ptr<heif_encoder, EncoderFree> encoder(raw_encoder);
  heif_encoder_set_lossy_quality(raw_encoder, 80);
  const auto image = flat_image(w, h, main);
  heif_image_handle* raw_handle = nullptr;
  check(heif_context_encode_image(ctx.get(), image.get(), raw_encoder, nullptr, &raw_handle),
        "encode");
  std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);
  if (thumb_box > 0) {
    const auto other = flat_image(w, h, thumb);
    heif_image_handle* raw_thumb = nullptr;
    check(heif_context_encode_thumbnail(ctx.get(), other.get(), raw_handle, raw_encoder, nullptr,
                                        thumb_box, &raw_thumb),
          "thumbnail");
    if (raw_thumb) heif_image_handle_release(raw_thumb);
  }
  check(heif_context_write_to_file(ctx.get(), path.c_str()), "write");
}

}  // namespace nimbrel::testing
