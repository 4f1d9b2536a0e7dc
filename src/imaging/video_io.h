// Videos through FFmpeg's libraries: what their container says, and one early frame as a
// picture for the thumbnail.
//
// The decoder runs single-threaded on the calling thread: it is called from a worker of
// the pool, and the pool is the process's one place for parallel work. Any thread may
// call these, several at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <vips/vips8>

namespace nimbrel {

// The facts of a video file's container and its first video stream.
struct VideoFacts {
  int width = 0;  // as stored; `rotation` says how it is shown
  int height = 0;
  double duration_seconds = 0;  // 0 when the container does not say
  // Clockwise quarter turns (0..3) the player applies to show the frames upright.
  int rotation = 0;
  // The container's metadata, then the video stream's, keys as FFmpeg names them
  // ("creation_time", "com.apple.quicktime.creationdate", "location").
  std::vector<std::pair<std::string, std::string>> tags;
};

// Opens `path` as a video. Throws ImageError for a file that is not a regular file,
// that FFmpeg cannot open, that holds no video stream, or whose frames declare more
// than MAX_IMAGE_PIXELS.
VideoFacts probe_video(const std::string& path);

// The first value of `key` among the facts' tags; empty when absent.
std::string video_tag(const VideoFacts& facts, const std::string& key);

// The frame at a tenth of the video's length but no later than one second in (the first
// frames of a phone video are often black while the exposure settles), as 8-bit RGB,
// turned upright. Reserves the frame's memory from the decode budget while it decodes.
// Throws ImageError when no frame decodes.
vips::VImage early_frame(const std::string& path);

// The JPEG thumbnail of early_frame() fitted within `size` x `size`, quality 82, as
// make_thumb makes them for photos.
std::string make_video_thumb(const std::string& path, int size);

// Whether FFmpeg recognises `path`'s content as a container holding a video stream.
// Never throws.
bool is_video_file(const std::string& path);

}  // namespace nimbrel
