import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { useApp } from '../src/lib/app';
import { useCoreStore } from '../src/lib/settings/core';
import { useNodesStore } from '../src/lib/stores/nodes';
import { shrunkSize } from '../src/shell/fitLabels';
import { pageFor, registerPage } from '../src/shell/pages';
import { isQuitShortcut } from '../src/shell/quitShortcut';
import { notifier } from '../src/lib/notify/notifier';
import { ensureTunService, installTunService, tunServiceBusy } from '../src/lib/stores/tunService';
import { rateText, buckets, sparkline, usageOf, percentUsed } from '../src/pages/home/traffic';
import { exitInfoCache, type ExitResult } from '../src/pages/home/exitInfoCache';
import { fakeNative } from './shellFixture';

describe('shell values of the ui store', () => {
  it('status chip, tone and titles follow the phase, the running action and the node', () => {
    fakeNative();
    const app = useApp();
    const core = useCoreStore();
    useNodesStore().nodes.set([{ id: 'n1', name: 'Tokyo 01', protocol: 'vless', region: '', agentOnline: true }]);
    useNodesStore().selectedNode.set('n1');
    useNodesStore().latencies.set({ n1: 87 });
    const set = (fields: object) => core.state.update((s) => ({ ...s, ...fields }));
    const table: [object, string, string][] = [
      [{ phase: 'IDLE', connectionAction: null }, 'Disconnected', 'idle'],
      [{ phase: 'IDLE', connectionAction: 'connect' }, 'Connecting', 'fair'],
      [{ phase: 'CONNECTED', connectionAction: 'connect' }, 'Connecting', 'fair'],
      [{ phase: 'CONNECTED', connectionAction: null }, 'Connected · Tokyo 01 · 87 ms', 'good'],
      [{ phase: 'RECONNECTING', connectionAction: null }, 'Reconnecting · Tokyo 01 · 87 ms', 'fair'],
      [{ phase: 'FAILED', connectionAction: null }, 'Connection failed', 'bad'],
      [{ phase: 'CONNECTED', connectionAction: 'disconnect' }, 'Disconnecting', 'fair'],
    ];
    for (const [fields, chip, tone] of table) {
      set(fields);
      expect([get(app.statusChipText), get(app.phaseTone)]).toEqual([chip, tone]);
    }
    app.tab.set('help');
    expect(get(app.title)).toBe('nav.help');
    app.tab.set('logs');
    expect(get(app.title)).toBe('nav.logs');
    expect(app.navigation.map((n) => n.key)).toEqual(['home', 'nodes', 'sub', 'connections', 'logs', 'network', 'lan', 'settings']);
    expect(useApp()).toBe(app);
  });

  it('label fitting shrinks to one decimal and never below 0.1 px', () => {
    expect(shrunkSize({ available: 100, needed: 90, size: 16 })).toBeNull();
    expect(shrunkSize({ available: 0, needed: 90, size: 16 })).toBeNull();
    expect(shrunkSize({ available: 100, needed: 120, size: 16 })).toBe(13.2);
    expect(shrunkSize({ available: 1, needed: 100000, size: 16 })).toBe(0.1);
  });

  it('tabs other than the eight named ones show the help page', () => {
    const help = (() => null) as never;
    const nodes = (() => null) as never;
    registerPage('help', help);
    registerPage('nodes', nodes);
    expect(pageFor('nodes')).toBe(nodes);
    expect(pageFor('whatever')).toBe(help);
    expect(pageFor('lan')).toBeUndefined();
  });
});

describe('TUN service module', () => {
  it('shows the outdated notice once per run and installs a missing service', async () => {
    const native = fakeNative();
    const spy = vi.spyOn(notifier, 'show');
    native.tunStatus = { ready: true, running: false, outdated: true, message: 'native.tunServiceOutdated' };
    await ensureTunService('en');
    await ensureTunService('en');
    expect(spy.mock.calls.filter(([n]) => n.body.includes('outdated'))).toHaveLength(1);
    native.tunStatus = { ready: false, running: false, outdated: false, message: 'native.tunServiceNotInstalled' };
    await ensureTunService('en');
    expect(native.commands()).toContain('install_tun_service');
  });

  it('a refused installation refreshes the status, reports it and passes the failure on; a second install while busy fails', async () => {
    const native = fakeNative();
    native.transport.on('install_tun_service', () => {
      throw 'native.tunServiceOperationIncomplete';
    });
    await expect(installTunService('en')).rejects.toBe('native.tunServiceOperationIncomplete');
    expect(native.commands().slice(-1)).toEqual(['tun_service_status']);
    expect(get(tunServiceBusy)).toBe(false);
    tunServiceBusy.set(true);
    await expect(installTunService('en')).rejects.toBe('tun.busy');
  });
});

describe('home page values', () => {
  it.each([
    [1536, '1.5 KB/s'],
    [20480, '20 KB/s'],
    [1048576, '1.0 MB/s'],
    [1000, '1000 B/s'],
  ])('%d B/s reads %s', (v, want) => expect(rateText(v)).toBe(want));

  it('puts history points into one-second slots and draws flat lines without data', () => {
    const s = buckets([
      { ageMs: 59999, down: 5, up: 1 },
      { ageMs: 60000, down: 9, up: 9 },
      { ageMs: -1, down: 9, up: 9 },
      { ageMs: 500, down: 3, up: 2 },
      { ageMs: 100, down: 7, up: 4 },
    ]);
    expect(s[0]).toEqual({ down: 5, up: 1 });
    expect(s[59]).toEqual({ down: 7, up: 4 });
    expect(s.filter((x) => x.down > 0)).toHaveLength(2);
    const flat = sparkline(buckets([]));
    expect(flat.down.split(' ')[0]).toBe('0.0,71.0');
    expect(flat.down.split(' ')[59]).toBe('360.0,71.0');
  });

  it('usage counts only what the provider sent as plain amounts', () => {
    expect(usageOf({ download: 5 })).toEqual({});
    expect(usageOf({ upload: 1, download: 2, total: 0 })).toEqual({ used: 3 });
    const u = usageOf({ upload: 1, download: 2, total: 4, expire: 10 });
    expect(u).toEqual({ used: 3, total: 4, expiry: 10000 });
    expect(percentUsed(u)).toBe(75);
  });

  it('the exit cache joins a running check, and a dropped key stores nothing', async () => {
    exitInfoCache.clear();
    const answer = { ip: '1', viaProxy: false } as ExitResult;
    let release!: () => void;
    const load = vi.fn(() => new Promise<ExitResult>((r) => (release = () => r(answer))));
    const a = exitInfoCache.fetch('k', load);
    const b = exitInfoCache.fetch('k', load);
    expect(load).toHaveBeenCalledTimes(1);
    release();
    expect(await a).toBe(answer);
    expect(await b).toBe(answer);
    expect(exitInfoCache.get('k')).toBe(answer);
    const c = exitInfoCache.fetch('j', load);
    exitInfoCache.drop('j');
    release();
    await expect(c).rejects.toBe('native.networkChangedRecheckExit');
    expect(exitInfoCache.get('j')).toBeUndefined();
  });
});

describe('the quit shortcut', () => {
  const press = (key: string, code: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) =>
    isQuitShortcut({ key, code, ctrlKey: true, altKey: false, shiftKey: false, metaKey: false, ...mods });
  it.each([
    ['Ctrl+Q on QWERTY', 'q', 'KeyQ', {}, true],
    ['Ctrl+Q with Caps Lock', 'Q', 'KeyQ', {}, true],
    ['Ctrl+Q on AZERTY (Q sits where QWERTY has A)', 'q', 'KeyA', {}, true],
    ['Ctrl+A on AZERTY, in the Q position: select all', 'a', 'KeyQ', {}, false],
    ['the Q position on a Cyrillic layout', 'й', 'KeyQ', {}, true],
    ['another Cyrillic key', 'ф', 'KeyA', {}, false],
    ['Q without Ctrl', 'q', 'KeyQ', { ctrlKey: false }, false],
    ['Ctrl+Shift+Q', 'Q', 'KeyQ', { shiftKey: true }, false],
    ['Ctrl+Alt+Q', 'q', 'KeyQ', { altKey: true }, false],
  ] as const)('%s', (_name, key, code, mods, quits) => {
    expect(press(key, code, mods)).toBe(quits);
  });
});
