/*
 * Finds out whether WebKit's DMA-BUF renderer suits the display, and which OpenGL ES renderer the
 * machine has. `choose_web_renderer` has `probe_display_gpu` collect the facts and
 * `dmabuf_renderer_unfit` judge them, then leaves a bad verdict in the process environment for
 * WebKit to read. `gl_renderer_name` stands apart from that path: it works on a surfaceless EGL
 * display and keeps its result. A question EGL cannot answer gives none, which does not count
 * against the default renderer.
 */
#include "window/web_renderer.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace app_lib::window {

namespace {

// Compares whole words, because one extension name can begin another: a substring search for
// EGL_EXT_device would also hit EGL_EXT_device_query. A null list, which eglQueryString returns on
// failure, holds no word.
bool has_word(const char* list, std::string_view word) {
  if (list == nullptr) {
    return false;
  }
  for (std::string_view rest(list); !rest.empty();) {
    const auto end = rest.find(' ');
    if (rest.substr(0, end) == word) {
      return true;
    }
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return false;
}

/// Whether EGL on the native display renders in software, from the
/// extensions of the device behind it. The display stays initialised: the
/// web view's compositor opens the same one right after, and terminating it
/// here would pull it from under any other user in the process.
std::optional<bool> egl_software(EGLenum platform, void* native) {
  // Client extensions are asked for without a display and have to come first: the EXT functions
  // below may be called only where these names are listed.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_word(client, "EGL_EXT_platform_base") ||
      !(has_word(client, "EGL_EXT_device_query") || has_word(client, "EGL_EXT_device_base"))) {
    return std::nullopt;
  }
  EGLDisplay dpy = eglGetPlatformDisplayEXT(platform, native, nullptr);
  if (dpy == EGL_NO_DISPLAY || eglInitialize(dpy, nullptr, nullptr) != EGL_TRUE) {
    return std::nullopt;
  }
  // EGLAttrib is wide enough for a pointer; the device handle arrives in it and is cast back
  // below.
  EGLAttrib device = 0;
  if (eglQueryDisplayAttribEXT(dpy, EGL_DEVICE_EXT, &device) != EGL_TRUE || device == 0) {
    return std::nullopt;
  }
  const char* ext = eglQueryDeviceStringEXT(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
  if (ext == nullptr) {
    return std::nullopt;
  }
  return has_word(ext, "EGL_MESA_device_software");
}

}  // namespace

// X11 without DRI3 is unfit whatever EGL says. Wayland with egl_software at none is fit, since not
// knowing counts as hardware here.
bool dmabuf_renderer_unfit(const DisplayGpu& gpu) {
  if (gpu.backend == DisplayGpu::Backend::x11 && !gpu.dri3) {
    return true;
  }
  return gpu.egl_software.value_or(false);
}

DisplayGpu probe_display_gpu(GdkDisplay* display) {
  DisplayGpu gpu;
  if (display == nullptr) {
    return gpu;
  }
#ifdef GDK_WINDOWING_X11
  // One GDK build can hold both backends, so the display object's own type is tested at run time.
  if (GDK_IS_X11_DISPLAY(display)) {
    gpu.backend = DisplayGpu::Backend::x11;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int opcode = 0;
    int event = 0;
    int error = 0;
    gpu.dri3 = XQueryExtension(x, "DRI3", &opcode, &event, &error) != 0;
    // Without DRI3 the answer is known; EGL's start-up is not paid for it.
    if (gpu.dri3) {
      gpu.egl_software = egl_software(EGL_PLATFORM_X11_KHR, x);
    }
    return gpu;
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    gpu.backend = DisplayGpu::Backend::wayland;
    gpu.egl_software = egl_software(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display));
    return gpu;
  }
#endif
  return gpu;
}

std::optional<std::string> gl_renderer_name() {
  // The static runs the lambda on the first call only, and other threads wait for it. A failure is
  // kept as none and not tried again.
  static const std::optional<std::string> name = []() -> std::optional<std::string> {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!has_word(client, "EGL_EXT_platform_base") || !has_word(client, "EGL_MESA_platform_surfaceless")) {
      return std::nullopt;
    }
    EGLDisplay dpy = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (dpy == EGL_NO_DISPLAY || eglInitialize(dpy, nullptr, nullptr) != EGL_TRUE) {
      return std::nullopt;
    }
    // These two extensions allow a context without a config and making it current without a
    // surface. eglBindAPI selects OpenGL ES for the eglCreateContext that follows.
    if (!epoxy_has_egl_extension(dpy, "EGL_KHR_surfaceless_context") ||
        !epoxy_has_egl_extension(dpy, "EGL_KHR_no_config_context") || eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) {
      return std::nullopt;
    }
    const EGLint attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
    if (ctx == EGL_NO_CONTEXT) {
      return std::nullopt;
    }
    // Whatever context the thread had is put back afterwards.
    EGLDisplay old_dpy = eglGetCurrentDisplay();
    EGLContext old_ctx = eglGetCurrentContext();
    EGLSurface old_draw = eglGetCurrentSurface(EGL_DRAW);
    EGLSurface old_read = eglGetCurrentSurface(EGL_READ);
    std::optional<std::string> out;
    if (eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx) == EGL_TRUE) {
      if (const auto* r = glGetString(GL_RENDERER); r != nullptr) {
        // Copied while the context exists, since the string belongs to GL.
        out = reinterpret_cast<const char*>(r);
      }
      // Released before it is destroyed: EGL keeps a context alive for as long as it is current.
      eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(dpy, ctx);
    if (old_dpy != EGL_NO_DISPLAY) {
      eglMakeCurrent(old_dpy, old_draw, old_read, old_ctx);
    }
    return out;
  }();
  return name;
}

WebRenderer choose_web_renderer(GdkDisplay* display) {
  // The variable's presence decides, not its value: a user's "0", which keeps DMA-BUF on, is
  // respected too, and the display is not probed.
  if (std::getenv(kDisableDmabufVar) != nullptr) {
    return WebRenderer::user_setting;
  }
  if (!dmabuf_renderer_unfit(probe_display_gpu(display))) {
    return WebRenderer::dmabuf;
  }
  ::setenv(kDisableDmabufVar, "1", 0);
  return WebRenderer::shared_memory;
}

}  // namespace app_lib::window
