#pragma once
/// The surface beneath the web view that draws an extended-range preview:
/// its textures, its uniform block, the two render passes (invert, then
/// finish into the drawable) and the blit of a ready frame. The common part
/// checks the uploads with the texts the main-thread bodies print; a backend
/// draws: the software surface (headless, exact, used by the tests and the
/// frame dump) or the window's OpenGL surface.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hdr_surface/shader.hpp"
#include "record/fwd.hpp"
#include "hdr_surface/uniforms.hpp"

namespace app_lib::hdr_surface {

/// The preview element's rectangle in CSS pixels of the web view (top-left
/// origin) and the device pixel ratio.
struct ViewportRect {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  double dpr = 1.0;
  friend bool operator==(const ViewportRect&, const ViewportRect&) = default;
};
/// Read from an object with exactly these five keys (all required, others
/// ignored) or from an array of five numbers in this order.
APP_LIB_JSON_RECORD(ViewportRect);

/// The drawable's size for a rectangle: CSS size times max(dpr, 1) (a dpr
/// that is not a number counts as 1), each side at least 1.
struct DrawableSize {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};
[[nodiscard]] DrawableSize drawable_size(const ViewportRect& rect);

/// The longest side of a texture the surface holds (source, intermediate and
/// ready frame): what GPUs commonly allow, and 16384 x 16384 is already the
/// most pixels a page-chosen size may have.
inline constexpr std::uint32_t MAX_TEXTURE_SIDE = 16384;

class Surface {
 public:
  virtual ~Surface() = default;

  /// Source pixels (RGBA half floats, 8 bytes a pixel). Errors: "zero source
  /// dimensions", "texture of {}x{} is above the surface's limit of 16384
  /// pixels a side", "source buffer too small: {} < {} ({}x{}x8)", and the
  /// backend's allocation texts. The intermediate target is rebuilt only when
  /// the size changes.
  std::expected<void, std::string> upload_source(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                 std::uint32_t height);
  /// A ready frame (RGBA half floats as 16-bit words). Errors: "zero texture
  /// dimensions", the limit's text as above, "rgba16f buffer too small: {} <
  /// {} ({}x{}x4)".
  std::expected<void, std::string> upload_show(std::span<const std::uint16_t> samples, std::uint32_t width,
                                               std::uint32_t height);
  /// The tone table; its first 1,024 bytes. Error: "LUT buffer too small: {} < {}".
  std::expected<void, std::string> upload_lut(std::span<const std::uint8_t> bytes);

  void set_uniforms(const UniformBlock& block) { m_uniforms = block; }
  [[nodiscard]] const std::optional<UniformBlock>& uniforms() const noexcept { return m_uniforms; }
  void set_hidden(bool hidden) { m_hidden = hidden; on_hidden(hidden); }
  [[nodiscard]] bool hidden() const noexcept { return m_hidden; }
  /// Places the surface over the rectangle and sizes its drawable.
  void position(const ViewportRect& rect);
  [[nodiscard]] const ViewportRect& frame() const noexcept { return m_frame; }
  [[nodiscard]] DrawableSize drawable() const noexcept { return m_drawable; }
  [[nodiscard]] std::uint32_t intermediate_width() const noexcept { return m_inter_w; }
  [[nodiscard]] std::uint32_t intermediate_height() const noexcept { return m_inter_h; }
  /// How many intermediate targets were made so far.
  [[nodiscard]] std::uint32_t intermediate_builds() const noexcept { return m_inter_builds; }

  /// The two passes; nothing (success) until uniforms, source, intermediate
  /// and table are all there.
  std::expected<void, std::string> render_pipeline();
  /// The blit of the ready frame; nothing without one.
  std::expected<void, std::string> render();

  /// The last drawn frame as RGBA floats (half-float values), drawable size;
  /// empty before anything was drawn.
  [[nodiscard]] virtual Texture last_frame() = 0;

 protected:
  virtual std::expected<void, std::string> store_source(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                        std::uint32_t height) = 0;
  virtual std::expected<void, std::string> make_intermediate(std::uint32_t width, std::uint32_t height) = 0;
  virtual std::expected<void, std::string> store_show(std::span<const std::uint16_t> samples, std::uint32_t width,
                                                      std::uint32_t height) = 0;
  virtual std::expected<void, std::string> store_lut(std::span<const std::uint8_t> bytes) = 0;
  virtual void on_position(const ViewportRect&, DrawableSize) {}
  virtual void on_hidden(bool) {}
  virtual std::expected<void, std::string> draw_passes(const UniformBlock& block) = 0;
  virtual std::expected<void, std::string> draw_blit() = 0;

  bool m_has_source = false;
  bool m_has_show = false;
  bool m_has_lut = false;

 private:
  std::optional<UniformBlock> m_uniforms;
  bool m_hidden = true;
  ViewportRect m_frame;
  DrawableSize m_drawable;
  std::uint32_t m_inter_w = 0;
  std::uint32_t m_inter_h = 0;
  std::uint32_t m_inter_builds = 0;
};

/// The deterministic CPU surface: the shader program run per pixel, each
/// target stored as half floats as the GPU's RGBA16F targets are.
[[nodiscard]] std::unique_ptr<Surface> make_software_surface();

/// Makes the process's surface; an error text when it cannot.
using SurfaceFactory = std::function<std::expected<std::unique_ptr<Surface>, std::string>()>;

}  // namespace app_lib::hdr_surface
