import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { fakeNative, settle, ENGINE_CONFIG, type FakeNative } from './shellFixture';
import { confirmations } from '../src/lib/notify/confirmations';
import { useCoreStore } from '../src/lib/settings/core';
import { setSettingsStoreUsable } from '../src/lib/settings/clientSettings';
import { isCidr, parseProxyPort, parseRouteExclude, parseTunMtu } from '../src/lib/settings/networkChecks';
import { SECURITY_DEFAULTS, TUN_DEFAULTS, sameNetwork, sanitizePolicies, sanitizeSecurity, storedNetwork, useSettingsStore, type RepairAction } from '../src/lib/stores/settings';
import { useCustomRulesStore, useSubscriptionsStore } from '../src/lib/stores/subscriptions';
import { tunServiceBusy } from '../src/lib/stores/tunService';
import type { NetworkSettings } from '../src/lib/ipc/types';
import { resetAll } from './resetAll';
import cidrCases from '../../tests/tun-service/fixtures/cidr_cases.json?raw';

const outcome = (f: () => unknown) => {
  try {
    return f();
  } catch (e) {
    return e;
  }
};

describe('network value checks', () => {
  it.each([
    ['8080', 8080],
    [' 8080 ', 8080],
    [1024, 1024],
    ['65535', 65535],
    ['1023', 'settings.portInvalid'],
    ['65536', 'settings.portInvalid'],
    ['80a', 'settings.portInvalid'],
    ['', 'settings.portInvalid'],
    ['+8080', 'settings.portInvalid'],
    ['8080.0', 'settings.portInvalid'],
    ['99999999999999999999', 'settings.portInvalid'],
  ])('port %j -> %j', (input, expected) => {
    expect(outcome(() => parseProxyPort(input))).toBe(expected);
  });

  it.each([
    ['1280', 1280],
    [9000, 9000],
    [' 1500\n', 1500],
    ['1279', 'settings.tunMtuInvalid'],
    ['9001', 'settings.tunMtuInvalid'],
    ['-1500', 'settings.tunMtuInvalid'],
    ['1e3', 'settings.tunMtuInvalid'],
    ['', 'settings.tunMtuInvalid'],
  ])('mtu %j -> %j', (input, expected) => {
    expect(outcome(() => parseTunMtu(input))).toBe(expected);
  });

  const many = (n: number) => Array.from({ length: n }, (_, i) => `10.${i}.0.0/16`).join('\n');
  it.each([
    ['', []],
    ['10.0.0.0/8, 10.0.0.0/8 fd00::/8', ['10.0.0.0/8', 'fd00::/8']],
    ['\n 192.168.0.0/16 ,,\t172.16.0.0/12\n', ['192.168.0.0/16', '172.16.0.0/12']],
    ['::ffff:1.2.3.4/128', ['::ffff:1.2.3.4/128']],
    ['1:2:3:4:5:6:7:8/64 ::/0', ['1:2:3:4:5:6:7:8/64', '::/0']],
    [many(64), many(64).split('\n')],
    [many(65), 'settings.tunExcludeInvalid'],
    ['10.0.0.1', 'settings.tunExcludeInvalid'],
    ['10.0.0.0/33', 'settings.tunExcludeInvalid'],
    ['::1/129', 'settings.tunExcludeInvalid'],
    ['1:2:3:4::5:6:7:8/64', 'settings.tunExcludeInvalid'],
    ['256.0.0.0/8', 'settings.tunExcludeInvalid'],
    ['10.0.0.0/', 'settings.tunExcludeInvalid'],
    ['/8', 'settings.tunExcludeInvalid'],
    ['10.0.0.0/0008', 'settings.tunExcludeInvalid'],
    ['1::2::3/64', 'settings.tunExcludeInvalid'],
    ['1:2:3:4:5:6:7/64', 'settings.tunExcludeInvalid'],
    [':1::/64', 'settings.tunExcludeInvalid'],
    ['1.2.3.4::/64', 'settings.tunExcludeInvalid'],
    ['12345::/64', 'settings.tunExcludeInvalid'],
    ['example.com/24', 'settings.tunExcludeInvalid'],
  ])('exclusions %j -> %j', (input, expected) => {
    expect(outcome(() => parseRouteExclude(input))).toEqual(expected);
  });

  // The native check reads the same table, so both sides accept exactly the same blocks.
  const sharedCases: [string, boolean][] = JSON.parse(cidrCases);
  it.each(sharedCases)('block %j valid: %j, as on the native side', (text, valid) => {
    expect(isCidr(text)).toBe(valid);
  });

  it('counts a dotted tail as two groups', () => {
    expect(isCidr('1:2:3:4:5:6:1.2.3.4/96')).toBe(true);
    expect(isCidr('1:2:3:4:5:6:7:1.2.3.4/96')).toBe(false);
    expect(isCidr('1:2:3:4:5::1.2.3.4/96')).toBe(true);
    expect(isCidr('1:2:3:4:5:6::1.2.3.4/96')).toBe(false);
  });
});

async function loaded(native?: FakeNative) {
  const n = native ?? fakeNative();
  const settings = useSettingsStore();
  await settings.loadNetworkAtBoot();
  expect(get(settings.networkLoaded)).toBe(true);
  return { native: n, settings };
}

/** Waits for the pending question and answers it; returns what it asked. */
async function answer(yes: boolean) {
  await settle();
  const q = get(confirmations.current);
  expect(q).not.toBeNull();
  confirmations.settle(q!.id, yes);
  await settle();
  return q!;
}

const saves = (n: FakeNative) => n.transport.calls.filter((c) => c.command === 'save_network_settings');

describe('saving the network settings', () => {
  it('asks with the port line first, then the LAN and kill-switch warnings, and stores the answer with the IPv6 choice', async () => {
    const native = fakeNative({ networkSettings: null });
    native.transport.on('load_network_settings', () => ({ proxyPort: 2080, allowLan: false, tun: { stack: 'corvelay-tun', mtu: 1500, strictRoute: true, ipv6: false, autoRedirect: false, routeExclude: [], killSwitch: true } }));
    setSettingsStoreUsable(true);
    const { settings } = await loaded(native);
    settings.draftProxyPort.set(' 3080 ');
    settings.draftAllowLan.set(true);
    settings.draftTun.update((t) => ({ ...t, killSwitch: false, ipv6: true }));
    expect(get(settings.networkDirty)).toBe(true);
    const done = settings.saveNetworkSettings();
    const q = await answer(true);
    await done;
    expect(q.title).toBe('confirmation.networkTitle');
    expect(q.confirmLabel).toBe('settings.saveNetworkSettings');
    expect(q.details).toEqual(['Proxy port: 3080', 'confirmation.lanWarning', 'confirmation.guardWarning']);
    const sent = saves(native)[0].args!.settings as NetworkSettings;
    expect(sent).toMatchObject({ proxyPort: 3080, allowLan: true, tun: { ipv6: true, ipv6Chosen: true, killSwitch: false, mtu: 1500, routeExclude: [] } });
    expect(native.store.get('networkSettings')).toEqual(sent);
    expect(get(settings.networkSettings).proxyPort).toBe(3080);
    expect(get(settings.networkDirty)).toBe(false);
    expect(useCoreStore().snapshot.message).toBe('settings.networkSaved');
    expect(useCoreStore().snapshot.busy).toBe(false);
  });

  it.each([
    ['strict route turned off', (s: ReturnType<typeof useSettingsStore>) => s.draftTun.update((t) => ({ ...t, strictRoute: false }))],
    ['a new exclusion', (s: ReturnType<typeof useSettingsStore>) => s.draftTunExclude.set('10.0.0.0/8\n192.168.0.0/16')],
  ])('warns about the route for %s', async (_, edit) => {
    const native = fakeNative();
    native.transport.on('load_network_settings', () => ({ proxyPort: 2080, allowLan: true, tun: { stack: 'system', mtu: 1500, strictRoute: true, ipv6: false, autoRedirect: false, routeExclude: ['10.0.0.0/8'] } }));
    const { settings } = await loaded(native);
    edit(settings);
    const done = settings.saveNetworkSettings();
    const q = await answer(false);
    await done;
    expect(q.details).toEqual(['Proxy port: 2080', 'confirmation.routeWarning']);
    expect(saves(native)).toHaveLength(0);
    expect(get(settings.networkError)).toBe('');
  });

  it('reports the first failing check before any question and keeps the drafts', async () => {
    const { native, settings } = await loaded();
    settings.draftProxyPort.set('70000');
    settings.draftTunMtu.set('100');
    await settings.saveNetworkSettings();
    expect(get(settings.networkError)).toBe('settings.portInvalid');
    settings.draftProxyPort.set('3000');
    await settings.saveNetworkSettings();
    expect(get(settings.networkError)).toBe('settings.tunMtuInvalid');
    settings.draftTunMtu.set('1400');
    settings.draftTunExclude.set('10.0.0.0/33');
    await settings.saveNetworkSettings();
    expect(get(settings.networkError)).toBe('settings.tunExcludeInvalid');
    expect(get(confirmations.current)).toBeNull();
    expect(saves(native)).toHaveLength(0);
    expect(get(settings.draftTunMtu)).toBe('1400');
    expect(useCoreStore().snapshot.busy).toBe(false);
  });

  it('does nothing while connected, busy or unloaded, and shows a native refusal with the drafts kept', async () => {
    const native = fakeNative();
    const settings = useSettingsStore();
    settings.draftProxyPort.set('3000');
    await settings.saveNetworkSettings();
    expect(get(confirmations.current)).toBeNull();
    await settings.loadNetworkAtBoot();
    settings.draftProxyPort.set('3000');
    useCoreStore().state.update((s) => ({ ...s, phase: 'CONNECTED' }));
    await settings.saveNetworkSettings();
    useCoreStore().state.update((s) => ({ ...s, phase: 'IDLE', busy: true }));
    await settings.saveNetworkSettings();
    expect(get(confirmations.current)).toBeNull();
    useCoreStore().state.update((s) => ({ ...s, busy: false }));
    native.transport.on('save_network_settings', () => {
      throw '{"key":"native.proxyPortUnavailable","values":{"port":3000}}';
    });
    const done = settings.saveNetworkSettings();
    await answer(true);
    await done;
    expect(get(settings.networkError)).toBe('{"key":"native.proxyPortUnavailable","values":{"port":3000}}');
    expect(get(settings.draftProxyPort)).toBe('3000');
    expect(get(settings.networkSettings).proxyPort).toBe(2080);
  });

  it('marks only edits as dirty and applying settings resets every draft', async () => {
    const { settings } = await loaded();
    settings.draftTun.update((t) => ({ ...t, dnsRemote: 'google' }));
    expect(get(settings.networkDirty)).toBe(true);
    settings.draftTun.update((t) => ({ ...t, dnsRemote: 'cloudflare' }));
    settings.draftTunMtu.set(' 1500 ');
    expect(get(settings.networkDirty)).toBe(false);
    settings.draftTunExclude.set('10.0.0.0/8');
    settings.applyNetworkSettings({ proxyPort: 4000, allowLan: false, tun: { stack: 'gvisor', mtu: 1400, strictRoute: true, ipv6: false, autoRedirect: false, routeExclude: ['fd00::/8', '10.0.0.0/8'] } });
    expect(get(settings.draftTunExclude)).toBe('fd00::/8\n10.0.0.0/8');
    expect(get(settings.draftTunMtu)).toBe('1400');
    expect(get(settings.draftProxyPort)).toBe('4000');
    expect(get(settings.networkDirty)).toBe(false);
  });

  it('keeps a saved IPv6 choice across a restart of the client', async () => {
    // The native side as it behaves: the file keeps what was saved; reading it forces "ipv6" off
    // unless the record says the user chose it.
    let file: NetworkSettings | null = null;
    const nativeSide = () => {
      const n = fakeNative({ 'vesmark.prefs.migrated': true });
      n.transport.on('load_network_settings', () => {
        if (!file) return { proxyPort: 2080, allowLan: false };
        const tun = { ...file.tun! };
        if (!tun.ipv6Chosen) tun.ipv6 = false;
        return { ...file, tun };
      });
      n.transport.on('save_network_settings', (a) => (file = structuredClone(a!.settings as NetworkSettings)));
      return n;
    };
    const first = nativeSide();
    setSettingsStoreUsable(true);
    const { settings } = await loaded(first);
    useCoreStore().state.update((s) => ({ ...s, connectionMode: 'tun' }));
    settings.draftTun.update((t) => ({ ...t, ipv6: true }));
    const done = settings.saveNetworkSettings();
    await answer(true);
    await done;
    const stored = first.store.get('networkSettings');

    resetAll();
    const second = nativeSide();
    second.store.set('networkSettings', stored);
    setSettingsStoreUsable(true);
    const again = useSettingsStore();
    await again.loadNetworkAtBoot();
    expect(get(again.networkSettings).tun!.ipv6).toBe(true);
    expect(get(again.draftTun).ipv6).toBe(true);
    // The stored copy and the native settings agree, so nothing had to be sent back.
    expect(saves(second)).toHaveLength(0);
  });
});

describe('TUN protections', () => {
  it('saves a kill-switch change in TUN mode only, warning when it turns the switch off', async () => {
    const native = fakeNative();
    native.transport.on('load_network_settings', () => ({ proxyPort: 2080, allowLan: false, tun: { stack: 'system', mtu: 1500, strictRoute: true, ipv6: false, autoRedirect: false, routeExclude: [], killSwitch: true } }));
    const { settings } = await loaded(native);
    await settings.setTunProtection({ killSwitch: false });
    expect(get(confirmations.current)).toBeNull();
    useCoreStore().state.update((s) => ({ ...s, connectionMode: 'tun' }));
    const done = settings.setTunProtection({ killSwitch: false });
    const q = await answer(true);
    await done;
    expect(q.details).toEqual(['confirmation.guardWarning']);
    expect(saves(native)[0].args!.settings).toMatchObject({ tun: { killSwitch: false, stack: 'system', ipv6Chosen: true } });
    expect(get(settings.networkSettings).tun!.killSwitch).toBe(false);
    const on = settings.setTunProtection({ ipv6: true });
    expect((await answer(true)).details).toEqual([]);
    await on;
    expect(get(settings.networkSettings).tun).toMatchObject({ ipv6: true, killSwitch: false });
  });
});

describe('application policies', () => {
  it('takes the answer as the policy map, and a failure re-reads the state and is passed on', async () => {
    const native = fakeNative();
    native.transport.on('set_application_policy', (a) => ({ policies: { [a!.app as string]: a!.policy }, applied: true, closed: 2 }));
    const settings = useSettingsStore();
    await expect(settings.setAppPolicy('', 'direct')).rejects.toBe('native.connectionBusy');
    tunServiceBusy.set(true);
    await expect(settings.setAppPolicy('/usr/bin/curl', 'direct')).rejects.toBe('native.connectionBusy');
    tunServiceBusy.set(false);
    expect(await settings.setAppPolicy('/usr/bin/curl', 'block')).toEqual({ policies: { '/usr/bin/curl': 'block' }, applied: true, closed: 2 });
    expect(get(settings.appPolicies)).toEqual({ '/usr/bin/curl': 'block' });
    native.transport.on('set_application_policy', () => {
      throw 'native.appPolicyFailed';
    });
    const reads = native.commands().filter((c) => c === 'connection_state').length;
    await expect(settings.setAppPolicy('/usr/bin/curl', 'proxy')).rejects.toBe('native.appPolicyFailed');
    expect(native.commands().filter((c) => c === 'connection_state').length).toBe(reads + 1);
    expect(useCoreStore().snapshot.busy).toBe(false);
  });
});

describe('network repair', () => {
  function withProfile() {
    useCustomRulesStore().ready.set(true);
    const subs = useSubscriptionsStore();
    subs.profileKind.set('external');
    subs.rawProfile.set(ENGINE_CONFIG);
  }

  it('flushes DNS before rebuilding the connection and, while disconnected, saves without connecting', async () => {
    const native = fakeNative();
    native.transport.on('flush_dns_cache', () => null);
    withProfile();
    const steps: RepairAction[] = [];
    const done = useSettingsStore().repairNetwork(['connection', 'dns'], (s) => steps.push(s));
    const q = await answer(true);
    expect(q.details).toEqual(['secnet.actionConnection', 'secnet.actionDns']);
    expect(await done).toEqual([{ key: 'dns' }, { key: 'connection' }]);
    expect(steps).toEqual(['dns', 'connection']);
    const order = native.commands().filter((c) => ['flush_dns_cache', 'disconnect', 'set_connection_mode', 'save_profile', 'connect'].includes(c));
    expect(order).toEqual(['flush_dns_cache', 'disconnect', 'set_connection_mode', 'save_profile']);
    expect(native.commands()).toContain('read_logs');
  });

  it('reconnects a failed connection, and without a profile records the error for every step', async () => {
    const native = fakeNative();
    native.state.phase = 'FAILED';
    useCoreStore().state.update((s) => ({ ...s, phase: 'FAILED' }));
    const settings = useSettingsStore();
    const done = settings.repairNetwork(['systemProxy', 'connection']);
    await answer(true);
    expect(await done).toEqual([
      { key: 'connection', error: 'native.importSubscriptionFirst' },
      { key: 'systemProxy', error: 'native.importSubscriptionFirst' },
    ]);
    expect(get(settings.networkError)).toBe('native.importSubscriptionFirst');
    expect(native.commands()).not.toContain('disconnect');

    withProfile();
    const again = settings.repairNetwork(['connection']);
    await answer(true);
    expect(await again).toEqual([{ key: 'connection' }]);
    expect(native.commands().slice(-4)).toContain('connect');
    expect(useCoreStore().snapshot.phase).toBe('CONNECTED');
    expect(get(settings.networkError)).toBe('');
  });

  it('answers null for no known action, while busy, or when the user refuses', async () => {
    fakeNative();
    const settings = useSettingsStore();
    expect(await settings.repairNetwork(['nothing'])).toBeNull();
    tunServiceBusy.set(true);
    expect(await settings.repairNetwork()).toBeNull();
    tunServiceBusy.set(false);
    const refused = settings.repairNetwork();
    expect((await answer(false)).details).toEqual(['secnet.actionConnection', 'secnet.actionProxy', 'secnet.actionDns']);
    expect(await refused).toBeNull();
    expect(useCoreStore().snapshot.busy).toBe(false);
  });
});

describe('launch at login', () => {
  it('waits for the boot read, confirms, flips and reads back; a failure is kept as text', async () => {
    const native = fakeNative();
    let enabled = false;
    native.transport
      .on('plugin:autostart|is_enabled', () => enabled)
      .on('plugin:autostart|enable', () => ((enabled = true), null))
      .on('plugin:autostart|disable', () => {
        throw 'cannot remove the entry';
      });
    const settings = useSettingsStore();
    await settings.toggleAutostart();
    expect(get(confirmations.current)).toBeNull();
    settings.autostartReady.set(true);
    const on = settings.toggleAutostart();
    expect((await answer(true)).body).toBe('confirmation.startupEnable');
    await on;
    expect(get(settings.autostartEnabled)).toBe(true);
    const off = settings.toggleAutostart();
    expect((await answer(true)).body).toBe('confirmation.startupDisable');
    await off;
    expect(get(settings.autostartEnabled)).toBe(true);
    expect(get(settings.autostartError)).toBe('cannot remove the entry');
    expect(get(settings.autostartBusy)).toBe(false);
  });
});

describe('stored records', () => {
  it('reads a stored network copy over the TUN defaults and compares key by key', () => {
    expect(storedNetwork({ proxyPort: 3000, allowLan: true })).toEqual({ proxyPort: 3000, allowLan: true, tun: { ...TUN_DEFAULTS } });
    expect(storedNetwork({ proxyPort: 3000, allowLan: true, tun: { mtu: 1400, extra: 1 } })!.tun).toMatchObject({ mtu: 1400, extra: 1, stack: 'corvelay-tun' });
    for (const bad of [null, [], 'x', { proxyPort: '3000', allowLan: true }, { proxyPort: 3000 }]) expect(storedNetwork(bad)).toBeNull();
    expect(sameNetwork({ proxyPort: 1, allowLan: false }, { proxyPort: 1, allowLan: false, tun: { ...TUN_DEFAULTS } })).toBe(true);
    expect(sameNetwork({ proxyPort: 1, allowLan: false, tun: { ipv6Chosen: true } }, { proxyPort: 1, allowLan: false })).toBe(false);
    expect(sameNetwork({ proxyPort: 1, allowLan: false }, null)).toBe(false);
  });

  it('keeps the valid fields of a security record and drops policies outside the three', () => {
    expect(sanitizeSecurity({ protectionMode: 'paranoid', dnsLeakProtection: false, ipv6Policy: 'block', maliciousDomainBlock: 'yes' })).toEqual({
      protectionMode: 'compat',
      dnsLeakProtection: false,
      ipv6Policy: 'block',
      maliciousDomainBlock: false,
    });
    expect(sanitizeSecurity([])).toBeNull();
    const long = 'x'.repeat(257);
    expect(sanitizePolicies({ '/usr/bin/a': 'direct', '/usr/bin/b': 'inherit', [long]: 'block', '': 'proxy', '/c': 'block' })).toEqual({ '/usr/bin/a': 'direct', '/c': 'block' });
    expect(sanitizePolicies('x')).toEqual({});
  });

  it('writes the security record before showing it, and keeps the old one when the write fails', async () => {
    const native = fakeNative();
    const settings = useSettingsStore();
    await settings.setNetworkSecurity({ ipv6Policy: 'proxyOnly' });
    expect(native.store.get('networkSecurity')).toEqual({ ...SECURITY_DEFAULTS, ipv6Policy: 'proxyOnly' });
    native.transport.on('set_client_setting', () => {
      throw 'error.preferencesNotSaved';
    });
    await expect(settings.setNetworkSecurity({ protectionMode: 'strict' })).rejects.toBe('error.preferencesNotSaved');
    expect(get(settings.networkSecurity).protectionMode).toBe('compat');
  });
});
