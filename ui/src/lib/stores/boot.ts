// The boot sequence that brings the interface in step with the native side before the window is
// shown, and its teardown. The order matters: preferences, settings, the subscription list and the
// active profile are in place before the window appears; crash recovery, tray, deep links, the
// update checker and the rule-set refresh start only after it.

import { get } from 'svelte/store';
import { bridge, commands } from '../ipc/bridge';
import type { Snapshot } from '../ipc/types';
import type { Unlisten } from '../ipc/transport';
import { makeMessage } from '../i18n/message';
import { notifier } from '../notify/notifier';
import { clientSettingsBackend, PREFERENCES_NOT_SAVED } from '../settings/clientSettings';
import { failure, useCoreStore } from '../settings/core';
import { storageGet } from '../settings/persisted';
import { migratePreferences } from '../settings/preferences';
import { platform } from '../platform';
import { useLogsStore } from './logs';
import { useSettingsStore } from './settings';
import { keepWellFormed, useCustomRulesStore, useSubscriptionsStore, type ExternalProfile } from './subscriptions';
import { useUiStore } from './ui';
import { useUpdateStore } from './update';
import { useWindowStore } from './window';
import { useProbeStore } from './nodes';

/**
 * What the tray sync, deep links and the update checker plug into the boot. Until they are
 * installed the boot runs without them.
 */
export interface BootHooks {
  allowTrayUpdates: () => void;
  stopTrayUpdates: () => void;
  queueTrayUpdate: () => void;
  onTrayAction: (action: string) => void;
  onDeepLinks: (urls: string[]) => void;
  startUpdateChecker: () => void;
  stopUpdateChecker: () => void;
}

export const bootHooks: BootHooks = {
  allowTrayUpdates: () => {},
  stopTrayUpdates: () => {},
  queueTrayUpdate: () => {},
  onTrayAction: () => {},
  onDeepLinks: () => {},
  startUpdateChecker: () => {},
  stopUpdateChecker: () => {},
};

export const DEEP_LINK_SCHEMES = ['zorvantel', 'clash', 'clashmeta'];

interface ConnectionApi {
  applySnapshot: (s: Snapshot) => void;
  activateExternal: (entry: ExternalProfile) => Promise<void>;
  persistPreferences: () => void;
  resumeAfterCrash: () => Promise<void>;
  markBooted: () => void;
}

const text = (e: unknown) => failure(e, String(e));

export function createBoot(conn: ConnectionApi) {
  const unlisten: Unlisten[] = [];

  async function bootstrap(): Promise<void> {
    const core = useCoreStore();
    const logs = useLogsStore();
    const win = useWindowStore();
    const settings = useSettingsStore();
    const subs = useSubscriptionsStore();
    const rules = useCustomRulesStore();
    const setMessage = core.setMessage;

    bootHooks.allowTrayUpdates();
    try {
      await rules.load();
    } catch (e) {
      core.showError(text(e));
    }
    win.startContextGuard();
    const b = await bridge();
    try {
      unlisten.push(await b.connection.onState(conn.applySnapshot));
    } catch (e) {
      logs.addActivity(makeMessage('log.stateReadFailed', { error: text(e) }));
    }
    try {
      unlisten.push(
        await b.connection.onProgress((stage) => core.state.update((s) => ({ ...s, connectionProgress: stage }))),
      );
    } catch {
      /* progress is a nicety */
    }
    void win.watchWindowSize().catch(() => {});
    // Read before the preference move below can rewrite it.
    const savedSubscriptions = storageGet('vesmark.subscriptions');
    clientSettingsBackend();

    let preferencesFound = false;
    try {
      preferencesFound = await migratePreferences();
      await win.loadRemembered();
      await notifier.loadNotificationsPreference();
    } catch (e) {
      setMessage(failure(e, PREFERENCES_NOT_SAVED));
    }
    bootHooks.queueTrayUpdate();

    const cmds = await commands();
    await Promise.all([
      (async () => {
        try {
          useUpdateStore().installedVersion.set(await cmds.appVersion());
        } catch {
          /* shown as unknown */
        }
      })(),
      (async () => {
        try {
          settings.autostartEnabled.set((await cmds.autostartEnabled()) === true);
          settings.autostartReady.set(true);
        } catch (e) {
          settings.autostartError.set(text(e));
        }
      })(),
      (async () => {
        try {
          conn.applySnapshot(await b.connection.state());
          logs.setNativeLines(await b.log.read());
        } catch (e) {
          logs.addActivity(makeMessage('log.stateReadFailed', { error: text(e) }));
        }
      })(),
      (async () => {
        await settings.loadNetworkAtBoot();
        try {
          await settings.loadSecurityAndPolicies();
        } catch (e) {
          setMessage(failure(e, PREFERENCES_NOT_SAVED));
        }
        try {
          const list = await subs.loadSubscriptionList();
          const kept = keepWellFormed(list);
          subs.externalProfiles.set(kept);
          if (kept.length !== list.length) await b.subscription.save(JSON.stringify(kept));
        } catch (e) {
          setMessage(makeMessage('error.subscriptionListFailed', { error: text(e) }));
        }
      })(),
    ]);

    try {
      const list = get(subs.externalProfiles);
      const id = await subs.readActiveSubscriptionId(savedSubscriptions, get(subs.activeExternalId));
      const chosen = id !== null ? list.find((e) => e.id === id) : preferencesFound ? undefined : list[0];
      subs.activeExternalId.set(chosen?.id ?? '');
      if (chosen) {
        await conn.activateExternal(chosen);
        setMessage('subscriptions.restored');
      }
      await b.connection.setMode(core.snapshot.connectionMode);
    } catch (e) {
      setMessage(makeMessage('error.restoreFailed', { error: text(e) }));
    }

    await win.revealAfterBoot().catch(() => {});
    void settings.refreshProxyDiagnostics();
    conn.markBooted();
    conn.persistPreferences();
    logs.addActivity('log.clientStarted');

    await Promise.all([
      conn.resumeAfterCrash(),
      (async () => {
        unlisten.push(await cmds.onTrayAction((a) => bootHooks.onTrayAction(a)));
        if (platform === 'linux' || platform === 'windows') {
          for (const scheme of DEEP_LINK_SCHEMES) await cmds.registerDeepLinkScheme(scheme).catch(() => {});
        }
        unlisten.push(await cmds.onDeepLink((urls) => bootHooks.onDeepLinks(urls)));
        const current = await cmds.currentDeepLinks();
        if (Array.isArray(current) && current.length > 0) bootHooks.onDeepLinks(current);
        bootHooks.queueTrayUpdate();
      })(),
    ]);
    bootHooks.startUpdateChecker();
    rules.start();
  }

  function teardown(): void {
    bootHooks.stopTrayUpdates();
    bootHooks.stopUpdateChecker();
    useCustomRulesStore().stop();
    useSubscriptionsStore().dispose();
    useWindowStore().teardown();
    useLogsStore().teardown();
    notifier.dismissNotice();
    useUiStore().teardown();
    useProbeStore().teardown();
    unlisten.splice(0).forEach((u) => u());
  }

  return { bootstrap, teardown };
}
