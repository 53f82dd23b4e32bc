// Figures of the speed test: where a rate sits on the gauge's scale, and how rates are written.

/** The gauge's tick marks in Mbit/s; each interval between two takes an eighth of the scale. */
export const GAUGE_TICKS = [0, 5, 10, 50, 100, 250, 500, 750, 1000] as const;

/** Position 0..1 of a rate on the gauge; a rate that is not a number sits at 0. */
export function gaugePosition(mbps: number): number {
  if (!Number.isFinite(mbps)) return mbps === Infinity ? 1 : 0;
  const v = Math.min(1000, Math.max(0, mbps));
  for (let i = 0; i < 8; i++) {
    const lo = GAUGE_TICKS[i];
    const hi = GAUGE_TICKS[i + 1];
    if (v <= hi) return (i + (v - lo) / (hi - lo)) / 8;
  }
  return 1;
}

/** The gauge's value text: "0" for nothing, whole numbers from 100 up, else two decimals. */
export function gaugeText(mbps: number): string {
  if (!Number.isFinite(mbps) || mbps <= 0) return '0';
  return mbps >= 100 ? String(Math.round(mbps)) : mbps.toFixed(2);
}

/** A final rate: whole from 100 up, else two decimals; a missing one is the en dash. */
export function resultFigure(mbps: number | null | undefined): string {
  if (typeof mbps !== 'number' || !Number.isFinite(mbps)) return '–';
  return mbps >= 100 ? String(Math.round(mbps)) : mbps.toFixed(2);
}

/** A point at radius r and angle a (degrees clockwise from straight up) about the gauge's centre. */
export function gaugePoint(r: number, degrees: number): { x: number; y: number } {
  const a = (degrees * Math.PI) / 180;
  return { x: 130 + r * Math.sin(a), y: 135 - r * Math.cos(a) };
}

/** The SVG path of the arc from the scale's start to `position` (0..1) at radius r. */
export function gaugeArc(r: number, position: number): string {
  const p = Math.min(1, Math.max(0, position));
  const start = gaugePoint(r, 225);
  const sweep = 270 * p;
  const end = gaugePoint(r, 225 + sweep);
  return `M ${start.x.toFixed(2)} ${start.y.toFixed(2)} A ${r} ${r} 0 ${sweep > 180 ? 1 : 0} 1 ${end.x.toFixed(2)} ${end.y.toFixed(2)}`;
}

/**
 * Data used by one test at a given rate: the download and the upload each run for about ten
 * seconds, so a test moves both directions' bytes.
 */
export const DATA_USE_ROWS: readonly { speed: string; cost: string }[] = [
  { speed: '100 Mbps', cost: '250 MB' },
  { speed: '300 Mbps', cost: '750 MB' },
  { speed: '500 Mbps', cost: '1.25 GB' },
  { speed: '1 Gbps', cost: '2.5 GB' },
];
