// The last exit-address result per network key (the 16 newest keys) and at most one check in
// flight per key. A check whose key was dropped meanwhile stores nothing and fails, so an answer
// over an old path is never shown as current.

export interface ExitResult {
  ip: string;
  country: string;
  viaProxy: boolean;
  checkedAt: string;
  geo: { region?: string; city?: string; isp?: string; asn?: number | string; timezone?: string } | null;
  source: string;
}

const MAX_KEYS = 16;
const results = new Map<string, ExitResult>();
const inFlight = new Map<string, Promise<ExitResult>>();

export const exitInfoCache = {
  get(key: string): ExitResult | undefined {
    return results.get(key);
  },
  fetch(key: string, load: () => Promise<ExitResult>): Promise<ExitResult> {
    const running = inFlight.get(key);
    if (running) return running;
    const p: Promise<ExitResult> = load().then(
      (r) => {
        if (inFlight.get(key) !== p) throw 'native.networkChangedRecheckExit';
        inFlight.delete(key);
        results.delete(key);
        results.set(key, r);
        while (results.size > MAX_KEYS) results.delete(results.keys().next().value as string);
        return r;
      },
      (e) => {
        if (inFlight.get(key) === p) inFlight.delete(key);
        throw e;
      },
    );
    inFlight.set(key, p);
    return p;
  },
  drop(key: string): void {
    inFlight.delete(key);
  },
  clear(): void {
    results.clear();
    inFlight.clear();
  },
};
