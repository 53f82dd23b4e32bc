// The store "window": sizes and reveals the main window after boot, remembers the size the user
// gives it, performs the buttons of the interface's own title bar and keeps the web view's context
// menu closed. Window changes run strictly one after another on one chain.

import { nativeTransport } from '../ipc/bridge';
import { shellTransport, type Unlisten } from '../ipc/transport';
import { readClientSetting, writeClientSetting } from '../settings/clientSettings';
import { useCoreStore } from '../settings/core';
import { makeMessage } from '../i18n/message';
import { failure } from '../settings/core';

export const DEFAULT_WIDTH = 980;
export const DEFAULT_HEIGHT = 760;
export const MIN_WIDTH = 900;
export const MIN_HEIGHT = 640;
const RESIZE_SETTLE_MS = 400;
const LEGACY_KEY = 'vesmark.window.main';

export interface RememberedSize {
  width: number;
  height: number;
  defaultWidth: number;
}

/** A remembered size as the current default allows it, or null when the value has none. */
export function normalizeRememberedSize(v: unknown): RememberedSize | null {
  if (!v || typeof v !== 'object') return null;
  const { width, height, defaultWidth } = v as Record<string, unknown>;
  if (typeof width !== 'number' || !Number.isFinite(width)) return null;
  if (typeof height !== 'number' || !Number.isFinite(height)) return null;
  return {
    // A size saved under another default width keeps its height but not its width.
    width: defaultWidth === DEFAULT_WIDTH ? Math.max(MIN_WIDTH, Math.round(width)) : DEFAULT_WIDTH,
    height: Math.max(MIN_HEIGHT, Math.round(height)),
    defaultWidth: DEFAULT_WIDTH,
  };
}

export type WindowActionName = 'minimize' | 'toggleMaximize' | 'close';

function createWindowStore() {
  let remembered: RememberedSize = { width: DEFAULT_WIDTH, height: DEFAULT_HEIGHT, defaultWidth: DEFAULT_WIDTH };
  let mode: 'main' | null = null;
  let showAllowed = false;
  let revealedOnce = false;
  let chain: Promise<void> = Promise.resolve();
  let unlistenResize: Unlisten | null = null;
  let resizeTimer: ReturnType<typeof setTimeout> | null = null;
  let contextGuard = false;

  const enqueue = (job: () => Promise<void>): Promise<void> => {
    chain = chain.then(job, job);
    return chain;
  };

  async function loadRemembered(): Promise<RememberedSize> {
    const size = await readClientSetting('mainWindow', remembered, normalizeRememberedSize, {
      key: LEGACY_KEY,
      parse: (text) => {
        try {
          return normalizeRememberedSize(JSON.parse(text));
        } catch {
          return null;
        }
      },
    });
    remembered = size;
    // So the setting always exists after a boot.
    await writeClientSetting('mainWindow', size);
    return size;
  }

  function syncWindowMode(): Promise<void> {
    return enqueue(async () => {
      if (!showAllowed) return;
      try {
        const w = (await nativeTransport()).window;
        if (mode !== 'main') {
          mode = 'main';
          if (await w.isMaximized()) await w.unmaximize();
          await w.setResizable(true);
          await w.setSize(remembered.width, remembered.height);
          await w.setMinSize(MIN_WIDTH, MIN_HEIGHT);
          if (revealedOnce) await w.center();
        }
        await w.show();
      } catch {
        // The next call sizes the window again; the tray can still open it.
        mode = null;
      }
    });
  }

  async function revealAfterBoot(): Promise<void> {
    showAllowed = true;
    await syncWindowMode();
    revealedOnce = true;
  }

  async function saveSize(): Promise<void> {
    try {
      if (mode !== 'main') return;
      const w = (await nativeTransport()).window;
      if ((await w.isMaximized()) || (await w.isFullscreen())) return;
      const inner = await w.innerSize();
      const scale = (await w.scaleFactor()) || 1;
      const size = {
        width: Math.round(inner.width / scale),
        height: Math.round(inner.height / scale),
        defaultWidth: DEFAULT_WIDTH,
      };
      await writeClientSetting('mainWindow', size, LEGACY_KEY);
      remembered = size;
    } catch {
      /* keep the remembered size */
    }
  }

  async function watchWindowSize(): Promise<void> {
    if (unlistenResize) return;
    const w = (await nativeTransport()).window;
    unlistenResize = await w.onResized(() => {
      if (resizeTimer !== null) clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        resizeTimer = null;
        void saveSize();
      }, RESIZE_SETTLE_MS);
    });
  }

  async function revealMain(): Promise<void> {
    const w = (await nativeTransport()).window;
    await w.show();
    await w.unminimize();
    await w.setFocus();
  }

  async function windowAction(name: WindowActionName): Promise<void> {
    const core = useCoreStore();
    const t = shellTransport();
    if (!t) {
      core.setMessage('error.windowControlsDesktopOnly');
      return;
    }
    try {
      await t.window[name]();
    } catch (e) {
      core.setMessage(makeMessage('error.windowActionFailed', { error: failure(e, String(e)) }));
    }
  }

  const preventContextMenu = (e: Event) => e.preventDefault();

  return {
    get savedMainWindow(): RememberedSize {
      return { ...remembered };
    },
    loadRemembered,
    syncWindowMode,
    revealAfterBoot,
    watchWindowSize,
    revealMain,
    windowAction,
    preventContextMenu,
    startContextGuard() {
      if (contextGuard || typeof document === 'undefined') return;
      document.addEventListener('contextmenu', preventContextMenu);
      contextGuard = true;
    },
    teardown() {
      unlistenResize?.();
      unlistenResize = null;
      if (resizeTimer !== null) clearTimeout(resizeTimer);
      resizeTimer = null;
      if (contextGuard) document.removeEventListener('contextmenu', preventContextMenu);
      contextGuard = false;
    },
  };
}

export type WindowStore = ReturnType<typeof createWindowStore>;
let instance: WindowStore | null = null;

export function useWindowStore(): WindowStore {
  return (instance ??= createWindowStore());
}

export function resetWindowStore(): void {
  instance?.teardown();
  instance = null;
}
