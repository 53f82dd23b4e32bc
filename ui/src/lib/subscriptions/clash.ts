// Clash proxy groups and routing rules in the engine's vocabulary. url-test, fallback and
// load-balance groups map to the core's clash-* group types; an IP rule that may resolve the
// domain first is preceded once by the core's resolve marker. Whatever cannot be expressed
// without changing its meaning is refused, never approximated.

import { isHttpUrl, isObject, isSafeInteger, refusal, type JsonObject } from './errors';

export const RESOLVE_INBOUND = 'zorvantel-clash-resolve';
export const REJECT_TAG = 'zorvantel-reject';
export const GROUP_TAG_PREFIX = 'zorvantel-group-';
export const RESOLVE_MARKER = Object.freeze({ action: 'resolve', inbound: [RESOLVE_INBOUND] });

const MAX_LOGICAL_DEPTH = 32;
const MAX_LOGICAL_TEXT = 65536;
const MAX_LOGICAL_MEMBERS = 256;
const MAX_SUB_RULE_STACK = 32;
const MAX_EXPANDED_RULES = 100_000;
const MAX_GROUP_NESTING = 64;

export const clashRuleTypes: Readonly<Record<string, string>> = Object.freeze({
  DOMAIN: 'domain',
  'DOMAIN-SUFFIX': 'domain_suffix',
  'DOMAIN-KEYWORD': 'domain_keyword',
  'DOMAIN-REGEX': 'domain_regex',
  'DOMAIN-WILDCARD': 'domain_regex',
  'IP-CIDR': 'ip_cidr',
  'IP-CIDR6': 'ip_cidr',
  'SRC-IP-CIDR': 'source_ip_cidr',
  'SRC-IP-CIDR6': 'source_ip_cidr',
  'IN-USER': 'auth_user',
  'IN-NAME': 'inbound',
  'PROCESS-NAME': 'process_name',
  'PROCESS-PATH': 'process_path',
  'PROCESS-PATH-REGEX': 'process_path_regex',
  'PROCESS-PATH-WILDCARD': 'process_path_regex',
  'DST-PORT': 'port',
  'SRC-PORT': 'source_port',
  NETWORK: 'network',
  UID: 'user_id',
  GEOSITE: 'geosite',
  GEOIP: 'geoip',
  'SRC-GEOIP': 'source_geoip',
});

const IP_TYPES = new Set(['IP-CIDR', 'IP-CIDR6', 'GEOIP']);
const LOWER_CASED = new Set(['DOMAIN', 'DOMAIN-SUFFIX', 'DOMAIN-KEYWORD']);
const FLAGS = new Set(['no-resolve', 'src']);

export type TargetMapping = (name: string) => string;

const splitTrim = (text: string) => text.split(',').map((f) => f.trim());

/** Takes trailing "no-resolve"/"src" fields off, while `keep` fields remain. */
function takeFlags(fields: string[], keep: number): string[] {
  const flags: string[] = [];
  while (fields.length > keep && FLAGS.has(fields[fields.length - 1])) flags.unshift(fields.pop()!);
  return flags;
}

// ---- name filters ---------------------------------------------------------------------------

/** A predicate from a Clash name filter: expressions separated by backticks, any one matching. */
export function compileNameFilter(filter: unknown): (name: string) => boolean {
  if (typeof filter !== 'string') throw refusal('filter must be a string');
  const parts: RegExp[] = [];
  for (const part of filter.split('`')) {
    const insensitive = part.startsWith('(?i)');
    try {
      parts.push(new RegExp(insensitive ? part.slice(4) : part, insensitive ? 'i' : ''));
    } catch {
      throw refusal('filter: ' + filter);
    }
  }
  return (name) => parts.some((re) => re.test(name));
}

// ---- ports ----------------------------------------------------------------------------------

export function translatePortMatcher(key: string, value: string): JsonObject {
  const singles: number[] = [];
  const ranges: string[] = [];
  const bad = () => refusal('port: ' + value);
  const num = (t: string) => {
    if (!/^\d{1,5}$/.test(t)) throw bad();
    return Number(t);
  };
  for (const part of value.split('/')) {
    const ends = part.trim().split('-');
    if (ends.length > 2) throw bad();
    const lo = num(ends[0].trim());
    const hi = ends.length === 2 ? num(ends[1].trim()) : lo;
    if (lo < 1 || hi > 65535 || lo > hi) throw bad();
    if (lo === hi) singles.push(lo);
    else ranges.push(`${lo}:${hi}`);
  }
  const out: JsonObject = {};
  if (singles.length) out[key] = singles;
  if (ranges.length) out[key + '_range'] = ranges;
  return out;
}

// ---- rules ----------------------------------------------------------------------------------

function wildcardRegex(pattern: string, insensitive: boolean): string {
  let re = '';
  for (const ch of pattern) {
    if (ch === '*') re += '.*';
    else if (ch === '?') re += '.';
    else if ('\\.+^$|()[]{}'.includes(ch)) re += '\\' + ch;
    else re += ch;
  }
  return (insensitive ? '(?i)' : '') + '^' + re + '$';
}

function policyPart(policy: string, target: TargetMapping): JsonObject {
  if (policy === 'REJECT') return { action: 'reject' };
  if (policy === 'REJECT-DROP') return { action: 'reject', method: 'drop' };
  return { outbound: target(policy) };
}

function matcherOf(type: string, key: string, value: string, rule: string): JsonObject {
  if (key === 'port' || key === 'source_port') return translatePortMatcher(key, value);
  if (type === 'IN-USER' || type === 'IN-NAME') {
    const parts = value.split('/');
    if (parts.some((p) => p.trim() === '')) throw refusal(rule);
    return { [key]: parts.map((p) => p.trim()) };
  }
  if (type === 'UID') {
    if (!/^\d+$/.test(value) || Number(value) > 2147483647) throw refusal(rule);
    return { [key]: [Number(value)] };
  }
  if (type === 'NETWORK') {
    const n = value.toLowerCase();
    if (n !== 'tcp' && n !== 'udp') throw refusal(rule);
    return { [key]: [n] };
  }
  if (type.endsWith('WILDCARD')) return { [key]: [wildcardRegex(value, type === 'DOMAIN-WILDCARD')] };
  return { [key]: [LOWER_CASED.has(type) ? value.toLowerCase() : value] };
}

const LOGICAL_HEAD = /^(AND|OR|NOT),/;

/**
 * Clash rule texts to engine route rules, with the resolve marker before the first resolving IP rule.
 * A rule whose policy is in `leftOut` (a node the core cannot run, or a group of only such nodes) goes
 * with it.
 */
export function translateClashRules(
  rules: readonly unknown[],
  target: TargetMapping,
  leftOut: ReadonlySet<string> = new Set(),
): JsonObject[] {
  const out: JsonObject[] = [];
  let marked = false;
  for (const raw of rules) {
    if (typeof raw !== 'string') throw refusal(String(raw));
    if (LOGICAL_HEAD.test(raw)) {
      let text = raw.trim();
      let noResolve = false;
      if (text.endsWith(',no-resolve')) {
        noResolve = true;
        text = text.slice(0, -',no-resolve'.length);
      }
      const cut = text.lastIndexOf(',');
      const policy = text.slice(cut + 1).trim();
      if (policy === '') throw refusal(raw);
      const { condition, resolves } = translateLogicalRule(text.slice(0, cut), 0, noResolve);
      if (resolves) throw refusal('logical destination-IP rules require explicit no-resolve');
      if (leftOut.has(policy)) continue;
      out.push({ ...condition, ...policyPart(policy, target) });
      continue;
    }
    const fields = splitTrim(raw);
    const type = fields[0];
    const flags = takeFlags(fields, 3);
    if (flags.length) {
      const once = new Set(flags).size === flags.length;
      if (!IP_TYPES.has(type) || !once) throw refusal(raw);
    }
    const policy = fields.length > 1 ? fields[fields.length - 1] : '';
    const valueFields = fields.slice(1, -1);
    const value = valueFields.join(',');
    if (policy === '') throw refusal(raw);
    if (type === 'MATCH' || type === 'FINAL') {
      if (valueFields.length > 0) throw refusal(raw);
      if (leftOut.has(policy)) continue;
      out.push(policyPart(policy, target));
      continue;
    }
    let key = clashRuleTypes[type];
    if (!key || value === '' || (valueFields.length > 1 && !type.endsWith('REGEX'))) throw refusal(raw);
    const src = flags.includes('src');
    if (src) key = 'source_' + key;
    const matcher = matcherOf(type, key, value, raw);
    if (leftOut.has(policy)) continue;
    if (!marked && IP_TYPES.has(type) && flags.length === 0) {
      out.push({ ...RESOLVE_MARKER, inbound: [RESOLVE_INBOUND] });
      marked = true;
    }
    out.push({ ...matcher, ...policyPart(policy, target) });
  }
  return out;
}

const LOGICAL_FORM = /^(AND|OR|NOT),\s*\(([\s\S]*)\)$/;

/** One logical rule (without its policy) to an engine condition; `resolves` when a leaf would resolve. */
export function translateLogicalRule(
  text: string,
  depth: number,
  forceNoResolve: boolean,
): { condition: JsonObject; resolves: boolean } {
  if (depth > MAX_LOGICAL_DEPTH || text.length > MAX_LOGICAL_TEXT) throw refusal('logical rule too complex');
  const trimmed = text.trim();
  const m = LOGICAL_FORM.exec(trimmed);
  if (!m) return translateLeaf(trimmed, forceNoResolve);
  const op = m[1];
  const inner = m[2];
  const members: string[] = [];
  let level = 0;
  let start = 0;
  let afterMember = false;
  let pendingComma = false;
  let bracket = false;
  let escaped = false;
  const bad = () => refusal(trimmed);
  for (let i = 0; i < inner.length; i++) {
    const ch = inner[i];
    if (level > 0) {
      if (escaped) escaped = false;
      else if (ch === '\\') escaped = true;
      else if (bracket) bracket = ch !== ']';
      else if (ch === '[') bracket = true;
      else if (ch === '(') level++;
      else if (ch === ')') {
        level--;
        if (level === 0) {
          members.push(inner.slice(start, i));
          afterMember = true;
          pendingComma = false;
        }
      }
      continue;
    }
    if (ch === '(') {
      if (afterMember) throw bad();
      level = 1;
      start = i + 1;
    } else if (ch === ',') {
      if (!afterMember) throw bad();
      afterMember = false;
      pendingComma = true;
    } else if (ch === ')') {
      throw bad();
    } else if (!/\s/.test(ch)) {
      throw bad();
    }
  }
  if (pendingComma || level !== 0 || escaped || bracket || members.length === 0) throw bad();
  if (members.length > MAX_LOGICAL_MEMBERS || (op === 'NOT' && members.length !== 1)) throw bad();
  let resolves = false;
  const rules = members.map((member) => {
    const r = translateLogicalRule(member, depth + 1, forceNoResolve);
    resolves ||= r.resolves;
    return r.condition;
  });
  const condition: JsonObject = { type: 'logical', mode: op === 'OR' ? 'or' : 'and', rules };
  if (op === 'NOT') condition.invert = true;
  return { condition, resolves };
}

function translateLeaf(text: string, forceNoResolve: boolean): { condition: JsonObject; resolves: boolean } {
  const fields = splitTrim(text);
  const flags = takeFlags(fields, 1);
  const type = fields[0];
  if (['MATCH', 'FINAL', 'AND', 'OR', 'NOT'].includes(type)) throw refusal(text);
  if (forceNoResolve && IP_TYPES.has(type) && !flags.includes('no-resolve')) flags.push('no-resolve');
  const out = translateClashRules([[...fields, 'DIRECT', ...flags].join(',')], () => 'direct');
  const { outbound: _drop, ...condition } = out[out.length - 1];
  return { condition, resolves: out.length > 1 };
}

// ---- sub-rules ------------------------------------------------------------------------------

/** Flattens SUB-RULE references into AND rules over the sub-rule's condition and each entry. */
export function expandSubRules(rules: unknown, subRules: unknown): string[] {
  if (!Array.isArray(rules)) throw refusal('rules must be an array');
  if (subRules !== undefined && subRules !== null && !isObject(subRules)) throw refusal('sub-rules must be a mapping');
  const lists = (subRules ?? {}) as JsonObject;
  const out: string[] = [];
  const emit = (text: string) => {
    out.push(text);
    if (out.length > MAX_EXPANDED_RULES) throw refusal('too many expanded sub-rules');
  };
  const walk = (list: unknown, conditions: string[], stack: string[]) => {
    if (!Array.isArray(list)) throw refusal('rules must be an array');
    for (const raw of list) {
      if (typeof raw !== 'string') throw refusal('invalid sub-rule');
      const entry = raw.trim();
      if (entry.startsWith('SUB-RULE,')) {
        const cut = entry.lastIndexOf(',');
        const name = entry.slice(cut + 1).trim();
        const condition = cut > 8 ? entry.slice('SUB-RULE,'.length, cut).trim() : '';
        const enclosed = condition.length >= 2 && condition.startsWith('(') && condition.endsWith(')');
        if (!enclosed || stack.includes(name) || stack.length >= MAX_SUB_RULE_STACK) {
          throw refusal('invalid or cyclic SUB-RULE');
        }
        if (!Object.prototype.hasOwnProperty.call(lists, name)) throw refusal('missing sub-rule: ' + name);
        walk(lists[name], [...conditions, condition.slice(1, -1)], [...stack, name]);
        continue;
      }
      if (conditions.length === 0) {
        emit(entry);
        continue;
      }
      const fields = splitTrim(entry);
      const flags = takeFlags(fields, 1);
      const policy = fields.length > 1 ? fields[fields.length - 1] : '';
      if (policy === '') throw refusal('sub-rule policy');
      const head = fields[0];
      const catchAll = (head === 'MATCH' || head === 'FINAL') && fields.length === 2;
      const all = catchAll ? conditions : [...conditions, [...fields.slice(0, -1), ...flags].join(',')];
      emit('AND,(' + all.map((c) => '(' + c + ')').join(',') + '),' + policy);
      if (head === 'MATCH' || head === 'FINAL') return;
    }
  };
  walk(rules, [], []);
  return out;
}

// ---- groups ---------------------------------------------------------------------------------

const GROUP_TYPES = new Set(['select', 'url-test', 'fallback', 'load-balance']);
const STRATEGIES = new Set(['round-robin', 'consistent-hashing', 'sticky-sessions']);

function validExpectedStatus(v: string): boolean {
  if (v === '*') return true;
  return v.split('/').every((part) => {
    const m = /^(\d{3})(?:-(\d{3}))?$/.exec(part);
    if (!m) return false;
    const lo = Number(m[1]);
    const hi = m[2] === undefined ? lo : Number(m[2]);
    return lo >= 100 && hi <= 599 && lo <= hi;
  });
}

/** Depth-first over group members; a cycle or nesting past 64 groups is refused. */
export function checkGroupCycles(groups: readonly JsonObject[]): void {
  const byTag = new Map(groups.map((g) => [g.tag as string, g]));
  const path: string[] = [];
  const visit = (tag: string) => {
    if (path.includes(tag) || path.length >= MAX_GROUP_NESTING) {
      throw refusal('cyclic or too deeply nested group: ' + tag);
    }
    path.push(tag);
    for (const m of byTag.get(tag)!.outbounds as string[]) if (byTag.has(m)) visit(m);
    path.pop();
  };
  for (const g of groups) visit(g.tag);
}

/**
 * Appends the document's groups (and a reject outbound when a policy needs one) to the target's
 * outbounds, sets its route to the translated rules, and adds skipped proxy names to skippedNodes (ssr)
 * and leftOut (the other proxies the converter left out because the core cannot run them).
 */
export function translateClashGroups(
  doc: JsonObject,
  target: JsonObject,
  skippedNodes: string[],
  providerMembers: Record<string, string[]> = {},
  localNames: readonly string[] = [],
  leftOut: string[] = [],
): JsonObject {
  const proxies = doc.proxies ?? [];
  const groupDefs = doc['proxy-groups'] ?? [];
  if (!Array.isArray(proxies) || !Array.isArray(groupDefs)) throw refusal('proxies / proxy-groups must be arrays');
  const outbounds = target.outbounds as JsonObject[];
  const outboundTags = new Set(outbounds.map((o) => o.tag as string));

  // Proxies the converter left out (ssr by default, and any node the core cannot run) are skipped like
  // ssr ones: groups leave them out, and the caller names them.
  const skipped = new Set<string>();
  const unsupported: string[] = [];
  for (const p of proxies) {
    const name = isObject(p) ? p.name : undefined;
    if (typeof name !== 'string') throw refusal('unconverted proxy: unnamed');
    if (outboundTags.has(name)) continue;
    if (!skipped.has(name)) (p.type === 'ssr' ? [] : unsupported).push(name);
    skipped.add(name);
  }

  const inUse = new Set<string>(outboundTags);
  const groupTags = new Map<string, string>();
  for (const g of groupDefs) {
    const name = isObject(g) ? g.name : undefined;
    if (typeof name !== 'string' || name === '' || outboundTags.has(name) || groupTags.has(name)) {
      throw refusal('group: ' + String(name));
    }
    inUse.add(name);
    groupTags.set(name, name);
  }
  for (const name of groupTags.keys()) {
    if (name !== 'direct' && name !== 'select') continue;
    let tag = GROUP_TAG_PREFIX + name;
    while (inUse.has(tag)) tag += '-import';
    inUse.add(tag);
    groupTags.set(name, tag);
  }

  let rejectTag: string | null = null;
  const map: TargetMapping = (name) => {
    if (name === 'DIRECT') return 'direct';
    if (name === 'REJECT' || name === 'REJECT-DROP') {
      if (rejectTag === null) {
        let tag = REJECT_TAG;
        while (inUse.has(tag)) tag += '-import';
        inUse.add(tag);
        rejectTag = tag;
        outbounds.push({ type: 'block', tag });
      }
      return rejectTag;
    }
    if (groupTags.has(name)) return groupTags.get(name)!;
    if (outboundTags.has(name)) return name;
    throw refusal('target: ' + name);
  };

  // A group whose members were all left out as nodes the core cannot run goes too, and so does a group
  // of only such groups, and every rule that sends traffic to one of them: the rest of the subscription
  // still imports. (A group of only ssr proxies stays refused, as before.)
  const gone = new Set<string>(unsupported);
  let built: JsonObject[] = [];
  for (let settled = false; !settled; ) {
    settled = true;
    built = [];
    for (const g of groupDefs as JsonObject[]) {
      if (gone.has(g.name as string)) continue;
      const out = translateGroup(g, map, groupTags, skipped, providerMembers, localNames, gone);
      if (out === null) {
        gone.add(g.name as string);
        settled = false;
        break;
      }
      built.push(out);
    }
  }
  checkGroupCycles(built);
  outbounds.push(...built);

  const rules = translateClashRules(expandSubRules(doc.rules ?? [], doc['sub-rules']), map, gone);
  if (rules.length > 0) target.route = { rules };
  skippedNodes.push(...[...skipped].filter((n) => !unsupported.includes(n)));
  leftOut.push(...unsupported);
  return target;
}

function translateGroup(
  g: JsonObject,
  map: TargetMapping,
  groupTags: Map<string, string>,
  skipped: Set<string>,
  providerMembers: Record<string, string[]>,
  localNames: readonly string[],
  gone: ReadonlySet<string>,
): JsonObject | null {
  const name = g.name as string;
  const type = g.type;
  const listOk = (v: unknown) => v === undefined || Array.isArray(v);
  if (!GROUP_TYPES.has(type) || !listOk(g.proxies) || !listOk(g.use)) throw refusal(`${name} (${String(type)})`);
  const refused = ['interface-name', 'routing-mark', 'exclude-type'];
  if (type === 'select') refused.push('disable-udp', 'expected-status');
  for (const key of refused) if (g[key]) throw refusal(`${name}: ${key}`);

  const keep = g.filter === undefined ? () => true : compileNameFilter(g.filter);
  const exclude = g['exclude-filter'] === undefined ? () => false : compileNameFilter(g['exclude-filter']);
  const names: string[] = (g.proxies ?? []).map((p: unknown) => String(p));
  if (g['include-all'] || g['include-all-proxies']) {
    names.push(...[...localNames].sort().filter(keep));
  }
  const providers: unknown[] =
    g['include-all'] || g['include-all-providers'] ? Object.keys(providerMembers) : (g.use ?? []);
  for (const p of providers) {
    const key = String(p);
    if (!Object.prototype.hasOwnProperty.call(providerMembers, key)) throw refusal('provider: ' + key);
    names.push(...providerMembers[key].filter(keep));
  }
  const members: string[] = [];
  const seen = new Set<string>();
  let lost = false;
  for (const n of names) {
    if (seen.has(n)) continue;
    seen.add(n);
    if (exclude(n)) continue;
    if (gone.has(n)) lost = true;
    if (gone.has(n) || skipped.has(n)) continue;
    members.push(n);
  }
  if (members.length === 0) {
    if (lost) return null;
    throw refusal('empty group: ' + name);
  }
  const mapped = members.map(map);

  const out: JsonObject = {
    type: type === 'select' ? 'selector' : 'clash-' + type,
    tag: groupTags.get(name),
    outbounds: mapped,
  };
  if (type === 'select') {
    const d = g['default-selected'];
    if (typeof d === 'string' && members.includes(d)) out.default = map(d);
    return out;
  }
  if (g.url !== undefined) {
    if (!isHttpUrl(g.url)) throw refusal(name + ': health URL');
    out.url = g.url;
  }
  if (g.interval !== undefined) {
    if (!isSafeInteger(g.interval) || g.interval < 1 || g.interval > 604800) throw refusal(name + ': interval');
    out.interval = `${g.interval}s`;
  }
  if (type === 'url-test' && g.tolerance !== undefined) {
    if (!Number.isInteger(g.tolerance) || g.tolerance < 0 || g.tolerance > 65535) throw refusal(name + ': tolerance');
    out.tolerance = g.tolerance;
  }
  for (const key of ['lazy', 'disable-udp']) {
    if (g[key] !== undefined && typeof g[key] !== 'boolean') throw refusal(`${name}: ${key}`);
  }
  if (g['expected-status'] !== undefined) {
    const v = String(g['expected-status']);
    if (!validExpectedStatus(v)) throw refusal(name + ': expected-status');
    out.expected_status = v;
  }
  if (g.timeout !== undefined) {
    if (!Number.isInteger(g.timeout) || g.timeout < 1 || g.timeout > 60000) throw refusal(name + ': timeout');
    out.timeout = `${g.timeout}ms`;
  }
  out.lazy = g.lazy ?? true;
  if (g['disable-udp'] === true) out.disable_udp = true;
  if (type === 'load-balance') {
    const strategy = g.strategy ?? 'consistent-hashing';
    if (!STRATEGIES.has(strategy)) throw refusal(name + ': strategy');
    out.strategy = strategy;
    if (g['hash-key'] !== undefined) {
      if (g['hash-key'] !== 'in-user' || strategy === 'round-robin') throw refusal(name + ': hash-key');
      out.hash_key = 'in-user';
    }
  }
  return out;
}
