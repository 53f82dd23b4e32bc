// The tray follows the interface: every relevant change sends the whole tray snapshot with
// sync_tray (again 200 ms later while the native side answers false), one sync after another; tray
// menu choices and global shortcuts arrive as "tray://action" and run the matching flow.

import { get, type Readable, type Writable } from 'svelte/store';
import type { Translator } from '../i18n/translate';
import type { TraySnapshot } from '../ipc/types';
import type { CoreState } from '../settings/core';

export const TRAY_LABEL_KEYS: Record<string, string> = {
  open: 'tray.open', system: 'tray.system', tun: 'tray.tun', 'route-title': 'tray.routeTitle',
  global: 'tray.global', rule: 'tray.rule', direct: 'connections.direct', profile: 'tray.profile',
  'node-list': 'tray.nodeList', connect: 'tray.connect', disconnect: 'tray.disconnect', more: 'tray.more',
  sub: 'tray.subscriptions', settings: 'tray.settings', help: 'tray.help', quit: 'tray.quit',
  connected: 'tray.connected', reconnecting: 'status.reconnecting', failed: 'tray.failed', idle: 'tray.idle',
};

export interface TraySources {
  core: Readable<CoreState>;
  routeMode: Readable<string>;
  selectedNodeName: Readable<string>;
  selectedNode: Readable<string>;
  nodes: Readable<{ id: string; name: string; agentOnline: boolean }[]>;
  rawProfile: Readable<string>;
  profileLabel: Readable<string>;
  showTraySpeed: Readable<boolean>;
  locale: Readable<string>;
  translator: Readable<Translator>;
  tab: Writable<string>;
}

export interface TrayFlows {
  toggle: () => Promise<void>;
  setRouteMode: (mode: 'rule' | 'global' | 'direct') => Promise<void>;
  setConnectionMode: (mode: 'system' | 'manual' | 'tun') => Promise<void>;
  selectNode: (id: string) => Promise<void>;
  logFailure: (error: string) => void;
}

export function buildTraySnapshot(s: TraySources): TraySnapshot {
  const tr = get(s.translator);
  const core = get(s.core);
  const list = get(s.nodes);
  const labels: Record<string, string> = {};
  for (const [item, key] of Object.entries(TRAY_LABEL_KEYS)) labels[item] = tr(key);
  const nodes = list.length === 0 ? [] : [
    { id: 'vesmark:auto', name: tr('nodes.automatic'), enabled: list.some((n) => n.agentOnline) },
    ...list.map((n) => ({ id: n.id, name: n.name, enabled: n.agentOnline })),
  ];
  return {
    showTraySpeed: get(s.showTraySpeed),
    labels,
    mode: core.connectionMode,
    route: get(s.routeMode),
    node: tr(get(s.selectedNodeName)),
    selected: get(s.selectedNode),
    profile: tr(get(s.profileLabel)),
    nodes,
    ready: get(s.rawProfile) !== '' && get(s.selectedNode) !== '',
    busy: core.busy,
  } as TraySnapshot;
}

export function createTraySync(sources: TraySources, flows: TrayFlows, syncTray: (s: TraySnapshot) => Promise<boolean>) {
  let chain: Promise<void> = Promise.resolve();
  let stopped = true;
  let retry: ReturnType<typeof setTimeout> | null = null;
  const unsubscribe: (() => void)[] = [];

  function queueTraySync(): Promise<void> {
    if (stopped) return Promise.resolve();
    chain = chain.then(async () => {
      if (stopped) return;
      try {
        const applied = await syncTray(buildTraySnapshot(sources));
        if (!applied && !stopped && retry === null) {
          retry = setTimeout(() => {
            retry = null;
            void queueTraySync();
          }, 200);
        }
      } catch (e) {
        if (!stopped) flows.logFailure(String(e));
      }
    });
    return chain;
  }

  function start(): void {
    stopped = false;
    // Each of these changes is a reason to sync; the node list counts as new only when replaced.
    const last: unknown[] = [];
    let priming = true;  // the values at start are the baseline; the boot queues its own sync
    const watch = <T>(store: Readable<T>, pick: (v: T) => unknown, slot: number) =>
      unsubscribe.push(store.subscribe((v) => {
        const value = pick(v);
        if (!priming && last[slot] === value) return;
        last[slot] = value;
        if (!priming) void queueTraySync();
      }));
    watch(sources.core, (c) => `${c.phase}|${c.busy}|${c.connectionMode}`, 0);
    watch(sources.routeMode, (v) => v, 1);
    watch(sources.selectedNodeName, (v) => v, 2);
    watch(sources.rawProfile, (v) => v, 3);
    watch(sources.locale, (v) => v, 4);
    watch(sources.profileLabel, (v) => v, 5);
    watch(sources.nodes, (v) => v, 6);
    watch(sources.showTraySpeed, (v) => v, 7);
    priming = false;
  }

  function stopTraySync(): void {
    stopped = true;
    if (retry) clearTimeout(retry);
    retry = null;
    while (unsubscribe.length) unsubscribe.pop()!();
  }

  async function handleTrayAction(action: string): Promise<void> {
    const core = get(sources.core);
    if (core.busy) {
      if ((action === 'disconnect' || action === 'toggle-connection') && core.connectionAction === 'connect') await flows.toggle();
      return;
    }
    const connected = core.phase === 'CONNECTED';
    const loaded = get(sources.rawProfile) !== '';
    try {
      if (action === 'toggle-connection' && loaded && get(sources.selectedNode) !== '') await flows.toggle();
      else if (action === 'toggle-route') await flows.setRouteMode(get(sources.routeMode) === 'rule' ? 'global' : 'rule');
      else if (action === 'connect' && !connected && loaded) await flows.toggle();
      else if (action === 'disconnect' && connected) await flows.toggle();
      else if (action === 'system' || action === 'manual' || action === 'tun')
        await flows.setConnectionMode(core.connectionMode === action ? 'manual' : action);
      else if (action.startsWith('select-node:')) await flows.selectNode(action.slice('select-node:'.length));
      else if (action === 'rule' || action === 'global' || action === 'direct') await flows.setRouteMode(action);
      else if (action === 'nodes' || action === 'settings' || action === 'sub' || action === 'help') sources.tab.set(action);
    } finally {
      void queueTraySync();
    }
  }

  return { queueTraySync, stopTraySync, handleTrayAction, start };
}
