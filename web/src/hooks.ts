import type { Reroute } from '@sveltejs/kit';

// The window opens "index.html" by name; it is the one route "/".
export const reroute: Reroute = ({ url }) => (url.pathname === '/index.html' ? '/' : undefined);
