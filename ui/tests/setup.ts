// Fresh module state per test: each case gets its own stores, bridge and local storage.
import { afterEach, beforeEach, vi } from 'vitest';
import { resetAll } from './resetAll';
import { resetUiStore } from '../src/lib/stores/ui';
import { resetWindowStore } from '../src/lib/stores/window';

beforeEach(() => {
  localStorage.clear();
  resetAll();
});

afterEach(() => {
  resetUiStore();
  resetWindowStore();
  vi.useRealTimers();
  delete (window as { __VESMARK_IPC__?: unknown }).__VESMARK_IPC__;
});
