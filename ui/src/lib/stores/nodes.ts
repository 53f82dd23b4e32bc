// The node, chain and probe stores as far as the shell, the home page and the connection flows
// read them: the nodes of the active profile and the selection, the proxy chain and its saved
// groups, and the probe store of node tests (in probe.ts).

import { derived, get, writable, type Readable } from 'svelte/store';
import { persistedState } from '../settings/persisted';
import { lens } from '../settings/lens';
import { createProbeStore } from './probe';
import { useSubscriptionsStore } from './subscriptions';
import { useLogsStore } from './logs';
import { AUTOMATIC_NODE_ID } from './ui';
import { isObject } from '../subscriptions/errors';
import { selectorPath as selectorPairs } from '../subscriptions/nodes';
import type { ChainGroup } from '../settings/preferences';

export interface NodeRecord {
  id: string;
  name: string;
  /** Outbound type, or the key "common.unknown". */
  protocol: string;
  region: string;
  agentOnline: boolean;
}

export interface AutomaticSelection {
  tag: string;
  delay?: number | null;
  delays?: Record<string, number>;
}

export { delayTone, sortByLatency, automaticDelays, type LatencyTone } from './probe';

/** The outbound tag of a node: its id for an imported subscription, else a short form of the id. */
export function nodeTag(id: string, imported: boolean): string {
  return imported ? id : 'node-' + id.replace(/-/g, '').slice(0, 8);
}

// Each row: the Chinese name, the English name, and the two-letter code standing alone (not touching
// a letter a-z). Rows are tried in order over the lower-cased text.
const REGIONS: [string, RegExp][] = [
  ['HK', /香港|hong\s?kong|(?:^|[^a-z])hk(?:[^a-z]|$)/],
  ['JP', /日本|japan|(?:^|[^a-z])jp(?:[^a-z]|$)/],
  ['US', /美国|united states|(?:^|[^a-z])usa?(?:[^a-z]|$)/],
  ['SG', /新加坡|singapore|(?:^|[^a-z])sg(?:[^a-z]|$)/],
  ['TW', /台湾|taiwan|(?:^|[^a-z])tw(?:[^a-z]|$)/],
  ['KR', /韩国|korea|(?:^|[^a-z])kr(?:[^a-z]|$)/],
  ['UK', /英国|united kingdom|(?:^|[^a-z])(?:uk|gb)(?:[^a-z]|$)/],
  ['DE', /德国|germany|(?:^|[^a-z])de(?:[^a-z]|$)/],
];

/** The region code of the first text that names one of the known regions, or "". */
export function regionCode(...texts: string[]): string {
  for (const text of texts) {
    const t = (text ?? '').toLowerCase();
    for (const [code, re] of REGIONS) if (re.test(t)) return code;
  }
  return '';
}

interface Outbound {
  type?: string;
  tag?: string;
  outbounds?: string[];
  default?: string;
}

/**
 * The selector steps from the innermost selector holding `target` out to the main selector, in the
 * form the live switch calls them; the walk is the one the profile builder writes defaults along, so
 * the running core and the saved profile always agree.
 */
export function selectorPath(config: unknown, target: string): { selector: string; tag: string }[] {
  return selectorPairs(isObject(config) ? config : {}, target).map(([selector, tag]) => ({ selector, tag }));
}

function createNodesStore() {
  const persisted = persistedState<{ nodeSort: 'default' | 'latency' }>('vesmark.nodes', { nodeSort: 'default' }, ['nodeSort']);
  return {
    nodes: writable<NodeRecord[]>([]),
    selectedNode: writable(''),
    latencies: writable<Record<string, number>>({}),
    coldLatencies: writable<Record<string, number>>({}),
    warmedLatencies: writable<Record<string, boolean>>({}),
    nodeSort: lens(persisted, 'nodeSort'),
  };
}

/** A fresh saved-chain id: "g", the time in base 36 and four random base-36 digits. */
export function chainGroupId(now = Date.now(), random = Math.random()): string {
  return 'g' + now.toString(36) + random.toString(36).slice(2, 6);
}

function createChainStore() {
  const nodes = useNodesStore().nodes;
  const chain = writable<string[]>([]);
  const chainGroups = writable<ChainGroup[]>([]);
  const chainActive = derived(chain, (c) => c.length >= 2);
  const chainSummary = derived([chain, nodes], ([c, list]) =>
    c.map((id) => list.find((n) => n.id === id)?.name ?? id).join(' → '),
  );
  /** Saves (or renames and replaces) a chain; the connection store persists the list. */
  function saveChainGroup(name: string, ids: readonly string[], id?: string): string {
    const list = get(chainGroups);
    if (id && list.some((g) => g.id === id)) {
      chainGroups.set(list.map((g) => (g.id === id ? { id, name, nodes: [...ids] } : g)));
      return id;
    }
    const fresh = chainGroupId();
    chainGroups.set([...list, { id: fresh, name, nodes: [...ids] }]);
    return fresh;
  }
  function deleteChainGroup(id: string): void {
    chainGroups.set(get(chainGroups).filter((g) => g.id !== id));
  }
  return {
    chain,
    chainGroups,
    chainActive,
    chainSummary,
    chainTesting: writable(false),
    chainDelay: writable<number | null>(null),
    chainError: writable(''),
    saveChainGroup,
    deleteChainGroup,
  };
}

function createProbe() {
  const n = useNodesStore();
  const c = useChainStore();
  return createProbeStore({
    nodes: n.nodes,
    latencies: n.latencies,
    coldLatencies: n.coldLatencies,
    warmedLatencies: n.warmedLatencies,
    nodeSort: n.nodeSort,
    selectedNode: n.selectedNode,
    chainTesting: c.chainTesting,
    chainDelay: c.chainDelay,
    chainError: c.chainError,
    rawProfile: () => useSubscriptionsStore().rawProfile,
    addActivity: (m) => useLogsStore().addActivity(m),
  });
}

export type NodesStore = ReturnType<typeof createNodesStore>;
export type ChainStore = ReturnType<typeof createChainStore>;
export type ProbeStore = ReturnType<typeof createProbe>;
let nodesInstance: NodesStore | null = null;
let chainInstance: ChainStore | null = null;
let probeInstance: ProbeStore | null = null;

export function useNodesStore(): NodesStore {
  return (nodesInstance ??= createNodesStore());
}
export function useChainStore(): ChainStore {
  return (chainInstance ??= createChainStore());
}
export function useProbeStore(): ProbeStore {
  return (probeInstance ??= createProbe());
}

export function resetNodeStores(): void {
  nodesInstance = chainInstance = probeInstance = null;
}

/** Whether a node id names an online node (the automatic choice when any node is online). */
export function nodeOnline(id: string): boolean {
  const list = get(useNodesStore().nodes);
  if (id === AUTOMATIC_NODE_ID) return list.some((n) => n.agentOnline);
  return list.some((n) => n.id === id && n.agentOnline);
}
