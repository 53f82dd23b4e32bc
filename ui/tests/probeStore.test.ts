// The probe store against a fake native side: latency tests of many nodes, the speed test with
// its live events, the chain test, and the automatic node's polling.
import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { setTransportLoader } from '../src/lib/ipc/bridge';
import { fakeWithSettingsStore, type FakeTransport } from '../src/lib/ipc/fake';
import { useChainStore, useNodesStore, useProbeStore } from '../src/lib/stores/nodes';
import { useSubscriptionsStore } from '../src/lib/stores/subscriptions';
import { useCoreStore } from '../src/lib/settings/core';
import { AUTOMATIC_NODE_ID } from '../src/lib/stores/ui';
import { useRepairChecks } from '../src/pages/network/repairChecks';
import type { NetworkCheck } from '../src/pages/network/verdicts';

const TAGS = ['HK 01', 'JP 02', 'US 03'];

function profile(tags = TAGS): string {
  return JSON.stringify({
    outbounds: [
      ...tags.map((tag, i) => ({ type: 'trojan', tag, server: '127.0.0.1', server_port: 4000 + i, password: 'p' })),
      { type: 'selector', tag: 'select', outbounds: tags },
      { type: 'direct', tag: 'direct' },
    ],
  });
}

function shell(tags = TAGS): FakeTransport {
  const { transport } = fakeWithSettingsStore();
  setTransportLoader(async () => transport);
  window.__VESMARK_IPC__ = transport;
  useSubscriptionsStore().rawProfile.set(profile(tags));
  useNodesStore().nodes.set(tags.map((id) => ({ id, name: id, protocol: 'trojan', region: 'nodes.customRegion', agentOnline: true })));
  transport.on('end_probe', () => null);
  return transport;
}

/** A promise and the functions that settle it, to hold a native answer until the test lets go. */
function held<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const calls = (t: FakeTransport, command: string) => t.calls.filter((c) => c.command === command);

describe('latency tests', () => {
  it('tests every online node on one session, records failures, and ends the session', async () => {
    const t = shell();
    t.on('begin_probe', () => 's1').on('probe_delay', (a) => {
      if (a!.tag === 'JP 02') throw 'native.probeTimeout';
      return { delay: a!.tag === 'HK 01' ? 80 : 250, coldDelay: 400, warmed: a!.tag === 'HK 01' };
    });
    const probe = useProbeStore();
    const nodes = useNodesStore();
    await probe.testLatencies();
    expect(calls(t, 'begin_probe')[0].args).toMatchObject({ tags: TAGS });
    expect(JSON.parse(calls(t, 'begin_probe')[0].args!.config as string).outbounds.length).toBeGreaterThan(3);
    expect(get(nodes.latencies)).toEqual({ 'HK 01': 80, 'US 03': 250 });
    expect(get(nodes.coldLatencies)).toEqual({ 'HK 01': 400, 'US 03': 400 });
    expect(get(nodes.warmedLatencies)).toEqual({ 'HK 01': true, 'US 03': false });
    expect(get(probe.probeStates)).toEqual({ 'HK 01': 'success', 'JP 02': 'failed', 'US 03': 'success' });
    expect(get(probe.probeErrors)).toEqual({ 'JP 02': 'native.probeTimeout' });
    expect(get(probe.probeSummary)).toMatchObject({ key: 'nodes.testSummary', values: { count: 2, total: 3 } });
    expect(get(probe.testing)).toBe(false);
    expect(calls(t, 'end_probe').map((c) => c.args)).toEqual([{ session: 's1' }]);
    const tone = get(probe.latencyTone);
    const label = get(probe.latencyLabel);
    expect(TAGS.map((id) => [tone(id), label(id)])).toEqual([
      ['good', '80 ms'],
      ['bad', 'nodes.timedOut'],
      ['fair', '250 ms'],
    ]);
  });

  it('a second press stops the test: finished results stay, queued marks go, late answers are dropped', async () => {
    const t = shell();
    const slow = held<{ delay: number }>();
    t.on('begin_probe', () => 's1').on('probe_delay', (a) => (a!.tag === 'HK 01' ? { delay: 90 } : slow.promise));
    const probe = useProbeStore();
    probe.probeConcurrency.set(1);
    const run = probe.testLatencies();
    await vi.waitFor(() => expect(get(probe.probeStates)['JP 02']).toBe('testing'));
    await probe.testLatencies();
    expect(get(probe.probeSummary)).toBe('nodes.stoppingTest');
    expect(get(probe.probeCancelling)).toBe(true);
    slow.resolve({ delay: 10 });
    await run;
    expect(get(probe.probeStates)).toEqual({ 'HK 01': 'success' });
    expect(get(useNodesStore().latencies)).toEqual({ 'HK 01': 90 });
    expect(get(probe.probeSummary)).toBe('');
    expect(get(probe.testing)).toBe(false);
  });

  it('a refused session start becomes the summary; busy and no-desktop refusals go to the notice', async () => {
    const t = shell();
    t.on('begin_probe', () => {
      throw 'native.probeNodeCount';
    });
    const probe = useProbeStore();
    await probe.testLatencies();
    expect(get(probe.probeSummary)).toMatchObject({ key: 'nodes.testFailed', values: { error: 'native.probeNodeCount' } });
    useChainStore().chainTesting.set(true);
    await probe.testLatencies();
    expect(useCoreStore().snapshot.message).toBe('nodes.testBusy');
    useChainStore().chainTesting.set(false);
    delete (window as { __VESMARK_IPC__?: unknown }).__VESMARK_IPC__;
    await probe.testLatencies();
    expect(useCoreStore().snapshot.message).toBe('nodes.testNeedsDesktop');
  });

  it('the latency order holds still while a test runs and settles when it ends', async () => {
    const t = shell();
    const gate = held<void>();
    const last = held<void>();
    t.on('begin_probe', () => 's1').on('probe_delay', async (a) => {
      await gate.promise;
      if (a!.tag === 'HK 01') await last.promise;
      return { delay: { 'HK 01': 300, 'JP 02': 20, 'US 03': 100 }[a!.tag as string] };
    });
    const nodes = useNodesStore();
    const probe = useProbeStore();
    nodes.nodeSort.set('latency');
    nodes.latencies.set({ 'US 03': 5 });
    expect(get(probe.sortedNodes).map((n) => n.id)).toEqual(['US 03', 'HK 01', 'JP 02']);
    const run = probe.testLatencies(['HK 01', 'JP 02']);
    await vi.waitFor(() => expect(get(probe.probeStates)['JP 02']).toBe('testing'));
    gate.resolve();
    await vi.waitFor(() => expect(get(nodes.latencies)['JP 02']).toBe(20));
    expect(get(probe.sortedNodes).map((n) => n.id)).toEqual(['US 03', 'HK 01', 'JP 02']);
    last.resolve();
    await run;
    expect(get(probe.sortedNodes).map((n) => n.id)).toEqual(['US 03', 'JP 02', 'HK 01']);
  });
});

describe('speed test', () => {
  it('follows the live events, keeps the results, and a failed upload is no error', async () => {
    const t = shell();
    const down = held<{ mbps: number }>();
    t.on('begin_probe', () => 's9')
      .on('probe_delay', () => ({ delay: 42 }))
      .on('probe_speed', () => down.promise)
      .on('probe_speed_up', () => {
        throw 'native.probeInvalidTransfer';
      });
    useNodesStore().selectedNode.set('JP 02');
    const probe = useProbeStore();
    const run = probe.testSpeed();
    await vi.waitFor(() => expect(calls(t, 'probe_speed')).toHaveLength(1));
    t.emit('probe://speed', { mbps: 12.5, bytes: 1 });
    await vi.waitFor(() => expect(get(probe.speedProgressMbps)).toBe(12.5));
    expect(get(probe.speedPing)).toBe(42);
    down.resolve({ mbps: 123.456 });
    await run;
    expect(get(probe.speedResult)).toEqual({ mbps: 123.456 });
    expect(get(probe.speedUpResult)).toBeNull();
    expect(get(probe.speedError)).toBe('');
    expect(get(probe.speedTesting)).toBe(false);
    expect(calls(t, 'begin_probe')[0].args).toMatchObject({ tags: ['JP 02'] });
    expect(t.listenerCount('probe://speed')).toBe(0);
  });

  it('cancelling ends the session at once and ignores the late failure', async () => {
    const t = shell();
    const down = held<{ mbps: number }>();
    t.on('begin_probe', () => 's9').on('probe_delay', () => ({ delay: 1 })).on('probe_speed', () => down.promise);
    useNodesStore().selectedNode.set('HK 01');
    const probe = useProbeStore();
    const run = probe.testSpeed();
    await vi.waitFor(() => expect(calls(t, 'probe_speed')).toHaveLength(1));
    probe.cancelSpeedTest();
    expect(get(probe.speedTesting)).toBe(false);
    await vi.waitFor(() => expect(calls(t, 'end_probe')).toHaveLength(1));
    down.reject('native.probeStopped');
    await run;
    expect(get(probe.speedError)).toBe('');
  });

  it('with the automatic node it measures the group choice, and without one it refuses', async () => {
    const t = shell();
    t.on('begin_probe', () => 's1').on('probe_delay', () => ({ delay: 1 })).on('probe_speed', () => ({ mbps: 1 })).on('probe_speed_up', () => ({ mbps: 1 }));
    useNodesStore().selectedNode.set(AUTOMATIC_NODE_ID);
    const probe = useProbeStore();
    await probe.testSpeed();
    expect(get(probe.speedError)).toBe('nodes.testNeedsDesktop');
    probe.automaticSelection.set({ tag: 'US 03' });
    await probe.testSpeed();
    expect(calls(t, 'begin_probe')[0].args).toMatchObject({ tags: ['US 03'] });
  });
});

describe('chain test and automatic polling', () => {
  it('tests the exit with detours through the earlier hops; a missing hop is the error', async () => {
    const t = shell();
    t.on('begin_probe', () => 'c1').on('probe_delay', () => ({ delay: 321 }));
    const probe = useProbeStore();
    const chain = useChainStore();
    await probe.testChain(['HK 01', 'JP 02', 'US 03']);
    const config = JSON.parse(calls(t, 'begin_probe')[0].args!.config as string);
    const detour = (tag: string) => config.outbounds.find((o: { tag: string }) => o.tag === tag).detour;
    expect([detour('HK 01'), detour('JP 02'), detour('US 03')]).toEqual([undefined, 'HK 01', 'JP 02']);
    expect(calls(t, 'begin_probe')[0].args!.tags).toEqual(['US 03']);
    expect(get(chain.chainDelay)).toBe(321);
    await probe.testChain(['HK 01', 'gone']);
    expect(get(chain.chainError)).toBe('native.probeNodeNotFound');
    expect(get(chain.chainTesting)).toBe(false);
  });

  it('polls the automatic choice while connected and lets manual results win', async () => {
    vi.useFakeTimers();
    const t = shell();
    let answer = { tag: 'JP 02', delay: 70, delays: { 'HK 01': 90, 'JP 02': 70, 'US 03': 0 } };
    t.on('get_auto_selection', () => answer);
    const probe = useProbeStore();
    const nodes = useNodesStore();
    probe.probeStates.set({ 'HK 01': 'success' });
    nodes.latencies.set({ 'HK 01': 33 });
    nodes.selectedNode.set(AUTOMATIC_NODE_ID);
    useCoreStore().state.update((s) => ({ ...s, phase: 'CONNECTED' }));
    probe.refreshAutomaticSelection();
    await vi.waitFor(() => expect(get(probe.automaticSelection)?.tag).toBe('JP 02'));
    expect(get(nodes.latencies)).toEqual({ 'HK 01': 33, 'JP 02': 70 });
    expect(get(probe.latencyLabel)(AUTOMATIC_NODE_ID)).toBe('70 ms');
    answer = { tag: 'US 03', delay: 15, delays: { 'HK 01': 90, 'JP 02': 60, 'US 03': 15 } };
    await vi.advanceTimersByTimeAsync(5000);
    expect(get(probe.automaticSelection)?.tag).toBe('US 03');
    expect(get(nodes.latencies)).toEqual({ 'HK 01': 33, 'JP 02': 60, 'US 03': 15 });
    nodes.selectedNode.set('HK 01');
    probe.refreshAutomaticSelection();
    const before = calls(t, 'get_auto_selection').length;
    await vi.advanceTimersByTimeAsync(20000);
    expect(calls(t, 'get_auto_selection').length).toBe(before);
    expect(get(probe.automaticSelection)).toBeNull();
    probe.teardown();
  });
});

describe('repair checks', () => {
  const check = (connection: string, dns: boolean): NetworkCheck => ({
    localOk: true,
    proxy: 'off',
    dnsOk: dns,
    exitIp: '',
    repair: { connection, systemProxy: 'ok', systemProxyError: '' },
  });

  it('a declined repair puts the statuses back; one still failing is unresolved with its detail', async () => {
    let next = check('problem', false);
    let answer: { key: string; error?: string }[] | null = null;
    const r = useRepairChecks(
      async () => next,
      () => false,
      async (_keys, progress) => {
        progress('dns');
        return answer;
      },
    );
    await r.detect();
    expect(get(r.statuses)).toEqual({ connection: 'problem', systemProxy: 'ok', dns: 'problem' });
    await r.run(['dns', 'connection']);
    expect(get(r.statuses)).toEqual({ connection: 'problem', systemProxy: 'ok', dns: 'problem' });
    answer = [{ key: 'connection' }, { key: 'dns', error: 'native.dnsFlushFailed' }];
    next = check('problem', true);
    await r.run(['connection', 'dns']);
    expect(get(r.statuses)).toEqual({ connection: 'unresolved', systemProxy: 'ok', dns: 'failed' });
    expect(get(r.details)).toEqual({ connection: 'secnet.repairStillProblem', dns: 'native.dnsFlushFailed' });
    answer = [{ key: 'connection' }];
    next = check('ok', true);
    await r.run(['connection']);
    expect(get(r.statuses).connection).toBe('fixed');
    expect(get(r.busy)).toBe(false);
  });
});
