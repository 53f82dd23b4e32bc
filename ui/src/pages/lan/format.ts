// Pure rules of the LAN page and its dialogs: size texts, the QR text of this device, file-type
// groups, time labels and dividers of the timeline, live progress, and the composer's limit.

import type { LocalDeviceView } from '../../lib/ipc/types';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** 512 → "512 B", 1536 → "1.5 KB", 15360 → "15 KB"; negative counts as 0. */
export function sizeText(bytes: number): string {
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit > 0 && value < 10 ? 1 : 0;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

/** The text of this device's QR code, or null without an address or a fingerprint. */
export function qrText(device: LocalDeviceView | null | undefined): string | null {
  if (!device || !device.ip || !device.fingerprint) return null;
  return (
    `zorvantel://lan?v=1&ip=${device.ip}&port=${device.port}&fp=${device.fingerprint}` +
    `&alias=${encodeURIComponent(device.alias)}`
  );
}

export type FileGroup =
  | 'markdown' | 'pdf' | 'document' | 'spreadsheet' | 'csv' | 'presentation' | 'archive' | 'image'
  | 'vector' | 'audio' | 'video' | 'script' | 'typed' | 'py' | 'go' | 'rs' | 'java' | 'css' | 'json'
  | 'sql' | 'markup' | 'yaml' | 'shell' | 'text' | 'generic';

const GROUPS: Record<string, FileGroup> = {};
for (const [group, exts] of Object.entries({
  markdown: 'md',
  pdf: 'pdf',
  document: 'doc docx odt rtf pages',
  spreadsheet: 'xls xlsx ods numbers',
  csv: 'csv',
  presentation: 'ppt pptx odp key',
  archive: 'zip rar 7z gz tar bz2 xz',
  image: 'png jpg jpeg gif webp heic avif bmp tiff',
  vector: 'svg',
  audio: 'mp3 wav flac aac m4a ogg',
  video: 'mp4 mov mkv webm avi m4v',
  script: 'js jsx mjs cjs',
  typed: 'ts tsx',
  py: 'py',
  go: 'go',
  rs: 'rs',
  java: 'java',
  css: 'css',
  json: 'json',
  sql: 'sql',
  markup: 'html htm',
  yaml: 'yaml yml',
  shell: 'sh bash zsh',
  text: 'txt log ini conf',
}))
  for (const ext of exts.split(' ')) GROUPS[ext] = group as FileGroup;

/** The icon group of a file name or path: by the extension of its last segment. */
export function fileGroup(name: string): FileGroup {
  const segment = name.split(/[/\\]/).pop() ?? '';
  const dot = segment.lastIndexOf('.');
  if (dot <= 0) return 'generic';
  return GROUPS[segment.slice(dot + 1).toLowerCase()] ?? 'generic';
}

const DAY_MS = 86_400_000;

function dayStart(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/**
 * The time label of a finish time (Unix seconds): "HH:MM" today; on an earlier day preceded by the
 * yesterday text, the short weekday (two to six days back) or the numeric month and day.
 */
export function timeLabel(finishedAt: number, locale: string, yesterday: string, now: Date = new Date()): string {
  const when = new Date(finishedAt * 1000);
  const clock = when.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', hour12: false });
  const days = Math.round((dayStart(now) - dayStart(when)) / DAY_MS);
  if (days <= 0) return clock;
  if (days === 1) return `${yesterday} ${clock}`;
  if (days < 7) return `${when.toLocaleDateString(locale, { weekday: 'short' })} ${clock}`;
  return `${when.toLocaleDateString(locale, { month: 'numeric', day: 'numeric' })} ${clock}`;
}

/** Whether a time divider stands above a row finished at `at`, after a row finished at `before`. */
export function needsDivider(at: number | null | undefined, before: number | null | undefined, hasBefore: boolean): boolean {
  if (at == null) return false;
  if (!hasBefore || before == null) return true;
  return at - before >= 300;
}

export interface LiveProgress {
  done: number;
  total: number;
  percent: number;
}

/** Progress of a live row from its task's last progress record (if any). */
export function liveProgress(
  state: string,
  size: number,
  record: { bytesDone: number; bytesTotal: number } | undefined,
): LiveProgress {
  const total = Math.max(0, record ? record.bytesTotal : size);
  const done = state === 'COMPLETED' ? total : Math.min(Math.max(record?.bytesDone ?? 0, 0), total);
  const percent = total === 0 ? (state === 'COMPLETED' ? 100 : 0) : Math.min(100, Math.floor((done * 100) / total));
  return { done, total, percent };
}

export const MAX_TEXT_BYTES = 65536;
export const MAX_TEXT_CHARS = 65536;

/** Not blank after trimming and at most 65536 bytes in UTF-8. */
export function textValid(text: string): boolean {
  return text.trim() !== '' && new TextEncoder().encode(text).length <= MAX_TEXT_BYTES;
}

export const STATE_LABELS: Record<string, string> = {
  PENDING: 'lan.statePending',
  WAITING_APPROVAL: 'lan.stateWaiting',
  TRANSFERRING: 'lan.stateTransferring',
  PAUSED: 'lan.statePaused',
  COMPLETED: 'lan.stateCompleted',
  FAILED: 'lan.stateFailed',
  CANCELED: 'lan.stateCanceled',
};

export const TERMINAL = new Set(['COMPLETED', 'FAILED', 'CANCELED']);

/**
 * The request queues: a request whose key is current or already waiting is ignored; otherwise it
 * becomes current when there is none, else waits.
 */
export function enqueue<T>(current: T | null, queue: T[], item: T, key: (t: T) => string): { current: T | null; queue: T[] } {
  const k = key(item);
  if ((current && key(current) === k) || queue.some((q) => key(q) === k)) return { current, queue };
  if (!current) return { current: item, queue };
  return { current, queue: [...queue, item] };
}

/** A request with the time it arrived (milliseconds since the epoch). */
export interface Queued<T> {
  item: T;
  at: number;
}

/** How long after it arrived an unanswered pairing request is declined: a little before the service's
 * own limit, so that the decline reaches it while it is still held there. */
export const PAIR_ANSWER_MS = 28_000;
/** How long the service holds a request after it arrived; after that it can no longer be answered. */
export const PAIR_EXPIRY_MS = 30_000;
export const INCOMING_EXPIRY_MS = 120_000;

/** The first waiting request still held by the service, and the rest behind it; expired ones are dropped. */
export function nextLive<T>(queue: Queued<T>[], now: number, expiryMs: number): { current: Queued<T> | null; queue: Queued<T>[] } {
  const live = queue.filter((q) => now - q.at < expiryMs);
  return { current: live[0] ?? null, queue: live.slice(1) };
}
