// View state of a store kept in the web view's local storage under a `vesmark.` key. A store
// restores the fields it keeps when it is created and writes them back after every change.
// Storage errors are ignored: losing view state must never break the window.

import { writable, type Writable } from 'svelte/store';

export function storageGet(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function storageSet(key: string, text: string): void {
  try {
    globalThis.localStorage?.setItem(key, text);
  } catch {
    /* storage full or unavailable */
  }
}

export function storageRemove(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    /* nothing to do */
  }
}

function readObject(key: string): Record<string, unknown> | null {
  const text = storageGet(key);
  if (text === null) return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

function pick<T extends object>(state: T, kept: readonly (keyof T)[]): Partial<T> {
  const out: Partial<T> = {};
  for (const k of kept) out[k] = state[k];
  return out;
}

const registry = new Map<string, Writable<any>>();

/** A writable store whose kept fields live in local storage under `key`. */
export function persistedState<T extends object>(
  key: string,
  defaults: T,
  kept: readonly (keyof T)[],
): Writable<T> {
  const initial = { ...defaults };
  const saved = readObject(key);
  if (saved) {
    for (const k of kept) if (Object.prototype.hasOwnProperty.call(saved, k)) initial[k] = saved[k as string] as T[keyof T];
  }
  const store = writable<T>(initial);
  let first = true;
  store.subscribe((state) => {
    // The first call is the restored state itself; writing it back would only echo it.
    if (first) {
      first = false;
      return;
    }
    storageSet(key, JSON.stringify(pick(state, kept)));
  });
  registry.set(key, store);
  return store;
}

/**
 * Puts fields into the persisted store of `key`: through the store when it exists in this page,
 * otherwise straight into its local-storage object, where the store finds them when created.
 */
export function applyPersisted(key: string, fields: Record<string, unknown>): void {
  const store = registry.get(key);
  if (store) {
    store.update((s: object) => ({ ...s, ...fields }));
    return;
  }
  storageSet(key, JSON.stringify({ ...(readObject(key) ?? {}), ...fields }));
}

/** Forgets the registered stores (tests create fresh stores per case). */
export function resetPersistedRegistry(): void {
  registry.clear();
}
