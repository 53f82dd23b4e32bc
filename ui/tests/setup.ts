// Fresh module state per test: each case gets its own stores, bridge and local storage.
import { afterEach, beforeEach, vi } from 'vitest';
import { resetAll } from './resetAll';
import { resetUiStore } from '../src/lib/stores/ui';
import { resetWindowStore } from '../src/lib/stores/window';
import { resetSubscriptionsStore } from '../src/lib/subscriptions/store';
import { resetConnectionStore } from '../src/lib/subscriptions/connection';
import { resetCustomRulesStore } from '../src/lib/subscriptions/customRules';
import { resetSelection } from '../src/lib/subscriptions/selection';

beforeEach(() => {
  localStorage.clear();
  resetAll();
  resetSubscriptionsStore();
  resetConnectionStore();
  resetCustomRulesStore();
  resetSelection();
});

afterEach(() => {
  resetUiStore();
  resetWindowStore();
  vi.useRealTimers();
  delete (window as { __VESMARK_IPC__?: unknown }).__VESMARK_IPC__;
});
