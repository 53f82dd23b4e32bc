// The preferences record of older builds and its one-time move into the client settings store.
// After the move the stores' own local-storage fields carry these preferences; the settings store
// keeps the record as it was at the moment of the move.

import { canonicalJson } from './canonical';
import { clientSettingsBackend, PREFERENCES_NOT_SAVED, setSettingsStoreUsable } from './clientSettings';
import { applyPersisted, storageGet, storageRemove } from './persisted';
import { isLocale, type Locale } from '../i18n/dictionaries';

export const LEGACY_PREFERENCES_KEY = 'vesmark.preferences.v1';
export const MIGRATED_MARKER = 'vesmark.prefs.migrated';
const SECRET_FIELDS = ['password', 'accessToken', 'refreshToken', 'token', 'session'] as const;
const MAX_TEXT = 512;

export interface ChainGroup {
  id: string;
  name: string;
  nodes: string[];
}

export interface Preferences {
  version: 1;
  locale: Locale;
  showTraySpeed: boolean;
  theme: 'system' | 'light' | 'dark';
  baseUrl: string;
  email: string;
  connectionMode: 'system' | 'manual' | 'tun';
  routeMode: 'rule' | 'global' | 'direct';
  activeProfileId: string;
  nodeSort: 'default' | 'latency';
  probeConcurrency: number;
  chinaGeosite: boolean;
  adBlock: boolean;
  selectedNodes: Record<string, string>;
  chains: Record<string, string[]>;
  chainGroups: Record<string, ChainGroup[]>;
}

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);
const shortText = (v: unknown): v is string => typeof v === 'string' && v.length <= MAX_TEXT;
const textOr = (v: unknown) => (typeof v === 'string' ? v : '');

function mapEntries<T>(v: unknown, keep: (value: unknown) => T | null): Record<string, T> {
  const out: Record<string, T> = {};
  if (!isObject(v)) return out;
  for (const [k, value] of Object.entries(v)) {
    if (k.length > MAX_TEXT) continue;
    const kept = keep(value);
    if (kept !== null) out[k] = kept;
  }
  return out;
}

function chainGroup(g: unknown): ChainGroup | null {
  if (!isObject(g) || typeof g.id !== 'string' || typeof g.name !== 'string' || !Array.isArray(g.nodes)) {
    return null;
  }
  return {
    id: g.id.slice(0, 64),
    name: g.name.slice(0, 80),
    nodes: g.nodes.filter(shortText).slice(0, 16),
  };
}

/** The normalised record of a stored value or legacy text, or null when it is none. */
export function normalizePreferences(input: unknown): Preferences | null {
  let v = input;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  if (!isObject(v) || v.version !== 1) return null;
  const oneOf = <T extends string>(value: unknown, allowed: readonly T[], otherwise: T): T =>
    allowed.includes(value as T) ? (value as T) : otherwise;
  const pc = v.probeConcurrency;
  return {
    version: 1,
    locale: isLocale(v.locale) ? v.locale : 'en',
    showTraySpeed: v.showTraySpeed === true,
    theme: oneOf(v.theme, ['light', 'dark'] as const, 'system'),
    baseUrl: textOr(v.baseUrl),
    email: textOr(v.email),
    connectionMode: oneOf(v.connectionMode, ['system', 'manual', 'tun'] as const, 'system'),
    routeMode: oneOf(v.routeMode, ['global', 'direct'] as const, 'rule'),
    activeProfileId: textOr(v.activeProfileId),
    nodeSort: v.nodeSort === 'latency' ? 'latency' : 'default',
    probeConcurrency: typeof pc === 'number' && Number.isInteger(pc) ? Math.min(64, Math.max(1, pc)) : 16,
    chinaGeosite: v.chinaGeosite !== false,
    adBlock: v.adBlock === true,
    selectedNodes: mapEntries(v.selectedNodes, (x) => (shortText(x) ? x : null)),
    chains: mapEntries(v.chains, (x) =>
      Array.isArray(x) && x.every(shortText) ? (x as string[]).slice(0, 16) : null,
    ),
    chainGroups: mapEntries(v.chainGroups, (x) =>
      Array.isArray(x)
        ? x
            .map(chainGroup)
            .filter((g): g is ChainGroup => g !== null)
            .slice(0, 50)
        : null,
    ),
  };
}

function withoutSecrets(text: string): unknown {
  try {
    const v = JSON.parse(text);
    if (isObject(v)) for (const f of SECRET_FIELDS) delete v[f];
    return v;
  } catch {
    return null;
  }
}

/** Copies the record's fields into the stores that now keep them. */
function copyIntoStores(p: Preferences): void {
  applyPersisted('vesmark.core', { connectionMode: p.connectionMode });
  applyPersisted('vesmark.connection', {
    routeMode: p.routeMode,
    chinaGeosite: p.chinaGeosite,
    adBlock: p.adBlock,
    selectedNodes: p.selectedNodes,
    chains: p.chains,
    chainGroupsByProfile: p.chainGroups,
  });
  applyPersisted('vesmark.nodes', { nodeSort: p.nodeSort });
  applyPersisted('vesmark.probe', { probeConcurrency: p.probeConcurrency });
  applyPersisted('vesmark.i18n', { locale: p.locale });
  applyPersisted('vesmark.ui', { theme: p.theme });
  applyPersisted('vesmark.settings', { showTraySpeed: p.showTraySpeed });
  applyPersisted('vesmark.subscriptions', { activeExternalId: p.activeProfileId });
}

/**
 * Moves the old preferences record into the settings store once. Resolves to whether preferences
 * were found; rejects with error.preferencesNotSaved when the move could not be confirmed, in
 * which case the old record stays where it was and the next start tries again.
 */
export async function migratePreferences(): Promise<boolean> {
  const b = clientSettingsBackend();
  try {
    const marker = await b.get(MIGRATED_MARKER);
    if (marker === true || marker === '1') {
      setSettingsStoreUsable(true);
      return true;
    }
  } catch {
    /* counts as no marker */
  }

  let record: Preferences | null;
  try {
    const stored = await b.get('preferences');
    if (stored !== null && stored !== undefined) {
      record = normalizePreferences(stored);
      if (!record) throw PREFERENCES_NOT_SAVED;
      setSettingsStoreUsable(true);
      storageRemove(LEGACY_PREFERENCES_KEY);
    } else {
      const text = storageGet(LEGACY_PREFERENCES_KEY);
      record = text === null ? null : normalizePreferences(text);
      if (record && text !== null) {
        record = normalizePreferences(withoutSecrets(text));
        if (!record) throw PREFERENCES_NOT_SAVED;
        await b.set('preferences', record);
        const back = normalizePreferences(await b.get('preferences'));
        // The store hands nested objects back with their members sorted by name.
        if (!back || canonicalJson(back) !== canonicalJson(record)) throw PREFERENCES_NOT_SAVED;
        storageRemove(LEGACY_PREFERENCES_KEY);
      }
      setSettingsStoreUsable(true);
    }
  } catch (e) {
    setSettingsStoreUsable(false);
    throw e;
  }

  if (record) copyIntoStores(record);
  try {
    await b.set(MIGRATED_MARKER, true);
  } catch {
    /* the next start simply finds no marker and migrates from the stored record */
  }
  return record !== null;
}
