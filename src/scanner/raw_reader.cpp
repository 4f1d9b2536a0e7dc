/*
 * Builds the catalogue record of a camera RAW and decides which RAW files are left out of a
 * listing. read_raw takes facts from the metadata and the hash from the embedded preview; raw_exif
 * puts the metadata's text tags through the rules photos use and fills the gaps from the probed
 * facts. without_paired_raws works on names alone and opens no file.
 */
#include "scanner/raw_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>

#include "imaging/raw_io.h"
#include "scanner/exif_fields.h"
#include "scanner/file_hashes.h"
#include "scanner/photo_reader.h"
#include "scanner/time_zones.h"

namespace nimbrel {

namespace {

std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The folder and the name without its suffix, lower-case: what pairs a RAW with its JPEG.
std::string pair_key(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  const std::size_t dot = name.rfind('.');
  // "IMG_1.CR2" and "img_1.jpg" both become "img_1". A name whose only dot leads it is kept whole.
  // The folder part keeps its case, so folders differing only in case stay apart.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return p.parent_path().string() + "/" + lower(stem);
}

}  // namespace

PhotoExif raw_exif(const RawFacts& facts) {
  ExifTables tables;
  for (const auto& [tag, text] : facts.exif_text)
    tables.main[tag] = ExifValue{.is_text = true, .text = text, .numbers = {}};
  PhotoExif exif = exif_fields(tables);
  // The probed values only fill gaps. An offset that exif_fields found belongs to the time it read
  // from the tags, so that time must not be replaced here.
  if (!exif.taken_at) exif.taken_at = facts.taken_at;
  if (!exif.camera_make) exif.camera_make = facts.camera_make;
  if (!exif.camera_model) exif.camera_model = facts.camera_model;
  // Unlike the fields above, the position is overwritten outright, even with nothing: the GPS
  // table given to exif_fields was empty, so whatever it made of the position says nothing about
  // this file.
  exif.gps_lat = facts.gps_lat;
  exif.gps_lon = facts.gps_lon;
  return exif;
}

ScannedPhoto read_raw(const std::string& path, const std::string& filename) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(std::strerror(errno));
  const RawFacts facts = probe_raw(path);
  // The preview serves the hash only. The recorded width and height come from the probed facts, as
  // the preview may be of another size.
  const std::string phash = perceptual_hash_hex(raw_preview(path).picture);
  PhotoExif exif = raw_exif(facts);
  add_position_offset(exif);

  const std::string md5 = md5_file_hex(path);
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) throw std::runtime_error(ec.message());
  return ScannedPhoto{.path = resolved.string(),
                      .filename = filename,
                      .file_size = static_cast<std::int64_t>(st.st_size),
                      .width = facts.width,
                      .height = facts.height,
                      .file_hash = md5,
                      .perceptual_hash = phash,
                      .exif = std::move(exif),
                      .media_kind = "raw",
                      .duration_seconds = {},
                      .content_identifier = {}};
}

std::vector<std::string> without_paired_raws(std::vector<std::string> files) {
  // Two passes are needed because a RAW may be listed before its picture, so all picture keys must
  // be known before anything is erased. Videos are not put in the set and so never displace a RAW.
  std::unordered_set<std::string> pictures;
  for (const auto& f : files) {
    if (has_supported_extension(std::filesystem::path(f).filename().string()))
      pictures.insert(pair_key(f));
  }
  std::erase_if(files, [&pictures](const std::string& f) {
    return has_raw_extension(f) && pictures.contains(pair_key(f));
  });
  return files;
}

}  // namespace nimbrel
