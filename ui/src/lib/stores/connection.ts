// The store "connection": the interface's connection controller. It mirrors the native state
// pushed as connection://state and connection://progress and runs every user action that changes
// the running connection. The native side does the work; this store decides which commands run in
// which order, what the user confirms first, and how the interface recovers when a step fails:
// after any failure it trusts only the state it reads back, never its own guess.

import { derived, get, writable } from 'svelte/store';
import { tick } from 'svelte';
import { bridge, commands, type Bridge } from '../ipc/bridge';
import type { ConnectionMode, Snapshot } from '../ipc/types';
import { makeMessage, encodeMessage, type Message } from '../i18n/message';
import { useI18nStore } from '../i18n/store';
import { notifier } from '../notify/notifier';
import { confirmations } from '../notify/confirmations';
import { persistedState } from '../settings/persisted';
import { lens } from '../settings/lens';
import { persistSetting as persistClientSetting } from '../settings/clientSettings';
import { failure, useCoreStore, type CoreState } from '../settings/core';
import type { ChainGroup } from '../settings/preferences';
import { useLogsStore } from './logs';
import { useWindowStore } from './window';
import { useSettingsStore } from './settings';
import { AUTOMATIC_NODE_ID, phaseLabel } from './ui';
import { nodeOnline, nodeTag, selectorPath, useChainStore, useNodesStore, type NodeRecord } from './nodes';
import { buildProfileConfig as buildConfig, useCustomRulesStore, useSubscriptionsStore, type CustomRuleSet } from './subscriptions';
import { applyChain } from '../subscriptions/builder';
import type { SubscriptionEntry } from '../subscriptions/store';
import { ensureTunService, refreshTunServiceStatus, tunServiceBusy } from './tunService';
import { createBoot } from './boot';

export type RouteMode = 'rule' | 'global' | 'direct';

export interface ConnectionPersisted {
  routeMode: RouteMode;
  chinaGeosite: boolean;
  adBlock: boolean;
  selectedNodes: Record<string, string>;
  chains: Record<string, string[]>;
  chainGroupsByProfile: Record<string, ChainGroup[]>;
}

const DEFAULTS: ConnectionPersisted = {
  routeMode: 'rule',
  chinaGeosite: true,
  adBlock: false,
  selectedNodes: {},
  chains: {},
  chainGroupsByProfile: {},
};

/** Profile key of everything done without an active imported subscription. */
export const LOCAL_PROFILE_KEY = 'vesmark:local';

// Failures of a live re-apply after which disconnect, save and connect still works.
const LIVE_FALLBACK_ANY = ['tunServiceNotInitialized'];
const LIVE_FALLBACK_SYSTEM = ['native.tunServiceNotInstalled', 'native.tunCredentialsCorrupt', 'native.tunServiceOutdated'];

function createConnectionStore() {
  const core = useCoreStore();
  const logs = useLogsStore();
  const i18n = useI18nStore();
  const subs = useSubscriptionsStore();
  const nodesStore = useNodesStore();
  const chainStore = useChainStore();
  const persisted = persistedState<ConnectionPersisted>('vesmark.connection', structuredClone(DEFAULTS), [
    'routeMode',
    'chinaGeosite',
    'adBlock',
    'selectedNodes',
    'chains',
    'chainGroupsByProfile',
  ]);
  const routeMode = lens(persisted, 'routeMode');
  const chinaGeosite = lens(persisted, 'chinaGeosite');
  const adBlock = lens(persisted, 'adBlock');
  const cancelRequested = writable(false);

  let failureNotified = false;
  let booted = false;
  let persistSuspended = false;
  let failureCounter = 0;

  const c = () => core.snapshot;
  const patch = (fields: Partial<CoreState>) => core.state.update((s) => ({ ...s, ...fields }));
  const connected = () => get(core.connected);
  const mode = () => c().connectionMode;
  const locale = () => get(i18n.locale);
  const profileLoaded = () => get(subs.rawProfile) !== '';
  const buildProfileConfig = (entries?: CustomRuleSet[]) =>
    buildConfig({ routeMode: get(routeMode), chinaGeosite: get(chinaGeosite), adBlock: get(adBlock) }, entries);

  // ---- snapshots and notifications ----

  function notifyFailure(message: Message): void {
    const text = encodeMessage(message ?? '');
    if (get(cancelRequested) || text.includes('connectCancelled')) {
      failureNotified = true;
      return;
    }
    if (failureNotified) return;
    failureNotified = true;
    failureCounter += 1;
    void notifier.show({
      kind: 'error',
      body: i18n.tx(text === '' ? 'connectionError.unknown' : message),
      native: false,
      key: `connection-failure:${failureCounter}`,
    });
  }

  function applySnapshot(s: Snapshot): void {
    if (s.phase !== 'FAILED') failureNotified = false;
    const fields: Partial<CoreState> = {};
    if (s.phase === 'CONNECTED' && (s.mode === 'system' || s.mode === 'manual' || s.mode === 'tun')) {
      fields.connectionMode = s.mode;
    }
    fields.phase = s.phase;
    fields.guardBlocking = s.blocked === true;
    fields.guardArmed = s.guarded === true;
    fields.unavailableRuleSets = Array.isArray(s.unavailableRuleSets) ? s.unavailableRuleSets : [];
    if (s.phase === 'CONNECTED' || s.phase === 'IDLE' || s.phase === 'FAILED') fields.connectionProgress = '';
    fields.message = s.phase === 'CONNECTED' ? 'status.ready' : s.message;
    patch(fields);
    if (Array.isArray(s.logs)) logs.setNativeLines(s.logs);
    if (s.phase === 'FAILED') notifyFailure(s.message);
  }

  // Every non-empty message goes to the activity log; after boot most also become a notice.
  let lastMessage = encodeMessage(c().message ?? '');
  core.state.subscribe((s) => {
    const text = encodeMessage(s.message ?? '');
    if (text === lastMessage) return;
    lastMessage = text;
    if (text === '') return;
    logs.addActivity(s.message);
    if (!booted) return;
    if (s.connectionAction === 'connect' && s.phase !== 'CONNECTED') return;
    if (['PREPARING', 'CONNECTING', 'RECONNECTING', 'FAILED'].includes(s.phase)) return;
    void notifier.show({ kind: 'info', body: i18n.tx(s.message), native: false });
  });

  let lastPhase = c().phase;
  core.state.subscribe((s) => {
    if (s.phase === lastPhase) return;
    const from = lastPhase;
    lastPhase = s.phase;
    if (!booted) return;
    let key = '';
    let kind: 'success' | 'error' | 'info' = 'info';
    if (s.phase === 'CONNECTED') [key, kind] = ['notifications.proxyConnected', 'success'];
    else if (s.phase === 'FAILED') [key, kind] = ['notifications.connectionFailed', 'error'];
    else if (s.phase === 'RECONNECTING')
      [key, kind] = [s.guardBlocking ? 'notifications.guardBlocking' : 'notifications.connectionDropped', 'error'];
    else if (s.phase === 'IDLE' && from !== 'IDLE') [key, kind] = ['notifications.proxyDisconnected', 'info'];
    if (!key) return;
    void notifier.show({ kind, body: i18n.tx(key), native: true, toast: false, key: `connection:${s.phase}` });
  });

  async function readState(b: Bridge): Promise<void> {
    applySnapshot(await b.connection.state());
  }

  async function rereadLogs(b: Bridge): Promise<void> {
    logs.setNativeLines(await b.log.read());
  }

  async function reconcileConnectionError(error: unknown): Promise<void> {
    try {
      await readState(await bridge());
    } catch (e) {
      logs.addActivity(makeMessage('log.stateReadFailed', { error: failure(e, String(e)) }));
    }
    core.showError(failure(error, String(error)));
  }

  // ---- per-subscription memory ----

  const profileKey = () =>
    get(subs.profileKind) === 'external' && get(subs.activeExternalId) !== '' ? get(subs.activeExternalId) : LOCAL_PROFILE_KEY;

  function persistPreferences(): void {
    if (!booted || persistSuspended) return;
    const key = profileKey();
    const node = get(nodesStore.selectedNode);
    const chain = [...get(chainStore.chain)];
    const groups = get(chainStore.chainGroups).map((g) => ({ ...g, nodes: [...g.nodes] }));
    persisted.update((s) => ({
      ...s,
      selectedNodes: node ? { ...s.selectedNodes, [key]: node } : s.selectedNodes,
      chains: { ...s.chains, [key]: chain },
      chainGroupsByProfile: { ...s.chainGroupsByProfile, [key]: groups },
    }));
  }
  for (const store of [nodesStore.selectedNode, chainStore.chain, chainStore.chainGroups] as const) {
    let first = true;
    (store as { subscribe: (f: () => void) => void }).subscribe(() => {
      if (first) {
        first = false;
        return;
      }
      persistPreferences();
    });
  }

  function cachedNode(nodes: NodeRecord[], fallback = true): string {
    const remembered = get(persisted).selectedNodes[profileKey()];
    const online = nodes.filter((n) => n.agentOnline);
    if (remembered === AUTOMATIC_NODE_ID && online.length > 0) return AUTOMATIC_NODE_ID;
    if (remembered && online.some((n) => n.id === remembered)) return remembered;
    return fallback && online.length > 0 ? online[0].id : '';
  }

  function cachedChain(nodes: NodeRecord[]): string[] {
    const ids = new Set(nodes.map((n) => n.id));
    return (get(persisted).chains[profileKey()] ?? []).filter((id) => ids.has(id));
  }

  function cachedChainGroups(): ChainGroup[] {
    return (get(persisted).chainGroupsByProfile[profileKey()] ?? []).map((g) => ({ ...g, nodes: [...g.nodes] }));
  }

  function dropSelectedNode(key: string): void {
    persisted.update((s) => {
      const next = structuredClone(s);
      delete next.selectedNodes[key];
      delete next.chains[key];
      delete next.chainGroupsByProfile[key];
      return next;
    });
  }

  async function withPersistSuspended<T>(fn: () => Promise<T>): Promise<T> {
    persistSuspended = true;
    try {
      return await fn();
    } finally {
      await tick();
      persistSuspended = false;
    }
  }

  async function persistSetting(key: string, value: unknown): Promise<void> {
    await persistClientSetting(key, value);
  }

  // ---- re-applying the profile ----

  function liveFallback(text: string, m: ConnectionMode): boolean {
    if (LIVE_FALLBACK_ANY.some((k) => text.includes(k))) return true;
    return m === 'system' && LIVE_FALLBACK_SYSTEM.some((k) => text.includes(k));
  }

  async function switchProfileLive(config: string): Promise<boolean> {
    const m = mode();
    if (!connected() || (m !== 'system' && m !== 'tun')) return false;
    const b = await bridge();
    try {
      await b.connection.setMode(m, config);
    } catch (e) {
      if (liveFallback(failure(e, String(e)), m)) return false;
      throw e;
    }
    await readState(b);
    await rereadLogs(b);
    return true;
  }

  async function reapplyProfile(config: string): Promise<void> {
    if (await switchProfileLive(config)) return;
    const b = await bridge();
    const was = connected();
    if (was) applySnapshot(await b.connection.disconnect());
    await b.profile.save(config);
    if (was) applySnapshot(await b.connection.connect(mode()));
    await rereadLogs(b);
  }

  const applyCurrentProfile = () => reapplyProfile(buildProfileConfig());

  /** Saves the profile for the current mode while not applying live. */
  async function saveForMode(m: ConnectionMode): Promise<void> {
    const b = await bridge();
    if (!profileLoaded()) {
      await b.connection.setMode(m);
      return;
    }
    const was = connected();
    if (was) applySnapshot(await b.connection.disconnect());
    await b.connection.setMode(m);
    await b.profile.save(buildProfileConfig());
    if (was) applySnapshot(await b.connection.connect(m));
    await rereadLogs(b);
  }

  // ---- connect, disconnect, cancel ----

  async function requestCancel(): Promise<void> {
    if (get(cancelRequested)) return;
    cancelRequested.set(true);
    patch({ connectionProgress: 'status.disconnecting' });
    try {
      applySnapshot(await (await bridge()).connection.disconnect());
    } catch {
      /* the running connect reports how it ended */
    }
  }

  async function confirmPortRelease(b: Bridge): Promise<boolean> {
    const conflict = await b.network.inspectProxyPort();
    if (!conflict) return true;
    await useWindowStore().revealMain().catch(() => {});
    const ok = await confirmations.request({
      title: 'confirmation.portTitle',
      body: makeMessage('confirmation.portBody', { port: conflict.port }),
      confirmLabel: 'confirmation.portRelease',
      danger: true,
      details: conflict.listeners.map((l) => `${l.name} · PID ${l.pid}`),
    });
    if (!ok) return false;
    await b.network.releaseProxyPort(conflict.token);
    return true;
  }

  async function toggle(): Promise<void> {
    if (c().busy) {
      if (c().connectionAction === 'connect') await requestCancel();
      return;
    }
    if (get(tunServiceBusy)) return;
    cancelRequested.set(false);
    const disconnecting = connected();
    if (!disconnecting) failureNotified = false;
    patch({
      busy: true,
      connectionAction: disconnecting ? 'disconnect' : 'connect',
      connectionProgress: disconnecting ? 'status.disconnecting' : 'startup.preparing',
    });
    notifier.dismissNotice();
    try {
      const b = await bridge();
      if (!disconnecting) {
        const m = mode();
        const results = await Promise.allSettled([
          (async () => b.profile.save(buildProfileConfig()))(),
          m === 'tun' ? ensureTunService(locale()) : Promise.resolve(),
        ]);
        for (const r of results) if (r.status === 'rejected') throw r.reason;
        void notifier.prepareNotifications().catch(() => {});
        if (!(await confirmPortRelease(b))) return;
        if (get(cancelRequested)) return;
      }
      const snap = disconnecting ? await b.connection.disconnect() : await b.connection.connect(mode());
      applySnapshot(snap);
      logs.addActivity(makeMessage('log.connectionState', { state: phaseLabel(c().phase) }));
      if (Array.isArray(snap.logs) && snap.logs.length > 0) logs.setNativeLines(snap.logs);
      else await rereadLogs(b).catch(() => {});
    } catch (e) {
      const text = failure(e, String(e));
      try {
        await readState(await bridge());
      } catch {
        /* keep what we have */
      }
      if (!get(cancelRequested) && !text.includes('connectCancelled')) {
        if (!disconnecting && !connected()) {
          notifyFailure(text);
          patch({ message: text });
        } else {
          core.showError(text);
        }
      }
    } finally {
      patch({ connectionAction: null, connectionProgress: '', busy: false });
      cancelRequested.set(false);
      void useSettingsStore().refreshProxyDiagnostics();
    }
  }

  // ---- modes ----

  function modeLogValue(m: ConnectionMode): string {
    return m === 'tun' ? 'TUN' : m === 'manual' ? 'settings.manualProxy' : 'common.systemProxy';
  }

  async function setConnectionMode(next: ConnectionMode): Promise<void> {
    const old = mode();
    if (next === old || c().busy || get(tunServiceBusy)) return;
    patch({ busy: true });
    const live = connected() && old !== 'manual' && next !== 'manual';
    try {
      if (next === 'tun') await ensureTunService(locale());
      const b = await bridge();
      if (live) {
        await b.connection.setMode(next, buildProfileConfig());
        patch({ connectionMode: next });
        await readState(b);
      } else {
        patch({ connectionMode: next });
        await saveForMode(next);
      }
      logs.addActivity(makeMessage('log.connectionMode', { mode: modeLogValue(next) }));
    } catch (e) {
      patch({ connectionMode: old });
      if (!live) await (await bridge()).connection.setMode(old).catch(() => {});
      await reconcileConnectionError(e);
    } finally {
      patch({ busy: false });
    }
  }

  const ROUTE_LOG: Record<RouteMode, string> = { rule: 'common.rule', global: 'overview.global', direct: 'connections.direct' };

  async function setRouteMode(next: RouteMode): Promise<void> {
    const old = get(routeMode);
    if (next === old || c().busy) return;
    patch({ busy: true });
    routeMode.set(next);
    try {
      if (connected()) await applyCurrentProfile();
      else await saveForMode(mode());
      logs.addActivity(makeMessage('log.routeMode', { mode: ROUTE_LOG[next] }));
    } catch (e) {
      routeMode.set(old);
      await reconcileConnectionError(e);
    } finally {
      patch({ busy: false });
    }
  }

  async function setRuleToggle(name: string, value: boolean): Promise<void> {
    const target = name === 'chinaGeosite' ? chinaGeosite : adBlock;
    if (get(target) === value || c().busy) return;
    patch({ busy: true });
    target.set(value);
    try {
      if (connected()) await applyCurrentProfile();
    } catch (e) {
      target.set(!value);
      await reconcileConnectionError(e);
    } finally {
      patch({ busy: false });
    }
  }

  // ---- nodes and chains ----

  async function switchNodeLive(): Promise<boolean> {
    const node = get(nodesStore.selectedNode);
    if (!connected() || node === AUTOMATIC_NODE_ID || get(chainStore.chainActive)) return false;
    const b = await bridge();
    const config = JSON.parse(buildProfileConfig());
    const steps = selectorPath(config, nodeTag(node, get(subs.profileKind) === 'external'));
    for (const step of steps) await b.connection.selectNode(step.tag, step.selector);
    void b.profile.mirror(buildProfileConfig()).catch((e) => {
      logs.addActivity(makeMessage('log.profileMirrorFailed', { error: failure(e, String(e)) }));
    });
    return true;
  }

  async function applySelectedNode(): Promise<boolean> {
    const id = get(nodesStore.selectedNode);
    if (!profileLoaded() || !id) {
      patch({ message: 'subscriptions.importFirst' });
      return false;
    }
    const node = id === AUTOMATIC_NODE_ID ? null : get(nodesStore.nodes).find((n) => n.id === id);
    if (id !== AUTOMATIC_NODE_ID && !node) return false;
    const name: Message = node ? node.name : 'nodes.automatic';
    try {
      let live = false;
      try {
        live = await switchNodeLive();
      } catch {
        live = false;
      }
      if (!live) await applyCurrentProfile();
      patch({ message: makeMessage('nodes.switchedTo', { name }) });
      logs.addActivity(makeMessage('log.nodeSwitched', { name }));
      return true;
    } catch (e) {
      await reconcileConnectionError(e);
      return false;
    }
  }

  async function selectNode(id: string): Promise<void> {
    if (c().busy) return;
    if (!nodeOnline(id)) {
      patch({ message: 'nodes.notReady' });
      return;
    }
    patch({ busy: true });
    const oldNode = get(nodesStore.selectedNode);
    const oldChain = get(chainStore.chain);
    try {
      nodesStore.selectedNode.set(id);
      if (oldChain.length > 0) chainStore.chain.set([]);
      if (!(await applySelectedNode())) {
        nodesStore.selectedNode.set(oldNode);
        chainStore.chain.set(oldChain);
      }
    } finally {
      patch({ busy: false });
    }
  }

  async function commitChain(ids: string[]): Promise<void> {
    if (c().busy) return;
    patch({ busy: true });
    const oldNode = get(nodesStore.selectedNode);
    const oldChain = get(chainStore.chain);
    try {
      if (ids.length >= 2) nodesStore.selectedNode.set(ids[ids.length - 1]);
      chainStore.chain.set([...ids]);
      const active = get(chainStore.chainActive);
      if (!profileLoaded() || (!active && !get(nodesStore.selectedNode))) return;
      await applyCurrentProfile();
      if (active) {
        patch({ message: 'nodes.chainApplied' });
        logs.addActivity(makeMessage('log.chainApplied', { chain: get(chainStore.chainSummary) }));
      } else {
        patch({ message: 'nodes.chainCleared' });
        logs.addActivity('log.chainCleared');
      }
    } catch (e) {
      nodesStore.selectedNode.set(oldNode);
      chainStore.chain.set(oldChain);
      await reconcileConnectionError(e);
    } finally {
      patch({ busy: false });
    }
  }

  async function commitCustomRuleSets(next: CustomRuleSet[]): Promise<void> {
    if (c().busy) throw 'native.connectionBusy';
    const rules = useCustomRulesStore();
    const old = get(rules.entries);
    const c0 = profileLoaded() ? buildProfileConfig(old) : '';
    const wasConnected = connected();
    patch({ busy: true });
    let stored = false;
    try {
      const c1 = profileLoaded() ? buildProfileConfig(next) : '';
      const b = await bridge();
      if (c1) await b.subscription.validate(c1);
      await rules.persist(next);
      stored = true;
      if (c1) await reapplyProfile(c1);
    } catch (first) {
      if (!stored) throw first;
      const errors: unknown[] = [first];
      try {
        await rules.persist(old);
      } catch (e) {
        errors.push(e);
      }
      if (c0) {
        try {
          const b = await bridge();
          await readState(b);
          await reapplyProfile(c0);
          if (wasConnected && !connected()) applySnapshot(await b.connection.connect(mode()));
        } catch (e) {
          errors.push(e);
        }
      }
      if (errors.length > 1) throw errors.map((e) => failure(e, String(e))).join('; ');
      throw first;
    } finally {
      patch({ busy: false });
    }
  }

  async function releaseGuard(): Promise<void> {
    if (c().busy) return;
    patch({ busy: true });
    try {
      applySnapshot(await (await bridge()).connection.disconnect());
      notifier.dismissNotice();
    } catch (e) {
      core.showError(failure(e, String(e)));
    } finally {
      patch({ busy: false });
    }
  }

  // ---- crash relaunch ----

  function report(key: string): void {
    patch({ message: key });
  }

  // What a crash relaunch does once the native side handed over the intent; runs holding busy.
  async function reconnectAfterCrash(): Promise<void> {
    const b = await bridge();
    if (!profileLoaded() || !get(nodesStore.selectedNode) || connected()) {
      report('recovery.profileUnavailable');
      return;
    }
    if (mode() === 'tun') {
      const status = await refreshTunServiceStatus();
      if (!status.ready) {
        report('recovery.tunUnavailable');
        return;
      }
    }
    report('recovery.restoring');
    await b.profile.save(buildProfileConfig());
    applySnapshot(await b.connection.connect(mode()));
    logs.addActivity(makeMessage('log.connectionState', { state: phaseLabel(c().phase) }));
  }

  const sessionStillRuns = (e: unknown) => failure(e, '') === 'native.tunSessionExists';
  const userActed = () => c().busy || (c().phase !== 'IDLE' && c().phase !== 'FAILED');

  // The native side keeps the intent while the TUN service still runs the crashed run's session (it
  // answers "native.tunSessionExists" after waiting for it), so the question is asked again, in the
  // background, until that session is gone; the form stays usable meanwhile and anything the user
  // starts ends the waiting.
  async function waitForCrashedSession(): Promise<void> {
    for (;;) {
      if (userActed()) return;
      let wanted: boolean;
      try {
        wanted = await (await commands()).takeCrashRecovery();
      } catch (e) {
        if (sessionStillRuns(e)) continue;
        core.showError(failure(e, String(e)));
        return;
      }
      if (!wanted || userActed()) return;
      patch({ busy: true });
      try {
        await reconnectAfterCrash();
      } catch (e) {
        await reconcileConnectionError(e);
      } finally {
        patch({ busy: false });
      }
      return;
    }
  }

  async function resumeAfterCrash(): Promise<void> {
    patch({ busy: true });
    let retry = false;
    try {
      if (!(await (await commands()).takeCrashRecovery())) return;
      await reconnectAfterCrash();
    } catch (e) {
      retry = sessionStillRuns(e);
      await reconcileConnectionError(e);
    } finally {
      patch({ busy: false });
    }
    if (retry) void waitForCrashedSession();
  }

  // ---- subscription activation (the connection-side part) ----

  /** Makes an imported subscription the active profile, with its remembered node and chain. */
  async function activateExternal(entry: SubscriptionEntry): Promise<void> {
    await subs.activateExternal(entry);
  }

  const api = {
    routeMode,
    chinaGeosite,
    adBlock,
    selectedNodes: derived(persisted, (s) => s.selectedNodes),
    chains: derived(persisted, (s) => s.chains),
    chainGroupsByProfile: derived(persisted, (s) => s.chainGroupsByProfile),
    cancelRequested,
    bridge,
    applySnapshot,
    reconcileConnectionError,
    persistSetting,
    cachedNode,
    cachedChain,
    cachedChainGroups,
    dropSelectedNode,
    persistPreferences,
    withPersistSuspended,
    toggle,
    setConnectionMode,
    setRouteMode,
    setRuleToggle,
    selectNode,
    commitChain,
    commitCustomRuleSets,
    releaseGuard,
    buildProfileConfig,
    applyChain,
    resumeAfterCrash,
    activateExternal,
    switchProfileLive,
    reapplyProfile,
    markBooted() {
      booted = true;
    },
    get booted() {
      return booted;
    },
    bootstrap: async () => {},
    teardown: () => {},
  };
  const boot = createBoot(api);
  api.bootstrap = boot.bootstrap;
  api.teardown = boot.teardown;
  return api;
}

export type ConnectionStore = ReturnType<typeof createConnectionStore>;
let instance: ConnectionStore | null = null;

export function useConnectionStore(): ConnectionStore {
  return (instance ??= createConnectionStore());
}

export function resetConnectionStore(): void {
  instance = null;
}
