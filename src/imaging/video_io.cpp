#include "imaging/video_io.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "imaging/decode_budget.h"
#include "imaging/image_io.h"

namespace nimbrel {

namespace {

// Packets read while looking for the early frame: a file whose stream never yields a
// frame must not tie up a worker reading it to the end.
constexpr int MAX_PACKETS = 4000;

// What decoding one frame holds per pixel: the decoder's reference and output frames
// (a handful of 4:2:0 pictures at 1.5 bytes a pixel), the RGB conversion and its copy
// into the picture handed back.
constexpr std::int64_t DECODE_BYTES_PER_PIXEL = 8 * 3 / 2 + 3 + 3;

struct FormatClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using Format = std::unique_ptr<AVFormatContext, FormatClose>;
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Scale = std::unique_ptr<SwsContext, ScaleFree>;

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// No single block FFmpeg asks for may pass this. Its demuxers size some tables by the
// counts a header claims, so a few bytes of a crafted MOV made it ask for 2 GB at once;
// the largest honest block is a plane of a 16K frame (132 MB).
constexpr std::size_t FFMPEG_MAX_BLOCK = std::size_t{256} << 20;

// FFmpeg writes its own complaints to standard error; the reasons reach the user
// through the errors thrown here instead.
void init_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(FFMPEG_MAX_BLOCK);
  });
}

Format open_format(const std::string& path) {
  init_ffmpeg();
  require_regular_file(path);
  AVFormatContext* raw = nullptr;
  const int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) throw ImageError("not a readable video: " + av_error_text(rc), rc == AVERROR(EIO));
  Format format(raw);
  const int info = avformat_find_stream_info(format.get(), nullptr);
  if (info < 0) throw ImageError("unreadable video streams: " + av_error_text(info));
  return format;
}

int video_stream_of(AVFormatContext* format) {
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) throw ImageError("the file holds no video stream");
  const AVCodecParameters* par = format->streams[index]->codecpar;
  if (par->width <= 0 || par->height <= 0) throw ImageError("the video stream has no frame size");
  if (static_cast<std::int64_t>(par->width) * par->height > MAX_IMAGE_PIXELS)
    throw ImageError("the video's frames are too large");
  return index;
}

int quarter_turns_of(const AVStream* stream) {
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return 0;
  // The matrix gives the counter-clockwise angle; players turn the other way.
  const double ccw = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
  if (std::isnan(ccw)) return 0;
  const long turns = std::lround(-ccw / 90.0);
  return static_cast<int>(((turns % 4) + 4) % 4);
}

void append_tags(const AVDictionary* dict, VideoFacts& facts) {
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av_dict_get(dict, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr)
    facts.tags.emplace_back(entry->key, entry->value);
}

vips::VImage rgb_of(const AVFrame& frame) {
  const int w = frame.width, h = frame.height;
  Scale scale(sws_getContext(w, h, static_cast<AVPixelFormat>(frame.format), w, h, AV_PIX_FMT_RGB24,
                             SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scale) throw ImageError("the video's pixel format cannot be converted");
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {w * 3, 0, 0, 0};
  if (sws_scale(scale.get(), frame.data, frame.linesize, 0, h, planes, strides) != h)
    throw ImageError("the video frame could not be converted");
  // Copied into vips' own memory: the buffer goes when this returns. (copy_memory() would
  // not do: on an image that already lies in memory it hands back the same buffer.)
  VipsImage* copy =
      vips_image_new_from_memory_copy(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  if (copy == nullptr) throw ImageError("the video frame could not be kept");
  return vips::VImage(copy);
}

vips::VImage upright(vips::VImage image, int quarter_turns) {
  switch (quarter_turns) {
    case 1:
      return image.rot(VIPS_ANGLE_D90);
    case 2:
      return image.rot(VIPS_ANGLE_D180);
    case 3:
      return image.rot(VIPS_ANGLE_D270);
    default:
      return image;
  }
}

}  // namespace

VideoFacts probe_video(const std::string& path) {
  const Format format = open_format(path);
  const int index = video_stream_of(format.get());
  const AVStream* stream = format->streams[index];
  VideoFacts facts;
  facts.width = stream->codecpar->width;
  facts.height = stream->codecpar->height;
  if (format->duration > 0)
    facts.duration_seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
  else if (stream->duration > 0)
    facts.duration_seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  facts.rotation = quarter_turns_of(stream);
  append_tags(format->metadata, facts);
  append_tags(stream->metadata, facts);
  return facts;
}

std::string video_tag(const VideoFacts& facts, const std::string& key) {
  for (const auto& [k, v] : facts.tags) {
    if (k == key) return v;
  }
  return {};
}

bool is_video_file(const std::string& path) {
  try {
    const Format format = open_format(path);
    // FFmpeg also reads a lone JPEG or PNG as a one-frame video; those stay pictures,
    // decoded strictly by the image path.
    const std::string demuxer = format->iformat->name;
    const bool container =
        demuxer.starts_with("mov,") || demuxer.starts_with("matroska") || demuxer == "avi";
    return container &&
           av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

vips::VImage early_frame(const std::string& path) {
  init_vips();
  const Format format = open_format(path);
  const int index = video_stream_of(format.get());
  AVStream* stream = format->streams[index];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) throw ImageError("no decoder for the video's codec");

  // Decoders work in whole blocks (16 pixels for H.264, up to 64 for HEVC), so their
  // coded frames may be a little larger than the size the container declares.
  const auto coded = [](int side) { return (static_cast<std::int64_t>(side) + 63) / 64 * 64; };
  const std::int64_t pixels = coded(stream->codecpar->width) * coded(stream->codecpar->height);
  const DecodeBudget::Reservation memory =
      DecodeBudget::process().reserve(pixels * DECODE_BYTES_PER_PIXEL, "video frame");

  Codec codec(avcodec_alloc_context3(decoder));
  if (!codec) throw ImageError("out of memory for the video decoder", true);
  if (avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0)
    throw ImageError("the video's codec parameters are unusable");
  codec->thread_count = 1;
  // The reservation follows the size the container declares; a stream whose own headers
  // claim larger frames is refused by the decoder rather than allowed past the budget.
  codec->max_pixels = std::max<std::int64_t>(pixels, 1);
  if (const int rc = avcodec_open2(codec.get(), decoder, nullptr); rc < 0)
    throw ImageError("the video decoder did not start: " + av_error_text(rc));

  double seconds = 0;
  if (format->duration > 0)
    seconds = std::min(1.0, static_cast<double>(format->duration) / AV_TIME_BASE / 10.0);
  const auto target = static_cast<std::int64_t>(seconds / av_q2d(stream->time_base)) +
                      (stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time);
  // A file that cannot seek is read from its start; the first frames then serve.
  if (seconds > 0) av_seek_frame(format.get(), index, target, AVSEEK_FLAG_BACKWARD);

  Packet packet(av_packet_alloc());
  Frame frame(av_frame_alloc());
  Frame kept(av_frame_alloc());
  if (!packet || !frame || !kept) throw ImageError("out of memory for the video decoder", true);
  bool have = false;
  // Takes every frame the decoder has ready; true once one reaches the target time.
  auto drain = [&]() {
    while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
      av_frame_unref(kept.get());
      av_frame_move_ref(kept.get(), frame.get());
      have = true;
      if (kept->best_effort_timestamp == AV_NOPTS_VALUE || kept->best_effort_timestamp >= target)
        return true;
    }
    return false;
  };
  bool reached = false;
  for (int read = 0; read < MAX_PACKETS && !reached; ++read) {
    if (av_read_frame(format.get(), packet.get()) < 0) break;
    if (packet->stream_index == index && avcodec_send_packet(codec.get(), packet.get()) >= 0)
      reached = drain();
    av_packet_unref(packet.get());
  }
  if (!reached) {
    avcodec_send_packet(codec.get(), nullptr);
    drain();
  }
  if (!have) throw ImageError("no frame of the video decodes");
  if (kept->width <= 0 || kept->height <= 0 ||
      static_cast<std::int64_t>(kept->width) * kept->height > pixels)
    throw ImageError("the video's frames are larger than its container declares");
  return upright(rgb_of(*kept), quarter_turns_of(stream));
}

std::string make_video_thumb(const std::string& path, int size) {
  const vips::VImage frame = early_frame(path);
  const auto [width, height] = fit_size(frame.width(), frame.height(), size);
  const DecodeBudget::Reservation memory =
      DecodeBudget::process().reserve(resize_bytes(frame.width(), frame.height(), width, height) +
                                          static_cast<std::int64_t>(width) * height * 3,
                                      "video thumbnail");
  return encode_jpeg(resize_to(frame, width, height), 82);
}

}  // namespace nimbrel
