// The one pending confirmation. A second question while one is open is answered "no" at once,
// so two flows can never wait on the same dialog.

import { writable, type Readable } from 'svelte/store';
import type { Message } from '../i18n/message';

export interface ConfirmationRequest {
  title: Message;
  body: Message;
  details?: Message[];
  confirmLabel?: string;
  danger?: boolean;
}

export interface PendingConfirmation extends ConfirmationRequest {
  id: number;
}

function createConfirmations() {
  const current = writable<PendingConfirmation | null>(null);
  let pending: { id: number; resolve: (answer: boolean) => void } | null = null;
  let nextId = 1;

  function settle(id: number, answer: unknown): void {
    if (!pending || pending.id !== id) return;
    const { resolve } = pending;
    pending = null;
    current.set(null);
    resolve(answer === true);
  }

  function requestOwned(req: ConfirmationRequest): { result: Promise<boolean>; cancel: () => void } {
    if (pending) return { result: Promise.resolve(false), cancel: () => {} };
    const id = nextId++;
    const result = new Promise<boolean>((resolve) => {
      pending = { id, resolve };
    });
    current.set({ ...req, id });
    return { result, cancel: () => settle(id, false) };
  }

  return {
    current: { subscribe: current.subscribe } as Readable<PendingConfirmation | null>,
    request: (req: ConfirmationRequest) => requestOwned(req).result,
    requestOwned,
    settle,
    cancel(): void {
      if (pending) settle(pending.id, false);
    },
  };
}

export type Confirmations = ReturnType<typeof createConfirmations>;
export let confirmations: Confirmations = createConfirmations();

export function resetConfirmations(): void {
  confirmations.cancel();
  confirmations = createConfirmations();
}
