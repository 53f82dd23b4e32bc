// The node, chain and probe state the subscription code reads and resets: the node records of the
// active profile and the chosen node, the proxy chain, and the probe tables that an activation
// clears. Pages that show or measure nodes build on these stores.

import { get, writable } from 'svelte/store';
import type { NodeRecord } from './normalize';

function createSelection() {
  const nodes = writable<NodeRecord[]>([]);
  const selectedNode = writable('');
  const latencies = writable<Record<string, number>>({});
  const coldLatencies = writable<Record<string, number>>({});
  const warmedLatencies = writable<Record<string, number>>({});
  const chain = writable<string[]>([]);
  const chainGroups = writable<unknown[]>([]);
  const probeStates = writable<Record<string, unknown>>({});
  const probeSummary = writable<unknown>(null);
  const probeErrors = writable<Record<string, unknown>>({});
  let cancelHook: () => void = () => {};

  return {
    nodes,
    selectedNode,
    latencies,
    coldLatencies,
    warmedLatencies,
    chain,
    chainGroups,
    probeStates,
    probeSummary,
    probeErrors,
    /** The probe runner registers how running rounds are ended. */
    setCancelProbes(hook: () => void) {
      cancelHook = hook;
    },
    cancelProbes() {
      cancelHook();
    },
    clearProbeTables() {
      latencies.set({});
      coldLatencies.set({});
      warmedLatencies.set({});
      probeStates.set({});
      probeErrors.set({});
      probeSummary.set(null);
    },
    get snapshot() {
      return { nodes: get(nodes), selectedNode: get(selectedNode), chain: get(chain) };
    },
  };
}

export type Selection = ReturnType<typeof createSelection>;
let instance: Selection | null = null;

export function useSelection(): Selection {
  return (instance ??= createSelection());
}

export function resetSelection(): void {
  instance = null;
}
