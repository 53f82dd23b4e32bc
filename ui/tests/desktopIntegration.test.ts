// Shortcut recording and display, the tray's snapshot and its actions, and the update settings rules.
import { describe, expect, it, vi } from 'vitest';
import { get, writable } from 'svelte/store';
import { acceleratorFromKey, formatAccelerator } from '../src/pages/settings/accelerators';
import { buildTraySnapshot, createTraySync, type TraySources } from '../src/lib/stores/traySync';
import { sanitizeUpdateSettings, UPDATE_DEFAULTS } from '../src/lib/stores/update';
import { CORE_DEFAULTS, type CoreState } from '../src/lib/settings/core';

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
