// A writable view of one field of a store that holds an object, so a page can assign to the field
// (the facade's members, the persisted fields of a store) and the whole object is what changes.

import { derived, type Writable } from 'svelte/store';

export function lens<T extends object, K extends keyof T>(store: Writable<T>, key: K): Writable<T[K]> {
  const view = derived(store, (s) => s[key]);
  return {
    subscribe: view.subscribe,
    set: (v) => store.update((s) => ({ ...s, [key]: v })),
    update: (f) => store.update((s) => ({ ...s, [key]: f(s[key]) })),
  };
}
