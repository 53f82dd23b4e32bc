// The node, chain and probe stores as far as the shell, the home page and the connection flows
// read them: the nodes of the active profile and the selection, the proxy chain and its saved
// groups, and the automatic group's current choice with the latency tones. Probe runs and the
// node pages build on these.

import { derived, get, writable, type Readable } from 'svelte/store';
import { persistedState } from '../settings/persisted';
import { lens } from '../settings/lens';
import { useCoreStore } from '../settings/core';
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

/** The outbound tag of a node: its id for an imported subscription, else a short form of the id. */
export function nodeTag(id: string, imported: boolean): string {
  return imported ? id : 'node-' + id.replace(/-/g, '').slice(0, 8);
}

const REGIONS: [string, RegExp][] = [
  ['HK', /香港|hong\s*kong|(?<![a-z])hk(?![a-z])/],
  ['JP', /日本|东京|大阪|japan|tokyo|osaka|(?<![a-z])jp(?![a-z])/],
  ['US', /美国|洛杉矶|硅谷|united\s*states|america|los\s*angeles|seattle|(?<![a-z])us(?![a-z])/],
  ['SG', /新加坡|狮城|singapore|(?<![a-z])sg(?![a-z])/],
  ['TW', /台湾|臺灣|台北|taiwan|taipei|(?<![a-z])tw(?![a-z])/],
  ['KR', /韩国|韓國|首尔|korea|seoul|(?<![a-z])kr(?![a-z])/],
  ['UK', /英国|伦敦|united\s*kingdom|britain|london|(?<![a-z])(?:uk|gb)(?![a-z])/],
  ['DE', /德国|法兰克福|germany|frankfurt|(?<![a-z])de(?![a-z])/],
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
    warmedLatencies: writable<Record<string, number>>({}),
    nodeSort: lens(persisted, 'nodeSort'),
  };
}

function createChainStore() {
  const nodes = useNodesStore().nodes;
  const chain = writable<string[]>([]);
  const chainGroups = writable<ChainGroup[]>([]);
  const chainActive = derived(chain, (c) => c.length >= 2);
  const chainSummary = derived([chain, nodes], ([c, list]) =>
    c.map((id) => list.find((n) => n.id === id)?.name ?? id).join(' → '),
  );
  return { chain, chainGroups, chainActive, chainSummary };
}

export type LatencyTone = 'good' | 'fair' | 'bad' | 'idle';

function createProbeStore() {
  const { nodes, latencies } = useNodesStore();
  const core = useCoreStore();
  const persisted = persistedState<{ probeConcurrency: number }>('vesmark.probe', { probeConcurrency: 16 }, ['probeConcurrency']);
  const automaticSelection = writable<AutomaticSelection | null>(null);
  const failed = writable<Record<string, boolean>>({});
  const latencyTone: Readable<(id: string) => LatencyTone> = derived(
    [nodes, latencies, failed, automaticSelection, core.connected],
    ([list, lat, bad, auto, connected]) =>
      (id: string): LatencyTone => {
        let delay: number | undefined;
        if (id === AUTOMATIC_NODE_ID) {
          if (!connected || typeof auto?.delay !== 'number') return 'idle';
          delay = auto.delay;
        } else {
          const node = list.find((n) => n.id === id);
          if (!node || !node.agentOnline) return 'idle';
          if (bad[id]) return 'bad';
          delay = lat[id];
          if (typeof delay !== 'number') return 'idle';
        }
        return delay <= 100 ? 'good' : delay <= 300 ? 'fair' : 'bad';
      },
  );
  return {
    automaticSelection,
    probeFailures: failed,
    probeConcurrency: lens(persisted, 'probeConcurrency'),
    latencyTone,
    teardown() {},
  };
}

export type NodesStore = ReturnType<typeof createNodesStore>;
export type ChainStore = ReturnType<typeof createChainStore>;
export type ProbeStore = ReturnType<typeof createProbeStore>;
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
  return (probeInstance ??= createProbeStore());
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
