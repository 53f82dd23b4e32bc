// The store "update" as far as the boot sequence fills it: the installed version. Checking for and
// installing updates adds to it.

import { writable } from 'svelte/store';

function createUpdateStore() {
  return {
    installedVersion: writable(''),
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
