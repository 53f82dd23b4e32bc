// The store "customRules": the user's rule sets, kept in the client setting `customRuleSets`,
// imported through the native rule import, parsed when they arrive as text, refreshed on a timer,
// and committed through the connection store so a list that breaks the profile is rolled back.

import { derived, get, writable } from 'svelte/store';
import { commands } from '../ipc/bridge';
import { readClientSetting, writeClientSetting, PREFERENCES_NOT_SAVED } from '../settings/clientSettings';
import { useCoreStore } from '../settings/core';
import type { CustomRuleSet } from './builder';
import { deepCopy, errorText, isObject, keyError, utf8Length, type JsonObject } from './errors';
import { readYamlStrict } from './yaml';
import { resolveProviders } from './normalize';
import { translateClashRules } from './clash';
import { isNative } from '../platform';
import { useConnectionStore } from '../stores/connection';

export type { CustomRuleSet };

export const CUSTOM_RULES_KEY = 'customRuleSets';
const MAX_ENTRIES = 32;
const MAX_BYTES = 1_572_864;
const MAX_TEXT_ENTRIES = 100_000;
const REFRESH_MS = 300_000;

export interface ImportedSource {
  source: string;
  size: number;
  digest: string;
  rules: JsonObject[];
}

const ID = /^[A-Za-z0-9_-]{1,80}$/;
const DIGEST = /^[0-9a-f]{64}$/;

export function validateCustomRuleSets(list: unknown): CustomRuleSet[] {
  if (!Array.isArray(list) || list.length > MAX_ENTRIES || utf8Length(JSON.stringify(list)) > MAX_BYTES) {
    throw keyError('customRules.tooLarge');
  }
  const ids = new Set<string>();
  for (const e of list) {
    const ok =
      isObject(e) &&
      typeof e.id === 'string' && ID.test(e.id) && !ids.has(e.id) &&
      typeof e.name === 'string' && e.name.trim() !== '' && e.name.length <= 100 &&
      typeof e.enabled === 'boolean' && typeof e.remote === 'boolean' && typeof e.viaProxy === 'boolean' &&
      typeof e.source === 'string' &&
      typeof e.size === 'number' && Number.isFinite(e.size) && e.size >= 0 &&
      typeof e.digest === 'string' && DIGEST.test(e.digest) &&
      typeof e.updatedAt === 'number' && Number.isFinite(e.updatedAt) &&
      typeof e.intervalHours === 'number' && e.intervalHours >= 0 && e.intervalHours <= 720 &&
      (e.mode === 'route' || e.mode === 'replace') &&
      typeof e.target === 'string' && e.target !== '' &&
      Array.isArray(e.rules) && e.rules.every(isObject);
    if (!ok) throw keyError('customRules.invalidFile');
    ids.add(e.id);
  }
  const replaced = new Set<string>();
  for (const e of list as CustomRuleSet[]) {
    if (!e.enabled || e.mode !== 'replace') continue;
    if (replaced.has(e.target)) throw keyError('customRules.duplicateOverride');
    replaced.add(e.target);
  }
  return deepCopy(list as CustomRuleSet[]);
}

const YAML_START = /^(\[|\{|(payload|behavior)\s*:|-\s|---(\s|$)|%YAML\s)/;
const FORBIDDEN = ['action', 'geosite', 'geoip', 'source_geoip', 'inbound', 'auth_user'];

function inferBehavior(entry: string): string {
  if (entry.includes(',')) return 'classical';
  if (/^[0-9A-Fa-f:.]+\/\d+$/.test(entry)) return 'ipcidr';
  return 'domain';
}

function matcherOnly(rule: JsonObject): boolean {
  if (FORBIDDEN.some((k) => k in rule)) return false;
  if (Array.isArray(rule.rules) && !rule.rules.every((r: unknown) => isObject(r) && matcherOnly(r))) return false;
  return true;
}

export async function parseCustomRuleText(text: string): Promise<JsonObject[]> {
  if (utf8Length(text) > MAX_BYTES) throw keyError('customRules.tooLarge');
  const body = text.replace(/^\uFEFF/, '').trim();
  if (body === '') throw keyError('customRules.invalidFile');
  const lines = body
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#') && !l.startsWith(';') && !l.startsWith('//'));
  let entries: unknown[] = lines;
  let behavior: unknown;
  if (lines.length > 0 && YAML_START.test(lines[0])) {
    let doc: unknown;
    try {
      doc = readYamlStrict(body);
    } catch {
      throw keyError('customRules.invalidFile');
    }
    if (Array.isArray(doc)) entries = doc;
    else if (isObject(doc)) {
      const extra = Object.keys(doc).some((k) => k !== 'payload' && k !== 'behavior');
      if (!Array.isArray(doc.payload) || extra) throw keyError('customRules.invalidFile');
      entries = doc.payload;
      behavior = doc.behavior;
    }
  }
  if (entries.length > MAX_TEXT_ENTRIES || entries.some((e) => typeof e !== 'string' || e.trim() === '')) {
    throw keyError('customRules.invalidFile');
  }
  const list = (entries as string[]).map((e) => e.trim());
  if (behavior === undefined) {
    const kinds = new Set(list.map(inferBehavior));
    if (kinds.size > 1) throw keyError('customRules.mixedBehavior');
    behavior = kinds.size === 1 ? [...kinds][0] : 'domain';
  }
  if (behavior !== 'domain' && behavior !== 'ipcidr' && behavior !== 'classical') throw keyError('customRules.invalidFile');
  if (behavior === 'domain') {
    for (const e of list) {
      if (!/[\p{L}\p{N}_*?]/u.test(e) || !/^[\p{L}\p{N}_\-.+*?]+$/u.test(e)) throw keyError('customRules.invalidFile');
    }
  }
  const resolved = await resolveProviders({
    'rule-providers': { user: { type: 'inline', behavior, payload: list } },
    rules: ['RULE-SET,user,DIRECT' + (behavior === 'ipcidr' ? ',no-resolve' : '')],
  });
  const rules = translateClashRules(resolved.source.rules, () => 'direct');
  return rules.map((r) => {
    const { outbound: _o, ...rest } = r;
    if (!matcherOnly(rest) || Object.keys(rest).length === 0) throw keyError('customRules.matcherUnsupported');
    return rest;
  });
}

export function isCustomRuleSetDue(entry: CustomRuleSet, now: number): boolean {
  return entry.enabled && entry.remote && entry.intervalHours > 0 && now >= entry.updatedAt + entry.intervalHours * 3_600_000;
}

interface CustomRulesState {
  entries: CustomRuleSet[];
  ready: boolean;
  working: boolean;
  error: string;
}

function createCustomRulesStore() {
  const state = writable<CustomRulesState>({ entries: [], ready: false, working: false, error: '' });
  const core = useCoreStore();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = true;
  let generation = 0;
  let loading: Promise<void> | null = null;
  const patch = (p: Partial<CustomRulesState>) => state.update((s) => ({ ...s, ...p }));

  function load(): Promise<void> {
    loading ??= (async () => {
      const check = (v: unknown) => {
        try {
          return validateCustomRuleSets(v);
        } catch {
          return null;
        }
      };
      const entries = await readClientSetting<CustomRuleSet[]>(CUSTOM_RULES_KEY, [], check);
      patch({ entries, ready: true });
    })();
    const p = loading;
    p.catch(() => {
      if (loading === p) loading = null;
    });
    return p;
  }

  async function persist(list: CustomRuleSet[]): Promise<void> {
    const valid = validateCustomRuleSets(list);
    await writeClientSetting(CUSTOM_RULES_KEY, valid);
    patch({ entries: valid });
  }

  async function save(list: CustomRuleSet[]): Promise<void> {
    if (!get(state).ready) throw keyError(PREFERENCES_NOT_SAVED);
    await useConnectionStore().commitCustomRuleSets(validateCustomRuleSets(list));
  }

  async function importFile(url: string, viaProxy = false): Promise<ImportedSource | undefined> {
    if (!isNative()) throw keyError('settings.updateDesktopOnly');
    const c = await commands();
    const answer = (await c.importCustomRules(url === '' ? null : url, viaProxy)) as JsonObject | null;
    if (!answer) return undefined;
    const rules: JsonObject[] = Array.isArray(answer.rules) ? answer.rules : await parseCustomRuleText(String(answer.text ?? ''));
    const probe = {
      outbounds: [{ type: 'direct', tag: 'direct' }],
      route: {
        rule_set: [{ type: 'inline', tag: 'user-import', rules }],
        rules: [{ rule_set: ['user-import'], outbound: 'direct' }],
        final: 'direct',
      },
    };
    await c.validateSubscription(JSON.stringify(probe));
    return { source: String(answer.source ?? url), size: Number(answer.size ?? 0), digest: String(answer.digest ?? ''), rules };
  }

  async function refresh(id: string): Promise<void> {
    const gen = generation;
    const entry = get(state).entries.find((e) => e.id === id);
    if (!entry?.remote) return;
    const imported = await importFile(entry.source, entry.viaProxy);
    const current = get(state).entries.find((e) => e.id === id);
    if (!imported || gen !== generation || current !== entry) return;
    const next: CustomRuleSet = { ...entry, ...imported, updatedAt: Date.now() };
    const list = get(state).entries.map((e) => (e.id === id ? next : e));
    const same = imported.digest === entry.digest && JSON.stringify(imported.rules) === JSON.stringify(entry.rules);
    if (same) await persist(list);
    else await save(list);
    patch({ error: '' });
  }

  function schedule(): void {
    if (timer !== null) clearTimeout(timer);
    timer = stopped ? null : setTimeout(() => void tickRefresh(), REFRESH_MS);
  }

  async function tickRefresh(): Promise<void> {
    timer = null;
    if (!get(state).working && !core.snapshot.busy) {
      patch({ working: true });
      try {
        for (const e of get(state).entries) {
          if (stopped || core.snapshot.busy) break;
          if (!isCustomRuleSetDue(e, Date.now())) continue;
          try {
            await refresh(e.id);
          } catch (err) {
            patch({ error: errorText(err) });
          }
        }
      } finally {
        patch({ working: false });
      }
    }
    if (!stopped) schedule();
  }

  return {
    state,
    entries: derived(state, (s) => s.entries),
    ready: { subscribe: derived(state, (s) => s.ready).subscribe, set: (v: boolean) => patch({ ready: v }) },
    load,
    save,
    persist,
    importFile,
    refresh,
    start() {
      stopped = false;
      schedule();
    },
    stop() {
      stopped = true;
      generation++;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}

export type CustomRulesStore = ReturnType<typeof createCustomRulesStore>;
let instance: CustomRulesStore | null = null;

export function useCustomRulesStore(): CustomRulesStore {
  return (instance ??= createCustomRulesStore());
}

export function resetCustomRulesStore(): void {
  instance?.stop();
  instance = null;
}
