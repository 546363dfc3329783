/*
 * Builds one-colour images and checks that the pixels and optional infrared plane both hold width
 * times height elements.
 */
#include "film_core/image.hpp"

namespace film_core::image {

Image Image::filled(std::size_t w, std::size_t h, Rgb fill) {
  Image img;
  img.width = w;
  img.height = h;
  img.pixels.assign(w * h, fill);
  return img;
}

bool Image::consistent() const {
  const std::size_t n = width * height;
  return pixels.size() == n && (!ir || ir->size() == n);
}

}  // namespace film_core::image
