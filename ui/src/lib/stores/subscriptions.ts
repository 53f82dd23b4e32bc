// The subscription list and the active profile as the boot sequence, the home page and the
// connection flows need them: loading the list, choosing the active subscription, activating it
// (its nodes and the remembered node and chain), and building the engine configuration that is
// saved and connected. Editing subscriptions and the full profile builder sit on top of this.

import { derived, get, writable } from 'svelte/store';
import { bridge } from '../ipc/bridge';
import { persistedState, storageGet } from '../settings/persisted';
import { lens } from '../settings/lens';
import {
  PREFERENCES_NOT_SAVED,
  clientSettingsBackend,
  readClientSetting,
  settingsStoreUsable,
  writeClientSetting,
} from '../settings/clientSettings';
import { AUTOMATIC_NODE_ID } from './ui';
import { useChainStore, useNodesStore, type NodeRecord } from './nodes';

export interface SubscriptionUsage {
  upload?: number;
  download?: number;
  total?: number;
  expire?: number;
}

export interface ExternalProfile {
  id: string;
  name: string;
  url: string;
  raw: string;
  updatedAt: string;
  usage?: SubscriptionUsage;
  [member: string]: unknown;
}

export interface CustomRuleSet {
  [member: string]: unknown;
}

const SUBSCRIPTIONS_KEY = 'vesmark.subscriptions';
const PROXY_TYPES_EXCLUDED = new Set(['selector', 'urltest', 'direct', 'block', 'dns']);

/** Entries with all five text members; anything else is dropped from the list shown. */
export function keepWellFormed(list: unknown[]): ExternalProfile[] {
  return list.filter((e): e is ExternalProfile => {
    if (!e || typeof e !== 'object') return false;
    const r = e as Record<string, unknown>;
    return ['id', 'name', 'url', 'raw', 'updatedAt'].every((k) => typeof r[k] === 'string');
  });
}

/** The nodes of an engine configuration: its proxy outbounds, each online. */
export function nodesOfConfig(raw: string): NodeRecord[] {
  let doc: { outbounds?: { type?: string; tag?: string }[] };
  try {
    doc = JSON.parse(raw);
  } catch {
    return [];
  }
  return (Array.isArray(doc?.outbounds) ? doc.outbounds : [])
    .filter((o) => o && typeof o.tag === 'string' && typeof o.type === 'string' && !PROXY_TYPES_EXCLUDED.has(o.type))
    .map((o) => ({ id: o.tag!, name: o.tag!, protocol: o.type!, region: '', agentOnline: true }));
}

/** The main selector's default member, the configuration's own choice. */
function defaultChoice(raw: string): string {
  try {
    const doc = JSON.parse(raw);
    const sel = (doc?.outbounds ?? []).find((o: { tag?: string }) => o?.tag === 'select');
    return typeof sel?.default === 'string' ? sel.default : '';
  } catch {
    return '';
  }
}

export interface BuildInputs {
  rawProfile: string;
  routeMode: string;
  selectedNode: string;
  chain: string[];
  customRuleSets: CustomRuleSet[];
}

export type ProfileBuilder = (inputs: BuildInputs) => string;

/**
 * Links the chain's outbounds (each one's detour is the previous) and answers the exit node id,
 * or null when the chain has fewer than two nodes or one is missing.
 */
export function applyChain(doc: { outbounds?: Record<string, unknown>[] }, chain: string[]): string | null {
  if (chain.length < 2) return null;
  const byTag = new Map((doc.outbounds ?? []).map((o) => [o.tag as string, o]));
  if (!chain.every((id) => byTag.has(id))) return null;
  for (let i = 1; i < chain.length; i++) byTag.get(chain[i])!.detour = chain[i - 1];
  return chain[chain.length - 1];
}

/** The loaded profile with the route mode, the selected node and the chain put in. */
export const basicProfileBuilder: ProfileBuilder = (inputs) => {
  const doc = JSON.parse(inputs.rawProfile);
  const exit = applyChain(doc, inputs.chain);
  const node = exit ?? inputs.selectedNode;
  const select = (doc.outbounds ?? []).find((o: { tag?: string }) => o?.tag === 'select');
  if (select && node && node !== AUTOMATIC_NODE_ID && Array.isArray(select.outbounds) && select.outbounds.includes(node)) {
    select.default = node;
  }
  if (inputs.routeMode === 'global' || inputs.routeMode === 'direct') {
    doc.route = { ...(doc.route ?? {}), rules: [], final: inputs.routeMode === 'direct' ? 'direct' : 'select' };
  }
  return JSON.stringify(doc);
};

let builder: ProfileBuilder = basicProfileBuilder;

/** Installs the full profile builder. */
export function setProfileBuilder(b: ProfileBuilder): void {
  builder = b;
}

function createCustomRulesStore() {
  const entries = writable<CustomRuleSet[]>([]);
  const ready = writable(false);
  let loaded = false;
  return {
    entries,
    ready,
    async load() {
      if (loaded) return;
      const list = await readClientSetting<CustomRuleSet[]>('customRuleSets', [], (v) =>
        Array.isArray(v) ? (v.filter((e) => e && typeof e === 'object') as CustomRuleSet[]) : null,
      );
      entries.set(list);
      ready.set(true);
      loaded = true;
    },
    async persist(list: CustomRuleSet[]) {
      await writeClientSetting('customRuleSets', list);
      entries.set(list);
    },
    start() {},
    stop() {},
  };
}

function createSubscriptionsStore() {
  const persisted = persistedState<{ activeExternalId: string }>(SUBSCRIPTIONS_KEY, { activeExternalId: '' }, ['activeExternalId']);
  const activeExternalId = lens(persisted, 'activeExternalId');
  const externalProfiles = writable<ExternalProfile[]>([]);
  const rawProfile = writable('');
  const profileKind = writable<'external' | 'vesmark'>('vesmark');
  const currentExternal = derived([externalProfiles, activeExternalId], ([list, id]) => list.find((e) => e.id === id) ?? null);
  const profileLabel = derived(currentExternal, (e) =>
    e ? (e.name.trim() === '' ? 'subscriptions.generic' : e.name) : 'overview.noActiveSubscription',
  );
  const activeSub = writable<null | { usedChargedBytes?: number; limitBytes?: number; expiresAt?: number | string | null }>(null);

  async function loadSubscriptionList(): Promise<unknown[]> {
    const b = await bridge();
    const clearOld = async () => {
      try {
        const old = await clientSettingsBackend().get('subscriptions');
        if (old !== null && old !== undefined) await clientSettingsBackend().set('subscriptions', null);
      } catch {
        /* the old copy is only tidied up */
      }
    };
    const parsed = JSON.parse(await b.subscription.load());
    if (Array.isArray(parsed)) {
      await clearOld();
      return parsed;
    }
    if (parsed !== null) throw 'native.subscriptionListInvalid';
    if (!settingsStoreUsable()) throw PREFERENCES_NOT_SAVED;
    const old = await clientSettingsBackend().get('subscriptions');
    if (old === null || old === undefined) return [];
    if (!Array.isArray(old)) throw 'native.subscriptionListInvalid';
    const text = JSON.stringify(old);
    await b.subscription.save(text);
    if (JSON.stringify(JSON.parse(await b.subscription.load())) !== text) throw PREFERENCES_NOT_SAVED;
    await clearOld();
    return old;
  }

  async function readActiveSubscriptionId(savedText: string | null, fallback: string): Promise<string | null> {
    const stored = await clientSettingsBackend().get('activeSubscriptionId');
    if (stored !== null && stored !== undefined) {
      if (typeof stored !== 'string') throw PREFERENCES_NOT_SAVED;
      return stored;
    }
    if (savedText !== null) {
      try {
        const v = JSON.parse(savedText);
        if (v && typeof v === 'object' && typeof v.activeExternalId === 'string') return v.activeExternalId;
      } catch {
        /* not JSON: fall through */
      }
    }
    return fallback !== '' ? fallback : null;
  }

  return {
    externalProfiles,
    activeExternalId,
    rawProfile,
    profileKind,
    currentExternal,
    profileLabel,
    activeSub,
    loadSubscriptionList,
    readActiveSubscriptionId,
    savedText: () => storageGet(SUBSCRIPTIONS_KEY),
  };
}

export type SubscriptionsStore = ReturnType<typeof createSubscriptionsStore>;
export type CustomRulesStore = ReturnType<typeof createCustomRulesStore>;
let subsInstance: SubscriptionsStore | null = null;
let rulesInstance: CustomRulesStore | null = null;

export function useSubscriptionsStore(): SubscriptionsStore {
  return (subsInstance ??= createSubscriptionsStore());
}
export function useCustomRulesStore(): CustomRulesStore {
  return (rulesInstance ??= createCustomRulesStore());
}
export function resetSubscriptionStores(): void {
  subsInstance = rulesInstance = null;
  builder = basicProfileBuilder;
}

/** The engine configuration of the active profile, from the current choices. */
export function buildProfileConfig(
  routeMode: string,
  customRuleSets: CustomRuleSet[] = get(useCustomRulesStore().entries),
): string {
  if (!get(useCustomRulesStore().ready)) throw PREFERENCES_NOT_SAVED;
  const { rawProfile } = useSubscriptionsStore();
  const { selectedNode } = useNodesStore();
  const { chain } = useChainStore();
  return builder({
    rawProfile: get(rawProfile),
    routeMode,
    selectedNode: get(selectedNode),
    chain: get(chain),
    customRuleSets,
  });
}

export { defaultChoice };
