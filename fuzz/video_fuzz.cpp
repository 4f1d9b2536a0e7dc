// The video reader on any file: FFmpeg's demuxers and decoders see these bytes through
// our handles, so a container that opens must give a sane frame size and rotation and
// capture facts within their ranges, and a small enough video gives an early frame of no
// more pixels than it declares, or an ImageError. Nothing may leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <vips/vips8>

#include "imaging/image_io.h"
#include "imaging/video_io.h"
#include "memory_file.h"
#include "scanner/video_reader.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (VIPS_INIT((*argv)[0]) != 0) std::abort();
  static_cast<void>(argc);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const MemoryFile file(data, size);
  try {
    const nimbrel::VideoFacts facts = nimbrel::probe_video(file.path());
    if (facts.width <= 0 || facts.height <= 0) std::abort();
    if (std::int64_t{facts.width} * facts.height > nimbrel::MAX_IMAGE_PIXELS) std::abort();
    if (facts.rotation < 0 || facts.rotation > 3) std::abort();
    const nimbrel::PhotoExif exif = nimbrel::video_exif(facts);
    if (exif.gps_lat.has_value() != exif.gps_lon.has_value()) std::abort();
    if (exif.gps_lat && (*exif.gps_lat < -90 || *exif.gps_lat > 90)) std::abort();
    if (exif.gps_lon && (*exif.gps_lon < -180 || *exif.gps_lon > 180)) std::abort();
    // Whole decodes only of small frames, so that each input stays quick.
    if (std::int64_t{facts.width} * facts.height <= 1 << 18) {
      const vips::VImage frame = nimbrel::early_frame(file.path());
      if (frame.width() <= 0 || frame.height() <= 0 || frame.bands() != 3) std::abort();
      if (std::int64_t{frame.width()} * frame.height() > std::int64_t{facts.width} * facts.height)
        std::abort();
    }
  } catch (const nimbrel::ImageError&) {
  }
  vips_error_clear();
  return 0;
}
