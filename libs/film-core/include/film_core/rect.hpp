#pragma once
/// The two rectangles the core's measurements and their callers share.

#include <cstddef>

namespace film_core::calibrate {

/// A pixel rectangle of an image: top-left corner (x, y) and size (w, h), in
/// pixels. Where an operation takes an optional one, absent means the whole
/// image.
struct SampleRect {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t w = 0;
  std::size_t h = 0;
  friend bool operator==(const SampleRect&, const SampleRect&) = default;
};

}  // namespace film_core::calibrate

namespace film_core::autocrop {

/// A normalised rectangle: x, y, w, h as fractions (0..1) of the image width
/// and height. Covers columns x*width .. (x+w)*width and rows y*height ..
/// (y+h)*height.
struct CropRect {
  float x = 0.0F;
  float y = 0.0F;
  float w = 1.0F;
  float h = 1.0F;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};

}  // namespace film_core::autocrop
