// Quality figures of a node: latency statistics of a few samples, the connection and
// availability scores, the services it is judged on, and the masked exit address.

export interface UnlockItem {
  serviceId: string;
  status: string;
  region?: string | null;
  [member: string]: unknown;
}

export interface QualityResult {
  nodeId: string;
  name: string;
  checkedAt: string;
  samples: (number | null)[];
  services: UnlockItem[];
  download: number | null;
  upload: number | null;
  error?: string;
}

export const UNLOCK_SERVICES: readonly { id: string; name: string; group: 'ai' | 'streaming' | 'other' }[] = (
  [
    ['chatgpt', 'ai'],
    ['claude', 'ai'],
    ['gemini', 'ai'],
    ['copilot', 'ai'],
    ['perplexity', 'ai'],
    ['metaai', 'ai'],
    ['netflix', 'streaming'],
    ['disney', 'streaming'],
    ['youtube', 'streaming'],
    ['prime', 'streaming'],
    ['max', 'streaming'],
    ['paramount', 'streaming'],
    ['peacock', 'streaming'],
    ['hulu', 'streaming'],
    ['dazn', 'streaming'],
    ['abema', 'streaming'],
    ['bahamut', 'streaming'],
    ['bilibili', 'streaming'],
    ['bbc', 'streaming'],
    ['iqiyi', 'streaming'],
    ['kktv', 'streaming'],
    ['viu', 'streaming'],
    ['mytvsuper', 'streaming'],
    ['spotify', 'streaming'],
    ['tiktok', 'streaming'],
    ['apple', 'other'],
    ['wikipedia', 'other'],
    ['reddit', 'other'],
  ] as const
).map(([id, group]) => ({ id, name: `unlock.${id}`, group }));

export const STATUS_KEYS: Readonly<Record<string, string>> = {
  available: 'unlock.available',
  partial: 'unlock.partial',
  region_blocked: 'unlock.regionBlocked',
  unreachable: 'unlock.unreachable',
  unknown: 'unlock.unknown',
};

const valid = (s: number | null | undefined): s is number => typeof s === 'number' && Number.isFinite(s) && s >= 0;

export function sampleStats(samples: readonly (number | null)[]) {
  const ok = samples.filter(valid);
  let jitter: number | null = null;
  const diffs: number[] = [];
  for (let i = 1; i < samples.length; i++) {
    const a = samples[i - 1];
    const b = samples[i];
    if (valid(a) && valid(b)) diffs.push(Math.abs(b - a));
  }
  if (diffs.length > 0) jitter = diffs.reduce((s, d) => s + d, 0) / diffs.length;
  return {
    latency: ok.length > 0 ? ok.reduce((s, v) => s + v, 0) / ok.length : null,
    jitter,
    failure: samples.length > 0 ? ((samples.length - ok.length) / samples.length) * 100 : null,
    count: samples.length,
  };
}

/** Nearest whole number, halves upwards. */
const round = (n: number) => Math.floor(n + 0.5);

export function scoreQuality(result: QualityResult | null | undefined) {
  if (!result) return { connection: null, availability: null, overall: null, observed: 0 };
  const last = new Map<string, string>();
  for (const item of result.services) last.set(item.serviceId, item.status);
  const statuses = [...last.values()].filter((s) => s !== 'unknown');
  const observed = statuses.length;
  const points = statuses.reduce((s, st) => s + (st === 'available' ? 1 : st === 'partial' ? 0.5 : 0), 0);
  const availability = observed === 0 ? null : round((100 * points) / observed);
  const stats = sampleStats(result.samples);
  let connection: number | null = null;
  if (result.samples.length >= 3) {
    if (stats.latency === null) connection = 0;
    else {
      const j = stats.jitter === null ? 0 : Math.max(0, 100 - stats.jitter / 2);
      connection = round(((100 - (stats.failure ?? 0)) / 100) * (0.5 * Math.max(0, 100 - stats.latency / 10) + 30 + 0.2 * j));
    }
  }
  return { connection, availability, overall: connection, observed };
}

/** A figure with at most one decimal and its unit, or the em dash. */
export function figure(value: number | null | undefined, unit: string): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  return `${Math.round(value * 10) / 10}${unit}`;
}

export function maskIp(ip: string | null | undefined): string {
  const t = ip ?? '';
  if (t === '') return '—';
  const parts = t.split('.');
  if (parts.length === 4) return `${parts[0]}.***.***.${parts[3]}`;
  return `${t.split(':')[0]}:••••:••••`;
}

/** Services in groups of four, in the given order. */
export function serviceGroups(ids: readonly string[]): string[][] {
  const out: string[][] = [];
  for (let i = 0; i < ids.length; i += 4) out.push(ids.slice(i, i + 4));
  return out;
}

/** Nodes in sessions of at most 512. */
export function batches<T>(list: readonly T[], size = 512): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}
