/*
 * Draws the HDR preview with OpenGL in a GTK area placed under the web view. Source and LUT
 * textures go through an invert pass into an intermediate target and a finish pass into a frame
 * target, while ready pixels are blitted straight into the frame. The area's render signal then
 * draws that kept frame on screen, so a window redraw repeats no pass. Uploads, draws and readback
 * first call `current`, because GL calls need the area's context. The widgets are rearranged only
 * when the factory runs, and put back if the context or the shaders fail.
 */
#include "hdr_surface/gl_surface.hpp"

#include <epoxy/gl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>

#include "hdr_surface/shader_glsl.hpp"
#include "util/try.hpp"

namespace app_lib::hdr_surface {

namespace {

// The reported length counts the closing zero and is 0 when there is no log, hence the floor of 1.
// Returning through c_str cuts the string at that zero.
std::string shader_log(GLuint shader) {
  GLint n = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &n);
  std::string log(static_cast<std::size_t>(std::max(n, 1)), '\0');
  glGetShaderInfoLog(shader, n, nullptr, log.data());
  return log.c_str();
}

std::string program_log(GLuint program) {
  GLint n = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &n);
  std::string log(static_cast<std::size_t>(std::max(n, 1)), '\0');
  glGetProgramInfoLog(program, n, nullptr, log.data());
  return log.c_str();
}

std::expected<GLuint, std::string> compile(GLenum kind, const std::string& text) {
  const GLuint s = glCreateShader(kind);
  const char* src = text.c_str();
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = GL_FALSE;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::string log = shader_log(s);
    glDeleteShader(s);
    return std::unexpected(fmt::format("shader compile failed: {}", log));
  }
  return s;
}

// Leaves both shaders to the caller. They are detached whatever the result, so that a later
// glDeleteShader frees them at once and the vertex shader can serve the next program. `what` heads
// the error text, as in "blit pipeline: ...".
std::expected<GLuint, std::string> link(GLuint vertex, GLuint fragment, const char* what) {
  const GLuint p = glCreateProgram();
  glAttachShader(p, vertex);
  glAttachShader(p, fragment);
  glLinkProgram(p);
  glDetachShader(p, vertex);
  glDetachShader(p, fragment);
  GLint ok = GL_FALSE;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::string log = program_log(p);
    glDeleteProgram(p);
    return std::unexpected(fmt::format("{}: {}", what, log));
  }
  return p;
}

// GL keeps errors until they are read; without this, `make_texture` would take an earlier failure
// for one of its own.
void drain_errors() {
  while (glGetError() != GL_NO_ERROR) {
  }
}

// A 2D texture with linear filtering and clamp-to-edge addressing; 0 when
// the GL refused it.
GLuint make_texture(GLint internal, GLsizei w, GLsizei h, GLenum format, GLenum type, const void* data) {
  drain_errors();
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  // Rows in `data` follow each other without padding. A null `data` reserves storage with
  // undefined content; `pass` clears a target before drawing to it.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, data);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &t);
    return 0;
  }
  return t;
}

// A render target: an RGBA16F texture with its framebuffer.
struct Target {
  // Plain handles with no destructor: a copy names the same GL objects, so only one holder may
  // call `release`, and with the context current.
  GLuint texture = 0;
  GLuint fbo = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  void release() {
    if (fbo != 0) {
      glDeleteFramebuffers(1, &fbo);
    }
    if (texture != 0) {
      glDeleteTextures(1, &texture);
    }
    *this = {};
  }
};

std::optional<Target> make_target(std::uint32_t w, std::uint32_t h) {
  Target t{make_texture(GL_RGBA16F, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_HALF_FLOAT, nullptr),
           0, w, h};
  if (t.texture == 0) {
    return std::nullopt;
  }
  glGenFramebuffers(1, &t.fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.texture, 0);
  // A zero width or height also ends here as incomplete, and both objects are freed.
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!complete) {
    t.release();
    return std::nullopt;
  }
  return t;
}

struct Programs {
  GLuint blit = 0;
  GLuint invert = 0;
  GLuint finish = 0;
  GLuint display = 0;
};

// Builds all four programs or returns an error. A failure is kept in `error` and leaves the loop,
// so that one path below frees the shared vertex shader and the programs linked so far; slots not
// reached are still 0.
std::expected<Programs, std::string> build_programs() {
  APP_TRY(vs, compile(GL_VERTEX_SHADER, glsl::vertex_source()));
  Programs out;
  std::string error;
  struct Stage {
    std::string text;
    const char* what;
    GLuint* slot;
  };
  Stage stages[] = {{glsl::blit_source(), "blit pipeline", &out.blit},
                    {glsl::invert_source(), "invert pipeline", &out.invert},
                    {glsl::finish_source(), "finish pipeline", &out.finish},
                    {glsl::display_source(), "display pipeline", &out.display}};
  for (auto& st : stages) {
    auto fs = compile(GL_FRAGMENT_SHADER, st.text);
    if (!fs) {
      error = fs.error();
      break;
    }
    auto p = link(*vs, *fs, st.what);
    glDeleteShader(*fs);
    if (!p) {
      error = p.error();
      break;
    }
    *st.slot = *p;
  }
  glDeleteShader(*vs);
  if (!error.empty()) {
    for (GLuint p : {out.blit, out.invert, out.finish, out.display}) {
      if (p != 0) {
        glDeleteProgram(p);
      }
    }
    return std::unexpected(error);
  }
  return out;
}

class GlSurface final : public Surface {
 public:
  // Takes over the programs and expects their context to be current, since it makes a vertex array
  // at once. A core-profile context cannot draw without one bound, even though no vertex buffers
  // are used here. The reference keeps `m_area` valid after its container drops it.
  GlSurface(GtkWidget* area, Programs programs) : m_area(area), m_programs(programs) {
    g_object_ref(m_area);
    glGenVertexArrays(1, &m_vao);
    g_signal_connect(m_area, "render", G_CALLBACK(&GlSurface::on_render), this);
  }

  ~GlSurface() override {
    // Comes first so that no render signal can reach an object being destroyed.
    g_signal_handlers_disconnect_by_data(m_area, this);
    // With the window gone the context went with it, and its objects too.
    if (current()) {
      for (GLuint t : {m_source, m_show, m_lut}) {
        if (t != 0) {
          glDeleteTextures(1, &t);
        }
      }
      m_intermediate.release();
      m_frame.release();
      for (GLuint p : {m_programs.blit, m_programs.invert, m_programs.finish, m_programs.display}) {
        glDeleteProgram(p);
      }
      glDeleteVertexArrays(1, &m_vao);
    }
    g_object_unref(m_area);
  }
  GlSurface(const GlSurface&) = delete;
  GlSurface& operator=(const GlSurface&) = delete;

  // Reads the kept frame back as four floats per pixel, so 1920 x 1080 gives 8,294,400 floats. The
  // first row is the top of the image. Without a frame or a context the result is a default
  // `Texture`.
  Texture last_frame() override {
    if (m_frame.fbo == 0 || !current()) {
      return {};
    }
    Texture t{m_frame.width, m_frame.height, std::vector<float>(std::size_t{m_frame.width} * m_frame.height * 4)};
    glBindFramebuffer(GL_FRAMEBUFFER, m_frame.fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(t.width), static_cast<GLsizei>(t.height), GL_RGBA, GL_FLOAT,
                 t.rgba.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return t;
  }

 protected:
  // GL reads w * h * 8 bytes from `bytes`, four half floats a pixel. The new texture is made
  // before the old one is dropped, so a failed upload keeps the earlier source; the other uploads
  // follow the same order.
  std::expected<void, std::string> store_source(std::span<const std::uint8_t> bytes, std::uint32_t w,
                                                std::uint32_t h) override {
    if (!current()) {
      return std::unexpected(std::string("source texture allocation failed"));
    }
    const GLuint t = make_texture(GL_RGBA16F, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA,
                                  GL_HALF_FLOAT, bytes.data());
    if (t == 0) {
      return std::unexpected(std::string("source texture allocation failed"));
    }
    replace(m_source, t);
    return {};
  }
  std::expected<void, std::string> make_intermediate(std::uint32_t w, std::uint32_t h) override {
    auto t = current() ? make_target(w, h) : std::nullopt;
    if (!t) {
      return std::unexpected(std::string("intermediate texture allocation failed"));
    }
    m_intermediate.release();
    m_intermediate = *t;
    return {};
  }
  std::expected<void, std::string> store_show(std::span<const std::uint16_t> samples, std::uint32_t w,
                                              std::uint32_t h) override {
    const GLuint t = current() ? make_texture(GL_RGBA16F, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA,
                                              GL_HALF_FLOAT, samples.data())
                               : 0;
    if (t == 0) {
      return std::unexpected(std::string("texture allocation failed"));
    }
    replace(m_show, t);
    return {};
  }
  std::expected<void, std::string> store_lut(std::span<const std::uint8_t> bytes) override {
    // A strip of 256 RGBA8 entries, so GL reads 1024 bytes from `bytes`.
    const GLuint t = current() ? make_texture(GL_RGBA8, 256, 1, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data()) : 0;
    if (t == 0) {
      return std::unexpected(std::string("LUT texture allocation failed"));
    }
    replace(m_lut, t);
    return {};
  }
  // `px` rounds to whole pixels and turns negative, infinite and NaN values into 0, because GTK
  // margins cannot be negative: 12.5 gives 13 and -3 gives 0. The requested size never falls below
  // 1 by 1.
  void on_position(const ViewportRect& rect, DrawableSize) override {
    // CSS pixels of the web view are the overlay's logical pixels.
    const auto px = [](double v) { return std::isfinite(v) ? static_cast<int>(std::lround(std::max(v, 0.0))) : 0; };
    gtk_widget_set_margin_start(m_area, px(rect.x));
    gtk_widget_set_margin_top(m_area, px(rect.y));
    gtk_widget_set_size_request(m_area, std::max(px(rect.w), 1), std::max(px(rect.h), 1));
  }
  void on_hidden(bool hidden) override { gtk_widget_set_visible(m_area, hidden ? FALSE : TRUE); }

  std::expected<void, std::string> draw_passes(const UniformBlock& block) override {
    // Without a context the draw is skipped and still counts as success.
    if (!current()) {
      return {};
    }
    if (auto r = ensure_frame(); !r) {
      return r;
    }
    std::array<GLuint, UNIFORMS_SIZE / 4> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
      words[i] = static_cast<GLuint>(i32_at(block, 4 * i));
    }
    glBindVertexArray(m_vao);
    // Blending would mix the output with the cleared black, and a scissor box would cut both the
    // clear and the draw.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    // Pass 1: invert into the intermediate target.
    pass(m_intermediate, m_programs.invert, {m_source, 0});
    // Must follow `pass`: glUniform calls act on the program in use, which `pass` sets.
    set_block(m_programs.invert, words);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    // Pass 2: finish into the frame.
    pass(m_frame, m_programs.finish, {m_intermediate.texture, m_lut});
    set_block(m_programs.finish, words);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    present();
    return {};
  }

  std::expected<void, std::string> draw_blit() override {
    if (!current()) {
      return {};
    }
    if (auto r = ensure_frame(); !r) {
      return r;
    }
    glBindVertexArray(m_vao);
    glDisable(GL_BLEND);
    pass(m_frame, m_programs.blit, {m_show, 0});
    glDrawArrays(GL_TRIANGLES, 0, 3);
    present();
    return {};
  }

 private:
  // Makes the area's context current; false when it has none (unrealized).
  bool current() {
    if (!gtk_widget_get_realized(m_area)) {
      return false;
    }
    gtk_gl_area_make_current(GTK_GL_AREA(m_area));
    return gtk_gl_area_get_error(GTK_GL_AREA(m_area)) == nullptr;
  }

  static void replace(GLuint& slot, GLuint t) {
    if (slot != 0) {
      glDeleteTextures(1, &slot);
    }
    slot = t;
  }

  // The frame target follows the drawable's size; it is rebuilt only when
  // drawn, so moving alone keeps the last frame.
  std::expected<void, std::string> ensure_frame() {
    const DrawableSize d = drawable();
    if (m_frame.fbo != 0 && m_frame.width == d.width && m_frame.height == d.height) {
      return {};
    }
    // The new target is built before the old one is released, so a failure keeps the last frame. A
    // drawable with a zero side cannot form a complete framebuffer and ends in the error.
    auto t = make_target(d.width, d.height);
    if (!t) {
      return std::unexpected(std::string("no drawable"));
    }
    m_frame.release();
    m_frame = *t;
    return {};
  }

  // Prepares a draw without issuing it. A 0 in `textures` unbinds its unit, so a texture left
  // there by an earlier pass cannot be sampled while it is the target.
  void pass(const Target& target, GLuint program, std::array<GLuint, 2> textures) {
    glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
    glViewport(0, 0, static_cast<GLsizei>(target.width), static_cast<GLsizei>(target.height));
    glClearColor(0.0F, 0.0F, 0.0F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(program);
    // Offscreen: the first row in memory is the top of the image.
    glUniform1f(glGetUniformLocation(program, "u_ysign"), 1.0F);
    for (GLuint unit = 0; unit < 2; ++unit) {
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, textures[unit]);
      const std::string name = fmt::format("u_tex{}", unit);
      const GLint loc = glGetUniformLocation(program, name.c_str());
      // The location is -1 when the program has no active sampler of that name.
      if (loc >= 0) {
        glUniform1i(loc, static_cast<GLint>(unit));
      }
    }
  }

  static void set_block(GLuint program, const std::array<GLuint, UNIFORMS_SIZE / 4>& words) {
    glUniform1uiv(glGetUniformLocation(program, "u_block"), static_cast<GLsizei>(words.size()), words.data());
  }

  // Nothing is drawn on screen here: the queued render signal makes `on_render` pick up the frame
  // later.
  void present() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glFlush();
    gtk_gl_area_queue_render(GTK_GL_AREA(m_area));
  }

  // GTK emits this signal with the area's context current and its own framebuffer bound, so
  // neither is set here. Returning TRUE stops other handlers from running.
  static gboolean on_render(GtkGLArea* area, GdkGLContext*, gpointer self_ptr) {
    auto* self = static_cast<GlSurface*>(self_ptr);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
    // The viewport is in device pixels while allocations are logical: 800 x 600 at scale 2 gives
    // 1600 x 1200.
    glViewport(0, 0, gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale,
               gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale);
    glClearColor(0.0F, 0.0F, 0.0F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    if (self->m_frame.texture != 0) {
      glBindVertexArray(self->m_vao);
      glUseProgram(self->m_programs.display);
      // On screen uv (0, 0) is the top-left corner.
      glUniform1f(glGetUniformLocation(self->m_programs.display, "u_ysign"), -1.0F);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, self->m_frame.texture);
      glUniform1i(glGetUniformLocation(self->m_programs.display, "u_tex0"), 0);
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    return TRUE;
  }

  GtkWidget* m_area;
  Programs m_programs;
  GLuint m_vao = 0;
  GLuint m_source = 0;
  GLuint m_show = 0;
  GLuint m_lut = 0;
  Target m_intermediate;
  Target m_frame;
};

// Puts the web view over a new GL area in an overlay in the window's place
// for it; `undo` puts the window back as it was.
struct Placed {
  GtkWidget* overlay = nullptr;
  GtkWidget* area = nullptr;
};

Placed place(GtkWindow* window, WebKitWebView* view) {
  GtkWidget* web = GTK_WIDGET(view);
  // The window may hold the only reference, so this one keeps the web view alive while it has no
  // parent.
  g_object_ref(web);
  gtk_container_remove(GTK_CONTAINER(window), web);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  GtkWidget* area = gtk_gl_area_new();
  gtk_gl_area_set_required_version(GTK_GL_AREA(area), 3, 3);
  gtk_gl_area_set_has_alpha(GTK_GL_AREA(area), FALSE);
  gtk_widget_set_halign(area, GTK_ALIGN_START);
  gtk_widget_set_valign(area, GTK_ALIGN_START);
  gtk_widget_set_size_request(area, 1, 1);
  // Overlay children added later lie on top, so the area must go in before the web view.
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), area);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), area, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), web);
  g_object_unref(web);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show_all(overlay);
  // Hidden until the first request shows it.
  gtk_widget_hide(area);
  return {overlay, area};
}

// Removing the overlay destroys it and the area, so `p` must not be used afterwards. The extra
// reference carries the web view from one parent to the other.
void undo(GtkWindow* window, WebKitWebView* view, const Placed& p) {
  GtkWidget* web = GTK_WIDGET(view);
  g_object_ref(web);
  gtk_container_remove(GTK_CONTAINER(p.overlay), web);
  gtk_container_remove(GTK_CONTAINER(window), p.overlay);
  gtk_container_add(GTK_CONTAINER(window), web);
  g_object_unref(web);
  gtk_widget_show(web);
}

}  // namespace

// Expects the view to be the window's direct child. After a success the overlay has that place, so
// a further call with the same pair returns the error below.
std::expected<std::unique_ptr<Surface>, std::string> make_gl_surface(GtkWindow* window, WebKitWebView* view) {
  if (window == nullptr || view == nullptr || gtk_bin_get_child(GTK_BIN(window)) != GTK_WIDGET(view)) {
    return std::unexpected(std::string("no main window"));
  }
  const Placed p = place(window, view);
  // `place` leaves the area hidden, so it has to be realized by hand to get a GL context.
  gtk_widget_realize(p.area);
  GtkGLArea* area = GTK_GL_AREA(p.area);
  if (gtk_widget_get_realized(p.area)) {
    gtk_gl_area_make_current(area);
  }
  if (const GError* e = gtk_gl_area_get_error(area); e != nullptr || !gtk_widget_get_realized(p.area)) {
    // The text is built before `undo`, because `e` belongs to the area that `undo` destroys.
    const std::string text = fmt::format("no OpenGL context: {}", e != nullptr ? e->message : "the area was not realized");
    undo(window, view, p);
    return std::unexpected(text);
  }
  auto programs = build_programs();
  if (!programs) {
    undo(window, view, p);
    return std::unexpected(programs.error());
  }
  // The page is drawn over the surface.
  const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
  webkit_web_view_set_background_color(view, &clear);
  return std::unique_ptr<Surface>(new GlSurface(p.area, *programs));
}

// The closure changes nothing in the window until it is called. It holds weak pointers, which
// GObject sets to null when the window or the view is destroyed; `make_gl_surface` then answers
// "no main window".
SurfaceFactory gl_surface_factory(GtkWindow* window, WebKitWebView* view) {
  struct Handles {
    gpointer window = nullptr;
    gpointer view = nullptr;
    Handles(GtkWindow* w, WebKitWebView* v) : window(w), view(v) {
      // GObject keeps the addresses of these two fields, so the struct must not move: copying is
      // deleted and the instance lives behind a shared pointer.
      g_object_add_weak_pointer(G_OBJECT(w), &window);
      g_object_add_weak_pointer(G_OBJECT(v), &view);
    }
    ~Handles() {
      // A pointer still set means a live object that must be unregistered, or GObject would later
      // write null into freed memory.
      if (window != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(window), &window);
      }
      if (view != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(view), &view);
      }
    }
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
  };
  auto handles = std::make_shared<Handles>(window, view);
  return [handles]() -> std::expected<std::unique_ptr<Surface>, std::string> {
    return make_gl_surface(static_cast<GtkWindow*>(handles->window), static_cast<WebKitWebView*>(handles->view));
  };
}

}  // namespace app_lib::hdr_surface
