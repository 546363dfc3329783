// WebKit's renderer for the display the window opens on: a private Xvfb has
// no DRI3, so the web view takes the shared-memory renderer and the page
// reaches the screen without the DMA-BUF renderer's wait; a value the user
// gave WEBKIT_DISABLE_DMABUF_RENDERER is kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "window/web_renderer.hpp"
#include "support/scan_helper.hpp"
#include "support/window_app.hpp"
// Xlib last: its macros (None, Status) collide with names of the headers above.
#include <gdk/gdkx.h>

#include "support/x_pixels.hpp"

namespace {

using app_lib::window::DisplayGpu;
using app_lib::window::kDisableDmabufVar;
using test_support::spin_until;

TEST(WebRenderer, DmabufStaysOnlyWhereTheDisplayHasGpuBuffers) {
  using B = DisplayGpu::Backend;
  struct Case {
    DisplayGpu gpu;
    bool unfit;
  };
  const Case cases[] = {
      {{B::x11, false, std::nullopt}, true},  // Xvfb, Xvnc, ssh -X
      {{B::x11, true, false}, false},         // a GPU behind DRI3
      {{B::x11, true, true}, true},           // DRI3 but llvmpipe
      {{B::x11, true, std::nullopt}, false},  // EGL could not tell: WebKit's default
      {{B::wayland, false, false}, false},
      {{B::wayland, false, true}, true},
      {{B::other, false, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "backend " << static_cast<int>(c.gpu.backend) << " dri3 " << c.gpu.dri3
                                    << " egl_software " << (c.gpu.egl_software ? int(*c.gpu.egl_software) : -1));
    EXPECT_EQ(app_lib::window::dmabuf_renderer_unfit(c.gpu), c.unfit);
  }
}

TEST(WindowRenderer, XvfbTakesTheSharedMemoryRendererAndThePageReachesTheScreen) {
  ::unsetenv(kDisableDmabufVar);
  test_support::WindowApp win;
  ASSERT_TRUE(win.open()) << win.error;
  const auto gpu = app_lib::window::probe_display_gpu(gdk_display_get_default());
  EXPECT_EQ(gpu.backend, DisplayGpu::Backend::x11);
  EXPECT_FALSE(gpu.dri3);
  const char* chosen = std::getenv(kDisableDmabufVar);
  ASSERT_NE(chosen, nullptr);
  EXPECT_STREQ(chosen, "1");

  // The page's pixels in the X server's copy of the window; the time is
  // reported beside its aim, not asserted (the machine is shared).
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win.window->gtk_window()));
  ASSERT_NE(gw, nullptr);
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_window_get_display(gw));
  const Window xid = gdk_x11_window_get_xid(gw);
  ASSERT_TRUE(spin_until([&] { return test_support::x_window_shows_page(dpy, xid); }, std::chrono::seconds(60)));
  std::fprintf(stderr, "page on screen %lld ms after the window was started (aim 1500 ms)\n", win.elapsed_ms());
}

TEST(WebRenderer, AValueTheUserGaveIsKept) {
  // Whatever the display: the user's word is read before it is looked at.
  for (const char* value : {"0", "1"}) {
    SCOPED_TRACE(value);
    test_support::ScopedEnv user(kDisableDmabufVar, value);
    EXPECT_EQ(app_lib::window::choose_web_renderer(nullptr), app_lib::window::WebRenderer::user_setting);
    EXPECT_STREQ(std::getenv(kDisableDmabufVar), value);
  }
}

}  // namespace
