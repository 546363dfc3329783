// The shell's opener: shows a file in the system file manager.
import { platform } from '$lib/client/transport';

export function revealPath(path: string): Promise<null> {
  return platform<null>('reveal', { path });
}
