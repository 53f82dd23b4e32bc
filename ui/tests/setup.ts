// Fresh module state per test: each case gets its own stores, bridge and local storage.
import { afterEach, beforeEach, vi } from 'vitest';
import { resetPersistedRegistry } from '../src/lib/settings/persisted';
import { resetClientSettings } from '../src/lib/settings/clientSettings';
import { resetI18nStore } from '../src/lib/i18n/store';
import { resetCoreStore } from '../src/lib/settings/core';
import { resetNotifier } from '../src/lib/notify/notifier';
import { resetConfirmations } from '../src/lib/notify/confirmations';
import { resetUiStore } from '../src/lib/stores/ui';
import { resetWindowStore } from '../src/lib/stores/window';

beforeEach(() => {
  localStorage.clear();
  resetPersistedRegistry();
  resetClientSettings();
  resetI18nStore();
  resetCoreStore();
  resetNotifier();
  resetConfirmations();
});

afterEach(() => {
  resetUiStore();
  resetWindowStore();
  vi.useRealTimers();
  delete (window as { __VESMARK_IPC__?: unknown }).__VESMARK_IPC__;
});
