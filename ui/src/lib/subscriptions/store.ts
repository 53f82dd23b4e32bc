// The store "subscriptions": the imported subscriptions and the active one, every user action on
// them, the automatic re-download and provider refresh timers, deep-link imports and the LAN sync
// payload. The list in memory is only replaced after `save_subscriptions` succeeded, so memory
// never shows a list the file does not hold. The core store's `busy` flag keeps actions apart;
// background runs skip instead of waiting.

import { derived, get, writable, type Readable, type Writable } from 'svelte/store';
import { bridge } from '../ipc/bridge';
import { makeMessage, type Message } from '../i18n/message';
import { useI18nStore } from '../i18n/store';
import { useCoreStore } from '../settings/core';
import { clientSettingsBackend } from '../settings/clientSettings';
import { notifier } from '../notify/notifier';
import { confirmations } from '../notify/confirmations';
import { useUiStore } from '../stores/ui';
import { useWindowStore } from '../stores/window';
import { useLogsStore } from '../stores/logs';
import { useConnectionStore } from '../stores/connection';
import { useChainStore, useNodesStore, useProbeStore } from '../stores/nodes';
import { parseDeepLink } from './deepLink';
import { errorText, isObject, keyError, type JsonObject } from './errors';
import { AUTOMATIC_NODE_ID, initialNode } from './nodes';
import { convertToEngineConfig, isNode, normalizeEngineConfig, providerRefreshInterval } from './normalize';
import { parseUsageHeader, type SubscriptionUsage } from './usage';

export const CONNECTION_BUSY = 'native.connectionBusy';

export type SubscriptionEntry = {
  id: string;
  name: string;
  url: string;
  raw: string;
  sourceRaw?: string;
  providerAutoUpdate?: boolean;
  autoUpdateHours?: number;
  updatedAt: string;
  usage?: SubscriptionUsage;
};

export interface DialogHandle {
  open(): void;
  close(): void;
}

/** The list and the active profile, kept by the store "subscriptions" itself. */
/** What a pulled LAN sync payload would change (see `previewLanSyncPayload`). */
export interface LanSyncPreview {
  count: number;
  active: string | null;
  node: string | null;
}

export interface SubscriptionsBase {
  externalProfiles: Writable<SubscriptionEntry[]>;
  activeExternalId: Readable<string> & { set(id: string): void };
  rawProfile: Writable<string>;
  profileKind: Writable<'external' | 'vesmark'>;
}

/** The add dialog's fields and the pending deep-link import. */
export interface SubscriptionsForm {
  newProfileName: string;
  newProfileUrl: string;
  newProfileAutoUpdateHours: number;
  selectedFile: File | null;
  profileError: Message;
  importRequest: { url: string; name: string } | { code: string } | null;
  importTarget: { name: string; host: string } | null;
  importError: Message;
}

/** What the page and dialogs read: the list, the active entry and the form. */
export interface SubscriptionsState extends SubscriptionsForm {
  externalProfiles: SubscriptionEntry[];
  activeExternalId: string;
  profileKind: 'external' | 'vesmark';
  subUrl: string;
}

export const SUBSCRIPTIONS_KEY = 'vesmark.subscriptions';
export const AUTO_UPDATE_HOURS = [0, 1, 6, 12, 24, 48] as const;
const HOUR_MS = 3_600_000;
const MIN_AUTO_UPDATE_DELAY = 60_000;
const MIN_PROVIDER_DELAY = 1_000;

const nowIso = () => new Date().toISOString();
const newId = () => crypto.randomUUID();

export async function writeActiveSubscriptionId(id: string): Promise<void> {
  await clientSettingsBackend().set('activeSubscriptionId', id);
}

// ---- the store ------------------------------------------------------------------------------

/** The actions of the store "subscriptions" over its list and active entry. */
export function createSubscriptionActions(base: SubscriptionsBase) {
  const form = writable<SubscriptionsForm>({
    newProfileName: '',
    newProfileUrl: '',
    newProfileAutoUpdateHours: 0,
    selectedFile: null,
    profileError: '',
    importRequest: null,
    importTarget: null,
    importError: '',
  });
  const state: Readable<SubscriptionsState> = derived(
    [base.externalProfiles, base.activeExternalId, base.profileKind, form],
    ([list, id, kind, f]) => ({
      ...f,
      externalProfiles: list,
      activeExternalId: id,
      profileKind: kind,
      subUrl: kind === 'external' ? (list.find((e) => e.id === id)?.url ?? '') : '',
    }),
  );

  const core = useCoreStore();
  const i18n = useI18nStore();
  const nodesStore = useNodesStore();
  const chainStore = useChainStore();
  const conn = () => useConnectionStore();
  const addActivity = (m: Message) => useLogsStore().addActivity(m);
  const dialogs: { profileDialog?: DialogHandle; importDialog?: DialogHandle; profileNameInput?: { focus(): void } } = {};
  let stopped = false;
  let autoTimer: ReturnType<typeof setTimeout> | null = null;
  let providerTimer: ReturnType<typeof setTimeout> | null = null;
  let autoRunning = false;

  const snap = () => get(state);
  const patch = (p: Partial<SubscriptionsForm>) => form.update((s) => ({ ...s, ...p }));
  const busy = () => core.snapshot.busy;
  const setBusy = (v: boolean) => core.state.update((s) => ({ ...s, busy: v }));
  const connected = () => get(core.connected);
  const t = (m: Message) => i18n.tx(m);
  const isActive = (id: string) => snap().profileKind === 'external' && snap().activeExternalId === id;
  const currentEntry = () => snap().externalProfiles.find((e) => isActive(e.id));
  const setList = (list: SubscriptionEntry[]) => base.externalProfiles.set(list);

  async function disconnect(): Promise<void> {
    conn().applySnapshot(await (await bridge()).connection.disconnect());
  }

  async function connect(mode: Parameters<Awaited<ReturnType<typeof bridge>>['connection']['connect']>[0]): Promise<void> {
    conn().applySnapshot(await (await bridge()).connection.connect(mode));
  }

  function clearProbes(): void {
    useProbeStore().resetForProfile();
  }

  function replaceList(list: SubscriptionEntry[]): void {
    setList(list);
  }

  async function normalizeExternalRaw(text: string, force = true): Promise<string> {
    const b = await bridge();
    const report = (key: string) => (names: string[]) => {
      if (!force) return;
      const message = makeMessage(key, { count: names.length, names: names.join('\u3001') });
      addActivity(message);
      void notifier.show({ kind: 'info', body: t(message), native: false });
    };
    const result = await convertToEngineConfig(
      text,
      (raw) => b.subscription.convert(raw),
      report('subscriptions.skippedSsrNodes'),
      (r) => b.subscription.fetchProvider(r.url, r.headers, r.interval, force, r.format, r.behavior, r.sizeLimit),
      report('subscriptions.skippedUnsupportedNodes'),
    );
    try {
      await b.subscription.validate(result);
    } catch (e) {
      // The core's reason names the node it refused; the log keeps it after the dialog is gone.
      addActivity(errorText(e));
      throw e;
    }
    return result;
  }

  async function persistExternal(list: SubscriptionEntry[] = snap().externalProfiles): Promise<void> {
    await (await bridge()).subscription.save(JSON.stringify(list));
  }

  async function persistActiveProfile(id: string): Promise<void> {
    await writeActiveSubscriptionId(id);
  }

  async function activateExternal(entry: SubscriptionEntry, reconnect = false): Promise<void> {
    const { config, nodes } = normalizeEngineConfig(entry.raw);
    const wasUp = connected();
    const mode = core.snapshot.connectionMode;
    if (wasUp) await disconnect();
    base.profileKind.set('external');
    base.activeExternalId.set(entry.id);
    base.rawProfile.set(entry.raw);
    await conn().withPersistSuspended(async () => {
      nodesStore.nodes.set(nodes);
      nodesStore.selectedNode.set(initialNode(config, conn().cachedNode(nodes, false), nodes));
      chainStore.chain.set(conn().cachedChain(nodes));
      chainStore.chainGroups.set(conn().cachedChainGroups());
    });
    clearProbes();
    await (await bridge()).profile.save(conn().buildProfileConfig());
    await persistActiveProfile(entry.id);
    if (reconnect && wasUp) await connect(mode);
    core.setMessage(makeMessage('subscriptions.nowUsing', { name: entry.name }));
    addActivity(makeMessage('log.subscriptionSwitched', { name: entry.name }));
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
      const active = isActive(entry.id);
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
      if (isActive(id) && next.raw !== entry.raw) await activateExternal(next, true);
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
    const active = isActive(entry.id);
    const ok = await confirm('confirmation.removeTitle', makeMessage('confirmation.removeBody', { name: entry.name }), 'subscriptions.removeSubscription', {
      danger: true,
      details: active ? ['confirmation.activeSubscription'] : undefined,
    });
    if (!ok || busy()) return;
    setBusy(true);
    try {
      await conn().withPersistSuspended(async () => {
        if (active) {
          if (connected()) await disconnect();
          await (await bridge()).profile.clear();
          clearProbes();
          await persistActiveProfile('');
          base.activeExternalId.set('');
          base.rawProfile.set('');
          base.profileKind.set('vesmark');
          nodesStore.nodes.set([]);
          nodesStore.selectedNode.set('');
          chainStore.chain.set([]);
          chainStore.chainGroups.set([]);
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

  function armAutoUpdate(list: SubscriptionEntry[] = snap().externalProfiles): void {
    if (autoTimer !== null) clearTimeout(autoTimer);
    autoTimer = null;
    if (stopped) return;
    const due = list.filter(eligible).map(dueAt);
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
          if (raw !== current.raw && isActive(entry.id)) {
            if (busy()) continue;
            setBusy(true);
            try {
              await persistExternal(list);
              setList(list);
              await activateExternal(next, true);
            } finally {
              setBusy(false);
            }
          } else {
            await persistExternal(list);
            setList(list);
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
    const entry = currentEntry();
    if (!entry?.sourceRaw || entry.providerAutoUpdate === false) return;
    const interval = providerRefreshInterval(entry.sourceRaw);
    if (interval === 0) return;
    providerTimer = setTimeout(() => void runProviderRefresh(), Math.max(MIN_PROVIDER_DELAY, interval));
  }

  async function runProviderRefresh(): Promise<void> {
    providerTimer = null;
    try {
      const entry = currentEntry();
      if (!entry?.sourceRaw || entry.providerAutoUpdate === false || busy() || snap().profileKind !== 'external') return;
      const raw = await normalizeExternalRaw(entry.sourceRaw, false);
      if (stopped || currentEntry()?.id !== entry.id || raw === entry.raw || busy()) return;
      setBusy(true);
      try {
        const next = { ...entry, raw, updatedAt: nowIso() };
        const list = snap().externalProfiles.map((e) => (e.id === entry.id ? next : e));
        await persistExternal(list);
        setList(list);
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
    // A window that cannot be brought forward must not cost the user the links themselves.
    await useWindowStore().revealMain().catch(() => {});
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
        node: get(nodesStore.selectedNode) || null,
        chain: [...get(chainStore.chain)],
      },
    });
  }

  /**
   * What `applyLanSyncPayload` would do with `text`, as far as the payload tells, without changing
   * anything: how many entries it carries to merge, the entry it would make active (null when the
   * active one stays) and the node it would select (null when that stays). Throws as the apply does for
   * a payload it would refuse.
   */
  function previewLanSyncPayload(text: string): LanSyncPreview {
    const payload = JSON.parse(text);
    if (!isObject(payload) || payload.v !== 1 || !Array.isArray(payload.subs)) throw keyError('lan.syncBadPayload');
    const subs = (payload.subs as unknown[]).filter(
      (item): item is JsonObject => isObject(item) && typeof item.content === 'string' && item.content !== '',
    );
    const sel = isObject(payload.sel) ? payload.sel : {};
    const activeUrl = typeof sel.activeUrl === 'string' ? sel.activeUrl : '';
    const activeName = typeof sel.activeName === 'string' ? sel.activeName : '';
    const existing = snap().externalProfiles;
    // The entry the merge would pick: by address first, else by name.
    const byUrl = activeUrl !== '' && (existing.some((e) => e.url === activeUrl) || subs.some((i) => i.url === activeUrl));
    const byName = !byUrl && activeName !== '' && (existing.some((e) => e.name === activeName) || subs.some((i) => i.name === activeName));
    let target: string | null = null;
    if (byUrl) {
      const received = subs.find((i) => i.url === activeUrl);
      target = (typeof received?.name === 'string' && received.name) || existing.find((e) => e.url === activeUrl)?.name || activeUrl;
    } else if (byName) {
      target = activeName;
    }
    const current = currentEntry();
    const sameEntry = !!current && (byUrl ? current.url === activeUrl : current.name === activeName);
    const node = typeof sel.node === 'string' && sel.node !== '' ? sel.node : null;
    return {
      count: subs.length,
      active: target !== null && !sameEntry ? target : null,
      node: target !== null && node !== null && node !== get(nodesStore.selectedNode) ? node : null,
    };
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
          const ids = new Set(get(nodesStore.nodes).map((n) => n.id));
          if (typeof sel.node === 'string' && (ids.has(sel.node) || sel.node === AUTOMATIC_NODE_ID)) nodesStore.selectedNode.set(sel.node);
          if (Array.isArray(sel.chain)) chainStore.chain.set(sel.chain.filter((id: unknown): id is string => typeof id === 'string' && ids.has(id)));
          await (await bridge()).profile.save(conn().buildProfileConfig());
        } catch {
          /* the list is merged; the selection is best effort */
        }
        if (wasUp) await connect(mode);
      }
      return count;
    } finally {
      setBusy(false);
    }
  }

  // The automatic update is re-armed whenever the list is replaced, by an action or by the start-up.
  base.externalProfiles.subscribe((list) => armAutoUpdate(list));
  // The provider refresh follows the active entry.
  let lastActive: string | undefined;
  state.subscribe((s) => {
    const id = s.profileKind === 'external' ? s.activeExternalId : '';
    if (id === lastActive) return;
    lastActive = id;
    armProviderRefresh();
  });

  return {
    state,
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
    previewLanSyncPayload,
    applyLanSyncPayload,
    /** The start-up's loaded list, without writing it. */
    setList(list: SubscriptionEntry[]) {
      replaceList(list);
    },
    setField<K extends keyof SubscriptionsForm>(key: K, value: SubscriptionsForm[K]) {
      patch({ [key]: value } as Partial<SubscriptionsForm>);
    },
    dispose() {
      stopped = true;
      if (autoTimer !== null) clearTimeout(autoTimer);
      if (providerTimer !== null) clearTimeout(providerTimer);
      autoTimer = providerTimer = null;
    },
  };
}

