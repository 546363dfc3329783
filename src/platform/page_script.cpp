/*
 * Supplies the script that links the page to the platform operations. Its helper posts JSON to a
 * platform address and returns a promise, which rejects with the parsed reply when the status is
 * not a success.
 */
#include "platform/page_script.hpp"

namespace app_lib::platform {

const char* page_script() {
  // The click listener runs in the capture phase, ahead of handlers on the link itself, and leaves
  // plain clicks without a _blank target alone. The JS delimiter lets the script contain a
  // parenthesis followed by a quote without ending the literal.
  return R"JS((() => {
  const op = (name, args) =>
    fetch('vantrel://localhost/__platform/' + name, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(args || {}),
    }).then(async (r) => {
      const v = await r.json();
      if (!r.ok) throw v;
      return v;
    });
  Object.defineProperty(window, '__vantrel_platform', { value: op });
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    let url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    if (a.target === '_blank' || e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      op('open_url', { url: url.href }).catch(() => {});
    }
  }, true);
  window.alert = (message) => {
    op('message', { message: String(message ?? ''), kind: 'info', buttons: 'ok' }).catch(() => {});
  };
  window.confirm = (message) =>
    op('message', { message: String(message ?? ''), kind: 'warning', buttons: 'ok_cancel' });
})();)JS";
}

}  // namespace app_lib::platform
