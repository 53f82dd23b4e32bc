// Durable interface data lives in the native client settings store; older builds kept it in
// local storage. Reading a setting moves an old local-storage value over once, and only drops the
// old copy after reading the stored value back and finding it equal, so no value is ever lost.

import { commands } from '../ipc/bridge';
import { canonicalJson } from './canonical';
import { storageGet, storageRemove } from './persisted';

export const PREFERENCES_NOT_SAVED = 'error.preferencesNotSaved';

export interface ClientSettingsBackend {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  /** Every `set` is already durable. */
  save(): Promise<void>;
}

let backend: ClientSettingsBackend | null = null;

export function clientSettingsBackend(): ClientSettingsBackend {
  return (backend ??= {
    async get(key) {
      const v = await (await commands()).getClientSetting(key);
      return v === undefined ? null : v;
    },
    async set(key, value) {
      await (await commands()).setClientSetting(key, value);
    },
    async save() {},
  });
}

export interface LegacySource<T> {
  key: string;
  parse: (text: string) => T | null;
}

export type Parser<T> = (value: unknown) => T | null;

export async function readClientSetting<T>(
  key: string,
  fallback: T,
  parse: Parser<T>,
  legacy?: LegacySource<T>,
): Promise<T> {
  const b = clientSettingsBackend();
  const stored = await b.get(key);
  if (stored !== null && stored !== undefined) {
    const parsed = parse(stored);
    if (parsed === null) throw PREFERENCES_NOT_SAVED;
    if (legacy) storageRemove(legacy.key);
    return parsed;
  }
  if (!legacy) return fallback;
  const text = storageGet(legacy.key);
  if (text === null) return fallback;
  const value = legacy.parse(text);
  if (value === null) return fallback;
  await b.set(key, value);
  const back = parse(await b.get(key));
  if (back === null || canonicalJson(back) !== canonicalJson(value)) throw PREFERENCES_NOT_SAVED;
  storageRemove(legacy.key);
  return value;
}

export async function writeClientSetting(key: string, value: unknown, legacyKey?: string): Promise<void> {
  await clientSettingsBackend().set(key, value);
  if (legacyKey) storageRemove(legacyKey);
}

// Whether the settings store may be used for the preference-type settings read at boot.
let useStore = false;

export function settingsStoreUsable(): boolean {
  return useStore;
}

export function setSettingsStoreUsable(v: boolean): void {
  useStore = v;
}

export async function readOrSeedSetting<T>(key: string, fallback: T, parse: Parser<T>): Promise<T> {
  if (!useStore) return fallback;
  const b = clientSettingsBackend();
  let stored: unknown;
  try {
    stored = await b.get(key);
  } catch {
    useStore = false;
    return fallback;
  }
  const parsed = parse(stored ?? null);
  if (parsed !== null) {
    useStore = true;
    return parsed;
  }
  try {
    await b.set(key, fallback);
    useStore = true;
  } catch {
    useStore = false;
  }
  return fallback;
}

export async function persistSetting(key: string, value: unknown): Promise<void> {
  if (!useStore) throw PREFERENCES_NOT_SAVED;
  try {
    await clientSettingsBackend().set(key, value);
    useStore = true;
  } catch (e) {
    useStore = false;
    throw e;
  }
}

/** Forgets the backend and the availability flag (tests). */
export function resetClientSettings(): void {
  backend = null;
  useStore = false;
}

/** Parsers shared by the boolean settings and their legacy "true"/"false" texts. */
export const parseBoolean: Parser<boolean> = (v) => (typeof v === 'boolean' ? v : null);
export const parseBooleanText = (text: string): boolean | null =>
  text === 'true' ? true : text === 'false' ? false : null;
