// The connection store's part that the subscription code needs: the routing choices kept with
// the preferences, the node memory per subscription, the settings read by the profile builder,
// building a profile, applying a rebuilt profile to the running connection, and committing the
// custom rule sets with roll-back.

import { get, writable } from 'svelte/store';
import { bridge } from '../ipc/bridge';
import { shellTransport } from '../ipc/transport';
import type { ConnectionMode, Snapshot } from '../ipc/types';
import { persistedState } from '../settings/persisted';
import { useCoreStore } from '../settings/core';
import { buildProfileConfig as build, type AppPolicyChoice, type CustomRuleSet, type RouteMode } from './builder';
import { errorText, keyError } from './errors';
import { AUTOMATIC_NODE_ID } from './nodes';
import type { NodeRecord } from './normalize';
import { useSelection } from './selection';
import { useSubscriptionsStore } from './store';
import { useCustomRulesStore } from './customRules';

export const CONNECTION_BUSY = 'native.connectionBusy';

interface Remembered {
  node?: string;
  chain?: string[];
  chainGroups?: unknown[];
}

interface ConnectionPrefs {
  routeMode: RouteMode;
  chinaGeosite: boolean;
  adBlock: boolean;
  remembered: Record<string, Remembered>;
}

/** True inside the desktop shell; a plain browser preview has no native side. */
export function isDesktop(): boolean {
  return shellTransport() !== undefined;
}

/** Copies a connection snapshot into the core store. */
export function applySnapshot(snapshot: Snapshot): void {
  const core = useCoreStore();
  core.state.update((s) => {
    const next = { ...s, phase: snapshot.phase, guardBlocking: !!snapshot.blocked, guardArmed: !!snapshot.guarded };
    next.message = snapshot.phase === 'CONNECTED' ? 'status.ready' : snapshot.message || s.message;
    if (snapshot.phase === 'CONNECTED' && ['system', 'manual', 'tun'].includes(snapshot.mode)) {
      next.connectionMode = snapshot.mode as ConnectionMode;
    }
    if (['CONNECTED', 'IDLE', 'FAILED'].includes(snapshot.phase)) next.connectionProgress = '';
    return next;
  });
}

function createConnectionStore() {
  const prefs = persistedState<ConnectionPrefs>(
    'vesmark.connection',
    { routeMode: 'rule', chinaGeosite: true, adBlock: false, remembered: {} },
    ['routeMode', 'chinaGeosite', 'adBlock', 'remembered'],
  );
  const networkSettings = writable({ proxyPort: 2080, allowLan: false });
  const appPolicies = writable<Record<string, AppPolicyChoice>>({});
  const selection = useSelection();
  const core = useCoreStore();
  let persistSuspended = 0;

  // Remember the node, chain and chain groups of the active subscription as they change.
  const remember = () => {
    if (persistSuspended > 0) return;
    const subs = useSubscriptionsStore();
    const id = get(subs.state).activeExternalId;
    if (!id) return;
    const entry: Remembered = {
      node: get(selection.selectedNode),
      chain: [...get(selection.chain)],
      chainGroups: [...get(selection.chainGroups)],
    };
    prefs.update((p) => ({ ...p, remembered: { ...p.remembered, [id]: entry } }));
  };
  let started = false;
  const watch = () => {
    if (started) return;
    started = true;
    let first = 3;
    const skipFirst = () => (first > 0 ? void first-- : remember());
    selection.selectedNode.subscribe(skipFirst);
    selection.chain.subscribe(skipFirst);
    selection.chainGroups.subscribe(skipFirst);
  };

  const activeId = () => get(useSubscriptionsStore().state).activeExternalId;

  function cachedNode(nodes: readonly NodeRecord[], fallBack = true): string {
    const r = get(prefs).remembered[activeId()] ?? {};
    const online = nodes.filter((n) => n.agentOnline);
    if (r.node && online.some((n) => n.id === r.node)) return r.node;
    if (r.node === AUTOMATIC_NODE_ID && online.length > 0) return AUTOMATIC_NODE_ID;
    return fallBack && online.length > 0 ? online[0].id : '';
  }

  function cachedChain(nodes: readonly NodeRecord[]): string[] {
    const ids = new Set(nodes.map((n) => n.id));
    return (get(prefs).remembered[activeId()]?.chain ?? []).filter((id) => ids.has(id));
  }

  function cachedChainGroups(): unknown[] {
    return JSON.parse(JSON.stringify(get(prefs).remembered[activeId()]?.chainGroups ?? []));
  }

  function dropSelectedNode(id: string): void {
    prefs.update((p) => {
      const remembered = { ...p.remembered };
      delete remembered[id];
      return { ...p, remembered };
    });
  }

  async function withPersistSuspended<T>(fn: () => Promise<T>): Promise<T> {
    persistSuspended++;
    try {
      return await fn();
    } finally {
      // Saving resumes one tick later, so the store updates made by fn are not saved.
      setTimeout(() => {
        persistSuspended--;
      }, 0);
    }
  }

  function buildProfileConfig(entries?: readonly CustomRuleSet[]): string {
    const subs = get(useSubscriptionsStore().state);
    const custom = useCustomRulesStore();
    const p = get(prefs);
    const result = build({
      rawProfile: subs.rawProfile,
      routeMode: p.routeMode,
      chinaGeosite: p.chinaGeosite,
      adBlock: p.adBlock,
      selectedNode: get(selection.selectedNode),
      nodes: get(selection.nodes),
      chain: get(selection.chain),
      appPolicies: get(appPolicies),
      proxyPort: get(networkSettings).proxyPort,
      allowLan: get(networkSettings).allowLan,
      customEntries: entries ?? get(custom.state).entries,
      desktop: isDesktop(),
      customReady: get(custom.state).ready,
    });
    if (result.clearChain) selection.chain.set([]);
    return result.text;
  }

  const connected = () => get(core.connected);

  async function connect(mode: ConnectionMode): Promise<void> {
    applySnapshot(await (await bridge()).connection.connect(mode));
  }

  async function disconnect(): Promise<void> {
    applySnapshot(await (await bridge()).connection.disconnect());
  }

  /** Puts a rebuilt profile into effect: live while connected in system or TUN mode, else by a restart. */
  async function applyConfig(text: string): Promise<void> {
    const b = await bridge();
    const mode = core.snapshot.connectionMode;
    if (!connected()) {
      await b.profile.save(text);
      return;
    }
    if (mode === 'system' || mode === 'tun') {
      try {
        await b.connection.setMode(mode, text);
        return;
      } catch (e) {
        if (!/tunService(NotRunning|NotInstalled|Outdated)/.test(errorText(e))) throw e;
      }
    }
    await disconnect();
    await b.profile.save(text);
    await connect(mode);
  }

  async function commitCustomRuleSets(list: CustomRuleSet[]): Promise<void> {
    if (core.snapshot.busy) throw keyError(CONNECTION_BUSY);
    core.state.update((s) => ({ ...s, busy: true }));
    const custom = useCustomRulesStore();
    const previous = get(custom.state).entries;
    const active = get(useSubscriptionsStore().state).profileKind === 'external';
    try {
      let current = '';
      let candidate = '';
      if (active) {
        current = buildProfileConfig(previous);
        candidate = buildProfileConfig(list);
        if (isDesktop()) await (await bridge()).subscription.validate(candidate);
      }
      await custom.persist(list);
      try {
        if (active) await applyConfig(candidate);
      } catch (first) {
        const failures = [errorText(first)];
        const wasUp = connected();
        try {
          await custom.persist(previous);
        } catch (e) {
          failures.push(errorText(e));
        }
        if (active) {
          try {
            await applyConfig(current);
            if (wasUp && !connected()) await connect(core.snapshot.connectionMode);
          } catch (e) {
            failures.push(errorText(e));
          }
        }
        throw new Error(failures.join('; '));
      }
    } finally {
      core.state.update((s) => ({ ...s, busy: false }));
    }
  }

  return {
    prefs,
    networkSettings,
    appPolicies,
    bridge,
    watch,
    cachedNode,
    cachedChain,
    cachedChainGroups,
    dropSelectedNode,
    withPersistSuspended,
    buildProfileConfig,
    applyConfig,
    commitCustomRuleSets,
    connect,
    disconnect,
    setRouteMode(mode: RouteMode) {
      prefs.update((p) => ({ ...p, routeMode: mode }));
    },
  };
}

export type ConnectionStore = ReturnType<typeof createConnectionStore>;
let instance: ConnectionStore | null = null;

export function useConnectionStore(): ConnectionStore {
  return (instance ??= createConnectionStore());
}

export function resetConnectionStore(): void {
  instance = null;
}
