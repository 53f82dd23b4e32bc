// The store "subscriptions": the imported subscriptions and the active one, every user action on
// them, the automatic re-download and provider refresh timers, deep-link imports and the LAN sync
// payload. The list in memory is only replaced after `save_subscriptions` succeeded, so memory
// never shows a list the file does not hold. The core store's `busy` flag keeps actions apart;
// background runs skip instead of waiting.

import { derived, get, writable } from 'svelte/store';
import { bridge, type Bridge } from '../ipc/bridge';
import { makeMessage, type Message } from '../i18n/message';
import { useI18nStore } from '../i18n/store';
import { useCoreStore } from '../settings/core';
import { storageGet } from '../settings/persisted';
import { clientSettingsBackend, PREFERENCES_NOT_SAVED, settingsStoreUsable, type ClientSettingsBackend } from '../settings/clientSettings';
import { notifier } from '../notify/notifier';
import { confirmations } from '../notify/confirmations';
import { useUiStore } from '../stores/ui';
import { useWindowStore } from '../stores/window';
import { addActivity } from './activity';
import { parseDeepLink } from './deepLink';
import { errorText, isObject, keyError, type JsonObject } from './errors';
import { AUTOMATIC_NODE_ID, initialNode } from './nodes';
import { convertToEngineConfig, isNode, normalizeEngineConfig, providerRefreshInterval } from './normalize';
import { useSelection } from './selection';
import { parseUsageHeader, type SubscriptionUsage } from './usage';
import { useConnectionStore, applySnapshot, CONNECTION_BUSY } from './connection';

export interface SubscriptionEntry {
  id: string;
  name: string;
  url: string;
  raw: string;
  sourceRaw?: string;
  providerAutoUpdate?: boolean;
  autoUpdateHours?: number;
  updatedAt: string;
  usage?: SubscriptionUsage;
}

export interface DialogHandle {
  open(): void;
  close(): void;
}

export interface SubscriptionsState {
  externalProfiles: SubscriptionEntry[];
  activeExternalId: string;
  profileKind: 'external' | 'vesmark';
  rawProfile: string;
  subUrl: string;
  newProfileName: string;
  newProfileUrl: string;
  newProfileAutoUpdateHours: number;
  selectedFile: File | null;
  profileError: Message;
  importRequest: { url: string; name: string } | { code: string } | null;
  importTarget: { name: string; host: string } | null;
  importError: Message;
}

export const SUBSCRIPTIONS_KEY = 'vesmark.subscriptions';
export const AUTO_UPDATE_HOURS = [0, 1, 6, 12, 24, 48] as const;
const HOUR_MS = 3_600_000;
const MIN_AUTO_UPDATE_DELAY = 60_000;
const MIN_PROVIDER_DELAY = 1_000;

const nowIso = () => new Date().toISOString();
const newId = () => crypto.randomUUID();

// ---- list loading (start-up) ---------------------------------------------------------------

export interface ListOptions {
  /** Whether the settings store could be read and written at start-up. */
  settingsUsable?: boolean;
}

export async function clearLegacySubscriptions(settings: ClientSettingsBackend): Promise<void> {
  try {
    if ((await settings.get('subscriptions')) !== null) await settings.set('subscriptions', null);
  } catch {
    /* the old copy is harmless */
  }
}

export async function loadSubscriptionList(
  subscription: Bridge['subscription'],
  settings: ClientSettingsBackend,
  options: ListOptions = {},
): Promise<SubscriptionEntry[]> {
  const parse = (text: string): unknown => {
    try {
      return JSON.parse(text);
    } catch {
      throw keyError('native.subscriptionListInvalid');
    }
  };
  const value = parse(await subscription.load());
  if (Array.isArray(value)) {
    await clearLegacySubscriptions(settings);
    return value;
  }
  if (value !== null) throw keyError('native.subscriptionListInvalid');
  if (!(options.settingsUsable ?? settingsStoreUsable())) throw keyError(PREFERENCES_NOT_SAVED);
  const legacy = await settings.get('subscriptions');
  if (legacy === null || legacy === undefined) return [];
  if (!Array.isArray(legacy)) throw keyError('native.subscriptionListInvalid');
  const text = JSON.stringify(legacy);
  await subscription.save(text);
  if (JSON.stringify(parse(await subscription.load())) !== text) throw keyError(PREFERENCES_NOT_SAVED);
  await clearLegacySubscriptions(settings);
  return legacy;
}

export async function readActiveSubscriptionId(
  settings: ClientSettingsBackend,
  storedText: string | null,
  fallback?: string | null,
): Promise<string | null> {
  const v = await settings.get('activeSubscriptionId');
  if (v !== null && v !== undefined) {
    if (typeof v !== 'string') throw keyError(PREFERENCES_NOT_SAVED);
    return v;
  }
  if (storedText) {
    try {
      const o = JSON.parse(storedText);
      if (isObject(o) && typeof o.activeExternalId === 'string') return o.activeExternalId;
    } catch {
      /* unreadable view state */
    }
  }
  return fallback ?? null;
}

export async function writeActiveSubscriptionId(settings: ClientSettingsBackend, id: string): Promise<void> {
  await settings.set('activeSubscriptionId', id);
}

/** Entries whose id, name, url, raw and updatedAt are text. */
export function wellFormedEntries(list: unknown[]): SubscriptionEntry[] {
  return list.filter(
    (e): e is SubscriptionEntry =>
      isObject(e) && ['id', 'name', 'url', 'raw', 'updatedAt'].every((k) => typeof e[k] === 'string'),
  );
}

// ---- the store ------------------------------------------------------------------------------

function createSubscriptionsStore() {
  let storedActive = '';
  try {
    const o = JSON.parse(storageGet(SUBSCRIPTIONS_KEY) ?? 'null');
    if (isObject(o) && typeof o.activeExternalId === 'string') storedActive = o.activeExternalId;
  } catch {
    /* unreadable view state */
  }
  const state = writable<SubscriptionsState>({
    externalProfiles: [],
    activeExternalId: storedActive,
    profileKind: 'vesmark',
    rawProfile: '',
    subUrl: '',
    newProfileName: '',
    newProfileUrl: '',
    newProfileAutoUpdateHours: 0,
    selectedFile: null,
    profileError: '',
    importRequest: null,
    importTarget: null,
    importError: '',
  });
  // Only the active id is view state kept in local storage.
  let lastSaved = storedActive;
  state.subscribe((s) => {
    if (s.activeExternalId === lastSaved) return;
    lastSaved = s.activeExternalId;
    try {
      globalThis.localStorage?.setItem(SUBSCRIPTIONS_KEY, JSON.stringify({ activeExternalId: s.activeExternalId }));
    } catch {
      /* storage unavailable */
    }
  });

  const currentExternal = derived(state, (s) => s.externalProfiles.find((e) => e.id === s.activeExternalId));
  const profileLabel = derived(state, (s): Message => {
    if (s.profileKind !== 'external') return 'overview.noActiveSubscription';
    const e = s.externalProfiles.find((x) => x.id === s.activeExternalId);
    return e?.name ? e.name : 'subscriptions.generic';
  });

  const core = useCoreStore();
  const i18n = useI18nStore();
  const selection = useSelection();
  const conn = () => useConnectionStore();
  const dialogs: { profileDialog?: DialogHandle; importDialog?: DialogHandle; profileNameInput?: { focus(): void } } = {};
  let stopped = false;
  let autoTimer: ReturnType<typeof setTimeout> | null = null;
  let providerTimer: ReturnType<typeof setTimeout> | null = null;
  let autoRunning = false;

  const snap = () => get(state);
  const patch = (p: Partial<SubscriptionsState>) => state.update((s) => ({ ...s, ...p }));
  const busy = () => core.snapshot.busy;
  const setBusy = (v: boolean) => core.state.update((s) => ({ ...s, busy: v }));
  const connected = () => get(core.connected);
  const t = (m: Message) => i18n.tx(m);

  function replaceList(list: SubscriptionEntry[]): void {
    patch({ externalProfiles: list });
    armAutoUpdate();
  }

  async function normalizeExternalRaw(text: string, force = true): Promise<string> {
    const b = await bridge();
    const onSkipped = (names: string[]) => {
      if (!force) return;
      const message = makeMessage('subscriptions.skippedSsrNodes', { count: names.length, names: names.join('\u3001') });
      addActivity(message);
      void notifier.show({ kind: 'info', body: t(message), native: false });
    };
    const result = await convertToEngineConfig(
      text,
      (raw) => b.subscription.convert(raw),
      onSkipped,
      (r) => b.subscription.fetchProvider(r.url, r.headers, r.interval, force, r.format, r.behavior, r.sizeLimit),
    );
    await b.subscription.validate(result);
    return result;
  }

  async function persistExternal(list: SubscriptionEntry[] = snap().externalProfiles): Promise<void> {
    await (await bridge()).subscription.save(JSON.stringify(list));
  }

  async function persistActiveProfile(id: string): Promise<void> {
    await writeActiveSubscriptionId(clientSettingsBackend(), id);
  }

  async function activateExternal(entry: SubscriptionEntry, reconnect = false): Promise<void> {
    const { config, nodes } = normalizeEngineConfig(entry.raw);
    const wasUp = connected();
    const mode = core.snapshot.connectionMode;
    if (wasUp) await conn().disconnect();
    const changed = snap().activeExternalId !== entry.id;
    patch({ profileKind: 'external', activeExternalId: entry.id, rawProfile: entry.raw, subUrl: entry.url });
    selection.nodes.set(nodes);
    selection.selectedNode.set(initialNode(config, conn().cachedNode(nodes, false), nodes));
    selection.chain.set(conn().cachedChain(nodes));
    selection.chainGroups.set(conn().cachedChainGroups());
    selection.clearProbeTables();
    selection.cancelProbes();
    await (await bridge()).profile.save(conn().buildProfileConfig());
    await persistActiveProfile(entry.id);
    if (reconnect && wasUp) await conn().connect(mode);
    core.setMessage(makeMessage('subscriptions.nowUsing', { name: entry.name }));
    addActivity(makeMessage('log.subscriptionSwitched', { name: entry.name }));
    if (changed) armProviderRefresh();
  }

  async function confirm(title: string, body: Message, confirmLabel: string, extra: { danger?: boolean; details?: Message[] } = {}) {
    return confirmations.request({ title, body, confirmLabel, ...extra });
  }

  async function selectProfile(entry: SubscriptionEntry): Promise<void> {
    if (busy()) return;
    setBusy(true);
    try {
      if (connected()) {
        const ok = await confirm('confirmation.switchTitle', makeMessage('confirmation.switchBody', { name: entry.name }), 'subscriptions.useSubscription');
        if (!ok) return;
      }
      await activateExternal(entry);
    } catch (e) {
      core.setMessage(makeMessage('error.subscriptionSwitchFailed', { error: errorText(e) }));
    } finally {
      setBusy(false);
    }
  }

  async function addExternal(fromDeepLink = false): Promise<void> {
    if (busy()) return;
    let name = snap().newProfileName.trim();
    let url = snap().newProfileUrl.trim();
    const file = snap().selectedFile;
    if (!file && /^(clash|clashmeta):/i.test(url)) {
      const link = parseDeepLink(url);
      if (link?.kind !== 'importUrl') {
        patch({ profileError: 'deepLink.rejected' });
        return;
      }
      url = link.url;
      if (!name) name = link.name || t('deepLink.importedName');
    }
    if (!name || (!url && !file)) {
      patch({ profileError: 'subscriptions.formIncomplete' });
      return;
    }
    setBusy(true);
    patch({ profileError: '' });
    try {
      if (connected() && !fromDeepLink) {
        const ok = await confirm('confirmation.switchTitle', makeMessage('confirmation.switchBody', { name }), 'app.importUse');
        if (!ok) return;
      }
      let source: string;
      let usage: SubscriptionUsage | undefined;
      if (file) {
        source = new TextDecoder().decode(await file.arrayBuffer());
      } else {
        const d = await (await bridge()).subscription.fetchDetails(url);
        source = d.raw;
        usage = parseUsageHeader(d.userinfo);
      }
      const raw = await normalizeExternalRaw(source, true);
      const entry: SubscriptionEntry = {
        id: newId(),
        name,
        url: file ? '' : url,
        raw,
        sourceRaw: source,
        providerAutoUpdate: true,
        autoUpdateHours: file ? 0 : snap().newProfileAutoUpdateHours,
        updatedAt: nowIso(),
      };
      if (usage) entry.usage = usage;
      const list = [...snap().externalProfiles, entry];
      await persistExternal(list);
      replaceList(list);
      patch({ newProfileName: '', newProfileUrl: '', newProfileAutoUpdateHours: 0, selectedFile: null });
      await activateExternal(entry);
      dialogs.profileDialog?.close();
      useUiStore().tab.set('sub');
    } catch (e) {
      patch({ profileError: errorText(e) });
    } finally {
      setBusy(false);
    }
  }

  function chooseFile(event: Event): void {
    const input = event.target as HTMLInputElement | null;
    patch({ selectedFile: input?.files?.[0] ?? null });
  }

  function resetProfileDialog(): void {
    patch({ newProfileName: '', newProfileUrl: '', newProfileAutoUpdateHours: 0, selectedFile: null, profileError: '' });
  }

  function openProfileDialog(): void {
    patch({ profileError: '' });
    dialogs.profileDialog?.open();
    dialogs.profileNameInput?.focus();
  }

  function closeProfileDialog(): void {
    if (!busy()) dialogs.profileDialog?.close();
  }

  async function refreshExternal(entry: SubscriptionEntry): Promise<void> {
    if ((!entry.url && !entry.sourceRaw) || busy()) return;
    setBusy(true);
    try {
      const active = snap().activeExternalId === entry.id && snap().profileKind === 'external';
      if (connected() && active) {
        const ok = await confirm('confirmation.refreshTitle', 'confirmation.refreshBody', 'subscriptions.updateSubscription');
        if (!ok) return;
      }
      let source = entry.sourceRaw ?? '';
      let usage = entry.usage;
      if (entry.url) {
        const d = await (await bridge()).subscription.fetchDetails(entry.url);
        source = d.raw;
        usage = parseUsageHeader(d.userinfo);
      }
      const raw = await normalizeExternalRaw(source, true);
      const next: SubscriptionEntry = { ...entry, raw, sourceRaw: source, providerAutoUpdate: true, updatedAt: nowIso() };
      if (usage) next.usage = usage;
      else delete next.usage;
      const list = snap().externalProfiles.map((e) => (e.id === entry.id ? next : e));
      await persistExternal(list);
      replaceList(list);
      if (active) await activateExternal(next, true);
      core.setMessage(makeMessage('subscriptions.updatedNamed', { name: entry.name }));
    } catch (e) {
      core.showError(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  /** Runs an edit of one entry under `busy`; re-activates the entry when active and its raw changed. */
  async function edit(
    id: string,
    change: (entry: SubscriptionEntry) => Promise<SubscriptionEntry>,
  ): Promise<void> {
    if (busy()) throw keyError(CONNECTION_BUSY);
    const entry = snap().externalProfiles.find((e) => e.id === id);
    if (!entry) throw keyError('error.subscriptionGone');
    setBusy(true);
    try {
      const next = await change(entry);
      if (!snap().externalProfiles.some((e) => e.id === id)) throw keyError('error.subscriptionGone');
      const list = snap().externalProfiles.map((e) => (e.id === id ? next : e));
      await persistExternal(list);
      replaceList(list);
      const active = snap().activeExternalId === id && snap().profileKind === 'external';
      if (active && next.raw !== entry.raw) await activateExternal(next, true);
    } finally {
      setBusy(false);
    }
  }

  const saveExternalEdit = (id: string, text: string) =>
    edit(id, async (e) => ({
      ...e,
      raw: await normalizeExternalRaw(text, true),
      sourceRaw: text,
      providerAutoUpdate: true,
      updatedAt: nowIso(),
    }));

  async function saveExternalInfo(id: string, name: string, url: string, hours: number): Promise<void> {
    const n = name.trim();
    const u = url.trim();
    if (!n) throw keyError('subscriptions.formIncomplete');
    await edit(id, async (e) => {
      const next: SubscriptionEntry = { ...e, name: n, url: u };
      if (u && u !== e.url) {
        const d = await (await bridge()).subscription.fetchDetails(u);
        next.raw = await normalizeExternalRaw(d.raw, true);
        next.sourceRaw = d.raw;
        const usage = parseUsageHeader(d.userinfo);
        if (usage) next.usage = usage;
        else delete next.usage;
        next.updatedAt = nowIso();
        next.providerAutoUpdate = true;
      }
      if (typeof hours === 'number' && Number.isFinite(hours) && hours >= 0) next.autoUpdateHours = hours;
      return next;
    });
  }

  async function saveExternalNodes(id: string, keep: string[], pasted: string): Promise<void> {
    await edit(id, async (e) => {
      const config = JSON.parse(e.raw) as JsonObject;
      const outbounds: JsonObject[] = config.outbounds;
      let added: JsonObject[] = [];
      if (pasted.trim() !== '') {
        added = (JSON.parse(await normalizeExternalRaw(pasted, true)).outbounds as JsonObject[]).filter(isNode);
        if (added.length === 0) throw keyError('error.noNodesAdded');
      }
      const kept: JsonObject[] = [];
      for (const tag of keep) {
        const o = outbounds.find((x) => isNode(x) && x.tag === tag);
        if (o && !kept.includes(o)) kept.push(o);
      }
      config.outbounds = [...kept, ...added, ...outbounds.filter((o) => !isNode(o))];
      return {
        ...e,
        raw: await normalizeExternalRaw(JSON.stringify(config), true),
        providerAutoUpdate: false,
        updatedAt: nowIso(),
      };
    });
  }

  async function saveExternalRules(id: string, text: string): Promise<void> {
    let rules: unknown;
    try {
      rules = JSON.parse(text);
    } catch {
      throw keyError('error.rulesNotJson');
    }
    if (!Array.isArray(rules)) throw keyError('error.rulesNotArray');
    await edit(id, async (e) => {
      const config = JSON.parse(e.raw) as JsonObject;
      if (!isObject(config.route)) config.route = {};
      config.route.rules = rules;
      return {
        ...e,
        raw: await normalizeExternalRaw(JSON.stringify(config), true),
        providerAutoUpdate: false,
        updatedAt: nowIso(),
      };
    });
  }

  async function removeExternal(entry: SubscriptionEntry): Promise<void> {
    if (busy()) return;
    const active = snap().activeExternalId === entry.id && snap().profileKind === 'external';
    const ok = await confirm('confirmation.removeTitle', makeMessage('confirmation.removeBody', { name: entry.name }), 'subscriptions.removeSubscription', {
      danger: true,
      details: active ? ['confirmation.activeSubscription'] : undefined,
    });
    if (!ok || busy()) return;
    setBusy(true);
    try {
      await conn().withPersistSuspended(async () => {
        if (active) {
          if (connected()) await conn().disconnect();
          await (await bridge()).profile.clear();
          selection.cancelProbes();
          selection.clearProbeTables();
          await persistActiveProfile('');
          patch({ activeExternalId: '', rawProfile: '', subUrl: '', profileKind: 'vesmark' });
          selection.nodes.set([]);
          selection.selectedNode.set('');
          selection.chain.set([]);
          selection.chainGroups.set([]);
          armProviderRefresh();
        }
        const list = snap().externalProfiles.filter((e) => e.id !== entry.id);
        await persistExternal(list);
        replaceList(list);
        conn().dropSelectedNode(entry.id);
      });
    } catch (e) {
      core.setMessage(t(makeMessage('error.subscriptionRemoveFailed', { error: errorText(e) })));
    } finally {
      setBusy(false);
    }
  }

  // ---- automatic update ---------------------------------------------------------------------

  const eligible = (e: SubscriptionEntry) =>
    e.url !== '' && e.providerAutoUpdate !== false && typeof e.autoUpdateHours === 'number' && e.autoUpdateHours > 0;
  const dueAt = (e: SubscriptionEntry) => {
    const at = Date.parse(e.updatedAt);
    return Number.isFinite(at) ? at + (e.autoUpdateHours ?? 0) * HOUR_MS : 0;
  };

  function armAutoUpdate(): void {
    if (autoTimer !== null) clearTimeout(autoTimer);
    autoTimer = null;
    if (stopped) return;
    const due = snap().externalProfiles.filter(eligible).map(dueAt);
    if (due.length === 0) return;
    autoTimer = setTimeout(() => void runAutoUpdate(), Math.max(MIN_AUTO_UPDATE_DELAY, Math.min(...due) - Date.now()));
  }

  async function runAutoUpdate(): Promise<void> {
    autoTimer = null;
    if (autoRunning) return;
    autoRunning = true;
    try {
      const now = Date.now();
      const due = snap().externalProfiles.filter((e) => eligible(e) && dueAt(e) <= now);
      for (const entry of due) {
        if (stopped) break;
        try {
          const d = await (await bridge()).subscription.fetchDetails(entry.url);
          const raw = await normalizeExternalRaw(d.raw, false);
          const current = snap().externalProfiles.find((e) => e.id === entry.id);
          if (!current || current.updatedAt !== entry.updatedAt) continue;
          const next: SubscriptionEntry = { ...current, raw, sourceRaw: d.raw, providerAutoUpdate: true, updatedAt: nowIso() };
          const usage = parseUsageHeader(d.userinfo);
          if (usage) next.usage = usage;
          else delete next.usage;
          const list = snap().externalProfiles.map((e) => (e.id === entry.id ? next : e));
          const active = snap().profileKind === 'external' && snap().activeExternalId === entry.id;
          if (raw !== current.raw && active) {
            if (busy()) continue;
            setBusy(true);
            try {
              await persistExternal(list);
              patch({ externalProfiles: list });
              await activateExternal(next, true);
            } finally {
              setBusy(false);
            }
          } else {
            await persistExternal(list);
            patch({ externalProfiles: list });
          }
          addActivity(makeMessage('log.subscriptionAutoUpdated', { name: entry.name }));
        } catch (e) {
          addActivity(makeMessage('log.subscriptionAutoUpdateFailed', { name: entry.name, error: errorText(e) }));
        }
      }
    } finally {
      autoRunning = false;
      armAutoUpdate();
    }
  }

  // ---- provider refresh of the active entry -------------------------------------------------

  function armProviderRefresh(): void {
    if (providerTimer !== null) clearTimeout(providerTimer);
    providerTimer = null;
    if (stopped) return;
    const entry = get(currentExternal);
    if (!entry?.sourceRaw || entry.providerAutoUpdate === false) return;
    const interval = providerRefreshInterval(entry.sourceRaw);
    if (interval === 0) return;
    providerTimer = setTimeout(() => void runProviderRefresh(), Math.max(MIN_PROVIDER_DELAY, interval));
  }

  async function runProviderRefresh(): Promise<void> {
    providerTimer = null;
    try {
      const entry = get(currentExternal);
      if (!entry?.sourceRaw || entry.providerAutoUpdate === false || busy() || snap().profileKind !== 'external') return;
      const raw = await normalizeExternalRaw(entry.sourceRaw, false);
      if (stopped || get(currentExternal)?.id !== entry.id || raw === entry.raw || busy()) return;
      setBusy(true);
      try {
        const next = { ...entry, raw, updatedAt: nowIso() };
        const list = snap().externalProfiles.map((e) => (e.id === entry.id ? next : e));
        await persistExternal(list);
        patch({ externalProfiles: list });
        await activateExternal(next, true);
      } finally {
        setBusy(false);
      }
    } catch (e) {
      addActivity(errorText(e));
    } finally {
      armProviderRefresh();
    }
  }

  // ---- deep links ---------------------------------------------------------------------------

  function setImportRequest(request: SubscriptionsState['importRequest']): void {
    let importTarget: SubscriptionsState['importTarget'] = null;
    if (request && 'url' in request) {
      let host = request.url;
      try {
        host = new URL(request.url).host;
      } catch {
        /* keep the whole text */
      }
      importTarget = { name: request.name, host };
    }
    patch({ importRequest: request, importTarget });
    if (request) dialogs.importDialog?.open();
    else dialogs.importDialog?.close();
  }

  async function acceptDeepLinks(urls: string[]): Promise<void> {
    if (urls.length === 0) return;
    await useWindowStore().revealMain();
    const tab = useUiStore().tab;
    for (const url of urls) {
      const link = parseDeepLink(url);
      if (!link) continue;
      switch (link.kind) {
        case 'nodes':
        case 'settings':
          tab.set(link.kind);
          break;
        case 'connect':
          tab.set('connections');
          break;
        case 'open':
          break;
        case 'rejected':
          core.showError('deepLink.rejected');
          break;
        case 'import':
          patch({ importError: '' });
          setImportRequest({ code: link.code });
          tab.set('sub');
          break;
        case 'importUrl':
          patch({ importError: '' });
          setImportRequest({ url: link.url, name: link.name });
          tab.set('sub');
          break;
      }
    }
  }

  async function confirmImport(): Promise<void> {
    const request = snap().importRequest;
    if (!request || busy()) return;
    try {
      if ('code' in request) {
        // Import codes are redeemed by an account service; none is configured in this build.
        patch({ importError: 'error.noServer' });
        return;
      }
      patch({ newProfileName: request.name || t('deepLink.importedName'), newProfileUrl: request.url, selectedFile: null });
      await addExternal(true);
      if (snap().profileError) {
        resetProfileDialog();
        core.showError('deepLink.importFailed');
      }
    } catch {
      core.showError('deepLink.importFailed');
    } finally {
      if (!('code' in request)) setImportRequest(null);
    }
  }

  function dismissImport(): void {
    if (busy()) return;
    patch({ importError: '' });
    setImportRequest(null);
  }

  // ---- LAN sync -----------------------------------------------------------------------------

  function buildLanSyncPayload(): string {
    const s = snap();
    const active = s.externalProfiles.find((e) => e.id === s.activeExternalId);
    return JSON.stringify({
      v: 1,
      subs: s.externalProfiles.map((e) => ({ name: e.name, url: e.url, content: e.raw })),
      sel: {
        activeUrl: active?.url || null,
        activeName: active?.name || null,
        node: get(selection.selectedNode) || null,
        chain: [...get(selection.chain)],
      },
    });
  }

  async function applyLanSyncPayload(text: string): Promise<number> {
    const payload = JSON.parse(text);
    if (!isObject(payload) || payload.v !== 1 || !Array.isArray(payload.subs)) throw keyError('lan.syncBadPayload');
    if (busy()) throw keyError(CONNECTION_BUSY);
    setBusy(true);
    let count = 0;
    try {
      const key = (url: unknown, name: unknown) => (typeof url === 'string' && url !== '' ? 'u:' + url : 'n:' + String(name ?? ''));
      const list = [...snap().externalProfiles];
      for (const item of payload.subs) {
        if (!isObject(item) || typeof item.content !== 'string' || item.content === '') continue;
        let raw: string;
        try {
          raw = await normalizeExternalRaw(item.content, true);
        } catch {
          continue;
        }
        const k = key(item.url, item.name);
        const i = list.findIndex((e) => key(e.url, e.name) === k);
        const name = typeof item.name === 'string' ? item.name : '';
        const url = typeof item.url === 'string' ? item.url : '';
        if (i >= 0) {
          list[i] = { ...list[i], name: name || list[i].name, raw, sourceRaw: item.content, updatedAt: nowIso() };
        } else {
          list.push({ id: newId(), name: name || url || 'sub', url, raw, sourceRaw: item.content, updatedAt: nowIso() });
        }
        count++;
      }
      await persistExternal(list);
      replaceList(list);
      const sel = isObject(payload.sel) ? payload.sel : {};
      const target =
        list.find((e) => typeof sel.activeUrl === 'string' && sel.activeUrl !== '' && e.url === sel.activeUrl) ??
        list.find((e) => typeof sel.activeName === 'string' && e.name === sel.activeName);
      if (target) {
        const wasUp = connected();
        const mode = core.snapshot.connectionMode;
        try {
          await activateExternal(target);
          const ids = new Set(get(selection.nodes).map((n) => n.id));
          if (typeof sel.node === 'string' && (ids.has(sel.node) || sel.node === AUTOMATIC_NODE_ID)) selection.selectedNode.set(sel.node);
          if (Array.isArray(sel.chain)) selection.chain.set(sel.chain.filter((id: unknown) => typeof id === 'string' && ids.has(id)));
          await (await bridge()).profile.save(conn().buildProfileConfig());
        } catch {
          /* the list is merged; the selection is best effort */
        }
        if (wasUp) await conn().connect(mode);
      }
      return count;
    } finally {
      setBusy(false);
    }
  }

  armAutoUpdate();

  return {
    state,
    currentExternal,
    profileLabel,
    dialogs,
    normalizeExternalRaw,
    persistExternal,
    persistActiveProfile,
    activateExternal,
    selectProfile,
    addExternal,
    chooseFile,
    resetProfileDialog,
    openProfileDialog,
    closeProfileDialog,
    refreshExternal,
    removeExternal,
    saveExternalEdit,
    saveExternalInfo,
    saveExternalNodes,
    saveExternalRules,
    acceptDeepLinks,
    confirmImport,
    dismissImport,
    buildLanSyncPayload,
    applyLanSyncPayload,
    /** The start-up's loaded list, without writing it. */
    setList(list: SubscriptionEntry[]) {
      replaceList(list);
    },
    setField<K extends keyof SubscriptionsState>(key: K, value: SubscriptionsState[K]) {
      patch({ [key]: value } as Partial<SubscriptionsState>);
    },
    dispose() {
      stopped = true;
      if (autoTimer !== null) clearTimeout(autoTimer);
      if (providerTimer !== null) clearTimeout(providerTimer);
      autoTimer = providerTimer = null;
    },
  };
}

export type SubscriptionsStore = ReturnType<typeof createSubscriptionsStore>;
let instance: SubscriptionsStore | null = null;

export function useSubscriptionsStore(): SubscriptionsStore {
  return (instance ??= createSubscriptionsStore());
}

export function resetSubscriptionsStore(): void {
  instance?.dispose();
  instance = null;
}
