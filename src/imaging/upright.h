// Turning stored pixels into what the user sees: upright by the EXIF orientation, in
// sRGB by the embedded colour profile.
//
// The catalogue keeps everything in the stored pixel grid (sizes, face boxes); only the
// pictures handed to the user (thumbnails, the viewer's rendition, event covers, face
// crops) and the face detector's input are turned. The functions here do the turning
// and map what was found on an upright picture back onto the stored grid.
//
// Orientation values are EXIF's 1 to 8; anything else counts as 1 (as stored). Pure
// functions of their arguments, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <opencv2/core.hpp>
#include <vips/vips8>

namespace nimbrel {

// The orientation of an EXIF block as libjpeg hands over an APP1 segment ("Exif\0\0"
// followed by a TIFF structure): tag 0x0112 of the first directory, 1 when the block is
// not EXIF, is damaged, or holds no valid orientation.
int orientation_from_exif(std::string_view block);

// The orientation libvips read from a file's metadata; 1 when there is none. HEIF files
// give 1: libheif already applies their own rotation and mirroring while decoding.
int orientation_of(const vips::VImage& header, bool is_heif);

// Whether the orientation turns the picture a quarter (5 to 8): width and height swap.
bool swaps_sides(int orientation);

// The size of the picture as seen, from its stored `width` x `height`.
std::pair<int, int> upright_size(int width, int height, int orientation);

// The stored pixels `stored` turned upright; the same pixels for orientation 1.
cv::Mat to_upright(const cv::Mat& stored, int orientation);

// An axis-aligned box by its edges, in pixels (right and bottom exclusive).
struct PixelBox {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// The box on the stored grid of `stored_width` x `stored_height` that shows what `box`
// shows on the upright picture of the same scale.
PixelBox stored_box(const PixelBox& box, int orientation, double stored_width,
                    double stored_height);

// `rgb` (8-bit, three channels) converted from the colour profile `icc` to sRGB with
// the relative colorimetric intent, as a colour-managed viewer shows it. The pixels
// unchanged when `icc` is empty, is not an RGB profile, or cannot be used: a damaged
// profile costs the colours, never the picture.
cv::Mat srgb_from_profile(const cv::Mat& rgb, const std::string& icc);

// The decoded `image` converted to sRGB through the colour profile it carries (CMYK,
// 16-bit and grey profiles included), before any other conversion; the image unchanged
// when it carries none or the profile cannot be used.
vips::VImage srgb_by_profile(const vips::VImage& image);

}  // namespace nimbrel
