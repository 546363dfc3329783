#pragma once
/// The surface's shader program in GLSL 3.30 core, the same program as
/// shader.cpp: one vertex stage (a triangle covering the target) and the
/// fragment stages of the blit, the invert pass, the finish pass and the
/// window's display copy. The uniform block is read as `uniform uint
/// u_block[216]` (the 864 bytes as little-endian words) through
/// `uintBitsToFloat`, so no layout rules of the GL apply to it.

#include <string>

namespace app_lib::hdr_surface::glsl {

/// The vertex stage. `u_ysign` -1 puts uv (0, 0) at the top of a window's
/// framebuffer; +1 puts it in the first row of an offscreen target, so that
/// rows in memory run top to bottom as on the CPU.
[[nodiscard]] std::string vertex_source();
/// `edr_fragment`: texture 0 at uv, alpha 1.
[[nodiscard]] std::string blit_source();
/// `invert_frag`: source texture 0 and the block.
[[nodiscard]] std::string invert_source();
/// `finish_frag`: the invert result (texture 0), the tone table (texture 1)
/// and the block; extended-linear output.
[[nodiscard]] std::string finish_source();
/// The window's copy of the finished frame: sRGB-encoded and clamped to
/// 0..1, since a GTK 3 desktop shows standard range only.
[[nodiscard]] std::string display_source();

}  // namespace app_lib::hdr_surface::glsl
