// Throttled delivery for the few native events that arrive many times a second (speed tests,
// LAN transfer progress). The first payload goes out at once; later ones at most once per
// interval, and the last of a burst always arrives at the end of its interval, so a progress
// display never stays on a stale value.

export interface Throttle<T> {
  push(payload: T): void;
  /** Clears the timer and drops the pending payload. */
  cancel(): void;
}

export function createThrottle<T>(intervalMs: number, deliver: (payload: T) => void): Throttle<T> {
  let last = 0;
  let pending: { value: T } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const flush = () => {
    timer = null;
    if (!pending) return;
    const { value } = pending;
    pending = null;
    last = Date.now();
    deliver(value);
  };

  return {
    push(payload) {
      pending = { value: payload };
      const since = Date.now() - last;
      if (since >= intervalMs) {
        if (timer !== null) clearTimeout(timer);
        flush();
      } else if (timer === null) {
        timer = setTimeout(flush, intervalMs - since);
      }
    },
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      pending = null;
    },
  };
}

/**
 * One throttle per key. Concurrent LAN transfers report progress on one event; a single shared
 * throttle would let a fast transfer's updates starve a slower one's for as long as both run.
 */
export function createKeyedThrottle<T>(
  intervalMs: number,
  keyOf: (payload: T) => string,
  deliver: (payload: T) => void,
): Throttle<T> {
  const byKey = new Map<string, { throttle: Throttle<T>; touched: number }>();
  return {
    push(payload) {
      const now = Date.now();
      // Forget keys idle for a while so finished transfers don't accumulate.
      for (const [k, entry] of byKey) {
        if (now - entry.touched > intervalMs * 10) {
          entry.throttle.cancel();
          byKey.delete(k);
        }
      }
      const key = keyOf(payload);
      let entry = byKey.get(key);
      if (!entry) {
        entry = { throttle: createThrottle(intervalMs, deliver), touched: now };
        byKey.set(key, entry);
      }
      entry.touched = now;
      entry.throttle.push(payload);
    },
    cancel() {
      for (const entry of byKey.values()) entry.throttle.cancel();
      byKey.clear();
    },
  };
}
