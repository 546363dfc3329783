// Marks an element as the anchor of a tour step: while that step shows, the
// element pulses and its tip is added to the document; a click on the element
// moves the tour on.
import { mount, unmount } from 'svelte';
import { tourStep, type TourStep } from '$lib/stores/app';
import TourTip from './TourTip.svelte';
import { advanceTour } from './tour';

export function tourAnchor(node: HTMLElement, step: TourStep) {
  let current = step;
  let tip: Record<string, unknown> | null = null;
  let shown: TourStep | null = null;

  function hide() {
    node.classList.remove('tour-pulse', 'tour-pulse-place');
    node.style.removeProperty('--tour-edge');
    if (tip) unmount(tip);
    tip = null;
  }

  function evaluate() {
    hide();
    if (shown !== current) return;
    // The pulse's layers are placed over the element's border box.
    const style = getComputedStyle(node);
    node.style.setProperty('--tour-edge', style.borderTopWidth);
    if (style.position === 'static') node.classList.add('tour-pulse-place');
    node.classList.add('tour-pulse');
    tip = mount(TourTip, { target: document.body, props: { step: current, anchor: node } });
  }

  const stop = tourStep.subscribe((s) => {
    shown = s;
    evaluate();
  });
  const onClick = () => advanceTour(current);
  node.addEventListener('click', onClick);

  return {
    update(next: TourStep) {
      current = next;
      evaluate();
    },
    destroy() {
      stop();
      node.removeEventListener('click', onClick);
      hide();
    }
  };
}
