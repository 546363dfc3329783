// The placeholder page: proves the transport and the GPU features the real
// page needs. In the window commands go to the custom scheme; through the
// test bridge they go to the page's own origin with the token of its URL.
const token = new URLSearchParams(location.search).get('token');
const base = location.protocol === 'vantrel:' ? 'vantrel://localhost' : '';

export async function command(name, args = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers['x-vantrel-token'] = token;
  const r = await fetch(`${base}/__cmd/${name}`, { method: 'POST', headers, body: JSON.stringify(args) });
  const value = await r.json();
  if (!r.ok) throw value;
  return value;
}

export function gpuFeatures() {
  const canvas = document.createElement('canvas');
  const gl = canvas.getContext('webgl2');
  return { webgl2: !!gl, colorBufferFloat: !!(gl && gl.getExtension('EXT_color_buffer_float')) };
}

window.vantrelPlaceholder = { command, gpuFeatures };

const status = document.getElementById('status');
command('telemetry_event', { name: 'placeholder_loaded' })
  .then(() => {
    const gpu = gpuFeatures();
    status.textContent = `Native side answered. WebGL 2: ${gpu.webgl2 ? 'yes' : 'no'}, float render targets: ${
      gpu.colorBufferFloat ? 'yes' : 'no'}.`;
  })
  .catch((e) => { status.textContent = `The native side did not answer: ${e}`; });
