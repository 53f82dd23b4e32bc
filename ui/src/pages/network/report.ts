// The quality report as a PNG: drawn on a canvas in the theme's colours at twice the scale.

import { UNLOCK_SERVICES, STATUS_KEYS, figure, maskIp, sampleStats, scoreQuality, type QualityResult } from './quality';

export interface ReportInput {
  result: QualityResult | null;
  nodeName: string;
  exit: { ip?: string; country?: string; source?: string; checkedAt?: string } | null;
  privacy: { label: string; tone: string }[];
  t: (key: string, values?: Record<string, unknown>) => string;
  locale: string;
}

const WIDTH = 800;
const SCALE = 2;

// A run of characters that wraps as a unit: no white space and no CJK character, which may break
// anywhere.
const WORD = /^[^\s\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af\uff00-\uffef]+$/;

/**
 * Breaks text into lines no wider than `limit`: between words where the text has spaces, anywhere
 * in CJK text and in a word longer than a line.
 */
export function wrapText(measure: (s: string) => number, text: string, limit: number): string[] {
  const lines: string[] = [];
  let line = '';
  for (const ch of text) {
    if (line === '' || measure(line + ch) <= limit) {
      line += ch;
      continue;
    }
    const cut = line.lastIndexOf(' ');
    const word = line.slice(cut + 1) + ch;
    if (ch === ' ') {
      lines.push(line);
      line = '';
    } else if (cut > 0 && WORD.test(word)) {
      lines.push(line.slice(0, cut));
      line = word;
    } else {
      lines.push(line);
      line = ch;
    }
  }
  lines.push(line);
  return lines;
}

interface Section {
  title: string;
  rows: string[][];
  columns: 1 | 2;
  note?: boolean;
}

function sectionsOf(input: ReportInput): Section[] {
  const { t, result } = input;
  const stats = sampleStats(result?.samples ?? []);
  const privacyText = (tone: string) => t(tone === 'bad' ? 'quality.risk' : tone === 'ok' ? 'quality.observed' : 'quality.unconfirmed');
  const pair = <T,>(list: T[]): T[][] => {
    const out: T[][] = [];
    for (let i = 0; i < list.length; i += 2) out.push(list.slice(i, i + 2));
    return out;
  };
  const byId = new Map<string, string>();
  for (const item of result?.services ?? []) byId.set(item.serviceId, item.status);
  const exit = input.exit;
  return [
    {
      title: t('quality.connection'),
      columns: 2,
      rows: pair([
        `${t('quality.jitter')}: ${figure(stats.jitter, ' ms')}`,
        `${t('quality.failure')}: ${figure(stats.failure, '%')}`,
        `${t('speed.download')}: ${figure(result?.download, ' Mbps')}`,
        `${t('speed.upload')}: ${figure(result?.upload, ' Mbps')}`,
      ]),
    },
    {
      title: t('quality.ipTitle'),
      columns: 1,
      rows: [
        [`${t('check.exitIp')}: ${maskIp(exit?.ip)} · ${exit?.country || '—'}`],
        [`${t('quality.source')}: ${exit?.source || '—'} · ${exit?.checkedAt || '—'}`],
        [`${t('quality.reputation')}: ${t('quality.unassessed')}`],
      ],
    },
    { title: t('check.privacy'), columns: 1, rows: input.privacy.map((p) => [`${p.label}: ${privacyText(p.tone)}`]) },
    {
      title: t('quality.availability'),
      columns: 2,
      rows: pair(
        UNLOCK_SERVICES.map((s) => {
          const st = byId.get(s.id);
          return `${t(s.name)}: ${t(st ? (STATUS_KEYS[st] ?? 'unlock.unknown') : 'unlock.pending')}`;
        }),
      ),
    },
    { title: t('quality.method'), columns: 1, note: true, rows: [[t('quality.scoreNote')]] },
  ];
}

/** Draws the report; null without a drawing context. */
export async function renderQualityReport(input: ReportInput): Promise<HTMLCanvasElement | null> {
  await document.fonts?.ready;
  const css = getComputedStyle(document.documentElement);
  const v = (name: string, fallback: string) => css.getPropertyValue(name).trim() || fallback;
  const colours = { bg: v('--bg', '#ffffff'), text: v('--text', '#111111'), muted: v('--muted', '#666666'), accent: v('--accent-text', '#2b7fff'), line: v('--line', '#dddddd') };
  const family = getComputedStyle(document.body).fontFamily || 'sans-serif';
  const probe = document.createElement('canvas').getContext('2d');
  if (!probe) return null;
  const font = (size: number, weight = 400) => `${weight} ${size}px ${family}`;
  const measureWith = (f: string) => (s: string) => {
    probe.font = f;
    return probe.measureText(s).width;
  };

  const { t, result } = input;
  const when = result?.checkedAt ? new Date(result.checkedAt).toLocaleString(input.locale) : t('check.notRun');
  const subtitle = wrapText(measureWith(font(14)), `${t(input.nodeName)} · ${when}`, 736);
  const sub = 22 * subtitle.length;
  const sections = sectionsOf(input);
  // Section heights first, so the canvas has its size before drawing.
  const laid = sections.map((s) => {
    const size = s.note ? 12 : 14;
    const limit = s.columns === 2 ? 350 : 736;
    const rows = s.rows.map((cells) => cells.map((c) => wrapText(measureWith(font(size)), c, limit)));
    const height = 54 + rows.reduce((h, cells) => h + 22 * Math.max(...cells.map((c) => c.length)) + 4, 0) + 4;
    return { s, rows, size, height };
  });
  const top = 172 + sub;
  const height = top + laid.reduce((h, l) => h + l.height, 0) + 32;

  const canvas = document.createElement('canvas');
  canvas.width = WIDTH * SCALE;
  canvas.height = Math.ceil(height * SCALE);
  const g = canvas.getContext('2d');
  if (!g) return null;
  g.scale(SCALE, SCALE);
  g.fillStyle = colours.bg;
  g.fillRect(0, 0, WIDTH, height);
  g.textBaseline = 'alphabetic';

  g.fillStyle = colours.text;
  g.font = font(24, 600);
  g.fillText(`Zorvantel · ${t('quality.tab')}`, 32, 48, 736);
  g.fillStyle = colours.muted;
  g.font = font(14);
  subtitle.forEach((line, k) => g.fillText(line, 32, 78 + 22 * k));

  const score = scoreQuality(result);
  const stats = sampleStats(result?.samples ?? []);
  const metrics: [string, string][] = [
    [t('quality.overall'), score.overall === null ? '—' : String(score.overall)],
    [`${t('quality.availability')} (${score.observed}/28)`, score.availability === null ? '—' : String(score.availability)],
    [t('speed.ping'), figure(stats.latency, ' ms')],
  ];
  const my = 104 + sub;
  metrics.forEach(([label, value], i) => {
    const x = 32 + 184 * i;
    g.fillStyle = colours.muted;
    g.font = font(12);
    g.fillText(label, x, my, 170);
    g.fillStyle = colours.accent;
    g.font = font(28, 600);
    g.fillText(value, x, my + 38);
  });

  let y = top;
  for (const { s, rows, size, height: h } of laid) {
    g.strokeStyle = colours.line;
    g.lineWidth = 1;
    g.beginPath();
    g.moveTo(32, y);
    g.lineTo(768, y);
    g.stroke();
    g.fillStyle = colours.text;
    g.font = font(14, 600);
    g.fillText(s.title, 32, y + 28);
    g.font = font(size);
    g.fillStyle = s.note ? colours.muted : colours.text;
    let ry = y + 54;
    for (const cells of rows) {
      cells.forEach((lines, ci) => lines.forEach((line, li) => g.fillText(line, ci === 0 ? 32 : 412, ry + 22 * li)));
      ry += 22 * Math.max(...cells.map((c) => c.length)) + 4;
    }
    y += h;
  }
  return canvas;
}

/** The canvas as PNG bytes, or null when no PNG is produced. */
export function pngBytes(canvas: HTMLCanvasElement): Promise<Uint8Array | null> {
  return new Promise((resolve) =>
    canvas.toBlob(async (blob) => {
      if (!blob) return resolve(null);
      resolve(new Uint8Array(await blob.arrayBuffer()));
    }, 'image/png'),
  );
}
