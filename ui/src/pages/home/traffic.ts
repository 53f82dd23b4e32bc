// Rates, the one-minute sparkline and the subscription usage of the home page.

export function rateText(bytesPerSecond: number): string {
  const v = Number.isFinite(bytesPerSecond) ? Math.max(0, bytesPerSecond) : 0;
  if (v < 1024) return `${Math.round(v)} B/s`;
  if (v < 1024 * 1024) {
    const k = v / 1024;
    return `${k < 10 ? k.toFixed(1) : Math.round(k).toString()} KB/s`;
  }
  return `${(v / (1024 * 1024)).toFixed(1)} MB/s`;
}

export interface Sample {
  down: number;
  up: number;
}

export const SLOTS = 60;

/** 60 one-second slots, oldest first; the younger of two points in one slot wins. */
export function buckets(history: unknown): Sample[] {
  const slots: (Sample & { age: number })[] = Array.from({ length: SLOTS }, () => ({ down: 0, up: 0, age: Infinity }));
  if (!Array.isArray(history)) return slots.map(({ down, up }) => ({ down, up }));
  for (const p of history) {
    const age = (p as { ageMs?: unknown })?.ageMs;
    if (typeof age !== 'number' || !Number.isFinite(age) || age < 0 || age >= 60000) continue;
    const i = SLOTS - 1 - Math.floor(age / 1000);
    if (age >= slots[i].age) continue;
    const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
    slots[i] = { down: num((p as Sample).down), up: num((p as Sample).up), age };
  }
  return slots.map(({ down, up }) => ({ down, up }));
}

const W = 360;
const P = 4;
const H = 72 - 1 - P;

/** The polyline points of both directions over the 360 x 72 drawing area. */
export function sparkline(samples: Sample[]): { down: string; up: string } {
  const max = Math.max(1, ...samples.map((s) => Math.max(s.down, s.up)));
  const line = (pick: (s: Sample) => number) =>
    samples
      .map((s, i) => `${((i * W) / (SLOTS - 1)).toFixed(1)},${(P + H - (pick(s) / max) * H).toFixed(1)}`)
      .join(' ');
  return { down: line((s) => s.down), up: line((s) => s.up) };
}

export interface Usage {
  used?: number;
  total?: number;
  expiry?: number;
}

const safe = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;

export function usageOf(record: { upload?: unknown; download?: unknown; total?: unknown; expire?: unknown } | undefined): Usage {
  if (!record) return {};
  const out: Usage = {};
  if (safe(record.upload) && safe(record.download) && Number.isSafeInteger(record.upload + record.download)) {
    out.used = record.upload + record.download;
  }
  if (typeof record.total === 'number' && record.total > 0) out.total = record.total;
  if (typeof record.expire === 'number' && record.expire > 0) out.expiry = record.expire * 1000;
  return out;
}

export function percentUsed(u: Usage): number {
  return u.used !== undefined && u.total !== undefined ? Math.min(100, Math.round((u.used / u.total) * 100)) : 0;
}
