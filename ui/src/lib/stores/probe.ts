// The store "probe": node tests on the private probe core (latency of many nodes, the proxy
// chain, the speed of one node) and the polling of the automatic group while it is in use. Every
// run carries a generation number; an answer that comes back after its run was stopped or
// superseded changes nothing.

import { derived, get, writable, type Readable } from 'svelte/store';
import { persistedState } from '../settings/persisted';
import { lens } from '../settings/lens';
import { failure, useCoreStore } from '../settings/core';
import { bridge, commands } from '../ipc/bridge';
import type { Bridge } from '../ipc/bridge';
import type { SpeedResult } from '../ipc/types';
import { isNative } from '../platform';
import { makeMessage, type Message } from '../i18n/message';
import { isObject, type JsonObject } from '../subscriptions/errors';
import { normalizeEngineConfig } from '../subscriptions/normalize';
import { AUTOMATIC_NODE_ID } from './ui';
import type { AutomaticSelection, NodeRecord } from './nodes';

export type LatencyTone = 'good' | 'fair' | 'bad' | 'idle';
export type ProbeState = 'queued' | 'testing' | 'success' | 'failed';

/** Tone of a delay in ms: up to 100 good, up to 300 fair, above bad. */
export function delayTone(ms: number): LatencyTone {
  return ms <= 100 ? 'good' : ms <= 300 ? 'fair' : 'bad';
}

/** A stable sort of a copy: nodes with a latency by ascending latency, the others last in order. */
export function sortByLatency<T extends { id: string }>(list: readonly T[], latencies: Readonly<Record<string, number>>): T[] {
  const known = (n: T) => typeof latencies[n.id] === 'number' && Number.isFinite(latencies[n.id]);
  return list
    .map((n, i) => ({ n, i }))
    .sort((a, b) => {
      const ka = known(a.n);
      const kb = known(b.n);
      if (ka && kb) return latencies[a.n.id] - latencies[b.n.id] || a.i - b.i;
      if (ka !== kb) return ka ? -1 : 1;
      return a.i - b.i;
    })
    .map((e) => e.n);
}

/** Node id → delay for the online nodes whose tag has a positive, finite delay in `delays`. */
export function automaticDelays(delays: unknown, nodes: readonly NodeRecord[]): Record<string, number> {
  const out: Record<string, number> = {};
  if (!isObject(delays)) return out;
  for (const n of nodes) {
    const d = delays[n.id];
    if (n.agentOnline && typeof d === 'number' && Number.isFinite(d) && d > 0) out[n.id] = d;
  }
  return out;
}

/** Workers of a latency test: the concurrency clamped to 1..64, never more than the targets. */
export function workerCount(concurrency: number, targets: number): number {
  const c = Number.isFinite(concurrency) ? Math.min(64, Math.max(1, Math.floor(concurrency))) : 16;
  return Math.min(c, targets);
}

/**
 * The engine configuration of a chain test: each hop after the entry dials through the previous
 * one. A hop that is no outbound of the configuration fails with "native.probeNodeNotFound".
 */
export function chainTestConfig(config: JsonObject, ids: readonly string[]): JsonObject {
  const outbounds: unknown[] = Array.isArray(config.outbounds) ? config.outbounds : [];
  const byTag = new Map<string, JsonObject>();
  for (const o of outbounds) if (isObject(o) && typeof o.tag === 'string' && !byTag.has(o.tag)) byTag.set(o.tag, o);
  for (const id of ids) if (!byTag.has(id)) throw 'native.probeNodeNotFound';
  for (let i = 1; i < ids.length; i++) byTag.get(ids[i])!.detour = ids[i - 1];
  return config;
}

interface ProbeDeps {
  nodes: Readable<NodeRecord[]>;
  latencies: ReturnType<typeof writable<Record<string, number>>>;
  coldLatencies: ReturnType<typeof writable<Record<string, number>>>;
  warmedLatencies: ReturnType<typeof writable<Record<string, boolean>>>;
  nodeSort: Readable<'default' | 'latency'>;
  selectedNode: Readable<string>;
  chainTesting: ReturnType<typeof writable<boolean>>;
  chainDelay: ReturnType<typeof writable<number | null>>;
  chainError: ReturnType<typeof writable<string>>;
  rawProfile: () => Readable<string>;
  addActivity: (m: Message) => void;
}

const without = <V>(map: Record<string, V>, ids: Iterable<string>): Record<string, V> => {
  const out = { ...map };
  for (const id of ids) delete out[id];
  return out;
};

export function createProbeStore(d: ProbeDeps) {
  const core = useCoreStore();
  const persisted = persistedState<{ probeConcurrency: number }>('vesmark.probe', { probeConcurrency: 16 }, ['probeConcurrency']);
  const probeConcurrency = lens(persisted, 'probeConcurrency');

  const testing = writable(false);
  const qualityTesting = writable(false);
  const probeStates = writable<Record<string, ProbeState>>({});
  const probeErrors = writable<Record<string, string>>({});
  const probeProgress = writable(0);
  const probeTotal = writable(0);
  const probeSummary = writable<Message>('');
  const probeCancelling = writable(false);
  const automaticSelection = writable<AutomaticSelection | null>(null);
  const speedTesting = writable(false);
  const speedProgressMbps = writable(0);
  const speedUpProgressMbps = writable(0);
  const speedPing = writable<number | null>(null);
  const speedResult = writable<SpeedResult | null>(null);
  const speedUpResult = writable<SpeedResult | null>(null);
  const speedError = writable<string>('');

  // The order of a latency sort moves only when a test is not running.
  const sortSnapshot = writable<Record<string, number>>({});
  d.latencies.subscribe((l) => {
    if (!get(testing)) sortSnapshot.set({ ...l });
  });
  testing.subscribe((on) => {
    if (!on) sortSnapshot.set({ ...get(d.latencies) });
  });
  const sortedNodes = derived([d.nodes, d.nodeSort, sortSnapshot], ([list, sort, snap]) =>
    sort === 'latency' ? sortByLatency(list, snap) : list,
  );

  const latencyTone: Readable<(id: string) => LatencyTone> = derived(
    [d.nodes, d.latencies, probeStates, automaticSelection, core.connected],
    ([list, lat, states, auto, connected]) =>
      (id: string): LatencyTone => {
        if (id === AUTOMATIC_NODE_ID) {
          const delay = auto?.delay;
          return connected && typeof delay === 'number' && delay !== 0 ? delayTone(delay) : 'idle';
        }
        const node = list.find((n) => n.id === id);
        if (!node || !node.agentOnline) return 'idle';
        const state = states[id];
        if (state === 'failed') return 'bad';
        if (typeof lat[id] !== 'number' || state === 'queued' || state === 'testing') return 'idle';
        return delayTone(lat[id]);
      },
  );

  /** A message key, or a number of ms followed by " ms". */
  const latencyLabel: Readable<(id: string) => string> = derived(
    [d.nodes, d.latencies, probeStates, automaticSelection, core.connected],
    ([list, lat, states, auto, connected]) =>
      (id: string): string => {
        if (id === AUTOMATIC_NODE_ID) {
          if (!connected) return 'nodes.testedAfterConnect';
          const delay = auto?.delay;
          return typeof delay === 'number' && delay > 0 ? `${delay} ms` : 'nodes.testing';
        }
        const node = list.find((n) => n.id === id);
        if (!node || !node.agentOnline) return 'nodes.offline';
        const state = states[id];
        if (state === 'queued') return 'nodes.queued';
        if (state === 'testing') return 'nodes.testing';
        if (state === 'failed') return 'nodes.timedOut';
        return typeof lat[id] === 'number' ? `${lat[id]} ms` : 'nodes.notTested';
      },
  );

  let latencyGen = 0;
  let chainGen = 0;
  let speedGen = 0;
  let pollGen = 0;
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  let session: string | null = null;

  const profileText = () => get(d.rawProfile());
  const engineConfig = () => normalizeEngineConfig(profileText()).config;
  const endQuietly = (b: Bridge, id: string | null) => {
    if (id) void b.probe.end(id).catch(() => undefined);
  };
  const text = (e: unknown) => failure(e, String(e));

  async function endCurrent(): Promise<void> {
    const id = session;
    if (!id) return;
    try {
      endQuietly(await bridge(), id);
    } catch {
      /* no bridge: nothing to end */
    }
  }

  function cancelProbes(): void {
    latencyGen++;
    if (get(testing)) probeCancelling.set(true);
    void endCurrent();
  }

  async function testLatencies(ids?: readonly string[]): Promise<void> {
    if (get(qualityTesting) || get(speedTesting) || get(d.chainTesting)) {
      core.setMessage('nodes.testBusy');
      return;
    }
    if (get(testing)) {
      cancelProbes();
      probeSummary.set('nodes.stoppingTest');
      return;
    }
    if (!isNative() || profileText() === '') {
      core.setMessage('nodes.testNeedsDesktop');
      return;
    }
    const wanted = ids ? new Set(ids) : null;
    const targets = get(d.nodes).filter((n) => n.agentOnline && (!wanted || wanted.has(n.id)));
    if (targets.length === 0) {
      probeSummary.set('nodes.nothingToTest');
      return;
    }
    const gen = ++latencyGen;
    testing.set(true);
    probeCancelling.set(false);
    probeProgress.set(0);
    probeTotal.set(targets.length);
    const queued: Record<string, ProbeState> = {};
    for (const n of targets) queued[n.id] = 'queued';
    probeStates.update((s) => (wanted ? { ...s, ...queued } : queued));
    probeErrors.update((e) => without(e, targets.map((n) => n.id)));
    probeSummary.set('nodes.preparingTest');
    const started = Date.now();
    let opened: string | null = null;
    let b: Bridge | null = null;
    try {
      b = await bridge();
      const config = JSON.stringify(engineConfig());
      opened = await b.probe.begin(config, targets.map((n) => n.id));
      session = opened;
      if (gen !== latencyGen) return;
      let next = 0;
      let passed = 0;
      let done = 0;
      const setState = (id: string, st: ProbeState) => probeStates.update((s) => ({ ...s, [id]: st }));
      const worker = async () => {
        while (gen === latencyGen && next < targets.length) {
          const node = targets[next++];
          setState(node.id, 'testing');
          try {
            const r = await b!.probe.delay(opened!, node.id);
            if (gen !== latencyGen) return;
            d.latencies.update((l) => ({ ...l, [node.id]: r.delay }));
            if (typeof r.coldDelay === 'number') d.coldLatencies.update((l) => ({ ...l, [node.id]: r.coldDelay as number }));
            else d.coldLatencies.update((l) => without(l, [node.id]));
            if (typeof r.warmed === 'boolean') d.warmedLatencies.update((l) => ({ ...l, [node.id]: r.warmed as boolean }));
            else d.warmedLatencies.update((l) => without(l, [node.id]));
            setState(node.id, 'success');
            passed++;
          } catch (e) {
            if (gen !== latencyGen) return;
            setState(node.id, 'failed');
            probeErrors.update((m) => ({ ...m, [node.id]: text(e) }));
            d.latencies.update((l) => without(l, [node.id]));
            d.coldLatencies.update((l) => without(l, [node.id]));
            d.warmedLatencies.update((l) => without(l, [node.id]));
          }
          done++;
          probeProgress.set(done);
          probeSummary.set(makeMessage('nodes.testProgress', { done, total: targets.length, count: passed }));
        }
      };
      const n = workerCount(get(probeConcurrency), targets.length);
      await Promise.all(Array.from({ length: n }, worker));
      if (gen === latencyGen) {
        const seconds = ((Date.now() - started) / 1000).toFixed(1);
        const summary = makeMessage('nodes.testSummary', { count: passed, total: targets.length, seconds });
        probeSummary.set(summary);
        d.addActivity(makeMessage('log.nodeTest', { summary }));
      }
    } catch (e) {
      if (gen === latencyGen) probeSummary.set(makeMessage('nodes.testFailed', { error: text(e) }));
    } finally {
      if (opened && b) endQuietly(b, opened);
      if (session === opened) session = null;
      // No second test can start while this one holds `testing` (a call then stops it), so the
      // flags are this run's to clear even after a stop.
      testing.set(false);
      probeCancelling.set(false);
      probeStates.update((s) => {
        const out: Record<string, ProbeState> = {};
        for (const [k, v] of Object.entries(s)) if (v !== 'queued' && v !== 'testing') out[k] = v;
        return out;
      });
      if (get(probeSummary) === 'nodes.stoppingTest') probeSummary.set('');
    }
  }

  function retestNode(id: string): void {
    if (get(testing) || id === AUTOMATIC_NODE_ID) return;
    void testLatencies([id]);
  }

  async function testChain(ids: readonly string[]): Promise<void> {
    if (get(d.chainTesting)) {
      chainGen++;
      void endCurrent();
      d.chainTesting.set(false);
      return;
    }
    if (ids.length < 2) return;
    if (get(testing) || get(qualityTesting) || get(speedTesting)) {
      core.setMessage('nodes.testBusy');
      return;
    }
    if (!isNative() || profileText() === '') {
      core.setMessage('nodes.testNeedsDesktop');
      return;
    }
    const gen = ++chainGen;
    d.chainTesting.set(true);
    d.chainDelay.set(null);
    d.chainError.set('');
    let opened: string | null = null;
    let b: Bridge | null = null;
    try {
      const config = chainTestConfig(engineConfig(), ids);
      b = await bridge();
      const exit = ids[ids.length - 1];
      opened = await b.probe.begin(JSON.stringify(config), [exit]);
      session = opened;
      if (gen !== chainGen) return;
      const r = await b.probe.delay(opened, exit);
      if (gen === chainGen) d.chainDelay.set(r.delay);
    } catch (e) {
      if (gen === chainGen) d.chainError.set(text(e));
    } finally {
      if (opened && b) endQuietly(b, opened);
      if (session === opened) session = null;
      if (gen === chainGen) d.chainTesting.set(false);
    }
  }

  function clearChainTest(): void {
    d.chainDelay.set(null);
    d.chainError.set('');
  }

  /** The node a speed test measures: the argument, the automatic group's choice, or the selection. */
  function speedTarget(id?: string): string {
    if (id) return id;
    const selected = get(d.selectedNode);
    if (selected !== AUTOMATIC_NODE_ID) return selected;
    const tag = get(automaticSelection)?.tag;
    return tag && get(d.nodes).some((n) => n.id === tag) ? tag : '';
  }

  async function testSpeed(id?: string): Promise<void> {
    if (get(speedTesting)) return;
    const target = speedTarget(id);
    if (get(testing) || get(qualityTesting) || get(d.chainTesting)) {
      speedError.set('nodes.testBusy');
      return;
    }
    if (!isNative() || profileText() === '' || !target) {
      speedError.set('nodes.testNeedsDesktop');
      return;
    }
    const gen = ++speedGen;
    speedTesting.set(true);
    speedResult.set(null);
    speedPing.set(null);
    speedUpResult.set(null);
    speedError.set('');
    speedProgressMbps.set(0);
    speedUpProgressMbps.set(0);
    const live = () => gen === speedGen && get(speedTesting);
    const unlisten: (() => void)[] = [];
    let opened: string | null = null;
    let b: Bridge | null = null;
    try {
      b = await bridge();
      unlisten.push(await b.probe.onSpeedProgress((p) => live() && get(speedResult) === null && speedProgressMbps.set(p.mbps)));
      unlisten.push(await b.probe.onSpeedUpProgress((p) => live() && get(speedResult) !== null && speedUpProgressMbps.set(p.mbps)));
      opened = await b.probe.begin(JSON.stringify(engineConfig()), [target]);
      session = opened;
      if (gen !== speedGen) return;
      try {
        const ping = await b.probe.delay(opened, target);
        if (gen !== speedGen) return;
        speedPing.set(ping.delay);
      } catch {
        if (gen !== speedGen) return;
      }
      const down = await b.probe.speed(opened, target);
      if (gen !== speedGen) return;
      speedResult.set(down);
      speedProgressMbps.set(down.mbps);
      try {
        const up = await b.probe.speedUp(opened, target);
        if (gen !== speedGen) return;
        speedUpResult.set(up);
        speedUpProgressMbps.set(up.mbps);
      } catch {
        /* an upload failure is no failure of the test */
      }
    } catch (e) {
      if (gen === speedGen) speedError.set(text(e));
    } finally {
      for (const u of unlisten) u();
      if (opened && b) endQuietly(b, opened);
      if (session === opened) session = null;
      if (gen === speedGen) speedTesting.set(false);
    }
  }

  function cancelSpeedTest(): void {
    speedGen++;
    void endCurrent();
    speedTesting.set(false);
    speedProgressMbps.set(0);
    speedUpProgressMbps.set(0);
  }

  // ---- automatic-selection polling ----

  function stopPolling(): void {
    pollGen++;
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
  }

  async function poll(gen: number): Promise<void> {
    pollTimer = null;
    if (!isNative() || get(core.state).phase !== 'CONNECTED' || get(d.selectedNode) !== AUTOMATIC_NODE_ID) return;
    try {
      const answer = (await (await commands()).getAutoSelection()) as AutomaticSelection | null;
      if (gen !== pollGen) return;
      automaticSelection.set(answer ?? null);
      if (answer && !get(testing) && answer.delays) {
        const auto = automaticDelays(answer.delays, get(d.nodes));
        const states = get(probeStates);
        d.latencies.update((l) => {
          const out = { ...l };
          for (const [id, v] of Object.entries(auto)) if (!(id in states)) out[id] = v;
          return out;
        });
      }
    } catch {
      if (gen === pollGen) automaticSelection.set(null);
    }
    if (gen === pollGen) pollTimer = setTimeout(() => void poll(gen), 5000);
  }

  /** Restarts the polling: called whenever the phase, the selection or the profile changes. */
  function refreshAutomaticSelection(): void {
    stopPolling();
    automaticSelection.set(null);
    void poll(pollGen);
  }

  function teardown(): void {
    stopPolling();
    cancelProbes();
  }

  /** What activating another subscription does to the tests of the old one. */
  function resetForProfile(): void {
    d.latencies.set({});
    d.coldLatencies.set({});
    d.warmedLatencies.set({});
    probeErrors.set({});
    probeStates.set({});
    probeSummary.set('');
    automaticSelection.set(null);
    cancelProbes();
  }

  return {
    testing,
    qualityTesting,
    probeStates,
    probeErrors,
    probeProgress,
    probeTotal,
    probeSummary,
    probeCancelling,
    probeConcurrency,
    automaticSelection,
    sortedNodes,
    speedTesting,
    speedProgressMbps,
    speedUpProgressMbps,
    speedPing,
    speedResult,
    speedUpResult,
    speedError,
    latencyTone,
    latencyLabel,
    testLatencies,
    retestNode,
    cancelProbes,
    testChain,
    clearChainTest,
    testSpeed,
    cancelSpeedTest,
    refreshAutomaticSelection,
    resetForProfile,
    teardown,
    /** The current probe session, for the quality check which shares the one native session slot. */
    get session() {
      return session;
    },
  };
}
