// The store "subscriptions": the subscription list and the active profile as the boot sequence,
// the home page and the connection flows read them, plus every action on subscriptions
// (lib/subscriptions/store.ts), and the one place a profile is built from the current choices.

import { derived, get, writable } from 'svelte/store';
import { bridge } from '../ipc/bridge';
import { persistedState, storageGet } from '../settings/persisted';
import { lens } from '../settings/lens';
import { PREFERENCES_NOT_SAVED, clientSettingsBackend, settingsStoreUsable } from '../settings/clientSettings';
import { isNative } from '../platform';
import { useChainStore, useNodesStore, type NodeRecord } from './nodes';
import { useSettingsStore } from './settings';
import { buildProfileConfig as buildProfile, type CustomRuleSet, type RouteMode } from '../subscriptions/builder';
import { normalizeEngineConfig } from '../subscriptions/normalize';
import { resetCustomRulesStore, useCustomRulesStore } from '../subscriptions/customRules';
import { createSubscriptionActions, type SubscriptionEntry } from '../subscriptions/store';
import type { SubscriptionUsage } from '../subscriptions/usage';

export { useCustomRulesStore, type CustomRuleSet, type SubscriptionUsage };
export type ExternalProfile = SubscriptionEntry;

const SUBSCRIPTIONS_KEY = 'vesmark.subscriptions';

/** Entries with all five text members; anything else is dropped from the list shown. */
export function keepWellFormed(list: unknown[]): ExternalProfile[] {
  return list.filter((e): e is ExternalProfile => {
    if (!e || typeof e !== 'object') return false;
    const r = e as Record<string, unknown>;
    return ['id', 'name', 'url', 'raw', 'updatedAt'].every((k) => typeof r[k] === 'string');
  });
}

/** The node records of a stored configuration; none when it does not normalise. */
export function nodesOfConfig(raw: string): NodeRecord[] {
  try {
    return normalizeEngineConfig(raw).nodes;
  } catch {
    return [];
  }
}

function createSubscriptionsStore() {
  const persisted = persistedState<{ activeExternalId: string }>(SUBSCRIPTIONS_KEY, { activeExternalId: '' }, ['activeExternalId']);
  const activeExternalId = lens(persisted, 'activeExternalId');
  const externalProfiles = writable<ExternalProfile[]>([]);
  const rawProfile = writable('');
  const profileKind = writable<'external' | 'vesmark'>('vesmark');
  const currentExternal = derived([externalProfiles, activeExternalId, profileKind], ([list, id, kind]) =>
    kind === 'external' ? (list.find((e) => e.id === id) ?? null) : null,
  );
  const profileLabel = derived(currentExternal, (e) =>
    e ? (e.name.trim() === '' ? 'subscriptions.generic' : e.name) : 'overview.noActiveSubscription',
  );
  const subUrl = derived(currentExternal, (e) => e?.url ?? '');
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
    let parsed: unknown;
    try {
      parsed = JSON.parse(await b.subscription.load());
    } catch {
      throw 'native.subscriptionListInvalid';
    }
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

  const base = {
    externalProfiles,
    activeExternalId,
    rawProfile,
    profileKind,
    currentExternal,
    profileLabel,
    subUrl,
    activeSub,
    loadSubscriptionList,
    readActiveSubscriptionId,
    savedText: () => storageGet(SUBSCRIPTIONS_KEY),
  };
  return { ...base, ...createSubscriptionActions(base) };
}

export type SubscriptionsStore = ReturnType<typeof createSubscriptionsStore>;
let subsInstance: SubscriptionsStore | null = null;

export function useSubscriptionsStore(): SubscriptionsStore {
  return (subsInstance ??= createSubscriptionsStore());
}

export function resetSubscriptionStores(): void {
  subsInstance?.dispose();
  subsInstance = null;
  resetCustomRulesStore();
}

export interface RouteChoices {
  routeMode: RouteMode;
  chinaGeosite: boolean;
  adBlock: boolean;
}

/** The engine configuration of the active profile, from the current choices. */
export function buildProfileConfig(
  choices: RouteChoices,
  customRuleSets: readonly CustomRuleSet[] = get(useCustomRulesStore().entries),
): string {
  const nodes = useNodesStore();
  const chain = useChainStore().chain;
  const settings = useSettingsStore();
  const network = get(settings.networkSettings);
  const result = buildProfile({
    ...choices,
    rawProfile: get(useSubscriptionsStore().rawProfile),
    selectedNode: get(nodes.selectedNode),
    nodes: get(nodes.nodes),
    chain: get(chain),
    appPolicies: get(settings.appPolicies),
    proxyPort: network.proxyPort,
    allowLan: network.allowLan,
    customEntries: customRuleSets,
    desktop: isNative(),
    customReady: get(useCustomRulesStore().ready),
  });
  // A chain that no longer applies is forgotten rather than left to confuse the next build.
  if (result.clearChain) chain.set([]);
  return result.text;
}
