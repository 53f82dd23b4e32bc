// The store "settings": the interface's copy of the network settings and the records kept only in
// the client settings store (network security, application policies), launch at login and the
// system-proxy diagnosis. The settings page edits through the drafts kept here.

import { derived, get, writable } from 'svelte/store';
import { bridge, commands } from '../ipc/bridge';
import type { AppPolicy, NetworkSettings, PolicyResult, TunSettings } from '../ipc/types';
import { persistedState } from '../settings/persisted';
import { lens } from '../settings/lens';
import { readOrSeedSetting, writeClientSetting } from '../settings/clientSettings';
import { failure, useCoreStore } from '../settings/core';
import { parseProxyPort, parseRouteExclude, parseTunMtu } from '../settings/networkChecks';
import { confirmations } from '../notify/confirmations';
import { translate } from '../i18n/translate';
import { useI18nStore } from '../i18n/store';
import type { Message } from '../i18n/message';
import { useLogsStore } from './logs';
import { tunServiceBusy } from './tunService';
import { useConnectionStore } from './connection';
import { useSubscriptionsStore } from './subscriptions';

export { parseProxyPort, parseRouteExclude, parseTunMtu } from '../settings/networkChecks';

export const TUN_DEFAULTS: TunSettings = {
  stack: 'corvelay-tun',
  mtu: 1500,
  strictRoute: true,
  ipv6: false,
  autoRedirect: false,
  routeExclude: [],
  killSwitch: false,
  dnsMode: 'fakeip',
  dnsRemote: 'cloudflare',
  dnsDomestic: 'local',
};

export const NETWORK_DEFAULTS: NetworkSettings = { proxyPort: 2080, allowLan: false, tun: { ...TUN_DEFAULTS } };

export interface NetworkSecurity {
  protectionMode: 'compat' | 'balanced' | 'strict';
  dnsLeakProtection: boolean;
  ipv6Policy: 'follow' | 'proxyOnly' | 'block';
  maliciousDomainBlock: boolean;
}

export const SECURITY_DEFAULTS: NetworkSecurity = {
  protectionMode: 'compat',
  dnsLeakProtection: true,
  ipv6Policy: 'follow',
  maliciousDomainBlock: false,
};

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);

/** A stored network-settings value overlaid on the TUN defaults, or null when it has none. */
export function storedNetwork(v: unknown): NetworkSettings | null {
  if (!isObject(v) || typeof v.proxyPort !== 'number' || typeof v.allowLan !== 'boolean') return null;
  const tun = { ...TUN_DEFAULTS, ...(isObject(v.tun) ? (v.tun as Partial<TunSettings>) : {}) };
  return { proxyPort: v.proxyPort, allowLan: v.allowLan, tun };
}

export function sameNetwork(a: unknown, b: unknown): boolean {
  const x = storedNetwork(a);
  const y = storedNetwork(b);
  if (!x || !y) return false;
  return x.proxyPort === y.proxyPort && x.allowLan === y.allowLan && JSON.stringify(x.tun) === JSON.stringify(y.tun);
}

export function sanitizeSecurity(v: unknown): NetworkSecurity | null {
  if (!isObject(v)) return null;
  const pick = <T>(value: unknown, allowed: readonly T[], d: T): T => (allowed.includes(value as T) ? (value as T) : d);
  return {
    protectionMode: pick(v.protectionMode, ['compat', 'balanced', 'strict'] as const, SECURITY_DEFAULTS.protectionMode),
    dnsLeakProtection: typeof v.dnsLeakProtection === 'boolean' ? v.dnsLeakProtection : SECURITY_DEFAULTS.dnsLeakProtection,
    ipv6Policy: pick(v.ipv6Policy, ['follow', 'proxyOnly', 'block'] as const, SECURITY_DEFAULTS.ipv6Policy),
    maliciousDomainBlock:
      typeof v.maliciousDomainBlock === 'boolean' ? v.maliciousDomainBlock : SECURITY_DEFAULTS.maliciousDomainBlock,
  };
}

export function sanitizePolicies(v: unknown): Record<string, 'proxy' | 'direct' | 'block'> {
  const out: Record<string, 'proxy' | 'direct' | 'block'> = {};
  if (!isObject(v)) return out;
  for (const [k, p] of Object.entries(v)) {
    if (k.length >= 1 && k.length <= 256 && (p === 'proxy' || p === 'direct' || p === 'block')) out[k] = p;
  }
  return out;
}

export type RepairAction = 'connection' | 'systemProxy' | 'dns';
export const REPAIR_ACTIONS: readonly RepairAction[] = ['connection', 'systemProxy', 'dns'];
export interface RepairResult {
  key: RepairAction;
  error?: string;
}

/**
 * The record the interface sends natively. Every save from the interface carries the user's IPv6
 * choice: without the mark the native side would reset "ipv6" to off at the next start.
 */
export function withIpv6Choice(s: NetworkSettings): NetworkSettings {
  return { ...s, tun: { ...TUN_DEFAULTS, ...(s.tun ?? {}), ipv6Chosen: true } };
}

/** The confirmation lines of a network save, in their fixed order. */
export function networkSaveDetails(current: NetworkSettings, next: NetworkSettings, locale: string): Message[] {
  const cur = { ...TUN_DEFAULTS, ...(current.tun ?? {}) };
  const tun = { ...TUN_DEFAULTS, ...(next.tun ?? {}) };
  const details: Message[] = [`${translate(locale, 'settings.proxyPort')}: ${next.proxyPort}`];
  if (next.allowLan && !current.allowLan) details.push('confirmation.lanWarning');
  if (cur.killSwitch && !tun.killSwitch) details.push('confirmation.guardWarning');
  const known = new Set(cur.routeExclude);
  if (!tun.strictRoute || tun.routeExclude.some((e) => !known.has(e))) details.push('confirmation.routeWarning');
  return details;
}

// The native side answers "native.connectionBusy" while another operation holds the connection
// state; at boot that is a passing condition (a crash-recovery check, a tray action), not a reason
// to leave the network settings unloaded for the whole run.
export const BUSY_RETRY_MS = 250;
export const BUSY_ATTEMPTS = 40;

export async function retryWhileBusy<T>(op: () => Promise<T>, wait = BUSY_RETRY_MS, attempts = BUSY_ATTEMPTS): Promise<T> {
  for (let i = 1; ; i++) {
    try {
      return await op();
    } catch (e) {
      if (i >= attempts || !failure(e, '').includes('native.connectionBusy')) throw e;
      await new Promise((r) => setTimeout(r, wait));
    }
  }
}

function createSettingsStore() {
  const persisted = persistedState<{ showTraySpeed: boolean }>('vesmark.settings', { showTraySpeed: false }, ['showTraySpeed']);
  const networkSettings = writable<NetworkSettings>(structuredClone(NETWORK_DEFAULTS));
  const networkSecurity = writable<NetworkSecurity>({ ...SECURITY_DEFAULTS });
  const appPolicies = writable<Record<string, 'proxy' | 'direct' | 'block'>>({});
  const draftProxyPort = writable('2080');
  const draftAllowLan = writable(false);
  const draftTun = writable<TunSettings>({ ...TUN_DEFAULTS });
  const draftTunMtu = writable('1500');
  const draftTunExclude = writable('');
  const networkLoaded = writable(false);
  const networkError = writable('');
  const autostartEnabled = writable(false);
  const autostartReady = writable(false);
  const autostartBusy = writable(false);
  const autostartError = writable('');
  const proxyDiagnostic = writable('settings.checkingSystemProxy');
  const diagnosticBusy = writable(false);

  const networkDirty = derived(
    [networkSettings, draftProxyPort, draftAllowLan, draftTun, draftTunMtu, draftTunExclude],
    ([s, port, lan, tun, mtu, exclude]) => {
      const cur = s.tun ?? TUN_DEFAULTS;
      const keys = ['stack', 'strictRoute', 'ipv6', 'autoRedirect', 'killSwitch', 'dnsMode', 'dnsRemote', 'dnsDomestic'] as const;
      return (
        port !== String(s.proxyPort) ||
        lan !== s.allowLan ||
        keys.some((k) => tun[k] !== cur[k]) ||
        mtu.trim() !== String(cur.mtu) ||
        exclude.trim() !== cur.routeExclude.join('\n')
      );
    },
  );
  const localProxyAddress = derived(networkSettings, (s) => `127.0.0.1:${s.proxyPort}`);

  function applyNetworkSettings(s: NetworkSettings): void {
    const tun = { ...TUN_DEFAULTS, ...(s.tun ?? {}) };
    networkSettings.set({ ...s, tun });
    draftProxyPort.set(String(s.proxyPort));
    draftAllowLan.set(s.allowLan);
    draftTun.set({ ...tun, routeExclude: [...tun.routeExclude] });
    draftTunMtu.set(String(tun.mtu));
    draftTunExclude.set(tun.routeExclude.join('\n'));
  }

  /** Boot step: bring the stored copy and the native settings in step. */
  async function loadNetworkAtBoot(): Promise<void> {
    const b = await bridge();
    try {
      const native = await retryWhileBusy(() => b.network.loadSettings());
      const stored = await readOrSeedSetting<NetworkSettings>('networkSettings', native, storedNetwork);
      if (sameNetwork(stored, native)) {
        applyNetworkSettings(stored);
        networkLoaded.set(true);
        return;
      }
      // The native settings are known from here on: the form must not stay locked because the
      // stored copy could not be sent back.
      applyNetworkSettings(native);
      networkLoaded.set(true);
      applyNetworkSettings(await retryWhileBusy(() => b.network.saveSettings(stored)));
    } catch (e) {
      networkError.set(failure(e, String(e)));
    }
  }

  async function refreshProxyDiagnostics(): Promise<void> {
    if (get(diagnosticBusy)) return;
    diagnosticBusy.set(true);
    try {
      proxyDiagnostic.set(await (await bridge()).network.proxyDiagnostics());
    } catch (e) {
      proxyDiagnostic.set(failure(e, String(e)));
    } finally {
      diagnosticBusy.set(false);
    }
  }

  async function loadSecurityAndPolicies(): Promise<void> {
    networkSecurity.set(await readOrSeedSetting('networkSecurity', { ...SECURITY_DEFAULTS }, sanitizeSecurity));
    // An absent or damaged policy map reads as empty and is not written: the native side owns it.
    appPolicies.set(await readOrSeedSetting('appPolicies', {}, (v) => (isObject(v) ? sanitizePolicies(v) : {})));
  }

  async function setNetworkSecurity(partial: Partial<NetworkSecurity>): Promise<void> {
    const next = { ...get(networkSecurity), ...partial };
    await writeClientSetting('networkSecurity', next);
    networkSecurity.set(next);
  }

  const core = () => useCoreStore();
  const coreBusy = () => core().snapshot.busy;
  const connected = () => get(core().connected);
  const setBusy = (busy: boolean) => core().state.update((s) => ({ ...s, busy }));
  const locale = () => get(useI18nStore().locale);
  const text = (e: unknown) => failure(e, String(e));

  /** The drafts as a record; throws the key of the first value that fails its check. */
  function draftCandidate(): NetworkSettings {
    const proxyPort = parseProxyPort(get(draftProxyPort));
    const mtu = parseTunMtu(get(draftTunMtu));
    const routeExclude = parseRouteExclude(get(draftTunExclude));
    return { proxyPort, allowLan: get(draftAllowLan), tun: { ...get(draftTun), mtu, routeExclude } };
  }

  async function storeSaved(answer: NetworkSettings): Promise<void> {
    applyNetworkSettings(answer);
    await writeClientSetting('networkSettings', answer);
  }

  async function saveNetworkSettings(): Promise<void> {
    if (coreBusy() || connected() || !get(networkLoaded)) return;
    networkError.set('');
    setBusy(true);
    try {
      let candidate: NetworkSettings;
      try {
        candidate = draftCandidate();
      } catch (key) {
        networkError.set(text(key));
        return;
      }
      const ok = await confirmations.request({
        title: 'confirmation.networkTitle',
        body: 'confirmation.networkBody',
        confirmLabel: 'settings.saveNetworkSettings',
        details: networkSaveDetails(get(networkSettings), candidate, locale()),
      });
      if (!ok) return;
      const answer = await (await bridge()).network.saveSettings(withIpv6Choice(candidate));
      await storeSaved(answer);
      core().setMessage('settings.networkSaved');
    } catch (e) {
      networkError.set(text(e));
    } finally {
      setBusy(false);
    }
  }

  async function setTunProtection(partial: Partial<TunSettings>): Promise<void> {
    if (coreBusy() || connected() || !get(networkLoaded) || core().snapshot.connectionMode !== 'tun') return;
    setBusy(true);
    networkError.set('');
    try {
      const current = get(networkSettings);
      const cur = { ...TUN_DEFAULTS, ...(current.tun ?? {}) };
      const details: Message[] = cur.killSwitch && partial.killSwitch === false ? ['confirmation.guardWarning'] : [];
      const ok = await confirmations.request({ title: 'confirmation.networkTitle', body: 'confirmation.networkBody', details });
      if (!ok) return;
      const next = withIpv6Choice({ ...current, tun: { ...cur, ...partial } });
      await storeSaved(await (await bridge()).network.saveSettings(next));
    } catch (e) {
      networkError.set(text(e));
    } finally {
      setBusy(false);
    }
  }

  async function setAppPolicy(app: string, policy: AppPolicy): Promise<PolicyResult> {
    if (!app || coreBusy() || get(tunServiceBusy)) throw 'native.connectionBusy';
    setBusy(true);
    try {
      const answer = await (await bridge()).network.setApplicationPolicy(app, policy);
      appPolicies.set(answer.policies);
      return answer;
    } catch (e) {
      await useConnectionStore().reconcileConnectionError(e);
      throw e;
    } finally {
      setBusy(false);
    }
  }

  async function repairNetwork(
    actions: readonly string[] = REPAIR_ACTIONS,
    onStep?: (step: RepairAction) => void,
  ): Promise<RepairResult[] | null> {
    const chosen = (['dns', 'connection', 'systemProxy'] as const).filter((a) => actions.includes(a));
    if (coreBusy() || get(tunServiceBusy) || chosen.length === 0) return null;
    setBusy(true);
    networkError.set('');
    try {
      const LINES: Record<RepairAction, string> = {
        connection: 'secnet.actionConnection',
        systemProxy: 'secnet.actionProxy',
        dns: 'secnet.actionDns',
      };
      const ok = await confirmations.request({
        title: 'secnet.repairTitle',
        body: 'secnet.repairConfirm',
        details: REPAIR_ACTIONS.filter((a) => chosen.includes(a)).map((a) => LINES[a]),
      });
      if (!ok) return null;
      const b = await bridge();
      const results: RepairResult[] = [];
      if (chosen.includes('dns')) {
        onStep?.('dns');
        try {
          await b.network.flushDnsCache();
          results.push({ key: 'dns' });
        } catch (e) {
          results.push({ key: 'dns', error: text(e) });
        }
      }
      const rebuild = chosen.filter((a): a is 'connection' | 'systemProxy' => a !== 'dns');
      if (rebuild.length > 0) {
        rebuild.forEach((a) => onStep?.(a));
        const conn = useConnectionStore();
        try {
          const profileLoaded = get(useSubscriptionsStore().rawProfile) !== '';
          const reconnect = connected() || (rebuild.includes('connection') && core().snapshot.phase === 'FAILED');
          if (reconnect && !profileLoaded) throw 'native.importSubscriptionFirst';
          const mode = core().snapshot.connectionMode;
          conn.applySnapshot(await b.connection.disconnect());
          await b.connection.setMode(mode);
          if (profileLoaded) await b.profile.save(conn.buildProfileConfig());
          if (reconnect) conn.applySnapshot(await b.connection.connect(mode));
          rebuild.forEach((key) => results.push({ key }));
        } catch (e) {
          rebuild.forEach((key) => results.push({ key, error: text(e) }));
          await conn.reconcileConnectionError(e);
        }
      }
      networkError.set(results.find((r) => r.error)?.error ?? '');
      try {
        useLogsStore().setNativeLines(await b.log.read());
      } catch {
        /* the lines stay as they were */
      }
      return results;
    } finally {
      setBusy(false);
    }
  }

  async function toggleAutostart(): Promise<void> {
    if (!get(autostartReady) || get(autostartBusy)) return;
    autostartBusy.set(true);
    autostartError.set('');
    try {
      const enabled = get(autostartEnabled);
      const ok = await confirmations.request({
        title: 'confirmation.startupTitle',
        body: enabled ? 'confirmation.startupDisable' : 'confirmation.startupEnable',
      });
      if (!ok) return;
      const cmds = await commands();
      await (enabled ? cmds.autostartDisable() : cmds.autostartEnable());
      autostartEnabled.set((await cmds.autostartEnabled()) === true);
    } catch (e) {
      autostartError.set(text(e));
    } finally {
      autostartBusy.set(false);
    }
  }

  return {
    networkSettings,
    networkSecurity,
    appPolicies,
    draftProxyPort,
    draftAllowLan,
    draftTun,
    draftTunMtu,
    draftTunExclude,
    networkLoaded,
    networkError,
    showTraySpeed: lens(persisted, 'showTraySpeed'),
    autostartEnabled,
    autostartReady,
    autostartBusy,
    autostartError,
    proxyDiagnostic,
    diagnosticBusy,
    networkDirty,
    localProxyAddress,
    applyNetworkSettings,
    loadNetworkAtBoot,
    loadSecurityAndPolicies,
    refreshProxyDiagnostics,
    setNetworkSecurity,
    saveNetworkSettings,
    setTunProtection,
    setAppPolicy,
    repairNetwork,
    toggleAutostart,
  };
}

export type SettingsStore = ReturnType<typeof createSettingsStore>;
let instance: SettingsStore | null = null;

export function useSettingsStore(): SettingsStore {
  return (instance ??= createSettingsStore());
}

export function resetSettingsStore(): void {
  instance = null;
}
