#include "scanner/photo_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "imaging/image_io.h"
#include "imaging/raw_io.h"
#include "imaging/vips_errors.h"
#include "scanner/apple_maker_note.h"
#include "scanner/exif_fields.h"
#include "scanner/file_hashes.h"
#include "scanner/raw_reader.h"
#include "scanner/takeout_sidecar.h"
#include "scanner/time_zones.h"
#include "scanner/video_reader.h"

namespace nimbrel {

namespace {

// JPEGs are decoded for the hash at the smallest DCT scale that keeps this many
// pixels a side: the hash only ever sees a 32 x 32 square.
constexpr int HASH_SOURCE_MIN_SIDE = 64;

std::string last_component(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

void log_failure(const std::string& name, const std::string& error) {
  // One write per line, so lines from files read in parallel do not interleave.
  const std::string line = "[Scanner] Greška za " + name + ": " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

ScannedPhoto read_photo(const std::string& path, const std::string& name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(std::strerror(errno));

  const OpenedImage opened = open_image(path);
  if (opened.format == ImageFormat::jpeg) check_jpeg_entropy_data(path);
  const int shrink = opened.format == ImageFormat::jpeg
                         ? jpeg_shrink_for(opened.width(), opened.height(), HASH_SOURCE_MIN_SIDE,
                                           HASH_SOURCE_MIN_SIDE)
                         : 1;
  const DecodeBudget::Reservation memory = reserve_decode(path, opened, shrink);
  const std::string phash = perceptual_hash_hex(decode_pixels(path, opened, shrink));
  PhotoExif exif = parse_exif(opened.header);
  add_position_offset(exif);

  const std::string md5 = md5_file_hex(path);
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) throw std::runtime_error(ec.message());

  return ScannedPhoto{.path = resolved.string(),
                      .filename = name,
                      .file_size = static_cast<std::int64_t>(st.st_size),
                      .width = opened.width(),
                      .height = opened.height(),
                      .file_hash = md5,
                      .perceptual_hash = phash,
                      .exif = std::move(exif),
                      .media_kind = "photo",
                      .duration_seconds = {},
                      .content_identifier = photo_content_identifier(opened.header)};
}

}  // namespace

bool has_supported_extension(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == filename.size()) return false;
  std::string suffix(filename.substr(dot));
  for (auto& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto ext : SUPPORTED_EXTENSIONS) {
    if (suffix == ext) return true;
  }
  return false;
}

FileReading read_single_file(const std::string& path) {
  const std::string name = last_component(path);
  FileReading out;
  try {
    if (has_video_extension(name)) {
      out.photo = read_video(path, name);
    } else if (has_raw_extension(name)) {
      out.photo = own_vips_errors([&] { return read_raw(path, name); });
    } else {
      out.photo = own_vips_errors([&] { return read_photo(path, name); });
    }
    // An export may have stripped the capture time from the file and kept it beside.
    take_takeout_time(path, out.photo->exif);
    return out;
  } catch (const std::exception& e) {
    out.error = e.what();
  } catch (...) {
    out.error = "unknown error";
  }
  log_failure(name, out.error);
  return out;
}

std::optional<ScannedPhoto> process_single_file(const std::string& path) {
  return read_single_file(path).photo;
}

std::string resolved_path(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (!ec) return resolved.string();
  resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (!ec) return resolved.string();
  return std::filesystem::absolute(path, ec).lexically_normal().string();
}

}  // namespace nimbrel
