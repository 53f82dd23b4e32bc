// The simple rules of a subscription's own route: one matcher of seven kinds with one value and a
// policy. These can be edited in a list; every other rule is kept exactly as it was.

import { isObject, type JsonObject } from './errors';

export const SIMPLE_RULE_TYPES = [
  { key: 'domain', code: 'DOMAIN', label: 'rules.typeDomain' },
  { key: 'domain_suffix', code: 'DOMAIN-SUFFIX', label: 'rules.typeDomainSuffix' },
  { key: 'domain_keyword', code: 'DOMAIN-KEYWORD', label: 'rules.typeDomainKeyword' },
  { key: 'domain_regex', code: 'DOMAIN-REGEX', label: 'rules.typeDomainRegex' },
  { key: 'ip_cidr', code: 'IP-CIDR', label: 'rules.typeIpCidr' },
  { key: 'process_name', code: 'PROCESS-NAME', label: 'rules.typeProcess' },
  { key: 'port', code: 'PORT', label: 'rules.typePort' },
] as const;

export type SimpleType = (typeof SIMPLE_RULE_TYPES)[number]['key'];
export type SimplePolicy = 'direct' | 'select' | 'reject';
export const POLICIES: { value: SimplePolicy; code: string; label: string }[] = [
  { value: 'direct', code: 'DIRECT', label: 'rules.policyDirect' },
  { value: 'select', code: 'PROXY', label: 'rules.policyProxy' },
  { value: 'reject', code: 'REJECT', label: 'rules.policyReject' },
];

export interface SimpleRule {
  id: string;
  type: SimpleType;
  value: string;
  policy: SimplePolicy;
  /** Position in the stored list; absent for a rule created in the editor. */
  index?: number;
}

const KEYS = new Set<string>(SIMPLE_RULE_TYPES.map((t) => t.key));

/** The simple form of a rule, or null when it has anything else. */
export function simpleRule(rule: unknown, index: number): SimpleRule | null {
  if (!isObject(rule)) return null;
  const matchers = Object.keys(rule).filter((k) => KEYS.has(k));
  if (matchers.length === 0) return null;
  const type = SIMPLE_RULE_TYPES.find((t) => t.key in rule)!.key;
  let v = rule[type];
  if (Array.isArray(v)) {
    if (v.length !== 1) return null;
    v = v[0];
  }
  if (typeof v !== 'string' && typeof v !== 'number') return null;
  let policy: SimplePolicy;
  if (rule.action === 'reject') policy = 'reject';
  else if (rule.outbound === 'direct') policy = 'direct';
  else if (rule.outbound === 'select') policy = 'select';
  else return null;
  if (rule.action !== undefined && rule.action !== 'route' && rule.action !== 'reject') return null;
  const allowed = new Set([type, 'action', 'outbound']);
  if (Object.keys(rule).some((k) => !allowed.has(k))) return null;
  if (policy === 'reject' && 'outbound' in rule) return null;
  return { id: `r${index}`, type, value: String(v), policy, index };
}

export function validSimpleValue(type: SimpleType, value: string): boolean {
  if (value.trim() === '') return false;
  if (type !== 'port') return true;
  return /^\d+$/.test(value.trim()) && Number(value) >= 1 && Number(value) <= 65535;
}

function writeRule(r: SimpleRule): JsonObject {
  const value = r.type === 'port' ? Number(r.value.trim()) : r.value.trim();
  const rule: JsonObject = { [r.type]: [value] };
  if (r.policy === 'reject') rule.action = 'reject';
  else rule.outbound = r.policy;
  return rule;
}

function isCatchAll(rule: unknown): boolean {
  if (!isObject(rule)) return false;
  if (Object.keys(rule).some((k) => !['outbound', 'action', 'method', 'no_drop'].includes(k))) return false;
  if (rule.action !== undefined && !['route', 'reject', 'hijack-dns'].includes(rule.action)) return false;
  return typeof rule.outbound === 'string' || rule.action === 'reject' || rule.action === 'hijack-dns';
}

/**
 * The stored list with the edits applied: other rules as they were, unchanged simple rules as they
 * were, changed ones rewritten, deleted ones dropped, new ones before the first catch-all rule.
 */
export function rebuildRules(original: readonly unknown[], edited: readonly SimpleRule[]): unknown[] {
  const byIndex = new Map<number, SimpleRule>();
  const created: SimpleRule[] = [];
  for (const r of edited) {
    if (r.index === undefined) created.push(r);
    else byIndex.set(r.index, r);
  }
  const out: unknown[] = [];
  original.forEach((rule, i) => {
    const before = simpleRule(rule, i);
    if (!before) {
      out.push(rule);
      return;
    }
    const after = byIndex.get(i);
    if (!after) return;
    const same = after.type === before.type && after.value === before.value && after.policy === before.policy;
    out.push(same ? rule : writeRule(after));
  });
  const at = out.findIndex(isCatchAll);
  const added = created.map(writeRule);
  if (at < 0) out.push(...added);
  else out.splice(at, 0, ...added);
  return out;
}
