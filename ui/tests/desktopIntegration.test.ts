// Shortcut recording and display, the tray's snapshot and its actions, and the update settings rules.
import { describe, expect, it, vi } from 'vitest';
import { get, writable } from 'svelte/store';
import { acceleratorFromKey, formatAccelerator } from '../src/pages/settings/accelerators';
import { buildTraySnapshot, createTraySync, type TraySources } from '../src/lib/stores/traySync';
import { sanitizeUpdateSettings, UPDATE_DEFAULTS, useUpdateStore } from '../src/lib/stores/update';
import { useConnectionStore } from '../src/lib/stores/connection';
import { setTransportLoader } from '../src/lib/ipc/bridge';
import { fakeWithSettingsStore } from '../src/lib/ipc/fake';
import { CORE_DEFAULTS, type CoreState, useCoreStore } from '../src/lib/settings/core';
import { confirmations } from '../src/lib/notify/confirmations';

const key = (code: string, mods: Partial<{ ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean }> = {}) => ({
  code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods,
});

describe('shortcut recording', () => {
  it.each([
    [key('KeyA', { shiftKey: true }), null],
    [key('Space', { ctrlKey: true }), null],
    [key('Enter', { ctrlKey: true }), null],
    [key('F13', { altKey: true }), null],
    [key('KeyK', { ctrlKey: true, altKey: true }), 'Control+Alt+KeyK'],
    [key('KeyK', { ctrlKey: true, shiftKey: true }), 'Control+Shift+KeyK'],
    [key('F5', { altKey: true }), 'Alt+F5'],
    [key('Digit1', { metaKey: true, shiftKey: true }), 'Shift+Super+Digit1'],
  ])('%o records %s', (press, want) => expect(acceleratorFromKey(press)).toBe(want));

  it.each([
    ['CommandOrControl+Shift+A', false, 'Ctrl + Shift + A'],
    ['Control+Alt+KeyK', false, 'Ctrl + Alt + K'],
    ['Super+Digit1', false, 'Win + 1'],
    ['CommandOrControl+Alt+KeyK', true, '⌘ + ⌥ + K'],
  ])('%s shows as %s', (binding, mac, want) => expect(formatAccelerator(binding, mac)).toBe(want));
});

function sources(core: Partial<CoreState> = {}) {
  const tab = writable('home');
  const s: TraySources = {
    core: writable({ ...CORE_DEFAULTS, ...core }),
    routeMode: writable('rule'),
    selectedNodeName: writable('Tokyo'),
    selectedNode: writable('n1'),
    nodes: writable([{ id: 'n1', name: 'Tokyo', agentOnline: false }]),
    rawProfile: writable('profile'),
    profileLabel: writable('subscriptions.generic'),
    showTraySpeed: writable(true),
    locale: writable('en'),
    translator: writable((k: unknown) => `<${String(k)}>`),
    tab,
  };
  return { s, tab };
}

describe('tray sync', () => {
  it('sends every label, the automatic choice first and readiness', () => {
    const snap = buildTraySnapshot(sources().s) as Record<string, any>;
    expect(Object.keys(snap.labels)).toHaveLength(20);
    expect(snap.labels.direct).toBe('<connections.direct>');
    expect(snap.nodes).toEqual([
      { id: 'vesmark:auto', name: '<nodes.automatic>', enabled: false },
      { id: 'n1', name: 'Tokyo', enabled: false },
    ]);
    expect(snap).toMatchObject({ mode: 'system', route: 'rule', ready: true, busy: false, showTraySpeed: true });
  });

  it('retries after 200 ms while the native side answers false, and actions re-sync', async () => {
    vi.useFakeTimers();
    const { s, tab } = sources();
    const answers = [false, true, true];
    const sync = vi.fn(async () => answers.shift() ?? true);
    const flows = { toggle: vi.fn(async () => {}), setRouteMode: vi.fn(async () => {}), setConnectionMode: vi.fn(async () => {}),
      selectNode: vi.fn(async () => {}), logFailure: vi.fn() };
    const tray = createTraySync(s, flows, sync);
    tray.start();
    await tray.queueTraySync();
    expect(sync).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(200);
    expect(sync).toHaveBeenCalledTimes(2);
    await tray.handleTrayAction('system');  // the current mode: switches to manual
    expect(flows.setConnectionMode).toHaveBeenCalledWith('manual');
    await tray.handleTrayAction('toggle-route');
    expect(flows.setRouteMode).toHaveBeenCalledWith('global');
    await tray.handleTrayAction('select-node:n1');
    expect(flows.selectNode).toHaveBeenCalledWith('n1');
    await tray.handleTrayAction('help');
    expect(get(tab)).toBe('help');
    await vi.runAllTimersAsync();
    expect(sync.mock.calls.length).toBeGreaterThanOrEqual(6);
    tray.stopTraySync();
    await tray.queueTraySync();
    const calls = sync.mock.calls.length;
    await tray.handleTrayAction('rule');
    expect(sync.mock.calls.length).toBe(calls);  // nothing after stop
    vi.useRealTimers();
  });

  it('while busy only cancels a running connect', async () => {
    const { s } = sources({ busy: true, connectionAction: 'connect' });
    const flows = { toggle: vi.fn(async () => {}), setRouteMode: vi.fn(async () => {}), setConnectionMode: vi.fn(async () => {}),
      selectNode: vi.fn(async () => {}), logFailure: vi.fn() };
    const tray = createTraySync(s, flows, async () => true);
    await tray.handleTrayAction('rule');
    expect(flows.setRouteMode).not.toHaveBeenCalled();
    await tray.handleTrayAction('disconnect');
    expect(flows.toggle).toHaveBeenCalledTimes(1);
  });
});

describe('update settings', () => {
  it.each([
    [{ ...UPDATE_DEFAULTS }, true],
    [{ ...UPDATE_DEFAULTS, intervalHours: 0 }, false],
    [{ ...UPDATE_DEFAULTS, intervalHours: 169 }, false],
    [{ ...UPDATE_DEFAULTS, endpoint: 'http://example.com/latest.json' }, false],
    [{ ...UPDATE_DEFAULTS, endpoint: 'https://user@example.com/latest.json' }, false],
    [{ ...UPDATE_DEFAULTS, downloadBase: 'https://mirror.example/?x=1' }, false],
    [{ ...UPDATE_DEFAULTS, downloadBase: 'https://mirror.example/releases/', extra: 1 }, true],
  ])('%o readable: %s', (record, ok) => expect(sanitizeUpdateSettings(record) !== null).toBe(ok));
});

describe('update store', () => {
  // A check that finds the update, then the installation with its question answered yes.
  const checkAndInstall = async () => {
    const store = useUpdateStore();
    await store.checkUpdates();
    const installing = store.installUpdate();
    await vi.waitFor(() => expect(get(confirmations.current)).not.toBeNull());
    confirmations.settle(get(confirmations.current)!.id, true);
    await installing;
    return store;
  };
  const setup = (initial: Record<string, unknown>) => {
    const f = fakeWithSettingsStore(initial);
    setTransportLoader(async () => f.transport);
    return f;
  };

  it.each([
    ['25 hours old', 25 * 3_600_000, true, 0],
    ['1 hour old and connected', 3_600_000, true, 1],
    ['1 hour old, not connected', 3_600_000, false, 0],
    ['in the future', -60_000, true, 0],
  ])('a resume record %s is removed and reconnects %i times', async (_what, age, connected, reconnects) => {
    const f = setup({ appUpdateResume: { connected, version: '0.9.0', at: Date.now() - age } });
    const toggle = vi.spyOn(useConnectionStore(), 'toggle').mockResolvedValue(undefined);
    const store = useUpdateStore();
    await store.start();
    store.stop();
    expect(f.store.get('appUpdateResume')).toBeNull();
    expect(toggle).toHaveBeenCalledTimes(reconnects);
  });

  it('a manual check offers the update, a save forgets it, and bad settings are refused', async () => {
    const f = setup({});
    const closed: number[] = [];
    f.transport.on('check_app_update', () => ({ rid: 7, currentVersion: '0.1.0', version: '0.9.0', body: null, rawJson: {} }));
    f.transport.on('plugin:resources|close', (a) => (closed.push(a!.rid as number), null));
    const store = useUpdateStore();
    await store.checkUpdates();
    expect(get(store.updateOffer)).toEqual({ version: '0.9.0', notes: '' });
    await expect(store.saveSettings({ ...UPDATE_DEFAULTS, intervalHours: 169 })).rejects.toBe('customRules.invalidUrl');
    await store.saveSettings({ ...UPDATE_DEFAULTS, intervalHours: 12 });
    expect(get(store.updateOffer)).toBeNull();
    expect(closed).toEqual([7]);
    expect(f.store.get('appUpdateSettings')).toMatchObject({ intervalHours: 12 });
    store.stop();
  });

  it('the download shows what the native side reports for its own handle, and stops listening after', async () => {
    const f = setup({});
    f.transport.on('check_app_update', () => ({ rid: 7, currentVersion: '0.1.0', version: '0.9.0', body: null, rawJson: {} }));
    f.transport.on('plugin:updater|download', () => {
      f.transport.emit('updater://download', { rid: 7, event: 'Started', data: { contentLength: 300 } });
      f.transport.emit('updater://download', { rid: 8, event: 'Progress', data: { chunkLength: 999 } });
      f.transport.emit('updater://download', { rid: 7, event: 'Progress', data: { chunkLength: 100 } });
      f.transport.emit('updater://download', { rid: 7, event: 'Progress', data: { chunkLength: 200 } });
      throw 'the downloaded update was refused';
    });
    const store = await checkAndInstall();
    expect([get(store.downloaded), get(store.total)]).toEqual([300, 300]);
    f.transport.emit('updater://download', { rid: 7, event: 'Progress', data: { chunkLength: 5 } });
    expect(get(store.downloaded)).toBe(300);
    expect(get(store.updateStatus)).toBe('the downloaded update was refused');
    store.stop();
  });

  // An installation this user cannot write: the native side refuses the first download with its
  // question; the answer decides whether anything is fetched, and the prompt's outcome is what shows.
  it.each([
    ['declined', false, null, '{"key":"updates.prefixNotWritable","values":{"path":"/usr"}}', [false]],
    ['agreed, the prompt dismissed', true, 'updates.elevationRefused', 'updates.elevationRefused', [false, true]],
    ['agreed and installed', true, null, 'settings.installingUpdate', [false, true]],
  ])('a system installation %s', async (_what, agree, installError, status, downloads) => {
    const f = setup({});
    const idle = { phase: 'IDLE', message: '' };
    const asked: unknown[] = [];
    const elevatedDownloads: unknown[] = [];
    const installs: unknown[] = [];
    f.transport.on('check_app_update', () => ({ rid: 7, currentVersion: '0.1.0', version: '0.9.0', body: null, rawJson: {} }));
    f.transport.on('plugin:updater|download', (a) => {
      elevatedDownloads.push(a!.elevated);
      if (!a!.elevated) throw '{"key":"updates.needsAdministrator","values":{"path":"/usr"}}';
      return null;
    });
    f.transport.on('plugin:updater|install', (a) => {
      installs.push(a!.elevated);
      if (installError) throw installError;
      return null;
    });
    f.transport.on('plugin:process|restart', () => null);
    f.transport.on('disconnect', () => idle);
    f.transport.on('connection_state', () => idle);
    const store = useUpdateStore();
    await store.checkUpdates();
    const installing = store.installUpdate();
    for (const answer of [true, agree]) {
      await vi.waitFor(() => expect(get(confirmations.current)).not.toBeNull());
      const question = get(confirmations.current)!;
      asked.push(question.body);
      confirmations.settle(question.id, answer);
      await vi.waitFor(() => expect(get(confirmations.current)?.id).not.toBe(question.id));
    }
    await installing;
    expect(asked[1]).toEqual({ key: 'updates.needsAdministrator', values: { path: '/usr' } });
    expect(elevatedDownloads).toEqual(downloads);
    expect(installs).toEqual(agree ? [true] : []);
    expect(get(store.updateStatus)).toBe(status);
    if (!agree) expect(f.transport.calls.map((c) => c.command)).not.toContain('disconnect');
    expect(f.store.get('appUpdateResume') ?? null).toEqual(installError || !agree ? null : expect.objectContaining({ version: '0.9.0' }));
    store.stop();
  });

  it('a failed install whose reconnect fails too still removes the resume record and releases busy', async () => {
    const f = setup({});
    const idle = { phase: 'IDLE', message: '' };
    f.transport.on('check_app_update', () => ({ rid: 7, currentVersion: '0.1.0', version: '0.9.0', body: null, rawJson: {} }));
    f.transport.on('plugin:updater|download', () => null);
    f.transport.on('plugin:updater|install', () => { throw 'the update could not be installed: No space left on device'; });
    f.transport.on('disconnect', () => idle);
    f.transport.on('connection_state', () => idle);
    f.transport.on('save_profile', () => null);
    f.transport.on('connect', () => { throw 'native.coreStartFailed'; });
    const core = useCoreStore();
    core.state.update((st) => ({ ...st, phase: 'CONNECTED' }));
    vi.spyOn(useConnectionStore(), 'buildProfileConfig').mockReturnValue('{}');
    const store = await checkAndInstall();
    expect(f.store.get('appUpdateResume')).toBeNull();
    expect(get(store.updateStatus)).toBe('the update could not be installed: No space left on device; native.coreStartFailed');
    expect(core.snapshot.busy).toBe(false);
    expect([get(store.stage), get(store.installingUpdate)]).toEqual(['idle', false]);
    store.stop();
  });
});
