// What the interface knows of the privileged TUN service, and its installation and removal. The
// connection flows make sure the service is ready before a TUN connect; only one installation or
// removal runs at a time.

import { get, writable } from 'svelte/store';
import { commands } from '../ipc/bridge';
import type { ServiceStatus } from '../ipc/types';
import { translate } from '../i18n/translate';
import { notifier } from '../notify/notifier';
import { failure } from '../settings/core';

export const INITIAL_TUN_STATUS: ServiceStatus = {
  ready: false,
  running: false,
  outdated: false,
  message: 'tun.tunServiceHasNotBeen',
};

export const tunServiceStatus = writable<ServiceStatus>({ ...INITIAL_TUN_STATUS });
export const tunServiceBusy = writable(false);
let outdatedNoticeShown = false;

export async function refreshTunServiceStatus(): Promise<ServiceStatus> {
  const status = await (await commands()).tunServiceStatus();
  tunServiceStatus.set(status);
  return status;
}

function tell(locale: string, kind: 'success' | 'error', inApp: string, desktop: string): void {
  void notifier.show({ kind, body: translate(locale, inApp), nativeBody: translate(locale, desktop), native: true });
}

export async function installTunService(locale: string): Promise<ServiceStatus> {
  if (get(tunServiceBusy)) throw 'tun.busy';
  tunServiceBusy.set(true);
  try {
    // Asked before the privilege prompt, so the outcome can be reported after it.
    await notifier.prepareNotifications().catch(() => {});
    try {
      const status = await (await commands()).installTunService();
      tunServiceStatus.set(status);
      tell(locale, 'success', 'tun.tunServiceInstalled', 'tun.tunServiceInstalled');
      return status;
    } catch (e) {
      await refreshTunServiceStatus().catch(() => {});
      tell(locale, 'error', failure(e, String(e)), 'tun.tunServiceInstallationDidNot');
      throw e;
    }
  } finally {
    tunServiceBusy.set(false);
  }
}

export async function ensureTunService(locale: string): Promise<void> {
  const status = await refreshTunServiceStatus();
  if (!status.ready) {
    await installTunService(locale);
    return;
  }
  if (status.outdated && !outdatedNoticeShown) {
    outdatedNoticeShown = true;
    try {
      void notifier.show({ kind: 'info', body: translate(locale, 'tun.serviceOutdatedNotice'), native: false });
    } catch {
      /* the notice is a courtesy */
    }
  }
}

export async function uninstallTunService(locale: string): Promise<void> {
  if (get(tunServiceBusy)) return;
  tunServiceBusy.set(true);
  try {
    const status = await (await commands()).uninstallTunService();
    tunServiceStatus.set(status);
    tell(locale, 'success', 'tun.tunServiceUninstalled', 'tun.tunServiceUninstalled');
  } catch (e) {
    tell(locale, 'error', failure(e, String(e)), 'tun.tunServiceRemovalDidNot');
  } finally {
    tunServiceBusy.set(false);
  }
}

/** Back to the state of a fresh page (tests). */
export function resetTunService(): void {
  tunServiceStatus.set({ ...INITIAL_TUN_STATUS });
  tunServiceBusy.set(false);
  outdatedNoticeShown = false;
}
