// Application icons as object URLs, looked up once per program at a time. A found icon stays; a
// missing one is asked for again after a minute. At most 64 entries are kept.

import { commands } from '../../lib/ipc/bridge';

interface Entry {
  url: string | null;
  at: number;
}

const MISSING_TTL_MS = 60_000;
const LIMIT = 64;
const cache = new Map<string, Entry>();
const pending = new Map<string, Promise<string | null>>();

function remember(key: string, url: string | null): void {
  cache.delete(key);
  cache.set(key, { url, at: Date.now() });
  while (cache.size > LIMIT) {
    const oldest = cache.keys().next().value as string;
    const e = cache.get(oldest);
    if (e?.url) URL.revokeObjectURL(e.url);
    cache.delete(oldest);
  }
}

/** The icon of a program path as an image URL, or null. */
export function iconFor(path: string): Promise<string | null> {
  const hit = cache.get(path);
  if (hit && (hit.url !== null || Date.now() - hit.at < MISSING_TTL_MS)) return Promise.resolve(hit.url);
  const running = pending.get(path);
  if (running) return running;
  const p = (async () => {
    let url: string | null = null;
    try {
      const bytes = await (await commands()).applicationIcon(path);
      if (Array.isArray(bytes) && bytes.length > 0) url = URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: 'image/png' }));
    } catch {
      url = null;
    }
    remember(path, url);
    pending.delete(path);
    return url;
  })();
  pending.set(path, p);
  return p;
}

/** Forgets an icon whose image failed to load. */
export function dropIcon(path: string): void {
  const e = cache.get(path);
  if (e?.url) URL.revokeObjectURL(e.url);
  cache.set(path, { url: null, at: Date.now() });
}
