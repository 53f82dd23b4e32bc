// The store "logs": the native log ring as last read and the interface's own activity log. The
// native lines are polled once a second while the logs page is shown; activity entries are kept
// as message keys so they are translated in the language of the moment they are shown.

import { derived, get, writable } from 'svelte/store';
import { tick } from 'svelte';
import { bridge, commands } from '../ipc/bridge';
import { shellTransport } from '../ipc/transport';
import { encodeMessage, type Message } from '../i18n/message';
import { translate } from '../i18n/translate';
import { useI18nStore } from '../i18n/store';
import { failure } from '../settings/core';
import { maskSensitive } from '../logs/mask';

export const MAX_ACTIVITY = 100;
export const MAX_ENTRY_CHARS = 4096;
export const ENTRY_TOO_LONG = 'native.logEntryTooLong';
const POLL_MS = 1000;
const FOLLOW_SLACK_PX = 32;

const STAMP_PREFIX = /^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\s+(?:\[[A-Z]+\]\s+)?)/;

/** Local time as "%Y-%m-%d %H:%M:%S". */
export function stamp(d = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function logLine(text: string, now = new Date()): string {
  return `${stamp(now)}  [INFO] ${text}`;
}

/** A line with its time stamp and level kept and the rest translated. */
export function renderLogLine(locale: string, line: string): string {
  const m = STAMP_PREFIX.exec(line);
  if (!m) return translate(locale, line);
  return m[1] + translate(locale, line.slice(m[1].length));
}

function createLogsStore() {
  const i18n = useI18nStore();
  const logs = writable<string[]>([]);
  const activityLogs = writable<string[]>([]);
  const logViewport = writable<HTMLElement | null>(null);
  const followLogs = writable(true);
  const logsLoading = writable(false);
  const logsError = writable('');
  const allLogs = derived([activityLogs, logs], ([a, n]) => [...a, ...n].sort());
  let generation = 0;
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  let reading = false;
  let logsShown: () => boolean = () => false;

  function addActivity(message: Message): void {
    let entry = encodeMessage(message);
    const tooLong = entry.length > MAX_ENTRY_CHARS;
    if (tooLong) entry = ENTRY_TOO_LONG;
    activityLogs.update((list) => [...list, logLine(entry)].slice(-MAX_ACTIVITY));
    if (!tooLong && shellTransport()) {
      // The platform log file outlives the window; credentials must not reach it either.
      void commands()
        .then((c) => c.platformLog(3, maskSensitive(entry)))
        .catch(() => {});
    }
  }

  /** Replaces the native lines unless they are the same list (length and both ends). */
  function setNativeLines(next: string[]): void {
    const cur = get(logs);
    if (cur.length === next.length && cur[0] === next[0] && cur[cur.length - 1] === next[next.length - 1]) return;
    logs.set(next);
  }

  async function refreshLogs(): Promise<void> {
    if (reading) return;
    reading = true;
    logsLoading.set(true);
    try {
      const lines = await (await bridge()).log.read();
      setNativeLines(Array.isArray(lines) ? lines : []);
      logsError.set('');
    } catch (e) {
      logsError.set(failure(e, String(e)));
      throw e;
    } finally {
      reading = false;
      logsLoading.set(false);
    }
  }

  function stopPolling(): void {
    generation += 1;
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
  }

  async function poll(gen: number): Promise<void> {
    await refreshLogs().catch(() => {});
    if (gen !== generation || !logsShown()) return;
    pollTimer = setTimeout(() => {
      pollTimer = null;
      void poll(gen);
    }, POLL_MS);
  }

  function scrollToEnd(el: HTMLElement): void {
    el.scrollTop = el.scrollHeight;
  }

  function scrollLogs(): void {
    void tick().then(() => {
      const el = get(logViewport);
      if (get(followLogs) && el && logsShown()) scrollToEnd(el);
    });
  }

  function setLogsActive(active: boolean): void {
    stopPolling();
    if (!active) return;
    followLogs.set(true);
    void poll(generation);
    void tick().then(() => {
      const el = get(logViewport);
      if (el) scrollToEnd(el);
    });
  }

  function onLogScroll(): void {
    const el = get(logViewport);
    if (!el) return;
    followLogs.set(el.scrollHeight - (el.scrollTop + el.clientHeight) < FOLLOW_SLACK_PX);
  }

  return {
    logs,
    activityLogs,
    logViewport,
    followLogs,
    logsLoading,
    logsError,
    allLogs,
    addActivity,
    logLine,
    renderLogLine: (line: string) => renderLogLine(get(i18n.locale), line),
    setNativeLines,
    refreshLogs,
    setLogsActive,
    onLogScroll,
    scrollLogs,
    /** How the store learns whether the logs tab is the current one (the ui store tells it). */
    setShownCheck(check: () => boolean) {
      logsShown = check;
    },
    teardown: stopPolling,
  };
}

export type LogsStore = ReturnType<typeof createLogsStore>;
let instance: LogsStore | null = null;

export function useLogsStore(): LogsStore {
  return (instance ??= createLogsStore());
}

export function resetLogsStore(): void {
  instance?.teardown();
  instance = null;
}
