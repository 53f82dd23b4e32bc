// The seven dictionaries must agree: translate treats a text as a key only when zh-CN has it and
// never falls back to another locale, so a key missing anywhere shows as a raw key to someone.
import { describe, expect, it } from 'vitest';
import { LOCALES, dictionaries, dictionaryParts, dictionarySource, parseDictionary } from '../src/lib/i18n/dictionaries';

const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();
const SUPPLEMENT_FAMILIES = ['customRules', 'updates'];

describe('message dictionaries', () => {
  it('parse cleanly, with no key defined twice within one dictionary', () => {
    for (const locale of LOCALES) {
      const parts = dictionaryParts(locale);
      for (const part of parts) expect(part.problems).toEqual([]);
      const keys = parts.flatMap((p) => p.entries.map(([k]) => k));
      expect(new Set(keys).size, `${locale} has a key in both its supplement and its own file`).toBe(keys.length);
    }
  });

  it('hold exactly the same keys in all seven', () => {
    const reference = [...dictionaries['zh-CN'].keys()].sort();
    expect(reference.length).toBeGreaterThan(1000);
    for (const locale of LOCALES) {
      const keys = [...dictionaries[locale].keys()].sort();
      const missing = reference.filter((k) => !dictionaries[locale].has(k));
      const extra = keys.filter((k) => !dictionaries['zh-CN'].has(k));
      expect({ locale, missing, extra }).toEqual({ locale, missing: [], extra: [] });
    }
  });

  it('use the same placeholder names for every key in every language, each at most once', () => {
    const mismatches: string[] = [];
    for (const [key, text] of dictionaries.en) {
      const want = placeholders(text);
      expect(new Set(want).size, key).toBe(want.length);
      for (const locale of LOCALES) {
        const got = placeholders(dictionaries[locale].get(key) ?? '');
        if (got.join() !== want.join()) mismatches.push(`${locale} ${key}: ${got} vs ${want}`);
      }
    }
    expect(mismatches).toEqual([]);
  });

  it('have a non-empty text per key, and take the rule-set and update families only from the supplements', () => {
    for (const locale of LOCALES) {
      for (const [key, text] of dictionaries[locale]) expect(text.trim(), `${locale} ${key}`).not.toBe('');
      const own = dictionaryParts(locale)[1].entries.map(([k]) => k.split('.')[0]);
      expect(own.filter((f) => SUPPLEMENT_FAMILIES.includes(f))).toEqual([]);
    }
    const supplement = parseDictionary(dictionarySource('supplement.en')).entries;
    expect(new Set(supplement.map(([k]) => k.split('.')[0]))).toEqual(new Set(SUPPLEMENT_FAMILIES));
  });

  it('hold every message key the native programs send', () => {
    const sources = import.meta.glob<string>(['../../src/**/*.{cpp,hpp}', '../../tun-service/src/**/*.{cpp,hpp}', '../../common/**/*.{cpp,hpp}'], {
      query: '?raw',
      import: 'default',
      eager: true,
    });
    const key = /"((?:native|log|status|startup|recovery|settings|tun|customRules|error|quality|unlock)\.[A-Za-z0-9_]+)"/g;
    const sent = new Set<string>();
    for (const text of Object.values(sources)) for (const m of text.matchAll(key)) sent.add(m[1]);
    expect(sent.size).toBeGreaterThan(100);
    expect([...sent].filter((k) => !dictionaries['zh-CN'].has(k)).sort()).toEqual([]);
  });

  it('report a key defined twice and a line that is not understood', () => {
    const parsed = parseDictionary('[common]\nclose = Close\nclose = Shut\nwhat is this\n', 'x');
    expect(parsed.problems).toEqual(['x:3: common.close defined twice', 'x:4: not understood: what is this']);
  });
});
