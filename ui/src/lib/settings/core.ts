// The store "core": the connection state every page shows and the interface's one operation
// lock `busy`. Only the connection mode survives a restart.

import { derived, get } from 'svelte/store';
import { persistedState } from './persisted';
import { useI18nStore } from '../i18n/store';
import type { Message } from '../i18n/message';
import { notifier } from '../notify/notifier';

export interface CoreState {
  phase: string;
  message: Message;
  busy: boolean;
  connectionAction: 'connect' | 'disconnect' | null;
  connectionProgress: string;
  guardBlocking: boolean;
  guardArmed: boolean;
  connectionMode: 'system' | 'manual' | 'tun';
  unavailableRuleSets: string[];
}

export const CORE_DEFAULTS: CoreState = {
  phase: 'IDLE',
  message: 'notice.signInFirst',
  busy: false,
  connectionAction: null,
  connectionProgress: '',
  guardBlocking: false,
  guardArmed: false,
  connectionMode: 'system',
  unavailableRuleSets: [],
};

/** The error's text: its message, the error itself when it is text, or the fallback. */
export function failure(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error !== '') return error;
  return fallback;
}

function createCoreStore() {
  const state = persistedState<CoreState>('vesmark.core', { ...CORE_DEFAULTS }, ['connectionMode']);
  const connected = derived(state, (s) => s.phase === 'CONNECTED' || s.phase === 'RECONNECTING');

  function showError(message: Message): void {
    state.update((s) => ({ ...s, message }));
    void notifier.show({
      kind: 'error',
      body: useI18nStore().tx(message),
      native: false,
      key: 'error:' + (typeof message === 'string' ? message : 'detail'),
    });
  }

  return {
    state,
    connected,
    failure,
    showError,
    setMessage(message: Message) {
      state.update((s) => ({ ...s, message }));
    },
    get snapshot(): CoreState {
      return get(state);
    },
  };
}

export type CoreStore = ReturnType<typeof createCoreStore>;
let instance: CoreStore | null = null;

export function useCoreStore(): CoreStore {
  return (instance ??= createCoreStore());
}

export function resetCoreStore(): void {
  instance = null;
}
