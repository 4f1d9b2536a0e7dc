// The model's input from an RGB image, as the publisher's CLIP preprocessing makes it:
// the shorter side resized to 224 with Pillow's antialiased bicubic filter (Pillow's
// fixed-point arithmetic and 8-bit intermediate, horizontal pass first), a centred
// 224 x 224 crop, samples scaled to [0, 1] and normalised per channel.
//
// Pure functions; any thread may call them at once.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace cv {
class Mat;
}

namespace nimbrel {

inline constexpr int CLIP_INPUT_SIZE = 224;
inline constexpr float CLIP_MEAN[3] = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr float CLIP_STD[3] = {0.26862954f, 0.26130258f, 0.27577711f};

// The normalised input tensor of an 8-bit RGB image: 3 x size x size floats, channel
// first. Writes into `out` (resized to fit). Throws std::invalid_argument for an empty
// image or one that is not 8-bit RGB.
void clip_preprocess(const cv::Mat& rgb, std::vector<float>& out, int size = CLIP_INPUT_SIZE);

// The size the shorter side is resized to `size` at, the longer side scaled in
// proportion and truncated: (width, height).
std::pair<std::int64_t, std::int64_t> clip_resized_size(int width, int height,
                                                        int size = CLIP_INPUT_SIZE);

}  // namespace nimbrel
