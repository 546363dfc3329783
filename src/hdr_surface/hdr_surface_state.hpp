#pragma once
/// The HDR preview surface's shared state, used on the main thread only:
/// the surface record and the highest request epoch applied so far.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace app_lib::hdr_surface {

struct Surface;

struct HdrSurfaceState {
  std::mutex mutex;
  /// The native surface beneath the web view; none until the first source.
  std::shared_ptr<Surface> surface;
  /// Highest epoch applied (one value for the whole process); none yet.
  std::optional<std::uint64_t> applied_epoch;
};

}  // namespace app_lib::hdr_surface
