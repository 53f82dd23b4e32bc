// In-app notices (one at a time) and desktop notifications. Repeats of the same notice within
// 3 s are dropped, so a failure reported by several paths at once shows once.

import { get, writable } from 'svelte/store';
import { commands, nativeTransport } from '../ipc/bridge';
import { parseBoolean, parseBooleanText, readClientSetting } from '../settings/clientSettings';

export type NoticeKind = 'error' | 'success' | 'info';

export interface Notice {
  kind?: NoticeKind;
  title?: string;
  body: string;
  nativeBody?: string;
  key?: string;
  toast?: boolean;
  native?: boolean;
}

export type ShowResult = 'duplicate' | 'in-app' | 'permission-denied' | 'sent' | 'failed';

const DEDUP_MS = 3000;
const ERROR_MS = 8000;
const OTHER_MS = 5000;
const ABSENT = '-';

function createNotifier() {
  const currentNotice = writable<Notice | null>(null);
  const notificationsEnabled = writable(false);
  const recent = new Map<string, number>();
  let removal: ReturnType<typeof setTimeout> | null = null;
  let request: Promise<boolean> | null = null;
  let requested = false;

  const dismissNotice = () => {
    if (removal !== null) clearTimeout(removal);
    removal = null;
    currentNotice.set(null);
  };

  function webPermission(): NotificationPermission | 'unavailable' {
    try {
      return typeof Notification === 'undefined' ? 'unavailable' : Notification.permission;
    } catch {
      return 'unavailable';
    }
  }

  async function permission(ask: boolean): Promise<boolean> {
    try {
      const state = webPermission();
      if (state === 'granted') return true;
      if (state !== 'denied') {
        if (await (await nativeTransport()).notificationPermissionGranted()) return true;
      }
      if (request) return await request;
      if (!ask || requested) return false;
      requested = true;
      request = (async () => {
        try {
          return (await Notification.requestPermission()) === 'granted';
        } catch {
          return false;
        }
      })();
      return await request;
    } catch {
      return false;
    }
  }

  async function show(notice: Notice): Promise<ShowResult> {
    const now = Date.now();
    const key =
      notice.key ?? [notice.kind ?? ABSENT, notice.title ?? ABSENT, notice.body ?? ABSENT].join(':');
    const at = recent.get(key);
    if (at !== undefined && now - at < DEDUP_MS) return 'duplicate';
    recent.set(key, now);
    for (const [k, t] of recent) if (now - t > DEDUP_MS) recent.delete(k);

    if (notice.toast !== false) {
      if (removal !== null) clearTimeout(removal);
      currentNotice.set(notice);
      removal = setTimeout(dismissNotice, notice.kind === 'error' ? ERROR_MS : OTHER_MS);
    }
    if (notice.native !== true || !get(notificationsEnabled)) return 'in-app';
    if (!(await permission(false))) return 'permission-denied';
    try {
      await (await commands()).sendDesktopNotification(notice.title ?? 'Zorvantel', notice.nativeBody ?? notice.body);
      return 'sent';
    } catch {
      return 'failed';
    }
  }

  async function loadNotificationsPreference(): Promise<boolean> {
    const enabled = await readClientSetting('notifications', true, parseBoolean, {
      key: 'vesmark.notifications',
      parse: parseBooleanText,
    });
    notificationsEnabled.set(enabled);
    return enabled;
  }

  async function prepareNotifications(): Promise<void> {
    if (get(notificationsEnabled)) await permission(true);
  }

  return {
    currentNotice: { subscribe: currentNotice.subscribe },
    notificationsEnabled,
    show,
    permission,
    dismissNotice,
    loadNotificationsPreference,
    prepareNotifications,
  };
}

export type Notifier = ReturnType<typeof createNotifier>;
export let notifier: Notifier = createNotifier();

/** A fresh notifier (tests). */
export function resetNotifier(): void {
  notifier.dismissNotice();
  notifier = createNotifier();
}
