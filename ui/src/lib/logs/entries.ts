// Turns the activity lines and the native log lines into the rows of the logs table: shown text
// (translated, then masked), time, level and source, sorted by time.

import { maskSensitive } from './mask';

export type LogLevel = 'ERROR' | 'WARN' | 'INFO' | 'DEBUG' | 'TRACE';
export type LogSource = 'client' | 'core' | 'tun';

export interface LogEntry {
  id: string;
  time: string;
  level: LogLevel;
  source: LogSource;
  message: string;
  text: string;
}

export const MAX_ENTRIES = 5000;

const TIME = /^(\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(?:\.\d+)?)/;
const LEVEL_WORDS = 'TRACE|DEBUG|INFO|WARN|WARNING|ERROR|FATAL|PANIC';
// The core writes "<time> <LEVEL> <text>", its time as "2026-12-17T08:45:00.123+0100"; the ring puts
// its own stamp in front of that.
const CORE_STAMP = String.raw`\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:[+-]\d{2}:?\d{2}|Z)?`;
// Bracketed, directly followed by "[" ("INFO[0001]"), or the first word, after the core's time if any.
const LEVEL_FORMS = new RegExp(`\\[(${LEVEL_WORDS})\\]|\\b(${LEVEL_WORDS})\\[|^(?:${CORE_STAMP} )?(${LEVEL_WORDS})\\b`);
const LEADING_LEVEL = /^\[[A-Z]+\]\s*/;
const CORE_MARK = new RegExp(
  String.raw`\b(?:TRACE|DEBUG|INFO|WARN|ERROR|FATAL|PANIC)\[|\b(?:inbound|outbound)\/|^\S+ \S+ {2}${CORE_STAMP} (?:TRACE|DEBUG|INFO|WARN|ERROR|FATAL|PANIC) `,
);

function levelOf(rest: string): LogLevel {
  const m = LEVEL_FORMS.exec(rest);
  const word = m ? (m[1] ?? m[2] ?? m[3]) : 'INFO';
  if (word === 'WARNING') return 'WARN';
  if (word === 'FATAL' || word === 'PANIC') return 'ERROR';
  return word as LogLevel;
}

export function sourceOf(raw: string, activity: boolean): LogSource {
  if (activity) return 'client';
  if (raw.includes('[TUN]')) return 'tun';
  return CORE_MARK.test(raw) ? 'core' : 'client';
}

/** One table row from a raw line; `render` turns the raw line into its translated text. */
export function buildEntry(raw: string, index: number, activity: boolean, render: (line: string) => string): LogEntry {
  const text = maskSensitive(render(raw));
  const m = TIME.exec(text);
  const time = m ? m[1] : '';
  const rest = (m ? text.slice(m[0].length) : text).trim();
  return {
    id: `${index}:${raw}`,
    time,
    level: levelOf(rest),
    source: sourceOf(raw, activity),
    message: rest.replace(LEADING_LEVEL, ''),
    text,
  };
}

export function buildEntries(activity: string[], native: string[], render: (line: string) => string): LogEntry[] {
  const list = [
    ...activity.map((line, i) => buildEntry(line, i, true, render)),
    ...native.map((line, i) => buildEntry(line, activity.length + i, false, render)),
  ];
  // Stable sort by time text; lines without a time come first.
  const sorted = list
    .map((e, i) => ({ e, i }))
    .sort((a, b) => (a.e.time < b.e.time ? -1 : a.e.time > b.e.time ? 1 : a.i - b.i))
    .map((x) => x.e);
  return sorted.length > MAX_ENTRIES ? sorted.slice(sorted.length - MAX_ENTRIES) : sorted;
}

export interface EntryFilter {
  level: 'all' | LogLevel;
  source: 'all' | LogSource;
  matches: (text: string) => boolean;
}

export function filterEntries(entries: LogEntry[], f: EntryFilter): LogEntry[] {
  return entries.filter(
    (e) => (f.level === 'all' || e.level === f.level) && (f.source === 'all' || e.source === f.source) && f.matches(e.text),
  );
}

export const ROW_HEIGHT = 28;
export const HEADER_HEIGHT = 34;

/** Rows that exist for a scroll position and view height, with the spacer heights around them. */
export function logWindow(n: number, scrollTop: number, height: number) {
  const s = Math.max(0, scrollTop - HEADER_HEIGHT);
  const h = Math.max(0, height - HEADER_HEIGHT);
  const start = Math.max(0, Math.min(n, Math.floor(s / ROW_HEIGHT) - 12));
  const end = Math.min(n, start + Math.ceil(h / ROW_HEIGHT) + 24);
  return { start, end, before: start * ROW_HEIGHT, after: (n - end) * ROW_HEIGHT };
}

/** Width of the message column: wide enough for the longest message, non-ASCII counted twice. */
export function messageColumnWidth(entries: LogEntry[]): number {
  let longest = 0;
  for (const e of entries) {
    let len = 0;
    for (const ch of e.message) len += ch.charCodeAt(0) > 0x7f ? 2 : 1;
    if (len > longest) longest = len;
  }
  return Math.max(640, 8 * longest + 16);
}

/** "Zorvantel-<UTC ISO time with : and . as ->.log" */
export function exportFileName(now: Date): string {
  return `Zorvantel-${now.toISOString().replace(/[:.]/g, '-')}.log`;
}
