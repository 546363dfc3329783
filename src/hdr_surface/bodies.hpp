#pragma once
/// The main-thread bodies of the surface commands. Each checks that it runs
/// on the main thread, takes the shared state's lock, applies the epoch rule
/// where the request carries one (apply when epoch >= last, else drop without
/// a word) and reports its own failures as "[hdr] ..." lines on standard
/// error, never to the page.

#include <cstdint>
#include <memory>
#include <vector>

#include "hdr_surface/hdr_surface_state.hpp"

namespace app_lib::hdr_surface {

struct SourceRequest {
  UniformBlock block{};
  std::vector<std::uint8_t> lut;
  ViewportRect rect;
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> source;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct UniformsRequest {
  UniformBlock block{};
  std::vector<std::uint8_t> lut;
  ViewportRect rect;
  std::uint64_t epoch = 0;
};

struct ShowRequest {
  std::vector<std::uint16_t> samples;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ViewportRect rect;
};

void set_source_body(HdrSurfaceState& state, const SourceRequest& request);
void set_uniforms_body(HdrSurfaceState& state, const UniformsRequest& request);
void show_body(HdrSurfaceState& state, const ShowRequest& request);
void hide_body(HdrSurfaceState& state, std::uint64_t epoch);
void set_rect_body(HdrSurfaceState& state, const ViewportRect& rect);

}  // namespace app_lib::hdr_surface
