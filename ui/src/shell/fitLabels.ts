// Shrinks the navigation labels when a translation does not fit the fixed sidebar width. A label may
// wrap onto a second line at a space or hyphen; a word wider than the label, or a third line, makes it
// shrink. All labels take the smallest size any of them needs, so the list reads as one. At most three
// measuring passes; sizes are rounded down to 0.1 px.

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
    let shared: number | null = null;
    for (const el of labels) {
      const cs = getComputedStyle(el);
      const padding = parseFloat(cs.paddingLeft || '0') + parseFloat(cs.paddingRight || '0');
      const size = parseFloat(cs.fontSize);
      const wide = shrunkSize({ available: el.clientWidth - padding, needed: el.scrollWidth - padding, size });
      const tall = shrunkSize({ available: el.clientHeight, needed: el.scrollHeight, size });
      for (const s of [wide, tall]) if (s !== null && (shared === null || s < shared)) shared = s;
    }
    if (shared === null) return;
    for (const el of labels) el.style.fontSize = `${shared}px`;
  }
}
