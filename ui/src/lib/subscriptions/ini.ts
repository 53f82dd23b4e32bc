// Client INI subscriptions: sections of proxy lines, groups, rules and remote resources. Proxy
// lines become engine outbounds here; groups, rules and remote resources are rewritten into the
// Clash form (groups, rule texts, providers) that the Clash translation already understands.

import { isHttpUrl, refusal, type JsonObject } from './errors';

export const NODE_PROVIDER_PREFIX = 'zorvantel-nodes-';
export const RULE_PROVIDER_PREFIX = 'zorvantel-rules-';

const PROTOCOLS = [
  'ss', 'shadowsocks', 'vmess', 'trojan', 'vless', 'http', 'https', 'socks5', 'socks5-tls',
  'hysteria2', 'hy2', 'tuic', 'tuic-v5', 'anytls',
];
const PROTOCOL_SET = new Set(PROTOCOLS);
const ENGINE_TYPE: Record<string, string> = {
  ss: 'shadowsocks', https: 'http', socks5: 'socks', 'socks5-tls': 'socks', hy2: 'hysteria2', 'tuic-v5': 'tuic',
};

const SECTIONS = /^\[\s*(proxy|server_local|server_remote|filter_remote|proxy group|proxy-group|policy|general)\s*\]$/i;
const PROXY_LINE = new RegExp(`^[^=]+=\\s*(${PROTOCOLS.map((p) => p.replace('-', '\\-')).join('|')})\\s*,`, 'i');
const SERVER_LINE = /^(shadowsocks|vmess|trojan|vless|http|socks5|hysteria2|tuic|anytls)\s*=\s*[^,]*:\d+\s*,/i;

const isComment = (t: string) => t.startsWith('#') || t.startsWith(';') || t.startsWith('//');

export function looksLikeClientIni(text: string): boolean {
  for (const raw of text.split(/\r?\n/)) {
    const t = raw.trim();
    if (t === '' || isComment(t)) continue;
    if (SECTIONS.test(t) || PROXY_LINE.test(t) || SERVER_LINE.test(t)) return true;
  }
  return false;
}

// ---- fields ---------------------------------------------------------------------------------

/** Splits at commas outside quotes; quotes stay in the fields, fields are trimmed. */
export function splitSubscriptionFields(text: string): string[] {
  const fields: string[] = [];
  let cur = '';
  let quote: string | null = null;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quote) {
      cur += ch;
      if (ch === '\\') {
        if (i + 1 >= text.length) throw refusal('unterminated subscription field');
        cur += text[++i];
      } else if (ch === quote) quote = null;
      continue;
    }
    if (ch === ',') {
      fields.push(cur.trim());
      cur = '';
      continue;
    }
    // A quote opens a quoted span at the start of a field or of a named field's value.
    if ((ch === '"' || ch === "'") && (/^\s*$/.test(cur) || /^[^'"]*=\s*$/.test(cur))) quote = ch;
    cur += ch;
  }
  if (quote) throw refusal('unterminated subscription field');
  fields.push(cur.trim());
  return fields;
}

/** Surrounding matching quotes removed, with their backslash escapes resolved. */
export function unquote(text: string): string {
  const t = text.trim();
  if (t.length >= 2 && (t[0] === '"' || t[0] === "'") && t[t.length - 1] === t[0]) {
    return t.slice(1, -1).replace(/\\(["'\\])/g, '$1');
  }
  return t;
}

const NAMED = /^[A-Za-z][A-Za-z0-9_-]*\s*=[\s\S]+$/;
const PADDING_ONLY = /^[^=]*={1,2}$/;

export function splitNameValue(text: string): [string, string] {
  const eq = text.indexOf('=');
  if (eq <= 0) throw refusal('expected name=value');
  return [unquote(text.slice(0, eq)), unquote(text.slice(eq + 1))];
}

interface Fields {
  positional: string[];
  named: Map<string, string>;
}

function divideFields(fields: string[], line: number): Fields {
  const positional: string[] = [];
  const named = new Map<string, string>();
  for (const f of fields) {
    if (NAMED.test(f) && !PADDING_ONLY.test(f)) {
      const [name, value] = splitNameValue(f);
      const key = name.toLowerCase();
      if (named.has(key)) throw refusal(`line ${line}: duplicate ${name}`);
      named.set(key, value);
    } else {
      positional.push(unquote(f));
    }
  }
  return { positional, named };
}

// ---- rules ----------------------------------------------------------------------------------

const RULE_TYPES: Record<string, string> = {
  host: 'DOMAIN',
  'host-suffix': 'DOMAIN-SUFFIX',
  'host-keyword': 'DOMAIN-KEYWORD',
  'host-wildcard': 'DOMAIN-WILDCARD',
  'ip6-cidr': 'IP-CIDR6',
  'dest-port': 'DST-PORT',
  'source-port': 'SRC-PORT',
  'source-ip': 'SRC-IP-CIDR',
  final: 'MATCH',
};
const RULE_FLAGS = new Set(['no-resolve', 'src']);
const PLAIN_POLICIES = new Set(['direct', 'reject', 'reject-drop']);

/** The policy's index: the last field before trailing flags. */
export function policyIndex(fields: string[]): number {
  let i = fields.length - 1;
  while (i > 0 && RULE_FLAGS.has(fields[i])) i--;
  return i;
}

export function normalizeClientIniRule(text: string): string {
  const fields = text.split(',').map((f) => f.trim());
  const head = fields[0].toLowerCase();
  fields[0] = RULE_TYPES[head] ?? fields[0].toUpperCase();
  const p = policyIndex(fields);
  if (p > 0 && PLAIN_POLICIES.has(fields[p].toLowerCase())) fields[p] = fields[p].toUpperCase();
  return fields.join(',');
}

// ---- proxy lines ----------------------------------------------------------------------------

export interface LineRecord {
  text: string;
  line: number;
  section: string;
}

const HOST_PORT = /^(\[[^\]]+\]|[^:\s[\]]+):(\d+)$/;
const IGNORED_PROXY_OPTIONS = new Set(['server_check_url', 'test-url', 'test-timeout', 'tag', 'img-url']);

/** One proxy line to an engine outbound; refusals name the line. */
export function parseClientIniProxy(rec: LineRecord): JsonObject {
  const fail = (text: string) => refusal(`line ${rec.line}: ${text}`);
  const [name, value] = splitNameValue(rec.text);
  const { positional, named } = divideFields(splitSubscriptionFields(value), rec.line);
  const used = new Set<string>();
  const opt = (...keys: string[]): string | undefined => {
    for (const k of keys) {
      if (named.has(k)) {
        used.add(k);
        return named.get(k);
      }
    }
    return undefined;
  };
  const bool = (...keys: string[]): boolean | undefined => {
    for (const k of keys) {
      const v = opt(k);
      if (v === undefined) continue;
      const l = v.toLowerCase();
      if (l !== 'true' && l !== 'false') throw fail(k);
      return l === 'true';
    }
    return undefined;
  };

  const lname = name.toLowerCase();
  const serverForm =
    rec.section === 'server_local' || (PROTOCOL_SET.has(lname) && HOST_PORT.test(positional[0] ?? ''));
  let protocol: string;
  let tag: string;
  let pos = 0;
  if (serverForm) {
    protocol = lname;
    const t = opt('tag');
    if (t === undefined || t === '') throw fail('missing tag');
    tag = t;
  } else {
    protocol = (positional[pos++] ?? '').toLowerCase();
    tag = name;
  }
  if (!PROTOCOL_SET.has(protocol)) throw fail('unsupported protocol ' + protocol);

  let host: string | undefined;
  let portText: string | undefined;
  if (serverForm) {
    const m = HOST_PORT.exec(positional[pos++] ?? '');
    if (!m) throw fail('server address');
    host = m[1];
    portText = m[2];
  } else {
    host = positional[pos++];
    portText = positional[pos++];
  }
  if (!host || !portText) throw fail('server/port');
  if (!/^\d+$/.test(portText) || Number(portText) > 65535) throw fail('port');
  host = host.replace(/^\[(.*)\]$/, '$1');

  let type = ENGINE_TYPE[protocol] ?? protocol;
  const out: JsonObject = { type, tag, server: host, server_port: Number(portText) };
  const next = () => positional[pos++];

  if (type === 'shadowsocks' || type === 'vmess') {
    const method = opt('encrypt-method', 'method') ?? next() ?? (type === 'vmess' ? 'auto' : undefined);
    const secret = opt('password', 'username', 'uuid') ?? next();
    if (!method || !secret) throw fail('credentials');
    if (type === 'shadowsocks') {
      out.method = method;
      out.password = secret;
    } else {
      out.uuid = secret;
      out.security = method === 'chacha20-poly1305' ? 'chacha20-ietf-poly1305' : method;
      const alter = opt('alterid', 'alter-id');
      if (alter !== undefined && !/^\d+$/.test(alter)) throw fail('alterId');
      const aead = bool('vmess-aead');
      out.alter_id = alter !== undefined ? Number(alter) : aead === false ? 64 : 0;
    }
  } else if (type === 'http' || type === 'socks') {
    const user = opt('username') ?? next();
    const pass = opt('password') ?? next();
    if (user) out.username = user;
    if (pass) out.password = pass;
    if (type === 'socks') out.version = '5';
  } else if (type === 'vless' || type === 'tuic') {
    const uuid = opt('uuid', 'auth') ?? next();
    if (!uuid) throw fail('credentials');
    out.uuid = uuid;
    if (type === 'vless') {
      const flow = opt('flow');
      if (flow) out.flow = flow;
    } else {
      const password = opt('password') ?? next();
      if (!password) throw fail('password');
      out.password = password;
      const cc = opt('congestion-controller');
      if (cc) out.congestion_control = cc;
    }
  } else {
    const password = opt('password', 'auth') ?? next();
    if (!password) throw fail('credentials');
    out.password = password;
    if (type === 'hysteria2') {
      for (const [keys, field] of [[['upload-bandwidth', 'up'], 'up_mbps'], [['download-bandwidth', 'down'], 'down_mbps']] as const) {
        for (const k of keys) {
          const v = opt(k);
          if (v === undefined) continue;
          if (!/^\d+$/.test(v)) throw fail(k);
          out[field] = Number(v);
          break;
        }
      }
    }
  }

  let uot: JsonObject | undefined;
  const uotText = opt('udp-over-tcp');
  if (uotText !== undefined) {
    if (type !== 'shadowsocks' && type !== 'socks') throw fail('udp-over-tcp');
    const v = uotText.toLowerCase();
    const versions: Record<string, number> = serverForm ? { 'sp.v1': 1, 'sp.v2': 2, false: 2 } : { true: 2, false: 2 };
    if (!(v in versions)) throw fail('udp-over-tcp version');
    uot = { enabled: v !== 'false', version: versions[v] };
    out.udp_over_tcp = uot;
  }
  if (pos < positional.length) throw fail('extra positional arguments');

  const tfo = bool('tfo', 'fast-open');
  if (tfo !== undefined) out.tcp_fast_open = tfo;
  const udp = bool('udp', 'udp-relay');
  if (udp === false && type !== 'http') out.network = 'tcp';
  const under = opt('underlying-proxy');
  if (under !== undefined) out.detour = under === 'DIRECT' ? 'direct' : under;

  const obfs = (opt('obfs', 'obfs-name') ?? '').toLowerCase();
  if (type === 'hysteria2' && obfs === 'salamander') {
    const pw = opt('obfs-password');
    if (!pw) throw fail('obfs-password');
    out.obfs = { type: 'salamander', password: pw };
  } else if (obfs !== '' && !['ws', 'wss', 'over-tls', 'http', 'tls', 'none'].includes(obfs)) {
    throw fail('obfs');
  }
  let transport = (opt('transport') ?? 'tcp').toLowerCase();
  if ((type === 'vmess' || type === 'vless') && obfs === 'http') transport = 'http';
  if (bool('ws') === true || obfs === 'ws' || obfs === 'wss') transport = 'ws';
  if (!['tcp', 'ws', 'http'].includes(transport)) throw fail('transport');

  const tlsDefault =
    ['trojan', 'hysteria2', 'tuic', 'anytls'].includes(type) ||
    protocol === 'https' || protocol === 'socks5-tls' || obfs === 'wss' || obfs === 'over-tls';
  const tlsOn = bool('tls') ?? bool('over-tls') ?? tlsDefault;
  const skipVerify = bool('skip-cert-verify');
  const verify = bool('tls-verification');
  const tls13 = bool('tls13');
  const sni = opt('sni', 'tls-name', 'tls-host');
  const obfsHost = opt('obfs-host');
  const hostOpt = opt('host');
  const path = opt('ws-path', 'path', 'obfs-uri') ?? '/';

  if (type === 'socks' && tlsOn) {
    type = out.type = 'socks-tls';
    if (udp === true && !uot) throw fail('SOCKS over TLS UDP requires udp-over-tcp');
    if (!uot) out.network = 'tcp';
  }
  if (transport !== 'tcp' && !['vmess', 'vless', 'trojan', 'shadowsocks'].includes(type)) {
    throw fail('transport for this protocol');
  }

  let explicitTls = false;
  if (tlsOn) {
    const tls: JsonObject = { enabled: true };
    const insecure = skipVerify ?? (verify !== undefined ? !verify : false);
    tls.insecure = insecure;
    const serverName = sni ?? obfsHost;
    if (serverName) tls.server_name = serverName;
    if (tls13 === true && !serverForm) tls.min_version = '1.3';
    const alpn = opt('alpn');
    const alpnHex = opt('tls-alpn');
    if (alpn !== undefined && alpnHex !== undefined) throw fail('duplicate ALPN');
    if (alpn !== undefined) tls.alpn = alpn.split(/[;|]/).map((a) => a.trim()).filter((a) => a !== '');
    if (alpnHex !== undefined) tls.alpn = decodeAlpn(alpnHex, fail);
    const fp = opt('client-fingerprint');
    if (fp) tls.utls = { enabled: true, fingerprint: fp };
    const key = opt('reality-base64-pubkey', 'public-key');
    const shortId = opt('reality-hex-shortid', 'short-id');
    if (key !== undefined) {
      if (!/^[A-Za-z0-9_-]{43}=?$/.test(key)) throw fail('Reality key');
      if (shortId !== undefined && !/^(?:[0-9a-fA-F]{2}){0,8}$/.test(shortId)) throw fail('Reality key');
      tls.reality = { enabled: true, public_key: key.replace('=', ''), short_id: shortId ?? '' };
      tls.utls ??= { enabled: true, fingerprint: 'chrome' };
    } else if (shortId !== undefined) {
      throw fail('Reality short-id without public key');
    }
    const pin = opt('tls-pubkey-sha256');
    if (pin !== undefined) {
      const hex = pin.replace(/:/g, '');
      if (!/^[0-9a-fA-F]{64}$/.test(hex)) throw fail('tls-pubkey-sha256');
      if (!insecure) tls.certificate_public_key_sha256 = [hexToBase64(hex)];
    }
    explicitTls =
      skipVerify === true || verify === false || !!sni || tls13 !== undefined ||
      alpn !== undefined || alpnHex !== undefined || !!fp || key !== undefined || pin !== undefined;
    out.tls = tls;
  } else if (skipVerify !== undefined || verify !== undefined || tls13 === true || sni !== undefined) {
    throw fail('TLS options without TLS');
  }

  if (type === 'shadowsocks' && obfs !== '' && obfs !== 'none') {
    if (obfs === 'over-tls') throw fail('Shadowsocks over TLS');
    if (tlsOn && explicitTls) throw fail('v2ray-plugin TLS override');
    if (transport === 'ws') {
      out.plugin = 'v2ray-plugin';
      out.plugin_opts = `mode=websocket;host=${obfsHost ?? hostOpt ?? host};path=${path}` + (tlsOn ? ';tls' : '');
    } else {
      out.plugin = 'obfs-local';
      out.plugin_opts = `obfs=${obfs};obfs-host=${obfsHost ?? host};obfs-uri=${path}`;
    }
    delete out.tls;
  } else if (!(type === 'hysteria2' && obfs === 'salamander')) {
    if (type === 'shadowsocks' && (tlsOn || transport !== 'tcp')) {
      throw fail('Shadowsocks TLS/transport requires an obfs plugin');
    }
    const wsHeaders = opt('ws-headers');
    if (wsHeaders !== undefined && transport !== 'ws') throw fail('ws-headers');
    if (transport === 'ws') {
      const t: JsonObject = { type: 'ws', path };
      const headers: Record<string, string> = {};
      const h = hostOpt ?? obfsHost;
      if (h) headers.Host = h;
      if (wsHeaders !== undefined) {
        for (const pair of wsHeaders.split('|')) {
          const c = pair.indexOf(':');
          if (c <= 0 || pair.slice(0, c).trim() === '') throw fail('ws-headers');
          headers[pair.slice(0, c).trim()] = pair.slice(c + 1).trim();
        }
      }
      if (Object.keys(headers).length) t.headers = headers;
      out.transport = t;
    } else if (transport === 'http') {
      out.transport = { type: 'http', path, host: [hostOpt ?? obfsHost ?? host] };
    } else if (obfs === 'http' || obfs === 'tls') {
      throw fail('obfs for this protocol');
    }
  }

  for (const k of named.keys()) {
    if (!used.has(k) && !IGNORED_PROXY_OPTIONS.has(k)) throw fail('unsupported option ' + k);
  }
  return out;
}

function decodeAlpn(text: string, fail: (t: string) => Error): string[] {
  const hex = text.replace(/:/g, '');
  if (!/^(?:[0-9a-fA-F]{2})+$/.test(hex)) throw fail('tls-alpn');
  const bytes = Uint8Array.from(hex.match(/../g)!.map((b) => parseInt(b, 16)));
  const names: string[] = [];
  const dec = new TextDecoder('utf-8', { fatal: true });
  for (let i = 0; i < bytes.length; ) {
    const n = bytes[i];
    if (n === 0 || i + 1 + n > bytes.length) throw fail('tls-alpn');
    try {
      names.push(dec.decode(bytes.subarray(i + 1, i + 1 + n)));
    } catch {
      throw fail('tls-alpn');
    }
    i += 1 + n;
  }
  return names;
}

function hexToBase64(hex: string): string {
  let bin = '';
  for (let i = 0; i < hex.length; i += 2) bin += String.fromCharCode(parseInt(hex.slice(i, i + 2), 16));
  return btoa(bin);
}

// ---- whole subscriptions --------------------------------------------------------------------

export interface ClientIniResult {
  source: JsonObject;
  outbounds: JsonObject[];
}

const REMOTE_OPTIONS = new Set(['tag', 'enabled', 'update-interval', 'force-policy', 'img-url']);

interface Remote {
  url: string;
  interval: number;
  named: Map<string, string>;
}

function parseRemote(rec: LineRecord): Remote | null {
  const fail = (text: string) => refusal(`line ${rec.line}: ${text}`);
  const { positional, named } = divideFields(splitSubscriptionFields(rec.text), rec.line);
  if (positional.length !== 1) throw fail('remote arguments');
  const enabled = named.get('enabled');
  if (enabled !== undefined && enabled !== 'true' && enabled !== 'false') throw fail('remote enabled');
  if (enabled === 'false') return null;
  if (!isHttpUrl(positional[0])) throw fail('remote URL');
  for (const k of named.keys()) if (!REMOTE_OPTIONS.has(k)) throw fail('remote option: ' + k);
  return { url: new URL(positional[0]).href, interval: remoteInterval(named.get('update-interval'), fail), named };
}

function remoteInterval(text: string | undefined, fail: (t: string) => Error): number {
  if (text === undefined) return 86400;
  if (!/^-?\d+$/.test(text)) throw fail('remote interval');
  const n = Number(text);
  if (!Number.isSafeInteger(n) || n > 604800) throw fail('remote interval');
  return Math.max(0, n);
}

/** Line records without blank and comment lines; sections lower-cased, "proxy" before any header. */
export function clientIniLines(text: string): LineRecord[] {
  const out: LineRecord[] = [];
  let section = 'proxy';
  text.replace(/^\uFEFF/, '').split(/\r?\n/).forEach((raw, i) => {
    const t = raw.trim();
    if (t === '' || isComment(t)) return;
    const header = /^\[(.*)\]$/.exec(t);
    if (header) {
      section = header[1].trim().toLowerCase();
      return;
    }
    out.push({ text: t, line: i + 1, section });
  });
  return out;
}

const GROUP_TYPES: Record<string, string> = {
  static: 'select',
  'url-latency-benchmark': 'url-test',
  available: 'fallback',
  'round-robin': 'load-balance',
};
const IGNORED_GENERAL = new Set(['loglevel', 'log-level', 'http-listen', 'socks5-listen']);

export function parseClientIni(text: string): ClientIniResult | undefined {
  if (!looksLikeClientIni(text)) return undefined;
  const records = clientIniLines(text);
  const proxies: JsonObject[] = [];
  const outbounds: JsonObject[] = [];
  const groups: JsonObject[] = [];
  const rules: string[] = [];
  const proxyProviders: Record<string, JsonObject> = {};
  const ruleProviders: Record<string, JsonObject> = {};
  const displayTags = new Map<string, string>();
  let nodeCount = 0;
  let ruleCount = 0;

  const addNodeProvider = (url: string, interval: number, display: string): string => {
    const name = NODE_PROVIDER_PREFIX + ++nodeCount;
    proxyProviders[name] = { type: 'http', url, interval };
    displayTags.set(name, display);
    return name;
  };
  const addRuleProvider = (def: JsonObject): string => {
    const name = RULE_PROVIDER_PREFIX + ++ruleCount;
    ruleProviders[name] = { type: 'http', ...def };
    return name;
  };

  for (const rec of records) {
    if (rec.section !== 'server_remote') continue;
    const r = parseRemote(rec);
    if (r) {
      const name = NODE_PROVIDER_PREFIX + (nodeCount + 1);
      addNodeProvider(r.url, r.interval, r.named.get('tag') ?? name);
    }
  }

  for (const rec of records) {
    const fail = (t: string) => refusal(`line ${rec.line}: ${t}`);
    switch (rec.section) {
      case 'server_remote':
        break;
      case 'filter_remote': {
        const r = parseRemote(rec);
        if (!r) break;
        const def: JsonObject = { url: r.url, interval: r.interval, behavior: 'classical', format: 'quantumult' };
        const force = r.named.get('force-policy');
        if (force !== undefined) def.forcePolicy = force;
        rules.push('RULE-SET,' + addRuleProvider(def) + ',DIRECT');
        break;
      }
      case 'proxy':
      case 'server_local': {
        const o = parseClientIniProxy(rec);
        outbounds.push(o);
        proxies.push({ name: o.tag, type: o.type });
        break;
      }
      case 'proxy group':
      case 'proxy-group':
      case 'policy':
        groups.push(parseGroup(rec, displayTags, addNodeProvider, fail));
        break;
      case 'rule':
      case 'filter_local': {
        const rule = normalizeClientIniRule(rec.text);
        const f = rule.split(',');
        if ((f[0] === 'RULE-SET' || f[0] === 'DOMAIN-SET') && /^https?:\/\//i.test(f[1] ?? '')) {
          if (f.length < 3 || f.length > 4 || (f.length === 4 && f[3] !== 'no-resolve')) {
            throw fail('remote rule arguments');
          }
          if (!isHttpUrl(f[1])) throw fail('remote URL');
          const name = addRuleProvider({
            url: new URL(f[1]).href,
            interval: 86400,
            behavior: f[0] === 'DOMAIN-SET' ? 'domain' : 'classical',
            format: 'text',
          });
          rules.push(['RULE-SET', name, ...f.slice(2)].join(','));
        } else {
          rules.push(rule);
        }
        break;
      }
      case 'general': {
        const eq = rec.text.indexOf('=');
        const key = (eq > 0 ? rec.text.slice(0, eq) : rec.text).trim().toLowerCase();
        if (!IGNORED_GENERAL.has(key)) throw fail(`unsupported section [${rec.section}]`);
        break;
      }
      default:
        throw fail(`unsupported section [${rec.section}]`);
    }
  }
  if (outbounds.length === 0 && nodeCount === 0) throw refusal('empty client subscription');
  const source: JsonObject = { proxies, 'proxy-groups': groups, rules };
  if (nodeCount) source['proxy-providers'] = proxyProviders;
  if (ruleCount) source['rule-providers'] = ruleProviders;
  return { source, outbounds };
}

function parseGroup(
  rec: LineRecord,
  displayTags: Map<string, string>,
  addNodeProvider: (url: string, interval: number, display: string) => string,
  fail: (t: string) => Error,
): JsonObject {
  const [left, value] = splitNameValue(rec.text);
  const { positional, named } = divideFields(splitSubscriptionFields(value), rec.line);
  const first = positional.shift() ?? '';
  const [name, rawType] = rec.section === 'policy' ? [first, left] : [left, first];
  const type = GROUP_TYPES[rawType.toLowerCase()] ?? rawType;
  const group: JsonObject = { name, type };
  if (rawType.toLowerCase() === 'round-robin') group.strategy = 'round-robin';
  group.proxies = positional.map((m) => {
    const l = m.toLowerCase();
    return l === 'direct' ? 'DIRECT' : l === 'reject' ? 'REJECT' : m;
  });
  const use: string[] = [];
  const resource = named.get('resource-tag-regex');
  const server = named.get('server-tag-regex');
  if (resource !== undefined || server !== undefined) {
    let re: RegExp;
    try {
      re = new RegExp(resource ?? '.*');
    } catch {
      throw fail('resource-tag-regex');
    }
    for (const [provider, display] of displayTags) if (re.test(display)) use.push(provider);
    if (resource === undefined) group['include-all-proxies'] = true;
    if (server !== undefined) group.filter = server;
  }
  for (const [key, v] of named) {
    switch (key) {
      case 'resource-tag-regex':
      case 'server-tag-regex':
      case 'img-url':
        break;
      case 'policy-path': {
        if (!isHttpUrl(v)) throw fail('remote URL');
        use.push(addNodeProvider(new URL(v).href, 86400, NODE_PROVIDER_PREFIX + (displayTags.size + 1)));
        break;
      }
      case 'policy-regex-filter':
        group.filter = v;
        break;
      case 'alive-checking':
        if (v !== 'true' && v !== 'false') throw fail('alive-checking');
        group.lazy = v === 'false';
        break;
      case 'test-url':
      case 'url':
        group.url = v;
        break;
      case 'strategy':
        group.strategy = v;
        break;
      case 'check-interval':
      case 'test-interval':
      case 'interval':
        if (/^\d+$/.test(v)) group.interval = Number(v);
        break;
      case 'tolerance':
        if (/^\d+$/.test(v)) group.tolerance = Number(v);
        break;
      default:
        throw fail('group option ' + key);
    }
  }
  if (use.length) group.use = use;
  return group;
}
