/*
 * Applies queued requests to the one surface held in the shared state, making it on first need. A
 * request that brings pixels or uniforms uploads first and only then unhides, positions and draws,
 * so a failed upload leaves visibility and position alone. Source, uniforms and hide requests
 * share one epoch mark; show and rectangle requests carry no epoch and leave the mark as it is.
 */
#include "hdr_surface/bodies.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/main_loop.hpp"

namespace app_lib::hdr_surface {

namespace {

void line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// The epoch rule: newer or equal requests apply and raise the mark.
bool admit(HdrSurfaceState& s, std::uint64_t epoch) {
  // With a mark of 7, epoch 5 is dropped while 7 and 9 apply, so several requests may share an
  // epoch. The caller must hold the lock.
  if (epoch < s.last_epoch) {
    return false;
  }
  s.last_epoch = epoch;
  return true;
}

bool ensure_surface(HdrSurfaceState& s) {
  if (s.surface) {
    return true;
  }
  // A failed factory call leaves `surface` empty, so the next request that needs one tries again.
  auto made = s.factory();
  if (!made) {
    line(fmt::format("[hdr] create_surface failed: {}", made.error()));
    return false;
  }
  s.surface = std::move(*made);
  return true;
}

}  // namespace

void set_source_body(HdrSurfaceState& s, const SourceRequest& r) {
  if (!platform::is_main_thread()) {
    line("[hdr] set_source closure not on main thread; ignoring");
    return;
  }
  const std::lock_guard lock(s.mutex);
  // The mark is raised before the surface is made or anything is uploaded, and it stays raised
  // when a later step fails.
  if (!admit(s, r.epoch) || !ensure_surface(s)) {
    return;
  }
  if (auto up = s.surface->upload_source(r.source, r.width, r.height); !up) {
    line(fmt::format("[hdr] source upload failed: {}", up.error()));
    return;
  }
  if (auto up = s.surface->upload_lut(r.lut); !up) {
    line(fmt::format("[hdr] LUT upload failed: {}", up.error()));
    return;
  }
  s.surface->set_uniforms(r.block);
  s.surface->set_hidden(false);
  s.surface->position(r.rect);
  (void)s.surface->render_pipeline();
}

void set_uniforms_body(HdrSurfaceState& s, const UniformsRequest& r) {
  if (!platform::is_main_thread()) {
    line("[hdr] set_uniforms closure not on main thread; ignoring");
    return;
  }
  const std::lock_guard lock(s.mutex);
  // Never makes a surface: without one only the epoch is kept.
  if (!admit(s, r.epoch) || !s.surface) {
    return;
  }
  if (auto up = s.surface->upload_lut(r.lut); !up) {
    line(fmt::format("[hdr] LUT upload failed: {}", up.error()));
    return;
  }
  s.surface->set_uniforms(r.block);
  s.surface->set_hidden(false);
  s.surface->position(r.rect);
  (void)s.surface->render_pipeline();
}

void show_body(HdrSurfaceState& s, const ShowRequest& r) {
  if (!platform::is_main_thread()) {
    line("[hdr] show closure not on main thread; ignoring");
    return;
  }
  const std::lock_guard lock(s.mutex);
  if (!ensure_surface(s)) {
    return;
  }
  if (auto up = s.surface->upload_show(r.samples, r.width, r.height); !up) {
    line(fmt::format("[hdr] texture upload failed: {}", up.error()));
    return;
  }
  s.surface->set_hidden(false);
  s.surface->position(r.rect);
  (void)s.surface->render();
}

void hide_body(HdrSurfaceState& s, std::uint64_t epoch) {
  if (!platform::is_main_thread()) {
    return;
  }
  const std::lock_guard lock(s.mutex);
  // The epoch counts even with no surface yet: a source request with a lower epoch that runs after
  // this hide is then dropped instead of showing the surface again.
  if (admit(s, epoch) && s.surface) {
    s.surface->set_hidden(true);
  }
}

void set_rect_body(HdrSurfaceState& s, const ViewportRect& rect) {
  if (!platform::is_main_thread()) {
    return;
  }
  const std::lock_guard lock(s.mutex);
  if (s.surface) {
    s.surface->position(rect);
    // A re-blit of the ready frame; the two passes never run again here.
    (void)s.surface->render();
  }
}

}  // namespace app_lib::hdr_surface
