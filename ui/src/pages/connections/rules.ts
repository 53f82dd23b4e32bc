// The routing rules of an engine configuration as rows: one per rule value, with its kind, target
// and where it comes from.

import { isObject, type JsonObject } from '../../lib/subscriptions/errors';
import { SLOT_PREFIX } from '../../lib/subscriptions/builder';

export type RuleSource = 'application' | 'user' | 'builtin' | 'subscription' | 'fallback';

export interface RuleRow {
  id: string;
  order: number;
  kind: string;
  value: string;
  target: string;
  source: RuleSource;
}

export const KIND_LABELS: Readonly<Record<string, string>> = {
  domain: 'DOMAIN',
  domain_suffix: 'DOMAIN-SUFFIX',
  domain_keyword: 'DOMAIN-KEYWORD',
  domain_regex: 'DOMAIN-REGEX',
  ip_cidr: 'IP-CIDR',
  source_ip_cidr: 'SRC-IP-CIDR',
  ip_is_private: 'IP-PRIVATE',
  source_ip_is_private: 'SRC-IP-PRIVATE',
  process_name: 'PROCESS-NAME',
  process_path: 'PROCESS-PATH',
  process_path_regex: 'PROCESS-REGEX',
  port: 'PORT',
  port_range: 'PORT-RANGE',
  source_port: 'SRC-PORT',
  network: 'NETWORK',
  protocol: 'PROTOCOL',
  inbound: 'INBOUND',
};

export const RESOLVE_INBOUND = 'zorvantel-clash-resolve';
const SLOT_NAMES = ['block', 'proxy', 'direct'].map((s) => SLOT_PREFIX + s);

export interface RuleCounts {
  /** Rules the user's rule sets put in front of the others. */
  user: number;
  /** Built-in rules after those. */
  builtin: number;
  /** Rule-set tags of the user's rule sets. */
  userTags: readonly string[];
}

function namesUserSet(rule: unknown, tags: ReadonlySet<string>): boolean {
  if (!isObject(rule)) return false;
  const rs = rule.rule_set;
  const list = typeof rs === 'string' ? [rs] : Array.isArray(rs) ? rs : [];
  if (list.some((t) => typeof t === 'string' && tags.has(t))) return true;
  return Array.isArray(rule.rules) && rule.rules.some((r: unknown) => namesUserSet(r, tags));
}

const onlyInbound = (rule: JsonObject, name: string) =>
  Array.isArray(rule.inbound) ? rule.inbound.length === 1 && rule.inbound[0] === name : rule.inbound === name;

/** The rows of `route.rules` and the final fallback. */
export function ruleRows(config: JsonObject, counts: RuleCounts): RuleRow[] {
  const route = isObject(config.route) ? config.route : {};
  const rules: unknown[] = Array.isArray(route.rules) ? route.rules : [];
  const userTags = new Set(counts.userTags);
  const rows: RuleRow[] = [];
  rules.forEach((raw, u) => {
    if (!isObject(raw)) return;
    let rule: JsonObject = { ...raw };
    const slot = SLOT_NAMES.find((s) => onlyInbound(rule, s));
    if (slot) {
      const left = (Array.isArray(rule.process_path_regex) ? rule.process_path_regex : []).filter((r: unknown) => r !== '^$');
      if (left.length === 0) return;
      rule = { ...rule, process_path_regex: left };
      delete rule.inbound;
    } else if (rule.action === 'resolve' && onlyInbound(rule, RESOLVE_INBOUND)) {
      delete rule.inbound;
    }
    const order = u + 1;
    let source: RuleSource;
    if (u < 3) source = 'application';
    else if (u < 3 + counts.user || namesUserSet(raw, userTags)) source = 'user';
    else if (u < 3 + counts.user + counts.builtin) source = 'builtin';
    else source = 'subscription';
    const target = typeof rule.outbound === 'string' ? rule.outbound : typeof rule.action === 'string' ? rule.action : 'route';
    const { outbound: _o, action: _a, ...condition } = rule;
    const keys = Object.keys(condition);
    if (keys.length === 1 && KIND_LABELS[keys[0]]) {
      const v = condition[keys[0]];
      const values = Array.isArray(v) ? v : [v];
      values.forEach((value, i) =>
        rows.push({
          id: `${order}:${i}`,
          order,
          kind: KIND_LABELS[keys[0]],
          value: typeof value === 'string' ? value : JSON.stringify(value),
          target,
          source,
        }),
      );
    } else {
      rows.push({ id: `${order}:0`, order, kind: 'LOGICAL', value: JSON.stringify(condition), target, source });
    }
  });
  const order = rules.length + 1;
  rows.push({
    id: `${order}:0`,
    order,
    kind: 'FINAL',
    value: '*',
    target: typeof route.final === 'string' && route.final !== '' ? route.final : 'select',
    source: 'fallback',
  });
  return rows;
}

export const RULES_PER_PAGE = 100;

export function pageCount(rows: number): number {
  return Math.max(1, Math.ceil(rows / RULES_PER_PAGE));
}

export const SOURCE_LABELS: Readonly<Record<RuleSource, string>> = {
  user: 'customRules.title',
  application: 'rules.application',
  builtin: 'rules.builtin',
  subscription: 'rules.subscription',
  fallback: 'rules.fallback',
};
