// The page runs only in the web view: no server rendering. The one route is
// prerendered as an empty shell so that the build is a folder of static files.
export const ssr = false;
export const prerender = true;
