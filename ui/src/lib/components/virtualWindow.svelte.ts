// Follows a scroll container and tells which rows of a long list are worth rendering. Measuring
// after scrolls and resizes is coalesced to one pass per animation frame.

import { virtualRange, type VirtualRange } from './helpers';

export function useVirtualWindow(
  container: () => HTMLElement | null | undefined,
  count: () => number,
  rowHeight: () => number,
  offset: () => number = () => 0,
): { readonly range: VirtualRange; reset: () => void } {
  let top = $state(0);
  let height = $state(400);
  const range = $derived(virtualRange(count(), top, height, rowHeight()));

  let frame = 0;
  const measure = () => {
    const el = container();
    if (!el) return;
    const off = offset();
    top = Math.max(0, el.scrollTop - off);
    height = Math.max(1, el.clientHeight - off);
  };
  const schedule = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      measure();
    });
  };

  $effect(() => {
    const el = container();
    if (!el) return;
    measure();
    el.addEventListener('scroll', schedule, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule);
    observer?.observe(el);
    return () => {
      el.removeEventListener('scroll', schedule);
      observer?.disconnect();
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
    };
  });

  return {
    get range() {
      return range;
    },
    reset() {
      const el = container();
      if (el) el.scrollTop = 0;
      measure();
    },
  };
}
