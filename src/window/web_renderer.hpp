#pragma once
/// Which of WebKitGTK's renderers the web view uses on the display the window
/// opens on. Its DMA-BUF renderer wants GPU buffers from the display; on a
/// display without them (Xvfb, a remote X server, software GL) it shows
/// nothing for seconds before it falls back, so there the shared-memory
/// renderer is chosen before the first web view exists.

#include <optional>
#include <string>

typedef struct _GdkDisplay GdkDisplay;

namespace app_lib::window {

/// The variable WebKitGTK reads once per process; any value but "0" turns its
/// DMA-BUF renderer off.
inline constexpr const char* kDisableDmabufVar = "WEBKIT_DISABLE_DMABUF_RENDERER";

/// What the display offers the web view's compositor.
struct DisplayGpu {
  enum class Backend { x11, wayland, other };
  Backend backend = Backend::other;
  /// X11 only: the server hands out GPU buffers (the DRI3 extension).
  bool dri3 = false;
  /// EGL on this display renders in software (Mesa's llvmpipe or softpipe);
  /// none when EGL could not tell.
  std::optional<bool> egl_software;
};

/// True when WebKit's DMA-BUF renderer cannot work well on such a display:
/// an X server without DRI3, or EGL there is a software renderer. Unknown
/// facts keep WebKit's default.
bool dmabuf_renderer_unfit(const DisplayGpu& gpu);

/// Looks at the display (the DRI3 extension first, EGL's device only where
/// that does not already decide).
DisplayGpu probe_display_gpu(GdkDisplay* display);

enum class WebRenderer { dmabuf, shared_memory, user_setting };

/// Sets `kDisableDmabufVar` to "1" when the display is unfit for the DMA-BUF
/// renderer; a value the user set is left as it is. Call before the first
/// web context is made.
WebRenderer choose_web_renderer(GdkDisplay* display);

/// The OpenGL ES renderer this machine's EGL gives a context without a
/// display ("llvmpipe (LLVM 15.0.6, 256 bits)", a GPU's name), as the web
/// process's WebGL gets it; none when EGL gives no context. Worked out once
/// per process. The page asks for it in the window, where WebKit reports a
/// fixed renderer name to WebGL.
std::optional<std::string> gl_renderer_name();

}  // namespace app_lib::window
