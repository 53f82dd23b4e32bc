// Answers other devices that ask to pull this device's subscriptions: the user is asked (with the
// asking device's name and fingerprint), and only a yes sends the payload. A question left open is a
// no shortly before the service's 30 s run out (counted from its arrival), and it leaves the screen;
// should the service have given up on it first, it leaves quietly.

import { get } from 'svelte/store';
import { useI18nStore } from '../i18n/store';
import { bridge } from '../ipc/bridge';
import type { PairRequestView } from '../ipc/types';
import { confirmations } from '../notify/confirmations';
import { notifier } from '../notify/notifier';
import { failure } from '../settings/core';
import { useSubscriptionsStore } from '../stores/subscriptions';

export const SYNC_ANSWER_MS = 28_000;

/** Subscribes to sync requests; the returned function ends the subscription. */
export function installSyncRequestHandler(): () => void {
  let active = true;
  let unlisten: (() => void) | null = null;

  async function answer(request: PairRequestView): Promise<void> {
    const owned = confirmations.requestOwned({
      title: 'lan.syncReqTitle',
      body: { key: 'lan.syncReqBody', values: { alias: request.peerAlias } },
      confirmLabel: 'common.allow',
      details: ['lan.syncReqHint', { key: 'lan.syncReqFingerprint', values: { fingerprint: request.peerFingerprint } }],
    });
    let expired = false;
    const timer = setTimeout(() => {
      expired = true;
      owned.cancel();
    }, SYNC_ANSWER_MS);
    let allowed: boolean;
    try {
      allowed = await owned.result;
    } finally {
      clearTimeout(timer);
    }
    if (!active) return;
    try {
      const lan = (await bridge()).lan;
      if (allowed) await lan.respondSync(request.requestId, true, useSubscriptionsStore().buildLanSyncPayload());
      else await lan.respondSync(request.requestId, false, '');
    } catch (e) {
      if (active && !expired) void notifier.show({ kind: 'error', body: get(useI18nStore().translator)(failure(e, String(e))), native: false });
    }
  }

  void bridge()
    .then((b) => b.lan.onSync((request) => {
      if (active) void answer(request);
    }))
    .then((u) => {
      if (active) unlisten = u;
      else u();
    })
    .catch(() => {});

  return () => {
    active = false;
    unlisten?.();
    unlisten = null;
  };
}
