// Shrinks navigation labels whose translation does not fit the fixed sidebar width, so every label
// stays on one line. At most three measuring passes; each label's size is rounded down to 0.1 px.

export interface LabelBox {
  /** Width available to the text: inner width less left and right padding. */
  available: number;
  /** Width the text needs at the current size. */
  needed: number;
  /** Current font size in px. */
  size: number;
}

/** The new size of a label that needs shrinking, or null when it fits. */
export function shrunkSize(box: LabelBox): number | null {
  if (!(box.available > 0) || box.available >= box.needed) return null;
  return Math.max(0.1, Math.floor(((box.size * (box.available - 0.5)) / box.needed) * 10) / 10);
}

export function fitLabels(labels: HTMLElement[]): void {
  for (const el of labels) el.style.fontSize = '';
  for (let pass = 0; pass < 3; pass++) {
    const changes: [HTMLElement, number][] = [];
    for (const el of labels) {
      const cs = getComputedStyle(el);
      const available = el.clientWidth - parseFloat(cs.paddingLeft || '0') - parseFloat(cs.paddingRight || '0');
      const size = shrunkSize({ available, needed: el.scrollWidth - parseFloat(cs.paddingLeft || '0') - parseFloat(cs.paddingRight || '0'), size: parseFloat(cs.fontSize) });
      if (size !== null) changes.push([el, size]);
    }
    if (changes.length === 0) return;
    for (const [el, size] of changes) el.style.fontSize = `${size}px`;
  }
}
