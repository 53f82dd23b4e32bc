import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { setTransportLoader } from '../src/lib/ipc/bridge';
import { fakeWithSettingsStore, FakeTransport } from '../src/lib/ipc/fake';
import {
  persistSetting,
  readClientSetting,
  readOrSeedSetting,
  parseBoolean,
  parseBooleanText,
  settingsStoreUsable,
  writeClientSetting,
} from '../src/lib/settings/clientSettings';
import { migratePreferences, normalizePreferences } from '../src/lib/settings/preferences';
import { useCoreStore } from '../src/lib/settings/core';
import { useI18nStore } from '../src/lib/i18n/store';
import { notifier } from '../src/lib/notify/notifier';

function shell(initial: Record<string, unknown> = {}) {
  const f = fakeWithSettingsStore(initial);
  setTransportLoader(async () => f.transport);
  return f;
}

const legacyRecord = {
  version: 1,
  locale: 'de',
  theme: 'purple',
  probeConcurrency: 200,
  password: 'hunter2',
  accessToken: 'tok',
  connectionMode: 'tun',
  routeMode: 'global',
  activeProfileId: 'sub-7',
  // Profiles in an order the settings store will not keep: it hands objects back sorted.
  selectedNodes: { 'z-profile': 'node-b', 'a-profile': 'node-a' },
  chains: { 'z-profile': ['n1', 'n2'], 'a-profile': ['n3'] },
  chainGroups: { 'z-profile': [{ id: 'g', name: 'Work', nodes: ['n1'], extra: true }], 'a-profile': [] },
};

describe('preferences migration', () => {
  it('moves the old record once: clamps, drops secrets, copies into the stores, confirms and marks', async () => {
    const { store } = shell();
    localStorage.setItem('vesmark.preferences.v1', JSON.stringify(legacyRecord));
    const i18n = useI18nStore();
    const core = useCoreStore();

    await expect(migratePreferences()).resolves.toBe(true);

    const stored = store.get('preferences') as Record<string, unknown>;
    expect(stored.probeConcurrency).toBe(64);
    expect(stored.theme).toBe('system');
    expect(stored).not.toHaveProperty('password');
    expect(stored).not.toHaveProperty('accessToken');
    expect(stored.chainGroups).toEqual({ 'a-profile': [], 'z-profile': [{ id: 'g', name: 'Work', nodes: ['n1'] }] });
    expect(store.get('vesmark.prefs.migrated')).toBe(true);
    expect(localStorage.getItem('vesmark.preferences.v1')).toBeNull();
    expect(settingsStoreUsable()).toBe(true);

    // Live stores take their fields at once; stores not created yet find them in local storage.
    expect(get(i18n.locale)).toBe('de');
    expect(get(core.state).connectionMode).toBe('tun');
    expect(JSON.parse(localStorage.getItem('vesmark.core')!)).toEqual({ connectionMode: 'tun' });
    expect(JSON.parse(localStorage.getItem('vesmark.ui')!)).toEqual({ theme: 'system' });
    expect(JSON.parse(localStorage.getItem('vesmark.probe')!)).toEqual({ probeConcurrency: 64 });
    expect(JSON.parse(localStorage.getItem('vesmark.subscriptions')!)).toEqual({ activeExternalId: 'sub-7' });
    expect(JSON.parse(localStorage.getItem('vesmark.connection')!)).toMatchObject({
      routeMode: 'global',
      chainGroupsByProfile: { 'z-profile': [{ id: 'g', name: 'Work', nodes: ['n1'] }], 'a-profile': [] },
    });

    // A second start finds the marker and touches nothing.
    localStorage.setItem('vesmark.preferences.v1', JSON.stringify({ ...legacyRecord, locale: 'ja' }));
    await expect(migratePreferences()).resolves.toBe(true);
    expect(get(i18n.locale)).toBe('de');
  });

  it('fails and keeps the old record when the read-back differs, so the next start retries', async () => {
    const { transport, store } = shell();
    transport.on('set_client_setting', (a) => {
      store.set(a!.key as string, a!.key === 'preferences' ? { ...(a!.value as object), adBlock: true } : a!.value);
      return null;
    });
    localStorage.setItem('vesmark.preferences.v1', JSON.stringify(legacyRecord));
    await expect(migratePreferences()).rejects.toBe('error.preferencesNotSaved');
    expect(localStorage.getItem('vesmark.preferences.v1')).not.toBeNull();
    expect(store.has('vesmark.prefs.migrated')).toBe(false);
    expect(settingsStoreUsable()).toBe(false);
  });

  it.each([
    ['a record of version 2 is ignored but the marker is written', { version: 2, locale: 'ja' }, true],
    ['text that is no JSON is ignored but the marker is written', 'not json', true],
  ])('%s', async (_n, legacy, marked) => {
    const { store } = shell();
    localStorage.setItem('vesmark.preferences.v1', typeof legacy === 'string' ? legacy : JSON.stringify(legacy));
    await expect(migratePreferences()).resolves.toBe(false);
    expect(store.has('preferences')).toBe(false);
    expect(store.get('vesmark.prefs.migrated')).toBe(marked);
    expect(settingsStoreUsable()).toBe(true);
  });

  it('rejects a stored value that is no version-1 record without marking', async () => {
    const { store } = shell({ preferences: { version: 3 } });
    await expect(migratePreferences()).rejects.toBe('error.preferencesNotSaved');
    expect(store.has('vesmark.prefs.migrated')).toBe(false);
    expect(settingsStoreUsable()).toBe(false);
  });

  it('with the marker present copies nothing even when preferences are missing', async () => {
    shell({ 'vesmark.prefs.migrated': '1' });
    localStorage.setItem('vesmark.preferences.v1', JSON.stringify(legacyRecord));
    await expect(migratePreferences()).resolves.toBe(true);
    expect(localStorage.getItem('vesmark.core')).toBeNull();
  });

  it('normalises lists and texts by their limits', () => {
    const long = 'x'.repeat(513);
    const p = normalizePreferences({
      version: 1,
      probeConcurrency: 2.5,
      chinaGeosite: 0,
      selectedNodes: { ok: 'n', [long]: 'n', bad: long, num: 3 },
      chains: { ok: Array.from({ length: 20 }, (_, i) => `n${i}`), bad: ['n', 5] },
      chainGroups: { p: [{ id: 'i'.repeat(70), name: 'n'.repeat(90), nodes: ['a', long, 7] }, { id: 1 }] },
    })!;
    expect(p.probeConcurrency).toBe(16);
    expect(p.chinaGeosite).toBe(true);
    expect(p.selectedNodes).toEqual({ ok: 'n' });
    expect(p.chains.ok).toHaveLength(16);
    expect(p.chains).not.toHaveProperty('bad');
    expect(p.chainGroups.p).toEqual([{ id: 'i'.repeat(64), name: 'n'.repeat(80), nodes: ['a'] }]);
  });
});

describe('client settings', () => {
  it('moves a legacy boolean once and keeps an unreadable legacy text without storing', async () => {
    const { store } = shell();
    const legacy = { key: 'vesmark.notifications', parse: parseBooleanText };
    localStorage.setItem('vesmark.notifications', 'false');
    expect(await readClientSetting('notifications', true, parseBoolean, legacy)).toBe(false);
    expect(store.get('notifications')).toBe(false);
    expect(localStorage.getItem('vesmark.notifications')).toBeNull();

    store.clear();
    localStorage.setItem('vesmark.notifications', 'maybe');
    expect(await readClientSetting('notifications', true, parseBoolean, legacy)).toBe(true);
    expect(store.has('notifications')).toBe(false);
  });

  it('fails on a stored value its parser rejects instead of falling back', async () => {
    shell({ notifications: 'yes' });
    await expect(readClientSetting('notifications', true, parseBoolean)).rejects.toBe('error.preferencesNotSaved');
  });

  it('compares a moved object with what the store hands back, whatever the member order', async () => {
    const { store } = shell();
    const parse = (v: unknown) => (v && typeof v === 'object' ? (v as Record<string, number>) : null);
    localStorage.setItem('vesmark.window.main', '{"width":1200,"height":800,"defaultWidth":980}');
    const v = await readClientSetting('mainWindow', null, parse, { key: 'vesmark.window.main', parse: (t) => JSON.parse(t) });
    expect(v).toEqual({ width: 1200, height: 800, defaultWidth: 980 });
    expect(Object.keys(store.get('mainWindow') as object)).toEqual(['defaultWidth', 'height', 'width']);
    expect(localStorage.getItem('vesmark.window.main')).toBeNull();
  });

  it('seeds and persists only while the store is usable', async () => {
    const { store, transport } = shell();
    await expect(persistSetting('networkSecurity', { a: 1 })).rejects.toBe('error.preferencesNotSaved');
    expect(await readOrSeedSetting('networkSecurity', { killSwitch: false }, (v) => (v ? (v as object) : null))).toEqual({ killSwitch: false });
    expect(store.has('networkSecurity')).toBe(false);

    await migratePreferences();
    expect(await readOrSeedSetting('networkSecurity', { killSwitch: false }, (v) => (v ? (v as object) : null))).toEqual({ killSwitch: false });
    expect(store.get('networkSecurity')).toEqual({ killSwitch: false });

    transport.on('set_client_setting', () => {
      throw 'native.settingsStoreInvalid';
    });
    await expect(persistSetting('appPolicies', {})).rejects.toBe('native.settingsStoreInvalid');
    expect(settingsStoreUsable()).toBe(false);
    await expect(writeClientSetting('ipVisible', true)).rejects.toBe('native.settingsStoreInvalid');
  });
});

describe('core store errors', () => {
  it('shows two different message-object errors within 3 s once but keeps the latest message', () => {
    vi.useFakeTimers();
    const core = useCoreStore();
    const seen: (string | null)[] = [];
    notifier.currentNotice.subscribe((n) => seen.push(n?.body ?? null));
    core.showError({ key: 'native.openFailed', values: { error: 'one' } });
    core.showError({ key: 'native.coreCrashed', values: { status: 2 } });
    expect(get(core.state).message).toEqual({ key: 'native.coreCrashed', values: { status: 2 } });
    expect(seen.filter(Boolean)).toEqual(['The link could not be opened: one']);
  });
});

void FakeTransport;
