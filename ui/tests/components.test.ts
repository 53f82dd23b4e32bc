import { describe, expect, it } from 'vitest';
import { clampToViewport, menuPlacement, virtualRange } from '../src/lib/components/helpers';

describe('virtual window range', () => {
  it('renders only the rows around a deep scroll position', () => {
    // 1,000 rows of 56 px in a 560 px viewport scrolled to 5,600 px.
    expect(virtualRange(1000, 5600, 560, 56)).toEqual({ start: 96, end: 114, before: 5376, after: 49616 });
  });

  it.each([
    ['ten items in three columns fit in four rows', [Math.ceil(10 / 3), 0, 120, 56 + 8], { start: 0, end: 4, before: 0, after: 0 }],
    ['a position past the end is pulled back', [10, 99999, 200, 50], { start: 2, end: 10, before: 100, after: 0 }],
    ['negative counts and heights are treated as empty and 1 px', [-3, 10, 100, 0], { start: 0, end: 0, before: 0, after: 0 }],
  ])('%s', (_n, [n, top, h, r], want) => expect(virtualRange(n, top, h, r)).toEqual(want));
});

describe('popover placement', () => {
  it('keeps a bubble inside the window edges', () => {
    expect(clampToViewport(1000, 200, 1100)).toBe(892);
    expect(clampToViewport(-20, 200, 1100)).toBe(8);
    expect(clampToViewport(500, 200, 1100, 12)).toBe(500);
  });

  it('opens a menu upwards near the bottom edge and bounds its height to 120..240', () => {
    const win = { width: 1000, height: 800 };
    const low = menuPlacement({ top: 680, bottom: 712, right: 900, width: 150 }, win);
    expect(low).toMatchObject({ upward: true, maxHeight: 240, bottom: 126, right: 100, minWidth: 150 });
    const high = menuPlacement({ top: 20, bottom: 52, right: 990, width: 150 }, win);
    expect(high).toMatchObject({ upward: false, maxHeight: 240, top: 58, right: 12 });
    const cramped = menuPlacement({ top: 20, bottom: 52, right: 500, width: 80 }, { width: 1000, height: 150 });
    expect(cramped).toMatchObject({ upward: false, maxHeight: 120 });
  });
});
