import { describe, expect, it } from 'vitest';
import { namesSoftwareRenderer } from './path';

describe('software renderer names', () => {
  it.each([
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)', true],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['softpipe', true],
    ['ANGLE (Intel, Mesa Intel(R) UHD Graphics 620 (KBL GT2), OpenGL 4.6)', false],
    ['AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)', false],
    ['Apple GPU', false],
    ['', false],
    [null, false]
  ])('%s', (name, software) => {
    expect(namesSoftwareRenderer(name)).toBe(software);
  });
});
