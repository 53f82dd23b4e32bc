// The store "update": the installed version, the update settings, checks on a schedule and on request,
// the offered update, and its installation through the native updater, which downloads the package,
// refuses it unless its signature verifies, and unpacks it (through the privilege prompt, once the user
// agreed, for an installation they cannot write); the client then restarts.

import { get, writable } from 'svelte/store';
import { confirmations } from '../notify/confirmations';
import { bridge, commands } from '../ipc/bridge';
import { useConnectionStore } from './connection';
import { failure, useCoreStore } from '../settings/core';
import { readClientSetting, writeClientSetting } from '../settings/clientSettings';
import { encodeMessage } from '../i18n/message';
import { decodeMessage } from '../i18n/translate';

export interface UpdateSettings {
  automatic: boolean;
  intervalHours: number;
  viaProxy: boolean;
  endpoint: string;
  downloadBase: string;
  [more: string]: unknown;
}

export const UPDATE_DEFAULTS: UpdateSettings = { automatic: true, intervalHours: 6, viaProxy: false, endpoint: '', downloadBase: '' };
const SETTINGS_KEY = 'appUpdateSettings';
const FIRST_CHECK_MS = 15_000;

function httpsUrl(text: string, allowQuery: boolean): boolean {
  try {
    const u = new URL(text);
    return u.protocol === 'https:' && u.hostname !== '' && !u.username && !u.password && !u.hash &&
      (allowQuery || (u.search === '' && !text.includes('?')));
  } catch {
    return false;
  }
}

/** The record when readable: boolean switches, an interval of 1 to 168, and valid or empty URLs. */
export function sanitizeUpdateSettings(v: unknown): UpdateSettings | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  const n = r.intervalHours;
  if (typeof r.automatic !== 'boolean' || typeof r.viaProxy !== 'boolean') return null;
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 1 || n > 168) return null;
  if (typeof r.endpoint !== 'string' || (r.endpoint !== '' && !httpsUrl(r.endpoint, true))) return null;
  if (typeof r.downloadBase !== 'string' || (r.downloadBase !== '' && !httpsUrl(r.downloadBase, false))) return null;
  return { ...(r as UpdateSettings) };
}

export interface UpdateOfferView {
  version: string;
  notes: string;
}

function createUpdateStore() {
  const installedVersion = writable('0.1.0');
  const checkingUpdates = writable(false);
  const installingUpdate = writable(false);
  const updateOffer = writable<UpdateOfferView | null>(null);
  const updateStatus = writable('');
  const settings = writable<UpdateSettings>({ ...UPDATE_DEFAULTS });
  const loaded = writable(false);
  const downloaded = writable(0);
  const total = writable(0);
  const stage = writable<'idle' | 'download' | 'install'>('idle');

  let pending: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = true;
  let generation = 0;

  async function closeHandle(rid: number | null) {
    if (rid === null) return;
    try {
      await (await commands()).closeUpdate(rid);
    } catch {
      // already gone
    }
  }

  async function load() {
    if (get(loaded)) return;
    settings.set(await readClientSetting(SETTINGS_KEY, { ...UPDATE_DEFAULTS }, sanitizeUpdateSettings));
    loaded.set(true);
  }

  function schedule(first: boolean) {
    if (timer) clearTimeout(timer);
    timer = null;
    if (stopped || !get(settings).automatic) return;
    timer = setTimeout(async () => {
      timer = null;
      await checkUpdates(true);
      schedule(false);
    }, first ? FIRST_CHECK_MS : get(settings).intervalHours * 3_600_000);
  }

  async function saveSettings(next: UpdateSettings) {
    if (get(checkingUpdates) || get(installingUpdate)) return;
    const clean = sanitizeUpdateSettings(next);
    if (!clean) throw 'customRules.invalidUrl';
    await writeClientSetting(SETTINGS_KEY, clean);
    settings.set(clean);
    loaded.set(true);
    const old = pending;
    pending = null;
    updateOffer.set(null);
    await closeHandle(old);
    schedule(false);
  }

  async function checkUpdates(silent = false) {
    if (get(checkingUpdates) || get(installingUpdate)) return;
    checkingUpdates.set(true);
    const gen = generation;
    updateStatus.set('');
    let built: number | null = null;
    try {
      await load();
      if (gen !== generation) return;
      const s = get(settings);
      if (silent && s.viaProxy && !get(useCoreStore().connected)) return;
      const offer = await (await commands()).checkAppUpdate(s.endpoint, s.downloadBase, s.viaProxy);
      if (offer) built = offer.rid;
      if (gen !== generation) return;
      const old = pending;
      pending = null;
      await closeHandle(old);
      if (gen !== generation) return;
      updateOffer.set(null);
      if (!offer) {
        updateStatus.set('settings.updateUpToDate');
      } else {
        pending = offer.rid;
        built = null;
        updateOffer.set({ version: offer.version, notes: offer.body ?? '' });
      }
    } catch (e) {
      if (gen !== generation) return;
      const text = failure(e, '');
      updateStatus.set(text);
      if (!silent) useCoreStore().showError(text || 'error.updateCheckFailed');
    } finally {
      await closeHandle(built);
      checkingUpdates.set(false);
    }
  }

  async function installUpdate() {
    const offer = get(updateOffer);
    const core = useCoreStore();
    if (pending === null || !offer || get(checkingUpdates) || get(installingUpdate) || core.snapshot.busy) return;
    installingUpdate.set(true);
    let wasConnected = false;
    try {
      const ok = await confirmations.request({
        title: 'confirmation.updateTitle',
        body: { key: 'confirmation.updateBody', values: { version: offer.version } },
        confirmLabel: 'settings.installUpdate',
      });
      if (!ok) return;
      if (core.snapshot.busy) throw 'native.connectionBusy';
      downloaded.set(0);
      total.set(0);
      stage.set('download');
      const c = await commands();
      const rid = pending;
      const unlisten = await c.onUpdateDownload((e) => {
        if (e.rid !== rid) return;
        if (e.event === 'Started') total.set(e.data.contentLength ?? 0);
        else if (e.event === 'Progress') downloaded.update((d) => d + e.data.chunkLength);
      });
      // The connection stays up while the package downloads; the native side keeps it only verified.
      // An installation this user cannot write is refused before anything is fetched; when the
      // privilege prompt can install it, the user is asked first, and only a yes downloads.
      let elevated = false;
      try {
        try {
          await c.downloadUpdate(rid);
        } catch (e) {
          const system = typeof e === 'string' ? decodeMessage(e) : null;
          if (system?.key !== 'updates.needsAdministrator') throw e;
          stage.set('idle');
          const yes = await confirmations.request({
            title: 'updates.administratorTitle',
            body: system,
            confirmLabel: 'updates.installAsAdministrator',
          });
          if (!yes) throw encodeMessage({ key: 'updates.prefixNotWritable', values: system.values });
          elevated = true;
          stage.set('download');
          await c.downloadUpdate(rid, true);
        }
      } finally {
        unlisten();
      }
      // Prepare: take busy, remember the connection, disconnect.
      if (core.snapshot.busy) throw 'native.connectionBusy';
      const conn = useConnectionStore();
      const b = await bridge();
      core.state.update((st) => ({ ...st, busy: true }));
      wasConnected = get(core.connected);
      try {
        await writeClientSetting('appUpdateResume', { connected: wasConnected, version: offer.version, at: Date.now() });
        conn.applySnapshot(await b.connection.disconnect());
        stage.set('install');
        updateStatus.set('settings.installingUpdate');
        await c.installUpdate(pending, elevated);
        await c.relaunch();  // the process is replaced; busy stays held until then
      } catch (e) {
        // Recover: back to the connection the user had; the resume record goes and busy is released
        // whatever happens, so that a stale record cannot reconnect at the next start.
        let recoveryError: unknown = null;
        try {
          conn.applySnapshot(await b.connection.state());
          if (wasConnected && !get(core.connected)) {
            await b.profile.save(conn.buildProfileConfig());
            conn.applySnapshot(await b.connection.connect(core.snapshot.connectionMode));
          }
        } catch (r) {
          recoveryError = r;
        }
        try {
          await writeClientSetting('appUpdateResume', null);
        } catch (r) {
          recoveryError ??= r;
        } finally {
          core.state.update((st) => ({ ...st, busy: false }));
        }
        const first = failure(e, '');
        throw recoveryError === null ? first : `${first}; ${failure(recoveryError, '')}`;
      }
    } catch (e) {
      const text = failure(e, '');
      updateStatus.set(text);
      core.showError(text || 'error.updateInstallFailed');
    } finally {
      installingUpdate.set(false);
      stage.set('idle');
    }
  }

  async function start() {
    stopped = false;
    try {
      await load();
      // After an update's relaunch: reconnect once when the client was connected before it.
      const record = await readClientSetting<Record<string, unknown> | null>('appUpdateResume', null, (v) =>
        typeof v === 'object' ? (v as Record<string, unknown> | null) : null);
      if (record) {
        await writeClientSetting('appUpdateResume', null);
        const at = record.at;
        const fresh = typeof record.connected === 'boolean' && typeof record.version === 'string' &&
          typeof at === 'number' && at <= Date.now() && Date.now() - at < 86_400_000;
        if (fresh && record.connected === true && !get(useCoreStore().connected)) await useConnectionStore().toggle();
      }
      schedule(true);
    } catch (e) {
      useCoreStore().showError(failure(e, 'error.updateCheckFailed'));
    }
  }

  function stop() {
    stopped = true;
    generation++;
    if (timer) clearTimeout(timer);
    timer = null;
    if (!get(installingUpdate)) {
      updateOffer.set(null);
      const old = pending;
      pending = null;
      void closeHandle(old);
    }
  }

  return {
    installedVersion, checkingUpdates, installingUpdate, updateOffer, updateStatus, settings, loaded,
    downloaded, total, stage, load, saveSettings, checkUpdates, installUpdate, start, stop,
  };
}

export type UpdateStore = ReturnType<typeof createUpdateStore>;
let instance: UpdateStore | null = null;

export function useUpdateStore(): UpdateStore {
  return (instance ??= createUpdateStore());
}

export function resetUpdateStore(): void {
  instance = null;
}
