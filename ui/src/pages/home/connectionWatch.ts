// Tells the native side whether a page wants live connection data, so the connection monitor only
// samples while someone looks. Each report carries a ticket that grows per kind for the whole
// interface, so a late, older report cannot switch the watch back.

import { commands } from '../../lib/ipc/bridge';
import { shellTransport } from '../../lib/ipc/transport';

const tickets: Record<string, number> = {};

export function connectionWatch(kind: 'summary' | 'details', onError: (e: unknown) => void) {
  let stopped = false;
  const report = () => {
    if (!shellTransport()) return;
    tickets[kind] = (tickets[kind] ?? 0) + 1;
    const ticket = tickets[kind];
    const on = !stopped && !document.hidden;
    void commands()
      .then((c) => c.setConnectionWatch(kind, on, ticket))
      .catch((e) => {
        if (!stopped) onError(e);
      });
  };
  return {
    start() {
      stopped = false;
      document.addEventListener('visibilitychange', report);
      report();
    },
    stop() {
      stopped = true;
      document.removeEventListener('visibilitychange', report);
      report();
    },
  };
}
