/*
 * Checks uploads, tracks which inputs are present and draws frames on the CPU. The base class
 * validates sizes and hands data to a backend's store functions, setting a presence flag only once
 * the store succeeds. Rendering tests those flags, then calls the backend: the pipeline inverts
 * the source at its own size and finishes at the drawable's size, while the plain render copies a
 * ready frame. The software backend runs both over every pixel and rounds results to half floats.
 */
#include "hdr_surface/surface.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "film_core/parallel.hpp"
#include "util/checked_size.hpp"
#include "util/half_float.hpp"
#include "util/try.hpp"

namespace app_lib::hdr_surface {

// Fractions are cut off: 300.5 CSS pixels at a ratio of 1.5 make 450.75, so 450.
DrawableSize drawable_size(const ViewportRect& rect) {
  // NaN is tested apart because std::max(NaN, 1.0) returns its first argument, the NaN.
  const double s = std::isnan(rect.dpr) ? 1.0 : std::max(rect.dpr, 1.0);
  const auto side = [&](double v) {
    const double px = v * s;
    // The negated comparison also catches NaN, and the upper bound keeps the cast within range.
    return !(px >= 1.0) ? 1U : px >= 65536.0 ? 65536U : static_cast<std::uint32_t>(px);
  };
  return {side(rect.w), side(rect.h)};
}

namespace {

// The words (or bytes) a texture of width x height needs at `per_pixel` a
// pixel. A side above the surface's limit is refused before anything is
// allocated or read; the product is checked as well, so that no size a
// caller names can wrap into a short length.
std::expected<std::uint64_t, std::string> texture_need(std::uint32_t width, std::uint32_t height,
                                                       std::uint64_t per_pixel) {
  const auto need = util::checked_product(width, height, per_pixel);
  if (width > MAX_TEXTURE_SIDE || height > MAX_TEXTURE_SIDE || !need) {
    return std::unexpected(fmt::format("texture of {}x{} is above the surface's limit of {} pixels a side", width,
                                       height, MAX_TEXTURE_SIDE));
  }
  return *need;
}

}  // namespace

// Validates, stores, then makes the intermediate target match the source size, since the invert
// pass runs at source resolution.
std::expected<void, std::string> Surface::upload_source(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                        std::uint32_t height) {
  if (width == 0 || height == 0) {
    return std::unexpected(std::string("zero source dimensions"));
  }
  APP_TRY(need, texture_need(width, height, 8));
  // A longer buffer is accepted; only the needed length counts, such as 96,000,000 bytes for
  // 4000x3000.
  if (bytes.size() < *need) {
    return std::unexpected(
        fmt::format("source buffer too small: {} < {} ({}x{}x8)", bytes.size(), *need, width, height));
  }
  if (auto r = store_source(bytes, width, height); !r) {
    return r;
  }
  m_has_source = true;
  if (m_inter_w != width || m_inter_h != height) {
    if (auto r = make_intermediate(width, height); !r) {
      return r;
    }
    // Recorded only after the build succeeds, so a failed one is tried again at the next upload of
    // that size.
    m_inter_w = width;
    m_inter_h = height;
    ++m_inter_builds;
  }
  return {};
}

// Counts 16-bit words rather than bytes, hence 4 a pixel: a 2x2 frame needs 16.
std::expected<void, std::string> Surface::upload_show(std::span<const std::uint16_t> samples, std::uint32_t width,
                                                      std::uint32_t height) {
  if (width == 0 || height == 0) {
    return std::unexpected(std::string("zero texture dimensions"));
  }
  APP_TRY(need, texture_need(width, height, 4));
  if (samples.size() < *need) {
    return std::unexpected(
        fmt::format("rgba16f buffer too small: {} < {} ({}x{}x4)", samples.size(), *need, width, height));
  }
  if (auto r = store_show(samples, width, height); !r) {
    return r;
  }
  m_has_show = true;
  return {};
}

std::expected<void, std::string> Surface::upload_lut(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < LUT_SIZE) {
    return std::unexpected(fmt::format("LUT buffer too small: {} < {}", bytes.size(), LUT_SIZE));
  }
  // Trimmed first, so a backend always receives exactly LUT_SIZE bytes.
  if (auto r = store_lut(bytes.first(LUT_SIZE)); !r) {
    return r;
  }
  m_has_lut = true;
  return {};
}

void Surface::position(const ViewportRect& rect) {
  m_frame = rect;
  m_drawable = drawable_size(rect);
  // Called last, so the hook already sees the new frame and drawable through the accessors.
  on_position(rect, m_drawable);
}

// Uniforms are taken at draw time; setting them alone redraws nothing.
std::expected<void, std::string> Surface::render_pipeline() {
  if (!m_uniforms || !m_has_source || m_inter_w == 0 || !m_has_lut) {
    return {};
  }
  return draw_passes(*m_uniforms);
}

std::expected<void, std::string> Surface::render() {
  if (!m_has_show) {
    return {};
  }
  return draw_blit();
}

namespace {

// Keeps a value as an RGBA16F target would.
float as_half(float v) { return util::f16_to_f32(util::f32_to_f16(v)); }

// Expects at least w * h * 4 words. `rgba` stays empty, the form Texture uses for uploaded half
// floats.
Texture from_half_words(std::span<const std::uint16_t> words, std::uint32_t w, std::uint32_t h) {
  Texture t{w, h, {}, std::vector<std::uint16_t>(words.begin(), words.begin() + std::size_t{w} * h * 4)};
  return t;
}

// Runs a fragment function over every pixel of a w x h target, rows in
// parallel, texture coordinates at the pixel centres.
template <class F>
Texture draw(std::uint32_t w, std::uint32_t h, F&& fragment) {
  Texture out{w, h, std::vector<float>(std::size_t{w} * h * 4)};
  // Each call writes only rows y0 to y1 - 1 of the shared output. The fragment function may run on
  // several threads at once, so it must not change shared state.
  film_core::parallel::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      // Adding 0.5 samples pixel centres: a height of 4 gives 0.125, 0.375, 0.625 and 0.875.
      const float v = (static_cast<float>(y) + 0.5F) / static_cast<float>(h);
      for (std::size_t x = 0; x < w; ++x) {
        const float u = (static_cast<float>(x) + 0.5F) / static_cast<float>(w);
        const Float4 c = fragment(u, v);
        float* px = &out.rgba[(y * w + x) * 4];
        for (int k = 0; k < 4; ++k) {
          px[k] = as_half(c[k]);
        }
      }
    }
  });
  return out;
}

// Relies on the base class for all size checks; its store functions copy without testing lengths
// again.
class SoftwareSurface final : public Surface {
 public:
  Texture last_frame() override { return m_frame; }

 protected:
  std::expected<void, std::string> store_source(std::span<const std::uint8_t> bytes, std::uint32_t w,
                                                std::uint32_t h) override {
    // Little-endian half floats, as the page's feeds are packed.
    m_source = Texture{w, h, {}, std::vector<std::uint16_t>(std::size_t{w} * h * 4)};
    // Copies w * h * 8 bytes with no byte swap, so the host's order has to match the data's.
    std::memcpy(m_source.half.data(), bytes.data(), m_source.half.size() * 2);
    return {};
  }
  std::expected<void, std::string> make_intermediate(std::uint32_t w, std::uint32_t h) override {
    // The size set here is what draw_passes later uses for the invert pass.
    m_intermediate = Texture{w, h, std::vector<float>(std::size_t{w} * h * 4, 0.0F)};
    return {};
  }
  std::expected<void, std::string> store_show(std::span<const std::uint16_t> samples, std::uint32_t w,
                                              std::uint32_t h) override {
    m_show = from_half_words(samples.first(std::size_t{w} * h * 4), w, h);
    return {};
  }
  std::expected<void, std::string> store_lut(std::span<const std::uint8_t> bytes) override {
    m_lut = Texture{256, 1, std::vector<float>(1024)};
    // 256 RGBA texels, each byte scaled to 0..1, so 128 becomes about 0.502.
    for (std::size_t i = 0; i < 1024; ++i) {
      m_lut.rgba[i] = static_cast<float>(bytes[i]) / 255.0F;
    }
    return {};
  }
  std::expected<void, std::string> draw_passes(const UniformBlock& u) override {
    // The invert pass must be complete before the finish pass, which samples this texture at
    // arbitrary points.
    m_intermediate = draw(m_intermediate.width, m_intermediate.height,
                          [&](float x, float y) { return invert_frag(m_source, u, x, y); });
    const DrawableSize d = drawable();
    m_frame = draw(d.width, d.height, [&](float x, float y) { return finish_frag(m_intermediate, m_lut, u, x, y); });
    return {};
  }
  std::expected<void, std::string> draw_blit() override {
    const DrawableSize d = drawable();
    // Replaces the same frame the pipeline writes, so last_frame returns whichever was drawn last.
    m_frame = draw(d.width, d.height, [&](float x, float y) { return edr_fragment(m_show, x, y); });
    return {};
  }

 private:
  Texture m_source;
  Texture m_intermediate;
  Texture m_show;
  Texture m_lut;
  // Hides the base class's private member of the same name, which holds the viewport rectangle
  // that frame() returns.
  Texture m_frame;
};

}  // namespace

// Until position is called the drawable is 1x1, so an earlier draw yields a single pixel.
std::unique_ptr<Surface> make_software_surface() { return std::make_unique<SoftwareSurface>(); }

}  // namespace app_lib::hdr_surface
