// Every subscription format becomes one engine configuration here: the format is recognised,
// remote proxy and rule providers are resolved, Clash and client INI documents are translated, and
// the result is normalised into the fixed shape the profile builder relies on (unique tags, at
// least one node, `direct`, `select`, no DNS outbounds, no database geo matchers, typed DNS
// servers). Share links go to the converter program; nothing here touches files.

import {
  deepCopy,
  isHttpUrl,
  isObject,
  isSafeInteger,
  keyError,
  refusal,
  utf8Length,
  type JsonObject,
} from './errors';
import { readYaml } from './yaml';
import { compileNameFilter, translateClashGroups } from './clash';
import { looksLikeClientIni, normalizeClientIniRule, parseClientIni, policyIndex } from './ini';
import { RULE_SET_MIRROR } from './settings';

export const MAX_SUBSCRIPTION_BYTES = 2 * 1024 * 1024;
const MAX_PROVIDERS = 32;
const MAX_PROVIDER_INTERVAL = 604800;
const MAX_PROVIDER_BYTES = 2 * 1024 * 1024;
const MAX_MRS_PROVIDER_BYTES = 16 * 1024 * 1024;
const MAX_PROVIDER_TOTAL = 32 * 1024 * 1024;
const MAX_PROVIDER_RULES = 100_000;

export const TOO_LARGE = 'error.subscriptionTooLarge';
export const NOT_CORVELAY = 'error.subscriptionNotCorvelay';
export const NO_OUTBOUNDS = 'error.subscriptionNoOutbounds';

export interface ProviderRequest {
  url: string;
  headers: Record<string, string>;
  interval: number;
  sizeLimit?: number;
  format?: 'mrs';
  behavior?: string;
}

export type ConvertNodes = (text: string) => Promise<string>;
export type LoadProvider = (request: ProviderRequest) => Promise<string>;
/** Text to engine outbounds; the converter of one provider resolution. */
export type NodeConverter = (text: string) => Promise<JsonObject[]>;

export interface NodeRecord {
  id: string;
  name: string;
  region: string;
  host: string;
  port: number;
  protocol: string;
  agentOnline: boolean;
  appliedConfigVersion: number;
  latestConfigVersion: number;
}

export interface ConversionInput {
  raw: string;
  document?: unknown;
}

interface Context {
  convertNodes: ConvertNodes;
  loadProvider?: LoadProvider;
  skippedNodes: string[];
  leftOutNodes: string[];
}

export interface Strategy {
  id: 'client-ini' | 'corvelay' | 'clash' | 'share-links';
  test: (input: ConversionInput) => boolean;
  convert: (input: ConversionInput, ctx: Context) => Promise<JsonObject>;
}

const CLASH_MEMBERS = ['proxies', 'proxy-groups', 'proxy-providers', 'rules', 'rule-providers'];

/** A converter answer: an object with an array `outbounds`. */
export function readOutboundList(text: string): JsonObject {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    throw keyError(NO_OUTBOUNDS);
  }
  if (!isObject(v) || !Array.isArray(v.outbounds)) throw keyError(NO_OUTBOUNDS);
  return v;
}

export const strategies: readonly Strategy[] = [
  {
    id: 'client-ini',
    test: (i) => looksLikeClientIni(i.raw),
    convert: convertClientIni,
  },
  {
    id: 'corvelay',
    test: (i) => isObject(i.document) && 'outbounds' in i.document,
    convert: async (i) => i.document as JsonObject,
  },
  {
    id: 'clash',
    test: (i) => isObject(i.document) && CLASH_MEMBERS.some((k) => k in (i.document as JsonObject)),
    convert: convertClash,
  },
  {
    id: 'share-links',
    test: (i) => typeof i.document === 'string',
    convert: async (i, ctx) => readOutboundList(await ctx.convertNodes(i.raw)),
  },
];

const BASE64_TEXT = /^[A-Za-z0-9+/_-]+={0,2}$/;

/** The Base64 unwrapping step: only a wrapped client INI subscription is unwrapped. */
export function unwrapBase64(text: string): string {
  const compact = text.trim().replace(/\s+/g, '');
  if (compact.length < 8 || !BASE64_TEXT.test(compact)) return text;
  try {
    const bin = atob(compact.replace(/-/g, '+').replace(/_/g, '/'));
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    const decoded = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    return looksLikeClientIni(decoded) ? decoded : text;
  } catch {
    return text;
  }
}

export function detectSubscriptionFormat(text: string): { strategy: Strategy; input: ConversionInput } {
  const raw = unwrapBase64(text);
  const input: ConversionInput = { raw };
  if (!looksLikeClientIni(raw)) {
    try {
      input.document = readYaml(raw);
    } catch {
      throw keyError(NOT_CORVELAY);
    }
  }
  const strategy = strategies.find((s) => s.test(input));
  if (!strategy) throw keyError(NOT_CORVELAY);
  return { strategy, input };
}

export async function convertToEngineConfig(
  raw: string,
  convertNodes: ConvertNodes,
  onSkipped?: (names: string[]) => void,
  loadProvider?: LoadProvider,
  onLeftOut?: (names: string[]) => void,
): Promise<string> {
  if (utf8Length(raw) > MAX_SUBSCRIPTION_BYTES) throw keyError(TOO_LARGE);
  const { strategy, input } = detectSubscriptionFormat(raw);
  const ctx: Context = { convertNodes, loadProvider, skippedNodes: [], leftOutNodes: [] };
  const result = await strategy.convert(input, ctx);
  const { config } = normalizeEngineConfig(JSON.stringify(result));
  const text = JSON.stringify(config);
  if (ctx.skippedNodes.length > 0) onSkipped?.(ctx.skippedNodes);
  if (ctx.leftOutNodes.length > 0) onLeftOut?.(ctx.leftOutNodes);
  return text;
}

// ---- Clash and client INI strategies --------------------------------------------------------

function translateGroups(resolved: ProviderResolution, outbounds: JsonObject[], ctx: Context): JsonObject {
  const { source, members, localNames } = resolved;
  return translateClashGroups(source, { outbounds }, ctx.skippedNodes, members, localNames, ctx.leftOutNodes);
}

async function convertClash(input: ConversionInput, ctx: Context): Promise<JsonObject> {
  const nodeConverter: NodeConverter = async (text) => readOutboundList(await ctx.convertNodes(text)).outbounds;
  const resolved = await resolveProviders(input.document as JsonObject, ctx.loadProvider, nodeConverter);
  const proxies = (resolved.source.proxies ?? []) as JsonObject[];
  let outbounds: JsonObject[];
  if (proxies.length === 0 && resolved.outbounds.length > 0) outbounds = [];
  else outbounds = await nodeConverter(JSON.stringify({ proxies }));
  outbounds.push(...resolved.outbounds);
  return translateGroups(resolved, outbounds, ctx);
}

async function convertClientIni(input: ConversionInput, ctx: Context): Promise<JsonObject> {
  const ini = parseClientIni(input.raw)!;
  const remote: NodeConverter = async (text) => {
    const nested = looksLikeClientIni(text) ? parseClientIni(text) : undefined;
    if (nested) {
      const s = nested.source;
      const extra = s['proxy-groups'].length > 0 || s.rules.length > 0 || s['proxy-providers'] || s['rule-providers'];
      if (extra) throw refusal('remote node resource must contain only nodes');
      return nested.outbounds;
    }
    return readOutboundList(await ctx.convertNodes(text)).outbounds;
  };
  const resolved = await resolveProviders(ini.source, ctx.loadProvider, remote);
  const own = new Set(ini.outbounds.map((o) => o.tag));
  const added = ((resolved.source.proxies ?? []) as JsonObject[]).filter((p) => !own.has(p.name));
  const converted = added.length
    ? readOutboundList(await ctx.convertNodes(JSON.stringify({ proxies: added }))).outbounds
    : [];
  const outbounds = [...ini.outbounds, ...converted, ...resolved.outbounds];
  return translateGroups(resolved, outbounds, ctx);
}

// ---- providers ------------------------------------------------------------------------------

export interface ProviderResolution {
  source: JsonObject;
  members: Record<string, string[]>;
  localNames: string[];
  outbounds: JsonObject[];
}

const SUBSTITUTE_TYPES: Record<string, string> = { shadowsocks: 'ss', socks: 'socks5', hysteria2: 'hysteria2' };
const ENGINE = Symbol('engine outbound');

function providerMap(v: unknown): Record<string, JsonObject> {
  if (v === undefined || v === null) return {};
  if (!isObject(v)) throw refusal('providers must be a mapping');
  const entries = Object.entries(v);
  if (entries.length > MAX_PROVIDERS || entries.some(([, d]) => !isObject(d))) throw refusal('invalid providers');
  return v as Record<string, JsonObject>;
}

type Loaded = { kind: 'lines'; lines: string[] } | { kind: 'list'; list: unknown[] };

export async function resolveProviders(
  document: JsonObject,
  loadProvider?: LoadProvider,
  nodeConverter?: NodeConverter,
): Promise<ProviderResolution> {
  const source = deepCopy(document);
  if (source.proxies !== undefined && !Array.isArray(source.proxies)) throw refusal('proxies must be an array');
  const proxyProviders = providerMap(source['proxy-providers']);
  const ruleProviders = providerMap(source['rule-providers']);
  const proxies: JsonObject[] = source.proxies ?? [];
  const localNames = proxies.map((p) => (isObject(p) ? p.name : undefined)).filter((n): n is string => typeof n === 'string');
  const inUse = new Set<string>(localNames);
  for (const g of Array.isArray(source['proxy-groups']) ? source['proxy-groups'] : []) {
    if (isObject(g) && typeof g.name === 'string') inUse.add(g.name);
  }
  let total = 0;

  const load = async (name: string, def: JsonObject, isProxy: boolean): Promise<Loaded> => {
    const fail = (t: string) => refusal(name + t);
    if ('age-secret-key' in def || 'path-in-bundle' in def || (def.proxy !== undefined && def.proxy !== 'DIRECT')) {
      throw fail(': provider transport');
    }
    const interval = def.interval ?? 3600;
    if (!isSafeInteger(interval) || interval < 0 || interval > MAX_PROVIDER_INTERVAL) throw fail(': interval');
    const format = def.format;
    const formats = isProxy ? ['yaml', 'text'] : ['yaml', 'text', 'mrs', 'quantumult'];
    if (format !== undefined && !formats.includes(format)) throw refusal(`${name}: ${String(format)}`);
    if (def.type === 'inline') {
      if (!Array.isArray(def.payload)) throw fail(': payload');
      return { kind: 'list', list: def.payload };
    }
    if (def.type !== 'http' || typeof def.url !== 'string' || !loadProvider) throw fail(': provider loader required');
    if (!isHttpUrl(def.url)) throw fail(': URL');
    const headers: Record<string, string> = {};
    if (def.header !== undefined) {
      if (!isObject(def.header)) throw fail(': header');
      for (const [k, v] of Object.entries(def.header)) {
        if (typeof v === 'string') headers[k] = v;
        else if (Array.isArray(v) && v.every((s) => typeof s === 'string')) headers[k] = v.join(', ');
        else throw fail(': header');
      }
    }
    const sizeLimit = def['size-limit'];
    if (sizeLimit !== undefined && (!isSafeInteger(sizeLimit) || sizeLimit < 0)) throw fail(': size-limit');
    const mrs = format === 'mrs';
    const request: ProviderRequest = { url: new URL(def.url).href, headers, interval };
    if (isSafeInteger(sizeLimit) && sizeLimit > 0) request.sizeLimit = sizeLimit;
    if (mrs) {
      request.format = 'mrs';
      request.behavior = def.behavior;
    }
    const answer = await loadProvider(request);
    const bytes = utf8Length(answer);
    total += bytes;
    const limited = !mrs && isSafeInteger(sizeLimit) && sizeLimit > 0 && bytes > sizeLimit;
    if (bytes > (mrs ? MAX_MRS_PROVIDER_BYTES : MAX_PROVIDER_BYTES) || total > MAX_PROVIDER_TOTAL || limited) {
      throw fail(': provider too large');
    }
    if (!isProxy && (format === 'text' || format === 'quantumult')) {
      const lines = answer
        .split(/\r?\n/)
        .map((l) => l.trim())
        .filter((l) => l !== '' && !l.startsWith('#') && !l.startsWith(';') && !l.startsWith('//'));
      return { kind: 'lines', lines };
    }
    let parsed: unknown;
    if (isProxy && looksLikeClientIni(answer)) parsed = answer;
    else {
      try {
        parsed = readYaml(answer);
      } catch {
        throw fail(': invalid provider YAML');
      }
    }
    if (isProxy && typeof parsed === 'string') {
      const outbounds = nodeConverter ? await nodeConverter(parsed) : [];
      if (outbounds.length === 0) throw fail(': empty provider');
      return {
        kind: 'list',
        list: outbounds.map((o) => ({
          name: o.tag,
          type: SUBSTITUTE_TYPES[o.type] ?? o.type,
          [ENGINE]: o,
        })),
      };
    }
    const member = isProxy ? 'proxies' : 'payload';
    const list = isObject(parsed) ? parsed[member] : undefined;
    if (!Array.isArray(list)) throw fail(': missing ' + member);
    return { kind: 'list', list };
  };

  const members: Record<string, string[]> = {};
  const outbounds: JsonObject[] = [];
  for (const [name, def] of Object.entries(proxyProviders)) {
    const fail = (t: string) => refusal(name + t);
    const loaded = await load(name, def, true);
    let list = (loaded as { list: unknown[] }).list;
    if (def.filter !== undefined) {
      const f = compileNameFilter(def.filter);
      list = list.filter((p) => isObject(p) && typeof p.name === 'string' && f(p.name));
    }
    if (def['exclude-filter'] !== undefined) {
      const f = compileNameFilter(def['exclude-filter']);
      list = list.filter((p) => !(isObject(p) && typeof p.name === 'string' && f(p.name)));
    }
    if (typeof def['exclude-type'] === 'string') {
      const types = new Set(def['exclude-type'].split('|').map((t: string) => t.trim()));
      list = list.filter((p) => !(isObject(p) && types.has(p.type)));
    }
    const override: JsonObject = isObject(def.override) ? { ...def.override } : {};
    if ('override-expr' in override || 'proxy-name' in override) throw fail(': name expression');
    const prefix = override['additional-prefix'] ?? '';
    const suffix = override['additional-suffix'] ?? '';
    delete override['additional-prefix'];
    delete override['additional-suffix'];

    const finalNames = new Map<string, string>();
    const converted: JsonObject[] = [];
    const names: string[] = [];
    for (const p of list) {
      if (!isObject(p) || typeof p.name !== 'string' || p.name === '' || typeof p.type !== 'string') {
        throw fail(': invalid proxy');
      }
      let finalName = `${prefix}${p.name}${suffix}`;
      if (inUse.has(finalName)) finalName = `${name}:${finalName}`;
      if (inUse.has(finalName)) throw fail(': duplicate proxy ' + p.name);
      inUse.add(finalName);
      finalNames.set(p.name, finalName);
      names.push(finalName);
      const engine = (p as any)[ENGINE] as JsonObject | undefined;
      if (engine) {
        const o = deepCopy(engine);
        o.tag = finalName;
        applyProviderOverride(o, override);
        converted.push(o);
      } else {
        proxies.push({ ...p, ...deepCopy(override), name: finalName });
      }
    }
    for (const o of converted) {
      if (typeof o.detour !== 'string') continue;
      const mapped = finalNames.get(o.detour);
      if (mapped !== undefined) o.detour = mapped;
      else if (o.detour !== 'direct' && !inUse.has(o.detour)) throw fail(': missing detour ' + o.detour);
    }
    outbounds.push(...converted);
    members[name] = names;
  }
  if (Object.keys(proxyProviders).length > 0 || source.proxies !== undefined) source.proxies = proxies;

  // Rule providers: expanded where RULE-SET lines name them, each downloaded at most once.
  const cache = new Map<string, Loaded>();
  let expandedTotal = 0;
  const expandList = async (list: unknown): Promise<string[]> => {
    if (!Array.isArray(list)) throw refusal('rules must be an array');
    const out: string[] = [];
    for (const rule of list) {
      if (typeof rule !== 'string') throw refusal('invalid rule');
      const fields = rule.split(',').map((f) => f.trim());
      if (fields[0] !== 'RULE-SET') {
        out.push(rule);
      } else {
        out.push(...(await expandRuleSet(rule, fields)));
      }
      if (out.length > MAX_PROVIDER_RULES) throw refusal('too many provider rules');
    }
    expandedTotal += out.length;
    if (expandedTotal > MAX_PROVIDER_RULES) throw refusal('too many provider rules');
    return out;
  };
  const expandRuleSet = async (rule: string, fields: string[]): Promise<string[]> => {
    const [, providerName, target, ...lineFlags] = fields;
    const flagsOk =
      lineFlags.every((f) => f === 'no-resolve' || f === 'src') && new Set(lineFlags).size === lineFlags.length;
    if (!target || !flagsOk) throw refusal(rule);
    if (!Object.prototype.hasOwnProperty.call(ruleProviders, providerName)) {
      throw refusal('rule provider: ' + providerName);
    }
    const def = ruleProviders[providerName];
    const fail = (t: string) => refusal(providerName + t);
    const behavior = def.behavior;
    if (!['domain', 'ipcidr', 'classical'].includes(behavior)) throw fail(': behavior');
    let loaded = cache.get(providerName);
    if (!loaded) {
      loaded = await load(providerName, def, false);
      cache.set(providerName, loaded);
    }
    const entries = loaded.kind === 'lines' ? loaded.lines : loaded.list;
    const out: string[] = [];
    for (const e of entries) {
      if (typeof e !== 'string' || e.trim() === '') throw fail(': invalid rule');
      const entry = mapProviderEntry(e.trim(), def, fail);
      if (def.format === 'quantumult') {
        const f = entry.split(',').map((x) => x.trim());
        const p = policyIndex(f);
        if (p < 1 || f[p] === '') throw fail(': invalid remote policy');
        if (typeof def.forcePolicy === 'string' && def.forcePolicy !== '') f[p] = def.forcePolicy;
        out.push(normalizeClientIniRule(f.join(',')));
        continue;
      }
      out.push(withTarget(entry, target, lineFlags, fail));
    }
    return out;
  };

  if (source.rules !== undefined) source.rules = await expandList(source.rules);
  if (source['sub-rules'] !== undefined) {
    if (!isObject(source['sub-rules'])) throw refusal('sub-rules must be a mapping');
    for (const key of Object.keys(source['sub-rules'])) {
      source['sub-rules'][key] = await expandList(source['sub-rules'][key]);
    }
  }
  return { source, members, localNames, outbounds };
}

function mapProviderEntry(entry: string, def: JsonObject, fail: (t: string) => Error): string {
  if (def.format === 'quantumult') return normalizeClientIniRule(entry);
  switch (def.behavior) {
    case 'classical':
      if (/^(MATCH|FINAL|RULE-SET),/.test(entry)) throw fail(': nested/final rule');
      return entry;
    case 'ipcidr':
      return 'IP-CIDR,' + entry;
    default:
      if (entry.includes(',')) throw fail(': domain');
      if (entry.startsWith('+.')) return 'DOMAIN-SUFFIX,' + entry.slice(2);
      if (entry.startsWith('.')) return 'DOMAIN-SUFFIX,' + entry;
      if (/[*?]/.test(entry)) return 'DOMAIN-WILDCARD,' + entry;
      return 'DOMAIN,' + entry;
  }
}

const IP_ENTRY = new Set(['IP-CIDR', 'IP-CIDR6', 'GEOIP']);
const LOGICAL_ENTRY = new Set(['AND', 'OR', 'NOT']);

function withTarget(entry: string, target: string, lineFlags: string[], fail: (t: string) => Error): string {
  const fields = entry.split(',').map((f) => f.trim());
  const own: string[] = [];
  while (fields.length > 1 && (fields[fields.length - 1] === 'no-resolve' || fields[fields.length - 1] === 'src')) {
    own.unshift(fields.pop()!);
  }
  if (new Set(own).size !== own.length) throw fail(': duplicate rule flags');
  const type = fields[0];
  let applicable: string[] = [];
  if (IP_ENTRY.has(type)) applicable = lineFlags;
  else if (LOGICAL_ENTRY.has(type)) {
    if (lineFlags.includes('src')) throw fail(': logical RULE-SET src');
    applicable = lineFlags.filter((f) => f === 'no-resolve');
  }
  const flags = [...own];
  for (const f of applicable) if (!flags.includes(f)) flags.push(f);
  return [fields.join(','), target, ...flags].join(',');
}

export function applyProviderOverride(outbound: JsonObject, override: JsonObject): void {
  for (const [key, value] of Object.entries(override)) {
    switch (key) {
      case 'tfo':
      case 'udp':
      case 'skip-cert-verify':
        if (typeof value !== 'boolean') throw refusal('override: ' + key);
        break;
    }
    switch (key) {
      case 'tfo':
        outbound.tcp_fast_open = value;
        break;
      case 'udp':
        if (value) delete outbound.network;
        else outbound.network = 'tcp';
        break;
      case 'skip-cert-verify':
      case 'sni': {
        const tls = outbound.tls;
        if (!isObject(tls) || tls.enabled !== true) throw refusal(`override: ${key} requires TLS`);
        if (key === 'sni') {
          if (typeof value !== 'string') throw refusal('override: ' + key);
          tls.server_name = value;
        } else tls.insecure = value;
        break;
      }
      case 'dialer-proxy':
        if (typeof value === 'string' && value !== '') outbound.detour = value === 'DIRECT' ? 'direct' : value;
        break;
      default:
        throw refusal('URI provider override: ' + key);
    }
  }
}

// ---- final normalisation --------------------------------------------------------------------

export function nodeRecord(o: JsonObject): NodeRecord {
  return {
    id: o.tag,
    name: o.tag,
    region: 'nodes.customRegion',
    host: o.server,
    port: o.server_port,
    protocol: typeof o.type === 'string' ? o.type : 'common.unknown',
    agentOnline: true,
    appliedConfigVersion: 0,
    latestConfigVersion: 0,
  };
}

/** An outbound that is a node: a server and a port. */
export function isNode(o: unknown): o is JsonObject {
  return (
    isObject(o) &&
    typeof o.server === 'string' &&
    o.server !== '' &&
    Number.isInteger(o.server_port) &&
    o.server_port >= 1 &&
    o.server_port <= 65535
  );
}

export function normalizeEngineConfig(text: string): { config: JsonObject; nodes: NodeRecord[] } {
  if (utf8Length(text) > MAX_SUBSCRIPTION_BYTES) throw keyError(TOO_LARGE);
  let config: unknown;
  try {
    config = JSON.parse(text);
  } catch {
    throw keyError(NOT_CORVELAY);
  }
  if (!isObject(config) || !Array.isArray(config.outbounds)) throw keyError(NO_OUTBOUNDS);
  const outbounds = config.outbounds as JsonObject[];
  const tags = new Set<string>();
  for (const o of outbounds) {
    if (!isObject(o) || typeof o.tag !== 'string' || o.tag === '' || tags.has(o.tag)) {
      throw keyError('error.subscriptionBadTags');
    }
    tags.add(o.tag);
  }
  const nodeOutbounds = outbounds.filter(isNode);
  if (nodeOutbounds.length === 0) throw keyError('error.subscriptionNoNodes');
  const direct = outbounds.find((o) => o.tag === 'direct');
  if (direct && direct.type !== 'direct') throw keyError('error.subscriptionTagDirect');
  if (!direct) outbounds.push({ type: 'direct', tag: 'direct' });
  const select = outbounds.find((o) => o.tag === 'select');
  if (select && select.type !== 'selector') throw keyError('error.subscriptionTagSelect');
  if (!select) {
    const nodeTags = nodeOutbounds.map((o) => o.tag as string);
    outbounds.push({ type: 'selector', tag: 'select', outbounds: nodeTags, default: nodeTags[0] });
  }
  dropDnsOutbounds(config);
  convertGeoMatchers(config);
  normalizeDnsServers(config);
  return { config, nodes: nodeOutbounds.map(nodeRecord) };
}

export function dropDnsOutbounds(config: JsonObject): void {
  const dnsTags = new Set<string>();
  config.outbounds = (config.outbounds as JsonObject[]).filter((o) => {
    if (o.type !== 'dns') return true;
    dnsTags.add(o.tag);
    return false;
  });
  for (const o of config.outbounds as JsonObject[]) {
    delete o.domain_strategy;
    if (Array.isArray(o.outbounds)) o.outbounds = o.outbounds.filter((t: unknown) => !dnsTags.has(t as string));
    if (typeof o.default === 'string' && dnsTags.has(o.default)) delete o.default;
  }
  if (Array.isArray(config.endpoints)) for (const e of config.endpoints) if (isObject(e)) delete e.domain_strategy;
  if (dnsTags.size > 0 && isObject(config.route) && Array.isArray(config.route.rules)) {
    for (const r of config.route.rules) {
      if (isObject(r) && dnsTags.has(r.outbound)) {
        delete r.outbound;
        r.action = 'hijack-dns';
      }
    }
  }
  if (isObject(config.dns) && Array.isArray(config.dns.rules)) {
    config.dns.rules = config.dns.rules.filter((r: unknown) => !(isObject(r) && 'outbound' in r));
  }
}

// ---- geo matchers ---------------------------------------------------------------------------

const GEO_KEYS = ['geosite', 'geoip', 'source_geoip'] as const;
const GEO_VALUE = /^!?[a-zA-Z0-9@._-]+$/;
const ACTION_MEMBERS = [
  'outbound', 'server', 'action', 'method', 'no_drop', 'invert', 'disable_cache', 'rewrite_ttl', 'client_subnet',
];

export function geoRuleSet(kind: 'geosite' | 'geoip', name: string): JsonObject {
  return {
    type: 'remote',
    tag: `zorvantel-import-${kind}-${name}`,
    format: 'binary',
    url: `${RULE_SET_MIRROR}/corvelay-${kind}@rule-set/${kind}-${name}.srs`,
  };
}

function convertGeoRule(rule: JsonObject, defs: JsonObject[]): JsonObject {
  if (rule.type === 'logical' && Array.isArray(rule.rules)) {
    rule.rules = rule.rules.map((r: unknown) => (isObject(r) ? convertGeoRule(r, defs) : r));
  }
  const conditions: JsonObject[] = [];
  let found = false;
  for (const key of GEO_KEYS) {
    if (!(key in rule)) continue;
    found = true;
    const raw = rule[key];
    const values: unknown[] = Array.isArray(raw) ? raw : [raw];
    if (values.length === 0) throw refusal(key + '=[]');
    const conds = values.map((v) => {
      if (typeof v !== 'string' || !GEO_VALUE.test(v)) throw refusal(`${key}=${String(v)}`);
      const invert = v.startsWith('!');
      const name = (invert ? v.slice(1) : v).toLowerCase();
      let c: JsonObject;
      if (key !== 'geosite' && name === 'private') {
        c = key === 'geoip' ? { ip_is_private: true } : { source_ip_is_private: true };
      } else {
        const tag = addRuleSetDefinition(defs, geoRuleSet(key === 'geosite' ? 'geosite' : 'geoip', name));
        c = { rule_set: [tag] };
        if (key === 'source_geoip') c.rule_set_ip_cidr_match_source = true;
      }
      if (invert) c.invert = true;
      return c;
    });
    conditions.push(conds.length === 1 ? conds[0] : { type: 'logical', mode: 'or', rules: conds });
    delete rule[key];
  }
  if (!found) return rule;
  const action: JsonObject = {};
  for (const k of ACTION_MEMBERS) {
    if (k in rule) {
      action[k] = rule[k];
      delete rule[k];
    }
  }
  if (Object.keys(rule).length > 0) conditions.unshift(rule);
  if (conditions.length === 1 && !(conditions[0].invert && action.invert)) return { ...conditions[0], ...action };
  return { type: 'logical', mode: 'and', rules: conditions, ...action };
}

export function convertGeoMatchers(config: JsonObject): void {
  const route = isObject(config.route) ? config.route : undefined;
  const defs: JsonObject[] = route && Array.isArray(route.rule_set) ? route.rule_set : [];
  const convertList = (rules: unknown) =>
    Array.isArray(rules) ? rules.map((r) => (isObject(r) ? convertGeoRule(r, defs) : r)) : rules;
  if (route && Array.isArray(route.rules)) route.rules = convertList(route.rules);
  if (isObject(config.dns) && Array.isArray(config.dns.rules)) config.dns.rules = convertList(config.dns.rules);
  if (defs.length > 0) {
    config.route = isObject(config.route) ? config.route : {};
    config.route.rule_set = defs;
  }
}

export function addRuleSetDefinition(list: JsonObject[], def: JsonObject): string {
  const want = JSON.stringify(def);
  for (const entry of list) {
    if (JSON.stringify({ ...entry, tag: def.tag }) === want) return entry.tag;
  }
  const used = new Set(list.map((e) => e.tag));
  let tag = def.tag as string;
  for (let n = 1; used.has(tag); n++) tag = `${def.tag}-${n}`;
  list.push({ ...def, tag });
  return tag;
}

// ---- DNS servers ----------------------------------------------------------------------------

const RCODES: Record<string, string> = {
  success: 'NOERROR',
  format_error: 'FORMERR',
  server_failure: 'SERVFAIL',
  name_error: 'NXDOMAIN',
  not_implemented: 'NOTIMP',
  refused: 'REFUSED',
};
const DEFAULT_PORTS: Record<string, number> = { udp: 53, tcp: 53, tls: 853, quic: 853, https: 443, h3: 443 };
const SCHEMES: Record<string, string> = {
  udp: 'udp', tcp: 'tcp', tls: 'tls', dot: 'tls', quic: 'quic', doq: 'quic', https: 'https', doh: 'https', h3: 'h3', http3: 'h3',
};

const isLegacy = (s: unknown) => isObject(s) && typeof s.address === 'string' && !('type' in s);
const nonEmpty = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);

export function normalizeDnsServers(config: JsonObject): void {
  const dns = config.dns;
  if (!isObject(dns)) return;
  delete dns.independent_cache;
  const servers: unknown[] = Array.isArray(dns.servers) ? dns.servers : [];
  if (!servers.some(isLegacy) && !isObject(dns.fakeip)) return;
  const fake = isObject(dns.fakeip) ? dns.fakeip : {};
  const inet4 = fake.inet4_range ?? '198.18.0.0/15';
  const inet6 = fake.inet6_range ?? 'fc00::/18';
  const rcodes = new Map<string, string>();
  servers.forEach((s, i) => {
    if (!isLegacy(s)) return;
    const m = /^rcode:\/\/(.*)$/i.exec((s as JsonObject).address);
    if (!m) return;
    const code = RCODES[m[1]];
    if (!code) throw keyError(NOT_CORVELAY);
    rcodes.set(nonEmpty((s as JsonObject).tag) ?? String(i), code);
  });
  if (rcodes.size > 0) {
    const rules: unknown[] = Array.isArray(dns.rules) ? dns.rules : [];
    for (const r of rules) {
      if (!isObject(r) || typeof r.server !== 'string' || !rcodes.has(r.server)) continue;
      if (r.action !== undefined && r.action !== 'route') throw keyError(NOT_CORVELAY);
      const rcode = rcodes.get(r.server);
      delete r.server;
      r.action = 'predefined';
      r.rcode = rcode;
    }
    const first = servers[0];
    const finalKey = nonEmpty(dns.final) ?? (isObject(first) ? nonEmpty(first.tag) : undefined) ?? '0';
    if (rcodes.has(finalKey)) {
      rules.push({ action: 'predefined', rcode: rcodes.get(finalKey) });
      dns.rules = rules;
      delete dns.final;
    }
  }
  const next: JsonObject[] = [];
  servers.forEach((s, i) => {
    if (!isLegacy(s)) {
      next.push(s as JsonObject);
      return;
    }
    const legacy = s as JsonObject;
    if (rcodes.has(nonEmpty(legacy.tag) ?? String(i)) && /^rcode:\/\//i.test(legacy.address)) return;
    if (legacy.address === 'fakeip') {
      const f: JsonObject = { type: 'fakeip' };
      if (nonEmpty(legacy.tag)) f.tag = legacy.tag;
      f.inet4_range = inet4;
      f.inet6_range = inet6;
      next.push(f);
      return;
    }
    let converted: JsonObject | null;
    try {
      converted = convertLegacyDnsServer(
        legacy.address,
        nonEmpty(legacy.tag),
        nonEmpty(legacy.detour),
        nonEmpty(legacy.address_resolver),
      );
    } catch {
      throw keyError(NOT_CORVELAY);
    }
    if (converted) next.push(converted);
  });
  dns.servers = next;
  delete dns.fakeip;
}

export function splitHostPort(text: string): { host: string; port?: number } {
  const t = text.trim();
  const bracket = /^\[([^\]]*)\]:(\d+)$/.exec(t);
  if (bracket) return { host: bracket[1], port: Number(bracket[2]) };
  const parts = t.split(':');
  if (parts.length === 2 && /^[+-]?\d+$/.test(parts[1])) return { host: parts[0], port: Number(parts[1]) };
  return { host: t };
}

const isIpAddress = (host: string) => /^\d+\.\d+\.\d+\.\d+$/.test(host) || host.includes(':');

export function convertLegacyDnsServer(
  address: string,
  tag?: string,
  detour?: string,
  resolver?: string,
): JsonObject | null {
  if (address === '') return null;
  const lower = address.toLowerCase();
  const withTag = (o: JsonObject) => (tag ? { ...o, tag } : o);
  if (lower === 'local' || lower === 'system' || lower === 'local://') return withTag({ type: 'local' });
  let type: string;
  let host: string;
  let port: number | undefined;
  let path = '';
  const sep = address.indexOf('://');
  if (sep < 0) {
    type = 'udp';
    ({ host, port } = splitHostPort(address));
  } else {
    const scheme = lower.slice(0, sep);
    let rest = address.slice(sep + 3);
    if (scheme === 'dhcp') {
      const out: JsonObject = withTag({ type: 'dhcp' });
      const iface = rest.replace(/\//g, '').trim();
      if (iface !== '' && iface !== 'auto') out.interface = iface;
      return out;
    }
    const mapped = SCHEMES[scheme];
    if (!mapped) return null;
    type = mapped;
    const hash = rest.indexOf('#');
    if (hash >= 0) rest = rest.slice(0, hash);
    const cut = rest.search(/[/?]/);
    let authority = cut >= 0 ? rest.slice(0, cut) : rest;
    path = cut >= 0 ? rest.slice(cut) : '';
    const at = authority.lastIndexOf('@');
    if (at >= 0) authority = authority.slice(at + 1);
    ({ host, port } = splitHostPort(authority));
    if (path.startsWith('?')) path = '/dns-query' + path;
  }
  if (host === '') return null;
  const out: JsonObject = withTag({ type });
  out.server = host;
  if (port !== undefined && port !== DEFAULT_PORTS[type]) out.server_port = port;
  if ((type === 'https' || type === 'h3') && path !== '' && path !== '/dns-query' && path !== '/') out.path = path;
  if (detour) out.detour = detour;
  if (resolver && !isIpAddress(host) && !detour) out.domain_resolver = resolver;
  return out;
}

// ---- provider refresh period ----------------------------------------------------------------

export function providerRefreshInterval(text: string): number {
  try {
    let doc: unknown = parseClientIni(text)?.source;
    if (doc === undefined) doc = readYaml(text);
    if (!isObject(doc)) return 0;
    let best = 0;
    for (const kind of ['proxy-providers', 'rule-providers']) {
      const providers = doc[kind];
      if (!isObject(providers)) continue;
      for (const def of Object.values(providers)) {
        if (!isObject(def) || def.type !== 'http') continue;
        const interval = def.interval ?? 3600;
        if (isSafeInteger(interval) && interval >= 1 && interval <= MAX_PROVIDER_INTERVAL) {
          if (best === 0 || interval < best) best = interval;
        }
      }
    }
    return best * 1000;
  } catch {
    return 0;
  }
}
