// Small functions the base components rest on: modal opening, keeping a popover inside the
// window, the visible range of a virtual list, and per-instance element ids.

let counter = 0;

/** An element id unique in this page, so two instances never share aria references. */
export function uniqueId(prefix: string): string {
  counter += 1;
  return `${prefix}-${counter}`;
}

/** Shows a dialog modally and moves focus to it without scrolling the page. */
export function openModal(dialog: HTMLDialogElement | null | undefined): void {
  if (!dialog || dialog.open) return;
  dialog.tabIndex = -1;
  dialog.showModal();
  dialog.focus({ preventScroll: true });
}

export function clampToViewport(position: number, size: number, viewport: number, margin = 8): number {
  return Math.max(margin, Math.min(position, viewport - size - margin));
}

export interface VirtualRange {
  start: number;
  end: number;
  before: number;
  after: number;
}

export const OVERSCAN = 4;

/** Rows to render for a scroll position; a position past the end is pulled back. */
export function virtualRange(count: number, top: number, height: number, rowHeight: number): VirtualRange {
  const n = Math.max(0, count);
  const r = Math.max(1, rowHeight);
  const t = Math.min(Math.max(0, top), Math.max(0, n * r - height));
  const start = Math.max(0, Math.floor(t / r) - OVERSCAN);
  const end = Math.min(n, Math.ceil((t + height) / r) + OVERSCAN);
  return { start, end, before: start * r, after: Math.max(0, (n - end) * r) };
}

export interface SearchOptions {
  caseSensitive: boolean;
  wholeWord: boolean;
  regex: boolean;
}

export const DEFAULT_SEARCH_OPTIONS: SearchOptions = { caseSensitive: false, wholeWord: false, regex: false };

/** Where a SelectMenu's list goes, from the trigger's rectangle and the window size. */
export function menuPlacement(
  trigger: { top: number; bottom: number; right: number; width: number },
  win: { width: number; height: number },
): { upward: boolean; right: number; minWidth: number; maxHeight: number; top?: number; bottom?: number } {
  const GAP = 6;
  const below = win.height - trigger.bottom - 18;
  const above = trigger.top - 18;
  const upward = below < 160 && above > below;
  const space = upward ? above : below;
  const maxHeight = Math.max(120, Math.min(240, space));
  const right = Math.max(12, win.width - trigger.right);
  return upward
    ? { upward, right, minWidth: trigger.width, maxHeight, bottom: win.height - trigger.top + GAP }
    : { upward, right, minWidth: trigger.width, maxHeight, top: trigger.bottom + GAP };
}

export interface SegmentedOption {
  value: string;
  label: string;
  /** Name of an icon drawn at 16 px before the label. */
  icon?: string;
  disabled?: boolean;
}

export interface MenuOption {
  value: string;
  label: string;
  /** A short right-aligned text such as a count or a latency. */
  meta?: string;
}
