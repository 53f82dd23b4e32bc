import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { fakeNative, settle, ENGINE_CONFIG, type FakeNative } from './shellFixture';
import { notifier } from '../src/lib/notify/notifier';
import { confirmations } from '../src/lib/notify/confirmations';
import { useCoreStore } from '../src/lib/settings/core';
import { useConnectionStore } from '../src/lib/stores/connection';
import { useLogsStore } from '../src/lib/stores/logs';
import { useSubscriptionsStore, useCustomRulesStore, nodesOfConfig, type CustomRuleSet } from '../src/lib/stores/subscriptions';
import { useNodesStore, useChainStore, selectorPath } from '../src/lib/stores/nodes';
import { useSettingsStore } from '../src/lib/stores/settings';
import { useApp } from '../src/lib/app';
import { resetAll } from './resetAll';

function loadProfile() {
  useCustomRulesStore().ready.set(true);
  const subs = useSubscriptionsStore();
  subs.profileKind.set('external');
  subs.activeExternalId.set('sub-1');
  subs.rawProfile.set(ENGINE_CONFIG);
  useNodesStore().nodes.set(nodesOfConfig(ENGINE_CONFIG));
  useNodesStore().selectedNode.set('tokyo-1');
}

type ShownNotice = { kind?: string; toast?: boolean; native?: boolean; key?: string; body: string };
type ShowSpy = { mock: { calls: [ShownNotice][] }; mockRestore(): void; mockClear(): void };

function errorToasts(spy: ShowSpy) {
  return spy.mock.calls.filter(([n]) => n.kind === 'error' && n.toast !== false);
}

function setup(): { native: FakeNative; conn: ReturnType<typeof useConnectionStore>; spy: ShowSpy } {
  const native = fakeNative();
  const conn = useConnectionStore();
  loadProfile();
  const spy = vi.spyOn(notifier, 'show');
  return { native, conn, spy };
}

describe('connect flow', () => {
  it('shows exactly one error notice per failed connect, though the pushed state and the command both report it', async () => {
    const { native, conn, spy } = setup();
    const transport = native.transport;
    await (await import('../src/lib/ipc/bridge')).bridge().then((b) => b.connection.onState(conn.applySnapshot));
    native.failConnect = 'native.coreStartFailed';
    await conn.toggle();
    const core = useCoreStore().snapshot;
    expect(core.phase).toBe('FAILED');
    expect(core.message).toBe('native.coreStartFailed');
    expect(core.busy).toBe(false);
    expect(errorToasts(spy)).toHaveLength(1);
    // A second attempt right away still gets its own notice (no 3 s de-duplication across attempts).
    await conn.toggle();
    expect(errorToasts(spy)).toHaveLength(2);
    expect(transport.calls.filter((c) => c.command === 'connect')).toHaveLength(2);
    // The failure is recorded in the activity log once per attempt.
    expect(get(useLogsStore().activityLogs).filter((l) => l.endsWith('native.coreStartFailed')).length).toBeGreaterThanOrEqual(1);
  });

  it('a cancel while connecting disconnects and stays silent', async () => {
    const { native, conn, spy } = setup();
    native.holdConnect = true;
    const running = conn.toggle();
    await settle();
    expect(useCoreStore().snapshot.connectionAction).toBe('connect');
    expect(get(conn.cancelRequested)).toBe(false);
    await conn.toggle(); // pressing again while connecting cancels
    expect(get(conn.cancelRequested)).toBe(true);
    await running;
    const core = useCoreStore().snapshot;
    expect(core.phase).toBe('IDLE');
    expect(core.busy).toBe(false);
    expect(core.connectionAction).toBeNull();
    expect(errorToasts(spy)).toHaveLength(0);
    expect(core.message).not.toBe('native.connectCancelled');
    expect(native.commands().filter((c) => c === 'disconnect')).toHaveLength(1);
  });

  it('asks before releasing a busy proxy port, and a refusal ends the attempt without a word', async () => {
    for (const consent of [true, false]) {
      const { native, conn, spy } = setup();
      native.conflict = { port: 2080, token: 'ab'.repeat(16), listeners: [{ pid: 42, name: '/usr/bin/other-proxy' }] };
      const running = conn.toggle();
      await settle();
      const question = get(confirmations.current)!;
      expect(question.title).toBe('confirmation.portTitle');
      expect(question.body).toEqual({ key: 'confirmation.portBody', values: { port: 2080 } });
      expect(question.confirmLabel).toBe('confirmation.portRelease');
      expect(question.danger).toBe(true);
      expect(question.details).toEqual(['/usr/bin/other-proxy · PID 42']);
      expect(native.transport.windowCalls).toContain('show');
      confirmations.settle(question.id, consent);
      await running;
      const cmds = native.commands();
      if (consent) {
        expect(native.transport.calls.find((c) => c.command === 'release_proxy_port')?.args).toEqual({ token: 'ab'.repeat(16) });
        expect(cmds.indexOf('release_proxy_port')).toBeLessThan(cmds.indexOf('connect'));
        expect(useCoreStore().snapshot.phase).toBe('CONNECTED');
      } else {
        expect(cmds).not.toContain('release_proxy_port');
        expect(cmds).not.toContain('connect');
        expect(useCoreStore().snapshot.phase).toBe('IDLE');
        expect(errorToasts(spy)).toHaveLength(0);
      }
      expect(useCoreStore().snapshot.busy).toBe(false);
      spy.mockRestore();
      native.transport.calls.length = 0;
      localStorage.clear();
      resetAll();
    }
  });

  it('saves the profile and installs a missing TUN service together before a TUN connect', async () => {
    const { native, conn } = setup();
    useCoreStore().state.update((s) => ({ ...s, connectionMode: 'tun' }));
    native.tunStatus = { ready: false, running: false, outdated: false, message: 'native.tunServiceNotInstalled' };
    await conn.toggle();
    const cmds = native.commands();
    expect(cmds).toContain('install_tun_service');
    expect(cmds.indexOf('save_profile')).toBeLessThan(cmds.indexOf('connect'));
    expect(native.transport.calls.find((c) => c.command === 'connect')?.args).toEqual({ mode: 'tun' });
  });
});

describe('live re-apply', () => {
  const cases: [string, 'system' | 'tun', boolean][] = [
    ['native.tunServiceNotInstalled', 'system', true],
    ['native.tunCredentialsCorrupt', 'system', true],
    ['native.tunServiceOutdated', 'system', true],
    ['{"key":"native.tunServiceNotInitialized"}', 'system', true],
    ['native.tunServiceNotInitialized', 'tun', true],
    ['native.tunServiceNotInstalled', 'tun', false],
    ['native.disconnectToChangeMode', 'system', false],
  ];
  it.each(cases)('a live switch failing with %s in mode %s falls back: %s', async (error, mode, fallback) => {
    const { native, conn } = setup();
    useCoreStore().state.update((s) => ({ ...s, connectionMode: mode }));
    native.state = { ...native.state, phase: 'CONNECTED', mode };
    conn.applySnapshot(native.state);
    native.setModeError = error;
    const result = conn.reapplyProfile(conn.buildProfileConfig());
    if (fallback) {
      await result;
      const cmds = native.commands();
      const at = (c: string) => cmds.indexOf(c);
      expect(at('set_connection_mode')).toBeLessThan(at('disconnect'));
      expect(at('disconnect')).toBeLessThan(at('save_profile'));
      expect(at('save_profile')).toBeLessThan(at('connect'));
      expect(native.transport.calls.find((c) => c.command === 'connect')?.args).toEqual({ mode });
    } else {
      await expect(result).rejects.toBe(error);
      expect(native.commands()).not.toContain('disconnect');
    }
  });

  it('switches between system proxy and TUN live while connected, and through a reconnect to or from manual', async () => {
    const { native, conn } = setup();
    native.state = { ...native.state, phase: 'CONNECTED', mode: 'system' };
    conn.applySnapshot(native.state);
    await conn.setConnectionMode('tun');
    expect(native.commands()).not.toContain('disconnect');
    expect(useCoreStore().snapshot.connectionMode).toBe('tun');
    native.transport.calls.length = 0;
    await conn.setConnectionMode('manual');
    expect(native.commands()).toEqual(expect.arrayContaining(['disconnect', 'set_connection_mode', 'save_profile', 'connect']));
    expect(useCoreStore().snapshot.connectionMode).toBe('manual');
    expect(get(useLogsStore().activityLogs).some((l) => l.includes('"mode":"settings.manualProxy"'))).toBe(true);
  });

  it('a node switch while connected walks the selectors live and mirrors the profile', async () => {
    const { native, conn } = setup();
    native.state = { ...native.state, phase: 'CONNECTED', mode: 'system' };
    conn.applySnapshot(native.state);
    await conn.selectNode('hk-2');
    await settle();
    expect(native.transport.calls.find((c) => c.command === 'select_node')?.args).toEqual({ tag: 'hk-2', selector: 'select' });
    expect(native.commands()).toContain('mirror_profile');
    expect(native.commands()).not.toContain('disconnect');
    expect(useCoreStore().snapshot.message).toEqual({ key: 'nodes.switchedTo', values: { name: 'hk-2' } });
  });

  it('a chain of one node is no chain: the node stays and the message says the chain was cleared', async () => {
    const { conn } = setup();
    await conn.commitChain(['hk-2']);
    expect(get(useNodesStore().selectedNode)).toBe('tokyo-1');
    expect(get(useChainStore().chainActive)).toBe(false);
    expect(useCoreStore().snapshot.message).toBe('nodes.chainCleared');
  });
});

describe('selector path', () => {
  it('goes from the innermost selector out to the main one and fails for an unknown node', () => {
    const config = {
      outbounds: [
        { type: 'selector', tag: 'proxy', outbounds: ['asia', 'direct'] },
        { type: 'selector', tag: 'asia', outbounds: ['jp', 'hk'] },
      ],
      route: { rules: [{ action: 'sniff' }, { domain: ['x'], outbound: 'direct' }, { outbound: 'proxy' }], final: 'direct' },
    };
    expect(selectorPath(config, 'hk')).toEqual([
      { selector: 'asia', tag: 'hk' },
      { selector: 'proxy', tag: 'asia' },
    ]);
    expect(() => selectorPath(config, 'us')).toThrow('subscriptions.selectedNodeMissing');
  });
});

describe('boot', () => {
  const entry = { id: 'sub-1', name: 'Home', url: 'https://127.0.0.1/s', raw: ENGINE_CONFIG, updatedAt: '2026-12-01' };

  it('restores the subscription, shows the window, then reconnects after a crash relaunch exactly once', async () => {
    const native = fakeNative({ 'vesmark.prefs.migrated': true, activeSubscriptionId: 'sub-1' });
    native.subscriptions = JSON.stringify([entry, { id: 'broken', name: 'x', url: 'u', raw: 'r', updatedAt: 5 }]);
    native.crashRecovery = [true];
    let shownBeforeRecovery = false;
    native.transport.on('take_crash_recovery', () => {
      shownBeforeRecovery = native.transport.windowCalls.includes('show');
      return native.crashRecovery.shift() ?? false;
    });
    const app = useApp();
    await app.bootstrap();
    const cmds = native.commands();
    expect(cmds.filter((c) => c === 'connect')).toHaveLength(1);
    expect(shownBeforeRecovery).toBe(true);
    expect(cmds.indexOf('take_crash_recovery')).toBeGreaterThan(cmds.indexOf('set_connection_mode'));
    expect(get(app.phase)).toBe('CONNECTED');
    expect(get(app.busy)).toBe(false);
    // The malformed entry is dropped from what is shown and the list written back once.
    expect(get(app.externalProfiles).map((e) => e.id)).toEqual(['sub-1']);
    expect(cmds.filter((c) => c === 'save_subscriptions')).toHaveLength(1);
    const activity = get(app.activityLogs).join('\n');
    expect(activity).toContain('recovery.restoring');
    expect(activity).toContain('log.clientStarted');
    // A second recovery question in this run answers false: no second connect.
    await useConnectionStore().resumeAfterCrash();
    expect(native.commands().filter((c) => c === 'connect')).toHaveLength(1);
    expect(useApp()).toBe(app);
  });

  it('after a crash relaunch asks again while the crashed TUN session still runs and reconnects once it is gone', async () => {
    const native = fakeNative({ 'vesmark.prefs.migrated': true, activeSubscriptionId: 'sub-1' });
    native.subscriptions = JSON.stringify([entry]);
    // The native side keeps the intent through two refusals (the crashed run's session still runs).
    const answers: Array<boolean | string> = ['native.tunSessionExists', 'native.tunSessionExists', true];
    let busyWhileWaiting: boolean | null = null;
    native.transport.on('take_crash_recovery', () => {
      const next = answers.shift() ?? false;
      if (typeof next === 'string') throw next;
      busyWhileWaiting = get(useApp().busy);
      return next;
    });
    const app = useApp();
    await app.bootstrap();
    await vi.waitFor(() => expect(get(app.phase)).toBe('CONNECTED'));
    const cmds = native.commands();
    expect(cmds.filter((c) => c === 'take_crash_recovery')).toHaveLength(3);
    expect(cmds.filter((c) => c === 'connect')).toHaveLength(1);
    expect(busyWhileWaiting).toBe(false);
    await vi.waitFor(() => expect(get(app.busy)).toBe(false));
  });

  it('after a crash relaunch stops asking once the user connects', async () => {
    const native = fakeNative({ 'vesmark.prefs.migrated': true, activeSubscriptionId: 'sub-1' });
    native.subscriptions = JSON.stringify([entry]);
    let asked = 0;
    let release: () => void = () => {};
    native.transport.on('take_crash_recovery', async () => {
      asked++;
      if (asked === 2) await new Promise<void>((r) => (release = r));
      throw 'native.tunSessionExists';
    });
    const app = useApp();
    await app.bootstrap();
    await vi.waitFor(() => expect(asked).toBe(2));
    await useConnectionStore().toggle();
    expect(get(app.phase)).toBe('CONNECTED');
    release();
    await vi.waitFor(() => expect(get(app.busy)).toBe(false));
    expect(asked).toBe(2);
    expect(native.commands().filter((c) => c === 'connect')).toHaveLength(1);
  });

  it('after a crash relaunch without a profile reports that and does not connect', async () => {
    const native = fakeNative({ 'vesmark.prefs.migrated': true });
    native.crashRecovery = [true];
    await useApp().bootstrap();
    expect(native.commands()).not.toContain('connect');
    expect(get(useLogsStore().activityLogs).some((l) => l.endsWith('recovery.profileUnavailable'))).toBe(true);
  });

  it('waits out a busy connection state for the network settings and unlocks the form even when the re-save fails', async () => {
    const native = fakeNative({
      'vesmark.prefs.migrated': true,
      networkSettings: { proxyPort: 3090, allowLan: false },
    });
    let busyAnswers = 2;
    native.transport.on('load_network_settings', () => {
      if (busyAnswers-- > 0) throw 'native.connectionBusy';
      return { proxyPort: 2080, allowLan: false };
    });
    native.transport.on('save_network_settings', () => {
      throw 'native.disconnectToChangeNetwork';
    });
    await useApp().bootstrap();
    const settings = useSettingsStore();
    expect(native.commands().filter((c) => c === 'load_network_settings')).toHaveLength(3);
    expect(get(settings.networkLoaded)).toBe(true);
    expect(get(settings.networkSettings).proxyPort).toBe(2080);
    expect(get(settings.networkError)).toBe('native.disconnectToChangeNetwork');
  });

  it('sends a stored copy that differs from the native settings and shows the native answer', async () => {
    const native = fakeNative({ 'vesmark.prefs.migrated': true, networkSettings: { proxyPort: 3090, allowLan: true } });
    native.transport.on('save_network_settings', (a) => ({ ...(a!.settings as object), proxyPort: 3091 }));
    await useApp().bootstrap();
    const settings = useSettingsStore();
    expect(get(settings.networkSettings).proxyPort).toBe(3091);
    expect(get(settings.networkLoaded)).toBe(true);
    expect(get(settings.networkError)).toBe('');
  });

  it('still reveals the window when the state read fails, and logs the failure', async () => {
    const native = fakeNative({ 'vesmark.prefs.migrated': true });
    native.transport.on('connection_state', () => {
      throw 'native.connectionStateUnreadable';
    });
    await useApp().bootstrap();
    expect(native.transport.windowCalls).toContain('show');
    expect(get(useLogsStore().activityLogs).some((l) => l.includes('log.stateReadFailed'))).toBe(true);
  });

  it('chooses the active subscription by the stored id, the saved view state, or the first entry', async () => {
    const second = { ...entry, id: 'sub-2', name: 'Work' };
    const table: [string, Record<string, unknown>, string | null, string][] = [
      ['no id anywhere, no preferences', {}, null, 'sub-1'],
      ['migrated preferences naming none', { 'vesmark.prefs.migrated': true }, null, ''],
      ['an empty id saved in view state', {}, JSON.stringify({ activeExternalId: '' }), ''],
      ['a stored id of a deleted subscription', { activeSubscriptionId: 'gone' }, null, ''],
      ['a stored id', { activeSubscriptionId: 'sub-2' }, null, 'sub-2'],
    ];
    for (const [, settings, saved, want] of table) {
      localStorage.clear();
      resetAll();
      if (saved !== null) localStorage.setItem('vesmark.subscriptions', saved);
      const native = fakeNative(settings);
      native.subscriptions = JSON.stringify([entry, second]);
      const app = useApp();
      await app.bootstrap();
      expect(get(app.activeExternalId)).toBe(want);
      expect(native.commands().filter((c) => c === 'save_profile')).toHaveLength(want ? 1 : 0);
      expect(get(app.message)).not.toEqual(expect.objectContaining({ key: 'error.restoreFailed' }));
    }
  });
});

/** A rule set as the custom rules store keeps it. */
function ruleSet(id: string): CustomRuleSet {
  return {
    id, name: id, enabled: true, source: 'list.txt', remote: false, viaProxy: false, size: 1,
    digest: '0'.repeat(64), updatedAt: 0, intervalHours: 0, mode: 'route', target: 'direct', rules: [{ domain: [`${id}.example`] }],
  };
}

describe('custom rule sets and the kill switch', () => {
  it('a failed re-apply stores the previous rule sets again, reconnects, and reports every failure', async () => {
    const { native, conn } = setup();
    const rules = useCustomRulesStore();
    await rules.persist([ruleSet('old')]);
    native.state = { ...native.state, phase: 'CONNECTED', mode: 'manual' };
    conn.applySnapshot(native.state);
    useCoreStore().state.update((s) => ({ ...s, connectionMode: 'manual' }));
    let saves = 0;
    native.transport.on('save_profile', () => {
      saves++;
      if (saves === 1) throw 'native.configInvalid';
      return null;
    });
    await expect(conn.commitCustomRuleSets([ruleSet('new')])).rejects.toBe('native.configInvalid');
    expect(get(rules.entries)).toEqual([ruleSet('old')]);
    expect(native.store.get('customRuleSets')).toEqual([ruleSet('old')]);
    expect(useCoreStore().snapshot.phase).toBe('CONNECTED');
    expect(useCoreStore().snapshot.busy).toBe(false);

    // When putting the old configuration back fails too, both texts are reported.
    saves = 0;
    native.transport.on('save_profile', () => {
      throw `native.configInvalid#${++saves}`;
    });
    await expect(conn.commitCustomRuleSets([ruleSet('new')])).rejects.toBe('native.configInvalid#1; native.configInvalid#2');
    // A validation failure comes before anything is stored and is passed on unchanged.
    native.transport.on('validate_subscription', () => {
      throw 'native.configInvalid';
    });
    await expect(conn.commitCustomRuleSets([ruleSet('bad')])).rejects.toBe('native.configInvalid');
    expect(get(rules.entries)).toEqual([ruleSet('old')]);
    useCoreStore().state.update((s) => ({ ...s, busy: true }));
    await expect(conn.commitCustomRuleSets([])).rejects.toBe('native.connectionBusy');
  });

  it('releasing the kill switch disconnects and clears the blocking flag from the answer', async () => {
    const { native, conn } = setup();
    native.state = { ...native.state, phase: 'RECONNECTING', blocked: true, guarded: true };
    conn.applySnapshot(native.state);
    expect(useCoreStore().snapshot.guardBlocking).toBe(true);
    native.transport.on('disconnect', () => ({ ...native.state, phase: 'IDLE', blocked: false, guarded: false }));
    await conn.releaseGuard();
    expect(useCoreStore().snapshot.guardBlocking).toBe(false);
    expect(useCoreStore().snapshot.busy).toBe(false);
  });
});

describe('notices that follow the connection', () => {
  it('after boot a message becomes an info notice unless a connect is under way, and phases go to the desktop only', async () => {
    const { conn, spy } = setup();
    const core = useCoreStore();
    core.setMessage('subscriptions.restored');
    expect(spy).not.toHaveBeenCalled(); // before boot: activity log only
    expect(get(useLogsStore().activityLogs).some((l) => l.endsWith('subscriptions.restored'))).toBe(true);
    conn.markBooted();
    core.setMessage('nodes.notReady');
    expect(spy.mock.calls.at(-1)![0]).toMatchObject({ kind: 'info', native: false });
    spy.mockClear();
    core.state.update((s) => ({ ...s, connectionAction: 'connect', phase: 'CONNECTING', message: 'startup.starting' }));
    expect(spy.mock.calls.filter(([n]) => n.kind === 'info' && n.toast !== false)).toHaveLength(0);
    conn.applySnapshot({ mode: 'system', phase: 'CONNECTED', message: '', logs: [], blocked: false, guarded: false });
    const desktop = spy.mock.calls.map(([n]) => n).filter((n) => n.toast === false);
    expect(desktop).toEqual([expect.objectContaining({ key: 'connection:CONNECTED', kind: 'success', native: true })]);
  });
});
