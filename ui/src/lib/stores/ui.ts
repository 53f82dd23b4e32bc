// The store "ui": the colour theme and how it is applied, the page tab and what a tab change sets
// off, and display values derived from the node, subscription and probe stores. Those stores feed
// in through bindUiSources, so this store does not depend on how they are built.

import { derived, get, writable, type Readable } from 'svelte/store';
import { tick } from 'svelte';
import { persistedState } from '../settings/persisted';
import { useI18nStore } from '../i18n/store';
import { useCoreStore, failure } from '../settings/core';
import { confirmations } from '../notify/confirmations';
import { commands } from '../ipc/bridge';

export type ThemeChoice = 'system' | 'light' | 'dark';
export type Tab = 'home' | 'nodes' | 'sub' | 'connections' | 'logs' | 'network' | 'lan' | 'settings' | 'help';

export const AUTOMATIC_NODE_ID = 'vesmark:auto';
const DARK_QUERY = '(prefers-color-scheme: dark)';

export interface UiNode {
  id: string;
  name: string;
  region?: string;
}

export interface ActiveSubscription {
  usedChargedBytes?: number;
  limitBytes?: number;
  /** Milliseconds since 1970, an ISO text, or absent. */
  expiresAt?: number | string | null;
}

/** What the node, subscription, probe and logs stores contribute. */
export interface UiInputs {
  nodes: UiNode[];
  selectedNode: string;
  latencies: Record<string, number>;
  activeSub: ActiveSubscription | null;
  profileKind: string;
  automaticSelection: { tag: string; delay?: number | null } | null;
  allLogs: unknown[];
}

export interface UiHooks {
  regionCode: (...texts: string[]) => string;
  nodeTag: (id: string, imported: boolean) => string;
  setLogsActive: (active: boolean) => void;
  scrollLogs: () => void;
}

const EMPTY_INPUTS: UiInputs = {
  nodes: [],
  selectedNode: '',
  latencies: {},
  activeSub: null,
  profileKind: '',
  automaticSelection: null,
  allLogs: [],
};

/** Byte count as text: 0 B, 1023 B, 1.0 KB, 1.5 KB … */
export function fmt(bytes: unknown): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let n = typeof bytes === 'number' && Number.isFinite(bytes) ? Math.max(0, bytes) : 0;
  let u = 0;
  while (n >= 1024 && u < units.length - 1) {
    n /= 1024;
    u++;
  }
  return `${u === 0 ? Math.round(n) : n.toFixed(1)} ${units[u]}`;
}

/** Hours, minutes and seconds of a duration, each at least two digits; hours are not wrapped. */
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

export function effectiveTheme(choice: ThemeChoice, systemDark: boolean): 'light' | 'dark' {
  if (choice === 'light' || choice === 'dark') return choice;
  return systemDark ? 'dark' : 'light';
}

function expirySeconds(v: ActiveSubscription['expiresAt']): number | undefined {
  if (v === null || v === undefined || v === '') return undefined;
  const ms = typeof v === 'number' ? v : Date.parse(v);
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : undefined;
}

export interface NavEntry {
  key: Tab;
  label: string;
  icon: string;
}

export const NAVIGATION: readonly NavEntry[] = [
  { key: 'home', label: 'nav.overview', icon: 'house' },
  { key: 'nodes', label: 'nav.nodes', icon: 'layers' },
  { key: 'sub', label: 'nav.subscriptions', icon: 'feed' },
  { key: 'connections', label: 'nav.connections', icon: 'network' },
  { key: 'logs', label: 'nav.logs', icon: 'scroll' },
  { key: 'network', label: 'nav.networkCheck', icon: 'radar' },
  { key: 'lan', label: 'nav.lanTransfer', icon: 'share' },
  { key: 'settings', label: 'nav.settings', icon: 'gear' },
];

const TITLES: Record<string, string> = {
  home: 'nav.overview',
  nodes: 'nav.nodes',
  sub: 'nav.subscriptions',
  connections: 'nav.connections',
  logs: 'nav.logs',
  network: 'nav.networkCheck',
  lan: 'nav.lanTransfer',
  settings: 'nav.settings',
  help: 'nav.help',
};

const PHASE_LABELS: Record<string, string> = {
  IDLE: 'status.idle',
  PREPARING: 'status.preparing',
  CONNECTING: 'status.connecting',
  CONNECTED: 'status.connected',
  RECONNECTING: 'status.reconnecting',
  DISCONNECTING: 'status.disconnecting',
  FAILED: 'status.failed',
};

/** The message key naming a connection phase. */
export function phaseLabel(phase: string): string {
  return PHASE_LABELS[phase] ?? 'status.unknown';
}

export type Tone = 'good' | 'fair' | 'bad' | 'idle';

export function toneOf(phase: string, action: string | null): Tone {
  if (action) return 'fair';
  if (phase === 'CONNECTED') return 'good';
  if (phase === 'FAILED') return 'bad';
  if (phase === 'IDLE') return 'idle';
  return 'fair';
}

function createUiStore() {
  const i18n = useI18nStore();
  const core = useCoreStore();
  const persisted = persistedState<{ theme: ThemeChoice }>('vesmark.ui', { theme: 'system' }, ['theme']);
  const theme: Readable<ThemeChoice> = derived(persisted, (s) => s.theme);
  const tab = writable<Tab>('home');
  const mainContent = writable<HTMLElement | null>(null);
  const inputs = writable<UiInputs>(EMPTY_INPUTS);
  const hooks: UiHooks = {
    regionCode: () => '',
    nodeTag: (id, imported) => (imported ? id : 'node-' + id.replace(/-/g, '').slice(0, 8)),
    setLogsActive: () => {},
    scrollLogs: () => {},
  };
  const cleanups: (() => void)[] = [];

  // Theme and language on the root element.
  const media = typeof window !== 'undefined' && window.matchMedia ? window.matchMedia(DARK_QUERY) : null;
  const applyTheme = () => {
    if (typeof document === 'undefined') return;
    const root = document.documentElement;
    root.setAttribute('data-theme', effectiveTheme(get(persisted).theme, !!media?.matches));
    root.setAttribute('lang', get(i18n.locale));
  };
  cleanups.push(persisted.subscribe(applyTheme), i18n.locale.subscribe(applyTheme));
  if (media) {
    const onChange = () => applyTheme();
    media.addEventListener('change', onChange);
    cleanups.push(() => media.removeEventListener('change', onChange));
  }

  // Tab changes: the pending confirmation goes first, before anything else reacts.
  let firstTab = true;
  cleanups.push(
    tab.subscribe((t) => {
      if (firstTab) {
        firstTab = false;
        return;
      }
      confirmations.cancel();
      hooks.setLogsActive(t === 'logs');
      void tick().then(() => get(mainContent)?.scrollTo?.({ top: 0 }));
    }),
  );
  cleanups.push(
    derived(inputs, (i) => i.allLogs).subscribe(() => {
      if (get(tab) === 'logs') hooks.scrollLogs();
    }),
  );

  // Connection duration, counted from the moment the interface learns of the connection.
  const startedAt = writable<number | null>(null);
  const now = writable(Date.now());
  let clock: ReturnType<typeof setInterval> | null = null;
  cleanups.push(
    core.connected.subscribe((on) => {
      if (on) {
        if (get(startedAt) === null) startedAt.set(Date.now());
        now.set(Date.now());
        clock ??= setInterval(() => now.set(Date.now()), 1000);
      } else {
        if (clock !== null) clearInterval(clock);
        clock = null;
        startedAt.set(null);
      }
    }),
  );
  const connectionDuration = derived([startedAt, now], ([s, n]) => (s === null ? '' : formatDuration(n - s)));

  const imported = (i: UiInputs) => i.profileKind === 'external';
  const automaticNodeName = derived(inputs, (i) => {
    const tag = i.automaticSelection?.tag;
    if (!tag) return '';
    return i.nodes.find((n) => hooks.nodeTag(n.id, imported(i)) === tag)?.name ?? '';
  });
  const nodeInUse = derived(inputs, (i) => {
    if (i.selectedNode === AUTOMATIC_NODE_ID) {
      const tag = i.automaticSelection?.tag;
      return tag ? i.nodes.find((n) => hooks.nodeTag(n.id, imported(i)) === tag) : undefined;
    }
    return i.nodes.find((n) => n.id === i.selectedNode);
  });
  const selectedNodeName = derived([inputs, automaticNodeName, i18n.translator], ([i, auto, tr]) => {
    if (i.selectedNode === AUTOMATIC_NODE_ID) return tr('nodes.automatic') + (auto ? ' · ' + auto : '');
    return i.nodes.find((n) => n.id === i.selectedNode)?.name ?? 'nodes.notSelected';
  });
  const selectedRegionLabel = derived([inputs, nodeInUse], ([i, node]) => {
    const code = node ? hooks.regionCode(node.region ?? '', node.name) : '';
    if (code) return code;
    return i.selectedNode === AUTOMATIC_NODE_ID ? 'AUTO' : '··';
  });
  const selectedLatencyText = derived([inputs, core.connected], ([i, connected]) => {
    if (!i.selectedNode) return '';
    if (i.selectedNode === AUTOMATIC_NODE_ID) {
      const d = i.automaticSelection?.delay;
      return connected && typeof d === 'number' ? `${d} ms` : '';
    }
    const ms = i.latencies[i.selectedNode];
    return typeof ms === 'number' ? `${ms} ms` : '';
  });
  const connectionNodeNames = derived([inputs, i18n.translator], ([i, tr]) => {
    const names: Record<string, string> = {
      select: tr('connections.selector'),
      direct: tr('connections.direct'),
      __vesmark_auto__: tr('nodes.automatic'),
    };
    for (const n of i.nodes) names[hooks.nodeTag(n.id, imported(i))] = n.name;
    return names;
  });
  const vesmarkUsage = derived(inputs, (i) => {
    const sub = i.activeSub;
    if (!sub) return undefined;
    const usage: { upload: number; download: number; total: number; expire?: number } = {
      upload: 0,
      download: sub.usedChargedBytes ?? 0,
      total: sub.limitBytes ?? 0,
    };
    const expire = expirySeconds(sub.expiresAt);
    if (expire !== undefined) usage.expire = expire;
    return usage;
  });

  async function openExternal(url: string): Promise<void> {
    if (!url) return;
    try {
      await (await commands()).openExternal(url);
    } catch (e) {
      core.showError(failure(e, 'native.openFailed'));
    }
  }

  const title = derived(tab, (t) => TITLES[t] ?? '');
  const label = derived(core.state, (s) => phaseLabel(s.phase));
  const phaseTone = derived(core.state, (s) => toneOf(s.phase, s.connectionAction));
  const statusChipText = derived(
    [core.state, core.connected, inputs, selectedNodeName, selectedLatencyText, i18n.translator],
    ([s, connected, i, name, latency, tr]) => {
      if (s.connectionAction === 'connect') return tr('status.connecting');
      if (s.connectionAction === 'disconnect') return tr('status.disconnecting');
      const parts = [tr(phaseLabel(s.phase))];
      if (connected && i.selectedNode) parts.push(tr(name));
      if (connected) parts.push(latency);
      return parts.filter((p) => p !== '').join(' · ');
    },
  );

  return {
    navigation: NAVIGATION,
    title,
    label,
    phaseTone,
    statusChipText,
    theme,
    setTheme(choice: ThemeChoice) {
      persisted.update((s) => ({ ...s, theme: choice }));
    },
    tab,
    mainContent,
    automaticNodeName,
    selectedNodeName,
    selectedRegionLabel,
    selectedLatencyText,
    connectionNodeNames,
    connectionDuration,
    vesmarkUsage,
    fmt,
    openExternal,
    /** Lets the node, subscription, probe and logs stores feed the derived values. */
    bindUiSources(sources: { [K in keyof UiInputs]?: Readable<UiInputs[K]> }, extra: Partial<UiHooks> = {}) {
      Object.assign(hooks, extra);
      const subs = Object.entries(sources).map(([k, store]) =>
        (store as Readable<unknown>).subscribe((v) => inputs.update((i) => ({ ...i, [k]: v }))),
      );
      return () => subs.forEach((u) => u());
    },
    teardown() {
      if (clock !== null) clearInterval(clock);
      clock = null;
      cleanups.splice(0).forEach((c) => c());
    },
  };
}

export type UiStore = ReturnType<typeof createUiStore>;
let instance: UiStore | null = null;

export function useUiStore(): UiStore {
  return (instance ??= createUiStore());
}

export function resetUiStore(): void {
  instance?.teardown();
  instance = null;
}
