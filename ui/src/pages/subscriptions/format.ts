// Display helpers of the subscriptions page: usage and dates on the cards, the automatic-update
// choices, the context menu's position, the share QR code's path and the code editor's tokens.

import qrcode from 'qrcode-generator';
import { fmt } from '../../lib/stores/ui';
import type { Translator } from '../../lib/i18n/translate';
import { MAX_EXPIRE_SECONDS, usagePercent, usageUsed, type SubscriptionUsage } from '../../lib/subscriptions/usage';
import { AUTO_UPDATE_HOURS } from '../../lib/subscriptions/store';
import { isObject } from '../../lib/subscriptions/errors';
import { isNode } from '../../lib/subscriptions/normalize';

/** The nodes of a stored configuration (tag and type); null when the text is not JSON. */
export function nodeRows(raw: string): { tag: string; type: string }[] | null {
  let config: unknown;
  try {
    config = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isObject(config) || !Array.isArray(config.outbounds)) return [];
  return config.outbounds.filter(isNode).map((o) => ({ tag: String(o.tag), type: String(o.type ?? '') }));
}

export function autoUpdateOptions(t: Translator): { value: string; label: string }[] {
  return AUTO_UPDATE_HOURS.map((h) => ({
    value: String(h),
    label: h === 0 ? t('subscriptions.autoUpdateOff') : t('subscriptions.everyHours', { hours: h }),
  }));
}

export interface UsageView {
  used: string;
  total: string;
  percent: number;
  danger: boolean;
  expires: string;
}

export function usageView(usage: SubscriptionUsage | undefined, locale: string, t: Translator, now = Date.now()): UsageView {
  const used = usageUsed(usage);
  const total = usage?.total;
  const percent = usagePercent(usage) ?? 0;
  let expires = t('common.notProvided');
  const e = usage?.expire;
  if (typeof e === 'number' && e > 0 && e <= MAX_EXPIRE_SECONDS) {
    const date = new Date(e * 1000).toLocaleDateString(locale, { year: 'numeric', month: '2-digit', day: '2-digit' });
    expires = e * 1000 < now ? `${date} · ${t('subscriptions.expired')}` : date;
  }
  return {
    used: used === undefined ? '—' : fmt(used),
    total: typeof total === 'number' && total > 0 ? fmt(total) : t('common.notProvided'),
    percent,
    danger: percent >= 100,
    expires,
  };
}

export function updatedText(iso: string, locale: string): string {
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return '—';
  return new Date(at).toLocaleString(locale, {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
  });
}

export function hostOf(url: string): string {
  if (!url) return '';
  try {
    return new URL(url).hostname;
  } catch {
    return '';
  }
}

/** The menu's top-left corner, kept 8 px from the window's edges. */
export function menuPosition(x: number, y: number, items: number, width: number, height: number): { x: number; y: number } {
  return {
    x: Math.max(8, Math.min(x, width - 196)),
    y: Math.max(8, Math.min(y, height - 38 * items - 16)),
  };
}

/** The QR code of a text as one SVG path (level M, a 2-module border) and its size in modules. */
export function qrPath(text: string): { d: string; size: number } {
  const qr = qrcode(0, 'M');
  // The encoder takes one character per byte; hand it the UTF-8 bytes.
  let bytes = '';
  for (const b of new TextEncoder().encode(text)) bytes += String.fromCharCode(b);
  qr.addData(bytes, 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  let d = '';
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${c + 2} ${r + 2}h1v1h-1z`;
  return { d, size: n + 4 };
}

export interface Token {
  cls: '' | 'tok-key' | 'tok-str' | 'tok-bool' | 'tok-null' | 'tok-num';
  text: string;
}

const TOKENS = /"(?:[^"\\\n]|\\.)*"|\b(?:true|false|null)\b|-?\b\d+(?:\.\d+)?(?:[eE][+-]?\d+)?\b/g;

/** JSON-ish highlighting as plain tokens; the page renders them as text. */
export function highlight(text: string): Token[] {
  const out: Token[] = [];
  let last = 0;
  for (const m of text.matchAll(TOKENS)) {
    const at = m.index!;
    if (at > last) out.push({ cls: '', text: text.slice(last, at) });
    const word = m[0];
    let cls: Token['cls'];
    if (word.startsWith('"')) cls = /^\s*:/.test(text.slice(at + word.length)) ? 'tok-key' : 'tok-str';
    else if (word === 'true' || word === 'false') cls = 'tok-bool';
    else if (word === 'null') cls = 'tok-null';
    else cls = 'tok-num';
    out.push({ cls, text: word });
    last = at + word.length;
  }
  if (last < text.length) out.push({ cls: '', text: text.slice(last) });
  return out;
}
