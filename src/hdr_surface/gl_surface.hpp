#pragma once
/// The window's OpenGL surface: a GtkGLArea beneath the web view (both in a
/// GtkOverlay that takes the web view's place in the window on first use;
/// the web view's background becomes transparent), running the surface's
/// program in GLSL with RGBA16F source, intermediate and show-buffer
/// textures and an RGBA8 256 x 1 tone table. The finished frame is kept in
/// an RGBA16F target of the drawable's size, read back by `last_frame` and
/// copied to the GL area (sRGB, standard range) whenever GTK draws it.
/// Main thread only.

#include "hdr_surface/surface.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace app_lib::hdr_surface {

/// Makes the OpenGL surface in `window` beneath `view`. Errors: "no main
/// window", "no OpenGL context: {}", "shader compile failed: {}", "blit
/// pipeline: {}", "invert pipeline: {}", "finish pipeline: {}"; on failure
/// the window is left as it was.
[[nodiscard]] std::expected<std::unique_ptr<Surface>, std::string> make_gl_surface(GtkWindow* window,
                                                                                   WebKitWebView* view);

/// A factory for `HdrSurfaceState` that makes the OpenGL surface in this
/// window when first asked; it holds the window and view weakly ("no main
/// window" once they are gone).
[[nodiscard]] SurfaceFactory gl_surface_factory(GtkWindow* window, WebKitWebView* view);

}  // namespace app_lib::hdr_surface
