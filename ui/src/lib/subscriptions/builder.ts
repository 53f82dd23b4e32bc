// The profile builder: the active subscription's stored configuration plus the user's choices
// (route mode, built-in rule sets, custom rule sets, application policies, the node, an automatic
// choice or a chain, the local listener) become the engine configuration the core runs.

import { isObject, keyError, type JsonObject } from './errors';
import { addRuleSetDefinition, normalizeEngineConfig } from './normalize';
import { applyNodeSelection, effectiveChain, mainSelector, nodeTag, type NodeRef } from './nodes';
import { domesticDomains } from './domesticDomains';
import { RULE_SET_MIRROR } from './settings';

export type RouteMode = 'rule' | 'global' | 'direct';
export type AppPolicyChoice = 'block' | 'proxy' | 'direct';

export interface CustomRuleSet {
  id: string;
  name: string;
  enabled: boolean;
  source: string;
  remote: boolean;
  viaProxy: boolean;
  size: number;
  digest: string;
  updatedAt: number;
  intervalHours: number;
  mode: 'route' | 'replace';
  target: string;
  rules: JsonObject[];
}

export interface RuleChoices {
  chinaGeosite: boolean;
  adBlock: boolean;
}

export interface BuildInputs extends RuleChoices {
  rawProfile: string;
  routeMode: RouteMode;
  selectedNode: string;
  nodes: readonly NodeRef[];
  chain: readonly string[];
  appPolicies: Readonly<Record<string, AppPolicyChoice>>;
  proxyPort: number;
  allowLan: boolean;
  customEntries: readonly CustomRuleSet[];
  /** Inside the desktop application the custom rules must have been loaded first. */
  desktop: boolean;
  customReady: boolean;
}

export interface BuildResult {
  text: string;
  /** The chain no longer applied and must be cleared by the caller. */
  clearChain: boolean;
}

export const SLOT_PREFIX = 'zorvantel-app-';
const SLOTS: readonly AppPolicyChoice[] = ['block', 'proxy', 'direct'];
export const USER_RULE_SET_PREFIX = 'zorvantel-user-';

function builtinDefinition(tag: string): JsonObject {
  const geoip = tag.startsWith('geoip-');
  const name = tag.slice(geoip ? 'geoip-'.length : 'geosite-'.length);
  const kind = geoip ? 'geoip' : 'geosite';
  return { type: 'remote', tag, format: 'binary', url: `${RULE_SET_MIRROR}/corvelay-${kind}@rule-set/${kind}-${name}.srs` };
}

export function defaultRouteRules(choices: RuleChoices): JsonObject[] {
  const rules: JsonObject[] = [];
  if (choices.adBlock) rules.push({ rule_set: ['geosite-category-ads-all'], action: 'reject' });
  rules.push({ ip_is_private: true, outbound: 'direct' });
  if (choices.chinaGeosite) rules.push({ rule_set: ['geosite-cn', 'geoip-cn'], outbound: 'direct' });
  else rules.push({ domain_suffix: [...domesticDomains], outbound: 'direct' });
  return rules;
}

export function defaultRuleSetRules(choices: RuleChoices): { rules: JsonObject[]; definitions: JsonObject[] } {
  const rules = defaultRouteRules(choices);
  const tags: string[] = [];
  for (const r of rules) for (const t of r.rule_set ?? []) if (!tags.includes(t)) tags.push(t);
  return { rules, definitions: tags.map(builtinDefinition) };
}

export function usesDefaultRules(_external: boolean, route: unknown): boolean {
  const r = isObject(route) ? route : {};
  const ownRules = Array.isArray(r.rules) && r.rules.length > 0;
  const ownFinal = typeof r.final === 'string' && r.final !== '';
  return !ownRules && !ownFinal;
}

export function mergeRuleSetDefinitions(route: JsonObject, rules: JsonObject[], definitions: JsonObject[]): JsonObject[] {
  const list: JsonObject[] = Array.isArray(route.rule_set) ? route.rule_set : [];
  const renamed = new Map<string, string>();
  for (const def of definitions) renamed.set(def.tag, addRuleSetDefinition(list, def));
  if (list.length > 0) route.rule_set = list;
  return rules.map((r) =>
    Array.isArray(r.rule_set) ? { ...r, rule_set: r.rule_set.map((t: string) => renamed.get(t) ?? t) } : r,
  );
}

/** Sets each chain node's detour to the previous node; answers the exit node's id. */
export function applyChain(config: JsonObject, chain: readonly string[], external = true): string | undefined {
  if (chain.length < 2) return undefined;
  const outbounds: JsonObject[] = Array.isArray(config.outbounds) ? config.outbounds : [];
  const found = chain.map((id) => outbounds.find((o) => isObject(o) && o.tag === nodeTag(id, external)));
  if (found.some((o) => !o)) return undefined;
  for (let i = 1; i < found.length; i++) found[i]!.detour = found[i - 1]!.tag;
  return chain[chain.length - 1];
}

export function applyCustomRuleSets(
  config: JsonObject,
  entries: readonly CustomRuleSet[],
  ruleMode: boolean,
): { count: number; tags: string[] } {
  config.route = isObject(config.route) ? config.route : {};
  const route = config.route;
  const ruleSets: JsonObject[] = Array.isArray(route.rule_set) ? [...route.rule_set] : [];
  const outboundTags = new Set((config.outbounds as JsonObject[]).map((o) => o.tag));
  const collected: JsonObject[] = [];
  const tags: string[] = [];
  for (const entry of entries) {
    if (!entry.enabled) continue;
    const target = entry.target === 'select' ? (mainSelector(config)?.tag ?? 'select') : entry.target;
    if (entry.mode === 'replace') {
      const i = ruleSets.findIndex((d) => isObject(d) && d.tag === target);
      if (i >= 0) {
        ruleSets[i] = { type: 'inline', tag: target, rules: entry.rules };
        tags.push(target);
      }
      continue;
    }
    if (!ruleMode || !(outboundTags.has(target) || target === 'reject')) continue;
    const tag = addRuleSetDefinition(ruleSets, { type: 'inline', tag: USER_RULE_SET_PREFIX + entry.id, rules: entry.rules });
    collected.push(target === 'reject' ? { rule_set: [tag], action: 'reject' } : { rule_set: [tag], outbound: target });
    tags.push(tag);
  }
  route.rule_set = ruleSets;
  route.rules = [...collected, ...(Array.isArray(route.rules) ? route.rules : [])];
  return { count: collected.length, tags };
}

const REGEX_SPECIALS = /[.*+?^${}()|[\]\\]/g;

export function applicationRegex(name: string): string {
  const escaped = name.replace(REGEX_SPECIALS, '\\$&');
  if (/\.exe$/i.test(name)) return '(?i)(?:^|[\\\\/])' + escaped + '$';
  return '(?:^|/)' + escaped + '(?:\\.app/|$)';
}

export function applicationPolicyRules(policies: Readonly<Record<string, AppPolicyChoice>>): JsonObject[] {
  return SLOTS.map((slot) => {
    const expressions = Object.entries(policies)
      .filter(([, p]) => p === slot)
      .map(([name]) => applicationRegex(name));
    const rule: JsonObject = { inbound: [SLOT_PREFIX + slot], process_path_regex: [...expressions, '^$'] };
    if (slot === 'block') rule.action = 'reject';
    else rule.outbound = slot === 'proxy' ? 'select' : 'direct';
    return rule;
  });
}

/** A rule of one of the three application-policy slots, recognised the way the core does. */
export function isSlotRule(rule: unknown): boolean {
  if (!isObject(rule) || !Array.isArray(rule.inbound) || rule.inbound.length !== 1) return false;
  return SLOTS.some((s) => rule.inbound[0] === SLOT_PREFIX + s);
}

export function buildProfileConfig(inputs: BuildInputs): BuildResult {
  if (inputs.desktop && !inputs.customReady) throw keyError('error.preferencesNotSaved');
  const { config } = normalizeEngineConfig(inputs.rawProfile);
  delete config.experimental;
  delete config.services;

  const chain = effectiveChain(inputs.chain, inputs.selectedNode);
  const clearChain = inputs.chain.length > 0 && chain.length === 0;
  const exit = applyChain(config, chain);

  config.route = isObject(config.route) ? config.route : {};
  const route = config.route;
  const defaults = usesDefaultRules(true, route);
  if (inputs.routeMode === 'direct') route.final = 'direct';
  else if (inputs.routeMode === 'global' || !(typeof route.final === 'string' && route.final !== '')) {
    route.final = 'select';
  }
  // A subscription may carry slot rules of its own; the core refuses a second set, so only ours stay.
  const own: JsonObject[] = (Array.isArray(route.rules) ? route.rules : []).filter((r: unknown) => !isSlotRule(r));
  if (inputs.routeMode === 'rule') {
    const builtin = defaults
      ? (() => {
          const { rules, definitions } = defaultRuleSetRules(inputs);
          return mergeRuleSetDefinitions(route, rules, definitions);
        })()
      : [];
    route.rules = [...builtin, ...own];
  } else {
    route.rules = [];
  }

  const nodeId = exit ?? inputs.selectedNode;
  if (nodeId) applyNodeSelection(config, nodeId, inputs.nodes, true);
  applyCustomRuleSets(config, inputs.customEntries, inputs.routeMode === 'rule');
  route.rules = [...applicationPolicyRules(inputs.appPolicies), ...route.rules];
  config.inbounds = [
    { type: 'mixed', tag: 'mixed-in', listen: inputs.allowLan ? '0.0.0.0' : '127.0.0.1', listen_port: inputs.proxyPort },
  ];
  return { text: JSON.stringify(config), clearChain };
}
