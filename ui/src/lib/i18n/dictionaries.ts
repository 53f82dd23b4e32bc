// The seven message dictionaries. Each is written as a plain text file: `[family]` opens a
// family, `name = text` defines the key family.name; `#` starts a comment line and `\n` in a text
// is a line break. The rule-set and update families come from two supplements, Chinese for
// zh-CN and English for every other locale, ahead of the locale's own texts.

export const LOCALES = ['zh-CN', 'en', 'ja', 'ko', 'de', 'fr', 'ru'] as const;
export type Locale = (typeof LOCALES)[number];

export interface ParsedDictionary {
  entries: [string, string][];
  /** Keys defined more than once, and lines that are not understood. */
  problems: string[];
}

export function parseDictionary(source: string, origin = ''): ParsedDictionary {
  const entries: [string, string][] = [];
  const problems: string[] = [];
  const seen = new Set<string>();
  let family = '';
  source.split('\n').forEach((raw, i) => {
    const line = raw.replace(/\r$/, '');
    const trimmed = line.trim();
    if (trimmed === '' || trimmed.startsWith('#')) return;
    const fam = /^\[([a-z][A-Za-z0-9]*)\]$/.exec(trimmed);
    if (fam) {
      family = fam[1];
      return;
    }
    const m = /^([a-z][A-Za-z0-9]*) = (.*)$/.exec(line);
    if (!m || family === '') {
      problems.push(`${origin}:${i + 1}: not understood: ${line}`);
      return;
    }
    const key = `${family}.${m[1]}`;
    if (seen.has(key)) problems.push(`${origin}:${i + 1}: ${key} defined twice`);
    seen.add(key);
    entries.push([key, m[2].replace(/\\n/g, '\n')]);
  });
  return { entries, problems };
}

const sources = import.meta.glob('./dictionaries/*.txt', {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

export function dictionarySource(name: string): string {
  const s = sources[`./dictionaries/${name}.txt`];
  if (s === undefined) throw new Error(`missing dictionary ${name}`);
  return s;
}

/** The supplement and the locale's own file, each parsed, as the invariant checks need them. */
export function dictionaryParts(locale: Locale): ParsedDictionary[] {
  const supplement = locale === 'zh-CN' ? 'supplement.zh-CN' : 'supplement.en';
  return [
    parseDictionary(dictionarySource(supplement), supplement),
    parseDictionary(dictionarySource(locale), locale),
  ];
}

function build(locale: Locale): Map<string, string> {
  const map = new Map<string, string>();
  for (const part of dictionaryParts(locale)) for (const [k, v] of part.entries) map.set(k, v);
  return map;
}

export const dictionaries: Record<Locale, Map<string, string>> = Object.fromEntries(
  LOCALES.map((l) => [l, build(l)]),
) as Record<Locale, Map<string, string>>;

export function isLocale(code: unknown): code is Locale {
  return typeof code === 'string' && (LOCALES as readonly string[]).includes(code);
}

/** A text is a key only when the zh-CN dictionary has it. */
export function isKnownKey(text: string): boolean {
  return dictionaries['zh-CN'].has(text);
}
