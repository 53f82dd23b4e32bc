// The provider's usage header ("upload=…; download=…; total=…; expire=…") and the figures the
// subscription cards show from it.

export interface SubscriptionUsage {
  upload?: number;
  download?: number;
  total?: number;
  expire?: number;
}

export const MAX_EXPIRE_SECONDS = 8_640_000_000_000;
const MAX_HEADER = 4096;
const NAMES = ['upload', 'download', 'total', 'expire'] as const;

export function parseUsageHeader(text: string | null | undefined): SubscriptionUsage | undefined {
  if (!text || text.length > MAX_HEADER) return undefined;
  const parts = text.split(';').map((p) => p.trim().split('='));
  const usage: SubscriptionUsage = {};
  for (const name of NAMES) {
    const matching = parts.filter((pieces) => pieces[0].toLowerCase() === name);
    if (matching.length !== 1 || matching[0].length !== 2) continue;
    const digits = matching[0][1].trim();
    if (!/^\d+$/.test(digits)) continue;
    const value = Number(digits);
    if (!Number.isSafeInteger(value) || (name === 'expire' && value > MAX_EXPIRE_SECONDS)) continue;
    usage[name] = value;
  }
  return Object.keys(usage).length > 0 ? usage : undefined;
}

const countable = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;

export function usageUsed(usage: SubscriptionUsage | undefined): number | undefined {
  if (!usage || !countable(usage.upload) || !countable(usage.download)) return undefined;
  const sum = usage.upload + usage.download;
  return Number.isSafeInteger(sum) ? sum : undefined;
}

export function usagePercent(usage: SubscriptionUsage | undefined): number | undefined {
  const used = usageUsed(usage);
  const total = usage?.total;
  if (used === undefined || typeof total !== 'number' || !Number.isSafeInteger(total) || total <= 0) return undefined;
  return Math.min(100, Math.round((used / total) * 100));
}
