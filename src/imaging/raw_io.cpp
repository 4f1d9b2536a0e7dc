#include "imaging/raw_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <vector>

#include <libraw/libraw.h>

#include "imaging/decode_budget.h"
#include "imaging/image_io.h"
#include "imaging/jpeg_codec.h"
#include "imaging/upright.h"
#include "imaging/vips_errors.h"

namespace nimbrel {

namespace {

struct RawClose {
  void operator()(libraw_data_t* raw) const { libraw_close(raw); }
};
struct ProcessedFree {
  void operator()(libraw_processed_image_t* image) const { libraw_dcraw_clear_mem(image); }
};
using RawHandle = std::unique_ptr<libraw_data_t, RawClose>;
using Processed = std::unique_ptr<libraw_processed_image_t, ProcessedFree>;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::int64_t file_size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw file_error(errno);
  return st.st_size;
}

std::string raw_error(const char* what, int code) {
  return std::string(what) + ": " + libraw_strerror(code);
}

// The Exif directory's tags reach the callback by number alone; IFD n's as
// (n + 1) << 20 | tag; the GPS directory's and maker notes' with other high bits.
constexpr std::uint16_t EXIF_TIME_TAGS[] = {0x9003, 0x9004, 0x9010, 0x9011, 0x9012};
constexpr std::uint16_t IFD0_TAGS[] = {0x0132, 0x010F, 0x0110};
constexpr int ASCII_TYPE = 2;
constexpr int MAX_TEXT_BYTES = 64;

bool wanted_tag(int tag, std::uint16_t& number) {
  number = static_cast<std::uint16_t>(tag & 0xFFFF);
  const auto among = [number](const auto& list) {
    return std::find(std::begin(list), std::end(list), number) != std::end(list);
  };
  if ((tag >> 16) == 0) return among(EXIF_TIME_TAGS);
  if ((tag >> 16) == (1 << 4)) return among(IFD0_TAGS);
  return false;
}

// Called by LibRaw for every tag it parses, with the stream at the tag's value.
void keep_exif_text(void* context, int tag, int type, int length, unsigned int /*order*/,
                    void* stream, INT64 /*base*/) {
  std::uint16_t number = 0;
  if (type != ASCII_TYPE || length <= 0 || length > MAX_TEXT_BYTES || !wanted_tag(tag, number))
    return;
  auto& texts = *static_cast<std::map<std::uint16_t, std::string>*>(context);
  if (texts.contains(number)) return;
  auto* input = static_cast<LibRaw_abstract_datastream*>(stream);
  const INT64 at = input->tell();
  std::string text(static_cast<std::size_t>(length), '\0');
  const int got = input->read(text.data(), 1, length);
  input->seek(at, SEEK_SET);
  if (got <= 0) return;
  text.resize(static_cast<std::size_t>(got));
  text.resize(std::strlen(text.c_str()));
  texts.emplace(number, std::move(text));
}

RawHandle open_raw(const std::string& path,
                   std::map<std::uint16_t, std::string>* exif_text = nullptr) {
  require_regular_file(path);
  // LibRaw's own callbacks would print its complaints to standard error; the reasons
  // reach the user through the errors thrown here instead.
  RawHandle raw(libraw_init(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK));
  if (!raw) throw ImageError("out of memory for the RAW reader", true);
  if (exif_text != nullptr) libraw_set_exifparser_handler(raw.get(), keep_exif_text, exif_text);
  if (const int rc = libraw_open_file(raw.get(), path.c_str()); rc != LIBRAW_SUCCESS)
    throw ImageError(raw_error("not a readable RAW file", rc), rc == LIBRAW_IO_ERROR);
  const libraw_image_sizes_t& sizes = raw->sizes;
  if (sizes.width == 0 || sizes.height == 0) throw ImageError("the RAW file has no picture size");
  if (std::int64_t{sizes.width} * sizes.height > MAX_IMAGE_PIXELS)
    throw ImageError("the RAW picture is too large");
  return raw;
}

// LibRaw's flip (0, 3, 5, 6 in practice) as the EXIF orientation number.
int orientation_of_flip(int flip) {
  constexpr int ORIENTATION[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  return flip >= 0 && flip < 8 ? ORIENTATION[flip] : 1;
}

std::optional<std::string> text_of(const char* field, std::size_t capacity) {
  std::string text(field, strnlen(field, capacity));
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// LibRaw turns the camera's "YYYY:MM:DD HH:MM:SS" into an instant with mktime(), in this
// process's time zone; localtime_r() turns it back into the wall-clock text it was.
std::optional<std::string> capture_time(std::time_t timestamp) {
  if (timestamp <= 0) return std::nullopt;
  std::tm local{};
  if (localtime_r(&timestamp, &local) == nullptr) return std::nullopt;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0) return std::nullopt;
  return std::string(text);
}

std::optional<double> degrees_of(const float dms[3], char ref, char negative_ref) {
  const double value = dms[0] + dms[1] / 60.0 + dms[2] / 3600.0;
  if (!(value >= 0.0 && value <= 180.0)) return std::nullopt;
  return ref == negative_ref ? -value : value;
}

void set_position(const libraw_gps_info_t& gps, RawFacts& facts) {
  if (gps.gpsparsed == 0) return;
  const auto lat = degrees_of(gps.latitude, gps.latref, 'S');
  const auto lon = degrees_of(gps.longitude, gps.longref, 'W');
  if (!lat || !lon || *lat < -90.0 || *lat > 90.0) return;
  facts.gps_lat = lat;
  facts.gps_lon = lon;
}

// What decoding the preview into RGB holds, beside LibRaw's copy of the preview's bytes.
std::int64_t preview_bytes(std::int64_t width, std::int64_t height) {
  return width * height * 3 * 2;
}

RawPreview decode_jpeg_preview(const libraw_processed_image_t& image) {
  if (image.data_size < 3 || image.data[0] != 0xFF || image.data[1] != 0xD8)
    throw ImageError("the RAW file's preview is not a JPEG");
  VipsBlob* blob = vips_blob_new(nullptr, image.data, image.data_size);
  const std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> owner(
      blob, [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
  try {
    vips::VImage header;
    {
      const VipsWork work;
      header = vips::VImage::jpegload_buffer(
          blob, vips::VImage::option()->set("fail", true)->set("access", VIPS_ACCESS_SEQUENTIAL));
    }
    if (std::int64_t{header.width()} * header.height() > MAX_IMAGE_PIXELS)
      throw ImageError("the RAW file's preview is too large");
    // Reserved outside the libvips work: nothing waits for memory while holding it.
    DecodeBudget::Reservation memory = DecodeBudget::process().reserve(
        preview_bytes(header.width(), header.height()), "RAW preview");
    const VipsWork work;
    // Computed into vips' own memory before LibRaw's buffer goes.
    return RawPreview{to_rgb8(header).copy_memory(), std::move(memory)};
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw VipsFailure(std::string("the RAW file's preview does not decode: ") + e.what());
  }
}

RawPreview bitmap_preview(const libraw_processed_image_t& image) {
  const std::size_t expected = std::size_t{image.width} * image.height * image.colors;
  if (image.bits != 8 || (image.colors != 1 && image.colors != 3) || image.width == 0 ||
      image.height == 0 || image.data_size < expected)
    throw ImageError("the RAW file's preview is in a form that is not read");
  DecodeBudget::Reservation memory =
      DecodeBudget::process().reserve(preview_bytes(image.width, image.height), "RAW preview");
  VipsImage* copy = vips_image_new_from_memory_copy(image.data, expected, image.width, image.height,
                                                    image.colors, VIPS_FORMAT_UCHAR);
  if (copy == nullptr) throw ImageError("the RAW file's preview could not be kept");
  const vips::VImage kept(copy);
  if (image.colors == 3) return RawPreview{kept, std::move(memory)};
  const vips::VImage grey =
      kept.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  return RawPreview{to_rgb8(grey).copy_memory(), std::move(memory)};
}

RawPreview preview_of(libraw_data_t& raw, std::int64_t file_size) {
  // LibRaw reads the preview's bytes whole and hands out a copy of them.
  const DecodeBudget::Reservation bytes =
      DecodeBudget::process().reserve(std::int64_t{raw.thumbnail.tlength} * 2, "RAW preview");
  if (const int rc = libraw_unpack_thumb(&raw); rc != LIBRAW_SUCCESS)
    throw ImageError(raw_error("the RAW file's preview cannot be read", rc), rc == LIBRAW_IO_ERROR);
  // LibRaw reads a preview that runs past the end of a cut file as far as it can and
  // leaves the rest of its buffer as it was; a bitmap preview would then pass for whole.
  auto* reader = static_cast<LibRaw*>(raw.parent_class);
  const INT64 offset = reader->get_internal_data_pointer()->internal_data.toffset;
  if (offset < 0 || offset + INT64{raw.thumbnail.tlength} > file_size)
    throw ImageError("the RAW file's preview runs past the end of the file");
  int rc = LIBRAW_SUCCESS;
  const Processed image(libraw_dcraw_make_mem_thumb(&raw, &rc));
  if (!image) throw ImageError(raw_error("the RAW file's preview cannot be read", rc));
  if (image->type == LIBRAW_IMAGE_JPEG) return decode_jpeg_preview(*image);
  return bitmap_preview(*image);
}

}  // namespace

bool has_raw_extension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string suffix = lower(name.substr(dot));
  for (const auto ext : RAW_EXTENSIONS) {
    if (suffix == ext) return true;
  }
  return false;
}

RawFacts probe_raw(const std::string& path) {
  RawFacts facts;
  const RawHandle raw = open_raw(path, &facts.exif_text);
  facts.width = raw->sizes.width;
  facts.height = raw->sizes.height;
  facts.orientation = orientation_of_flip(raw->sizes.flip);
  facts.camera_make = text_of(raw->idata.make, sizeof raw->idata.make);
  facts.camera_model = text_of(raw->idata.model, sizeof raw->idata.model);
  facts.taken_at = capture_time(raw->other.timestamp);
  set_position(raw->other.parsed_gps, facts);
  return facts;
}

RawPreview raw_preview(const std::string& path) {
  init_vips();
  return preview_of(*open_raw(path), file_size_of(path));
}

std::string make_raw_thumb(const std::string& path, int size) {
  init_vips();
  const RawHandle raw = open_raw(path);
  const int orientation = orientation_of_flip(raw->sizes.flip);
  const RawPreview preview = preview_of(*raw, file_size_of(path));
  const int w = preview.picture.width(), h = preview.picture.height();
  const auto [width, height] = fit_size(w, h, size);
  const DecodeBudget::Reservation memory = DecodeBudget::process().reserve(
      resize_bytes(w, h, width, height) + std::int64_t{width} * height * 3 * 2, "RAW thumbnail");
  std::vector<unsigned char> pixels = pixels_of(resize_to(preview.picture, width, height));
  const cv::Mat stored(height, width, CV_8UC3, pixels.data());
  return encode_jpeg_rgb(to_upright(stored, orientation), 82);
}

}  // namespace nimbrel
