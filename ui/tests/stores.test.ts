import { describe, expect, it, vi } from 'vitest';
import { get, writable } from 'svelte/store';
import { setTransportLoader } from '../src/lib/ipc/bridge';
import { fakeWithSettingsStore } from '../src/lib/ipc/fake';
import { notifier } from '../src/lib/notify/notifier';
import { confirmations } from '../src/lib/notify/confirmations';
import { useUiStore, fmt, formatDuration, AUTOMATIC_NODE_ID } from '../src/lib/stores/ui';
import { useWindowStore, normalizeRememberedSize } from '../src/lib/stores/window';
import { useCoreStore } from '../src/lib/settings/core';
import { useI18nStore } from '../src/lib/i18n/store';

function shell(initial: Record<string, unknown> = {}) {
  const f = fakeWithSettingsStore(initial);
  f.transport.on('send_desktop_notification', () => null).on('open_external', () => null);
  setTransportLoader(async () => f.transport);
  window.__VESMARK_IPC__ = f.transport;
  return f;
}

function darkQuery(initial: boolean) {
  const listeners = new Set<() => void>();
  const mql = {
    matches: initial,
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  window.matchMedia = (() => mql) as unknown as typeof window.matchMedia;
  return {
    set(dark: boolean) {
      mql.matches = dark;
      listeners.forEach((l) => l());
    },
  };
}

describe('notifier', () => {
  it('drops a repeat within 3 s, shows it again after, and keeps errors 8 s and others 5 s', async () => {
    vi.useFakeTimers();
    shell();
    const notice = () => get(notifier.currentNotice)?.body ?? null;
    expect(await notifier.show({ kind: 'error', body: 'boom' })).toBe('in-app');
    vi.advanceTimersByTime(2999);
    expect(await notifier.show({ kind: 'error', body: 'boom' })).toBe('duplicate');
    vi.advanceTimersByTime(101);
    expect(await notifier.show({ kind: 'error', body: 'boom' })).toBe('in-app');
    vi.advanceTimersByTime(7999);
    expect(notice()).toBe('boom');
    vi.advanceTimersByTime(1);
    expect(notice()).toBeNull();

    await notifier.show({ kind: 'success', body: 'ok' });
    vi.advanceTimersByTime(4000);
    await notifier.show({ kind: 'info', body: 'next' });
    vi.advanceTimersByTime(4000);
    expect(notice()).toBe('next');
    vi.advanceTimersByTime(1000);
    expect(notice()).toBeNull();
  });

  it('sends desktop notifications only when enabled and permitted, and never asks while showing', async () => {
    const { transport } = shell({ notifications: true });
    const request = vi.fn(async () => 'denied' as NotificationPermission);
    vi.stubGlobal('Notification', { permission: 'default', requestPermission: request });
    expect(await notifier.show({ body: 'a', native: true })).toBe('in-app');
    await notifier.loadNotificationsPreference();
    expect(await notifier.show({ body: 'b', native: true })).toBe('permission-denied');
    expect(request).not.toHaveBeenCalled();

    await notifier.prepareNotifications();
    await notifier.prepareNotifications();
    expect(request).toHaveBeenCalledTimes(1);
    expect(await notifier.show({ body: 'c', native: true, toast: false })).toBe('permission-denied');

    transport.permissionGranted = true;
    expect(await notifier.show({ title: undefined, body: 'd', nativeBody: 'desktop d', native: true })).toBe('sent');
    expect(transport.calls.at(-1)).toEqual({
      command: 'send_desktop_notification',
      args: { title: 'Zorvantel', body: 'desktop d' },
    });
    transport.on('send_desktop_notification', () => {
      throw 'native.notificationLengthInvalid';
    });
    expect(await notifier.show({ body: 'e', native: true })).toBe('failed');
    vi.unstubAllGlobals();
  });
});

describe('confirmations', () => {
  it('answers a second request false at once and settles only by the pending id', async () => {
    const first = confirmations.request({ title: 'confirmation.portTitle', body: 'confirmation.portBody' });
    expect(await confirmations.request({ title: 'x', body: 'y' })).toBe(false);
    const id = get(confirmations.current)!.id;
    confirmations.settle(id + 1, true);
    expect(get(confirmations.current)).not.toBeNull();
    confirmations.settle(id, 'yes');
    expect(await first).toBe(false);

    const owned = confirmations.requestOwned({ title: 'a', body: 'b' });
    confirmations.settle(get(confirmations.current)!.id, true);
    owned.cancel();
    expect(await owned.result).toBe(true);
  });

  it('is cancelled by a tab change before anything else reacts', async () => {
    shell();
    const ui = useUiStore();
    let pendingWhenLogsNotified: unknown = 'unset';
    ui.bindUiSources({}, { setLogsActive: () => (pendingWhenLogsNotified = get(confirmations.current)) });
    const answer = confirmations.request({ title: 'a', body: 'b' });
    ui.tab.set('logs');
    expect(await answer).toBe(false);
    expect(pendingWhenLogsNotified).toBeNull();
  });
});

describe('ui store', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [-5, '0 B'],
    [undefined, '0 B'],
    [1024 ** 5 * 3, '3072.0 TB'],
  ])('fmt(%s) is %s', (bytes, text) => expect(fmt(bytes)).toBe(text));

  it('formats durations without wrapping hours', () => {
    expect(formatDuration((3600 + 120 + 3) * 1000)).toBe('01:02:03');
    expect(formatDuration(100 * 3600 * 1000)).toBe('100:00:00');
  });

  it('applies the theme and language to the root and follows the desktop while on "system"', () => {
    const media = darkQuery(false);
    const ui = useUiStore();
    const root = document.documentElement;
    expect(root.dataset.theme).toBe('light');
    media.set(true);
    expect(root.dataset.theme).toBe('dark');
    ui.setTheme('light');
    expect(root.dataset.theme).toBe('light');
    media.set(true);
    expect(root.dataset.theme).toBe('light');
    useI18nStore().setLocale('ru');
    expect(root.getAttribute('lang')).toBe('ru');
    expect(JSON.parse(localStorage.getItem('vesmark.ui')!)).toEqual({ theme: 'light' });
  });

  it('derives node display values from the feeding stores', () => {
    const ui = useUiStore();
    const nodes = writable([{ id: 'a1b2-c3d4-e5f6', name: 'Tokyo 01', region: 'JP' }]);
    const selected = writable('gone');
    const auto = writable<{ tag: string; delay?: number } | null>(null);
    ui.bindUiSources(
      { nodes, selectedNode: selected, automaticSelection: auto, profileKind: writable('builtin') },
      { regionCode: (region) => region },
    );
    expect(get(ui.selectedNodeName)).toBe('nodes.notSelected');
    expect(get(ui.selectedRegionLabel)).toBe('··');
    selected.set(AUTOMATIC_NODE_ID);
    auto.set({ tag: 'node-a1b2c3d4', delay: 80 });
    expect(get(ui.selectedNodeName)).toBe('Automatic · Tokyo 01');
    expect(get(ui.selectedRegionLabel)).toBe('JP');
    expect(get(ui.selectedLatencyText)).toBe('');
    useCoreStore().state.update((s) => ({ ...s, phase: 'CONNECTED' }));
    expect(get(ui.selectedLatencyText)).toBe('80 ms');
    expect(get(ui.connectionNodeNames)['node-a1b2c3d4']).toBe('Tokyo 01');
  });

  it('counts the connection duration from when it learns of it', () => {
    vi.useFakeTimers();
    const ui = useUiStore();
    const core = useCoreStore();
    expect(get(ui.connectionDuration)).toBe('');
    core.state.update((s) => ({ ...s, phase: 'CONNECTED' }));
    vi.advanceTimersByTime(3723_000);
    expect(get(ui.connectionDuration)).toBe('01:02:03');
    core.state.update((s) => ({ ...s, phase: 'IDLE' }));
    expect(get(ui.connectionDuration)).toBe('');
  });

  it('reports a failed link opening through the status message', async () => {
    const { transport } = shell();
    transport.on('open_external', () => {
      throw '{"key":"native.openFailed","values":{"error":"no browser"}}';
    });
    await useUiStore().openExternal('https://example.invalid');
    expect(get(useCoreStore().state).message).toBe('{"key":"native.openFailed","values":{"error":"no browser"}}');
  });
});

describe('window store', () => {
  it.each([
    [{ width: 1200, height: 500, defaultWidth: 980 }, { width: 1200, height: 640, defaultWidth: 980 }],
    [{ width: 1200, height: 700, defaultWidth: 960 }, { width: 980, height: 700, defaultWidth: 980 }],
    [{ width: 800.4, height: 900.6, defaultWidth: 980 }, { width: 900, height: 901, defaultWidth: 980 }],
    [{ width: 'wide', height: 700 }, null],
    [{ width: Infinity, height: 700 }, null],
  ])('normalises %j', (saved, want) => expect(normalizeRememberedSize(saved)).toEqual(want));

  it('sizes the window on the first reveal and saves one size after resizing settles', async () => {
    vi.useFakeTimers();
    const { transport, store } = shell();
    localStorage.setItem('vesmark.window.main', '{"width":1100,"height":700,"defaultWidth":980}');
    const w = useWindowStore();
    await w.loadRemembered();
    expect(store.get('mainWindow')).toEqual({ defaultWidth: 980, height: 700, width: 1100 });
    await w.revealAfterBoot();
    expect(transport.windowCalls).toEqual(['setResizable:true', 'setSize:1100x700', 'setMinSize:900x640', 'show']);
    await w.syncWindowMode();
    expect(transport.windowCalls.slice(4)).toEqual(['show']);

    await w.watchWindowSize();
    const writes = () => transport.calls.filter((c) => c.command === 'set_client_setting').length;
    const before = writes();
    transport.scale = 2;
    for (let i = 0; i < 10; i++) {
      transport.resize(2000 + i * 10, 1400);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(writes()).toBe(before);
    await vi.advanceTimersByTimeAsync(400);
    expect(writes()).toBe(before + 1);
    expect(store.get('mainWindow')).toEqual({ defaultWidth: 980, height: 700, width: 1045 });

    transport.maximized = true;
    transport.resize(3000, 2000);
    await vi.advanceTimersByTimeAsync(500);
    expect(writes()).toBe(before + 1);
  });

  it('runs title-bar actions and reports a failure or a missing shell in the status message', async () => {
    const core = useCoreStore();
    const w = useWindowStore();
    await w.windowAction('minimize');
    expect(get(core.state).message).toBe('error.windowControlsDesktopOnly');
    const { transport } = shell();
    await w.windowAction('toggleMaximize');
    expect(transport.windowCalls).toEqual(['toggleMaximize']);
    transport.window.close = async () => {
      throw new Error('denied');
    };
    await w.windowAction('close');
    expect(get(core.state).message).toEqual({ key: 'error.windowActionFailed', values: { error: 'denied' } });
  });
});
