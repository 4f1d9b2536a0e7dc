// The model's input from an RGB image, as the publisher's CLIP preprocessing makes it:
// the shorter side resized to 224 with Pillow's antialiased bicubic filter (Pillow's
// fixed-point arithmetic and 8-bit intermediate, horizontal pass first), a centred
// 224 x 224 crop, samples scaled to [0, 1] and normalised per channel.
//
// Pure functions; any thread may call them at once.
#pragma once

#include <cstdint>
#include <memory>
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

// The same input made as the rows of a `width` x `height` RGB image arrive, holding
// only the horizontally resampled rows of the crop (a few hundred kilobytes), never the
// image itself.
class ClipInputRows {
 public:
  ClipInputRows(int width, int height, int size = CLIP_INPUT_SIZE);
  ~ClipInputRows();
  ClipInputRows(const ClipInputRows&) = delete;
  ClipInputRows& operator=(const ClipInputRows&) = delete;

  // Whether row `y` contributes to the input; add_row wants exactly those rows.
  bool wants(int y) const { return y >= row_lo_ && y < row_hi_; }
  // Row `y` of the image, `width` RGB pixels, when wants(y).
  void add_row(int y, const std::uint8_t* rgb);
  // After every wanted row: writes 3 x size x size floats, channel first.
  void finish(float* out) const;

 private:
  struct Taps;
  int size_;
  std::int64_t left_ = 0;
  int row_lo_ = 0, row_hi_ = 0;
  std::unique_ptr<Taps> tx_, ty_;  // empty when that direction keeps its size
  std::vector<std::uint8_t> mid_;  // (row_hi - row_lo) x size x 3
};

// The size the shorter side is resized to `size` at, the longer side scaled in
// proportion and truncated: (width, height).
std::pair<std::int64_t, std::int64_t> clip_resized_size(int width, int height,
                                                        int size = CLIP_INPUT_SIZE);

}  // namespace nimbrel
