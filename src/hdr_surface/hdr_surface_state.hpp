#pragma once
/// The HDR preview surface's shared state, touched by main-thread bodies
/// only: the surface (made on first use), the highest request epoch applied,
/// and what makes the surface (the window installs its OpenGL surface; the
/// software surface otherwise).

#include <cstdint>
#include <memory>
#include <mutex>

#include "hdr_surface/surface.hpp"
#include "shell/state_field.hpp"

namespace app_lib::hdr_surface {

struct HdrSurfaceState {
  std::mutex mutex;
  std::unique_ptr<Surface> surface;
  /// Only grows; raised even when the applied request then fails.
  std::uint64_t last_epoch = 0;
  SurfaceFactory factory = [] { return std::expected<std::unique_ptr<Surface>, std::string>(make_software_surface()); };
};

}  // namespace app_lib::hdr_surface

template <>
struct app_lib::shell::StateField<app_lib::hdr_surface::HdrSurfaceState> {
  static constexpr std::string_view name = "state";
};
