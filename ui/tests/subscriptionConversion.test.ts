import { describe, expect, it } from 'vitest';
import {
  convertToEngineConfig,
  convertLegacyDnsServer,
  detectSubscriptionFormat,
  normalizeEngineConfig,
  providerRefreshInterval,
  resolveProviders,
  type ProviderRequest,
} from '../src/lib/subscriptions/normalize';
import { expandSubRules, translateClashGroups, translateClashRules } from '../src/lib/subscriptions/clash';
import { parseClientIni, parseClientIniProxy, splitSubscriptionFields } from '../src/lib/subscriptions/ini';
import { RULE_SET_MIRROR } from '../src/lib/subscriptions/settings';

const refused = (detail: string) => JSON.stringify({ key: 'error.subscriptionRuleUnsupported', values: { detail } });
const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const MARKER = { action: 'resolve', inbound: ['zorvantel-clash-resolve'] };

/** A converter stand-in: each Clash proxy (or share line "scheme://name") becomes a node tagged with its name. */
function fakeConverter(calls: string[] = []) {
  return async (text: string) => {
    calls.push(text);
    let names: string[];
    try {
      const doc = JSON.parse(text);
      names = doc.proxies.filter((p: { type: string }) => p.type !== 'ssr').map((p: { name: string }) => p.name);
    } catch {
      names = text.split('\n').filter(Boolean).map((l) => l.split('://')[1] ?? l);
    }
    return JSON.stringify({
      outbounds: names.map((n, i) => ({ type: 'shadowsocks', tag: n, server: `10.0.0.${i + 1}`, server_port: 8388 })),
    });
  };
}

describe('format detection', () => {
  const ini = '[Proxy]\nhk = ss, 1.2.3.4, 8388, encrypt-method=aes-128-gcm, password=pw\n';
  const links = 'ss://YWVzLTEyOC1nY206cHc@1.2.3.4:8388#one\ntrojan://pw@5.6.7.8:443#two\n';
  it.each([
    ['client INI text', ini, 'client-ini', ini],
    ['Base64 of client INI is unwrapped', b64(ini), 'client-ini', ini],
    ['Base64 of share links stays encoded', b64(links), 'share-links', b64(links)],
    ['URL-safe Base64 of client INI', b64(ini).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''), 'client-ini', ini],
    ['engine JSON with outbounds and proxies', '{"outbounds":[],"proxies":[]}', 'corvelay', null],
    ['Clash YAML with proxy groups only', 'proxy-groups:\n  - name: g\n    type: select\n', 'clash', null],
    ['Clash YAML with rules only', 'rules:\n  - MATCH,DIRECT\n', 'clash', null],
    ['share links', links, 'share-links', links],
    ['a plain YAML scalar', 'vmess://abcdef', 'share-links', 'vmess://abcdef'],
    ['a text with YAML errors that reads as a string', '@ss://a\nss://b', 'share-links', '@ss://a\nss://b'],
    ['a comment-like fragment that is a YAML error', 'ss://a #c\nss://b', 'share-links', 'ss://a #c\nss://b'],
  ])('%s', (_name, text, id, raw) => {
    const { strategy, input } = detectSubscriptionFormat(text);
    expect(strategy.id).toBe(id);
    if (raw !== null) expect(input.raw).toBe(raw);
  });

  it.each([
    ['a number', '12345678'],
    ['a mapping of nothing we know', 'foo: bar\n'],
    ['an alias bomb', 'a: &a [x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\nc: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n'],
  ])('refuses %s as not a subscription', (_n, text) => {
    expect(() => detectSubscriptionFormat(text)).toThrow('error.subscriptionNotCorvelay');
  });

  it('refuses a text over 2 MiB before looking at it', async () => {
    const big = 'x'.repeat(2 * 1024 * 1024 + 1);
    await expect(convertToEngineConfig(big, fakeConverter())).rejects.toThrow('error.subscriptionTooLarge');
  });

  it('sends share links to the converter and normalises its answer', async () => {
    const calls: string[] = [];
    const text = await convertToEngineConfig('ss://one\nss://two\n', fakeConverter(calls));
    expect(calls).toEqual(['ss://one\nss://two\n']);
    const config = JSON.parse(text);
    expect(config.outbounds.map((o: { tag: string }) => o.tag)).toEqual(['one', 'two', 'direct', 'select']);
    expect(config.outbounds[3]).toEqual({ type: 'selector', tag: 'select', outbounds: ['one', 'two'], default: 'one' });
  });
});

describe('Clash rule translation', () => {
  const target = (n: string) => (n === 'DIRECT' ? 'direct' : n === 'Proxy' ? 'Proxy' : (() => { throw new Error('target: ' + n); })());
  it.each([
    ['DOMAIN-SUFFIX lower-cases', ['DOMAIN-SUFFIX,Example.COM,Proxy'], [{ domain_suffix: ['example.com'], outbound: 'Proxy' }]],
    ['ports: singles and a range', ['DST-PORT,80/443/1000-2000,DIRECT'], [{ port: [80, 443], port_range: ['1000:2000'], outbound: 'direct' }]],
    ['equal range ends are a single port', ['SRC-PORT,53-53,DIRECT'], [{ source_port: [53], outbound: 'direct' }]],
    ['DOMAIN-WILDCARD', ['DOMAIN-WILDCARD,*.example.com,Proxy'], [{ domain_regex: ['(?i)^.*\\.example\\.com$'], outbound: 'Proxy' }]],
    ['PROCESS-PATH-WILDCARD has no case flag', ['PROCESS-PATH-WILDCARD,/usr/bin/cur?,DIRECT'], [{ process_path_regex: ['^\\/usr\\/bin\\/cur.$'.replace(/\\\//g, '/')], outbound: 'direct' }]],
    ['first resolving IP rule gets the marker once', ['IP-CIDR,10.0.0.0/8,DIRECT', 'IP-CIDR6,fc00::/7,DIRECT'], [MARKER, { ip_cidr: ['10.0.0.0/8'], outbound: 'direct' }, { ip_cidr: ['fc00::/7'], outbound: 'direct' }]],
    ['no-resolve means no marker', ['IP-CIDR,10.0.0.0/8,DIRECT,no-resolve'], [{ ip_cidr: ['10.0.0.0/8'], outbound: 'direct' }]],
    ['src makes a source matcher and no marker', ['GEOIP,CN,DIRECT,src'], [{ source_geoip: ['CN'], outbound: 'direct' }]],
    ['REJECT and REJECT-DROP', ['DOMAIN,a.com,REJECT', 'DOMAIN,b.com,REJECT-DROP'], [{ domain: ['a.com'], action: 'reject' }, { domain: ['b.com'], action: 'reject', method: 'drop' }]],
    ['MATCH gives the policy alone', ['MATCH,REJECT', 'MATCH,Proxy'], [{ action: 'reject' }, { outbound: 'Proxy' }]],
    ['NETWORK, UID, IN-USER', ['NETWORK,UDP,DIRECT', 'UID,1000,DIRECT', 'IN-USER,a/b,DIRECT'], [{ network: ['udp'], outbound: 'direct' }, { user_id: [1000], outbound: 'direct' }, { auth_user: ['a', 'b'], outbound: 'direct' }]],
    ['DOMAIN-REGEX may hold commas', ['DOMAIN-REGEX,^a{1,3}\\.com$,DIRECT'], [{ domain_regex: ['^a{1,3}\\.com$'], outbound: 'direct' }]],
    ['logical with trailing no-resolve does not resolve', ['AND,((DOMAIN,a.com),(IP-CIDR,1.0.0.0/8)),Proxy,no-resolve'], [{ type: 'logical', mode: 'and', rules: [{ domain: ['a.com'] }, { ip_cidr: ['1.0.0.0/8'] }], outbound: 'Proxy' }]],
    ['NOT inverts', ['NOT,((DOMAIN-KEYWORD,ads)),DIRECT'], [{ type: 'logical', mode: 'and', rules: [{ domain_keyword: ['ads'] }], invert: true, outbound: 'direct' }]],
    ['nested OR in AND', ['AND,((OR,((DOMAIN,a.com),(DOMAIN,b.com))),(NETWORK,tcp)),DIRECT'], [{ type: 'logical', mode: 'and', rules: [{ type: 'logical', mode: 'or', rules: [{ domain: ['a.com'] }, { domain: ['b.com'] }] }, { network: ['tcp'] }], outbound: 'direct' }]],
  ])('%s', (_name, rules, expected) => {
    expect(translateClashRules(rules, target)).toEqual(expected);
  });

  it.each([
    ['DST-PORT,0,DIRECT', 'port: 0'],
    ['DST-PORT,80-70,DIRECT', 'port: 80-70'],
    ['AND,((DOMAIN,a.com),(IP-CIDR,1.0.0.0/8)),Proxy', 'logical destination-IP rules require explicit no-resolve'],
    ['NOT,((DOMAIN,a.com),(DOMAIN,b.com)),DIRECT', 'NOT,((DOMAIN,a.com),(DOMAIN,b.com))'],
    ['AND,((DOMAIN,a.com),,(DOMAIN,b.com)),DIRECT', 'AND,((DOMAIN,a.com),,(DOMAIN,b.com))'],
    ['AND,((MATCH)),DIRECT', 'MATCH'],
    ['DOMAIN,a.com,DIRECT,no-resolve', 'DOMAIN,a.com,DIRECT,no-resolve'],
    ['IP-CIDR,1.0.0.0/8,DIRECT,no-resolve,no-resolve', 'IP-CIDR,1.0.0.0/8,DIRECT,no-resolve,no-resolve'],
    ['MATCH,x,DIRECT', 'MATCH,x,DIRECT'],
    ['DOMAIN,a.com,b.com,DIRECT', 'DOMAIN,a.com,b.com,DIRECT'],
    ['SCRIPT,x,DIRECT', 'SCRIPT,x,DIRECT'],
    ['DOMAIN,a.com,', 'DOMAIN,a.com,'],
  ])('refuses %s', (rule, detail) => {
    expect(() => translateClashRules([rule], target)).toThrow(refused(detail));
  });

  it('expands SUB-RULE into AND rules and stops a list at MATCH', () => {
    const out = expandSubRules(['SUB-RULE,(NETWORK,udp),inner', 'MATCH,DIRECT'], {
      inner: ['DOMAIN,a.com,Proxy', 'MATCH,REJECT', 'DOMAIN,never.com,Proxy'],
    });
    expect(out).toEqual(['AND,((NETWORK,udp),(DOMAIN,a.com)),Proxy', 'AND,((NETWORK,udp)),REJECT', 'MATCH,DIRECT']);
    expect(translateClashRules(out, (n) => (n === 'DIRECT' ? 'direct' : n))).toEqual([
      { type: 'logical', mode: 'and', rules: [{ network: ['udp'] }, { domain: ['a.com'] }], outbound: 'Proxy' },
      { type: 'logical', mode: 'and', rules: [{ network: ['udp'] }], action: 'reject' },
      { outbound: 'direct' },
    ]);
  });

  it.each([
    [['SUB-RULE,(NETWORK,udp),a'], { a: ['SUB-RULE,(NETWORK,tcp),a'] }, 'invalid or cyclic SUB-RULE'],
    [['SUB-RULE,NETWORK,udp,a'], { a: [] }, 'invalid or cyclic SUB-RULE'],
    [['SUB-RULE,(NETWORK,udp),b'], { a: [] }, 'missing sub-rule: b'],
  ])('refuses bad sub-rules %j', (rules, subs, detail) => {
    expect(() => expandSubRules(rules, subs)).toThrow(refused(detail));
  });
});

describe('Clash groups', () => {
  const outbounds = () => ['a', 'b', 'c'].map((t) => ({ type: 'shadowsocks', tag: t, server: 'h', server_port: 1 }));

  it('translates the four group kinds with their options and renames select/direct groups', () => {
    const doc = {
      proxies: [{ name: 'a', type: 'ss' }, { name: 'b', type: 'ss' }, { name: 'c', type: 'ss' }, { name: 'old', type: 'ssr' }],
      'proxy-groups': [
        { name: 'select', type: 'select', proxies: ['auto', 'a', 'DIRECT', 'REJECT'], 'default-selected': 'a' },
        { name: 'auto', type: 'url-test', proxies: ['a', 'b', 'a', 'old'], interval: 300, tolerance: 80, url: 'https://t.example/204' },
        { name: 'fb', type: 'fallback', proxies: ['c'], lazy: false, 'expected-status': '200/300-399', timeout: 2000 },
        { name: 'lb', type: 'load-balance', proxies: ['a', 'b'], strategy: 'sticky-sessions', 'hash-key': 'in-user', 'disable-udp': true },
      ],
      rules: ['DOMAIN,x.com,select', 'MATCH,REJECT'],
    };
    const skipped: string[] = [];
    const target = translateClashGroups(doc, { outbounds: outbounds() }, skipped);
    expect(skipped).toEqual(['old']);
    // A group member REJECT needs the block outbound, made at that moment, before the groups are appended;
    // a rule policy REJECT is an action and needs none.
    expect(target.outbounds.slice(3)).toEqual([
      { type: 'block', tag: 'zorvantel-reject' },
      { type: 'selector', tag: 'zorvantel-group-select', outbounds: ['auto', 'a', 'direct', 'zorvantel-reject'], default: 'a' },
      { type: 'clash-url-test', tag: 'auto', outbounds: ['a', 'b'], url: 'https://t.example/204', interval: '300s', tolerance: 80, lazy: true },
      { type: 'clash-fallback', tag: 'fb', outbounds: ['c'], expected_status: '200/300-399', timeout: '2000ms', lazy: false },
      { type: 'clash-load-balance', tag: 'lb', outbounds: ['a', 'b'], lazy: true, disable_udp: true, strategy: 'sticky-sessions', hash_key: 'in-user' },
    ]);
    expect(target.route).toEqual({ rules: [{ domain: ['x.com'], outbound: 'zorvantel-group-select' }, { action: 'reject' }] });
  });

  it.each([
    ['a group of only skipped ssr proxies', { proxies: [{ name: 'old', type: 'ssr' }], 'proxy-groups': [{ name: 'g', type: 'select', proxies: ['old'] }] }, 'empty group: g'],
    ['a rule naming a skipped proxy', { proxies: [{ name: 'old', type: 'ssr' }], rules: ['MATCH,old'] }, 'target: old'],
    ['a cycle', { 'proxy-groups': [{ name: 'x', type: 'select', proxies: ['y'] }, { name: 'y', type: 'select', proxies: ['x'] }] }, 'cyclic or too deeply nested group: x'],
    ['interface-name', { 'proxy-groups': [{ name: 'g', type: 'fallback', proxies: ['a'], 'interface-name': 'eth0' }] }, 'g: interface-name'],
    ['an unknown provider', { 'proxy-groups': [{ name: 'g', type: 'select', use: ['p'] }] }, 'provider: p'],
    ['round-robin with a hash key', { 'proxy-groups': [{ name: 'g', type: 'load-balance', proxies: ['a'], strategy: 'round-robin', 'hash-key': 'in-user' }] }, 'g: hash-key'],
    ['a relay group', { 'proxy-groups': [{ name: 'g', type: 'relay', proxies: ['a'] }] }, 'g (relay)'],
  ])('refuses %s', (_n, doc, detail) => {
    expect(() => translateClashGroups(doc, { outbounds: outbounds() }, [])).toThrow(refused(detail));
  });
});

describe('providers', () => {
  function loader(answers: Record<string, string>, log: ProviderRequest[] = []) {
    return async (r: ProviderRequest) => {
      log.push(r);
      if (!(r.url in answers)) throw 'native.providerFetchFailed';
      return answers[r.url];
    };
  }

  it('adds provider proxies with prefixes, renames clashes, and expands rule providers once', async () => {
    const log: ProviderRequest[] = [];
    const doc = {
      proxies: [{ name: 'p-a', type: 'ss' }],
      'proxy-providers': {
        pp: { type: 'http', url: 'https://p.example/list', interval: 600, override: { 'additional-prefix': 'p-' }, filter: 'a|b' },
      },
      'rule-providers': {
        dom: { type: 'http', url: 'https://r.example/dom', behavior: 'domain', format: 'text' },
        unused: { type: 'http', url: 'https://r.example/unused', behavior: 'domain' },
      },
      rules: ['RULE-SET,dom,DIRECT', 'RULE-SET,dom,REJECT', 'MATCH,DIRECT'],
    };
    const r = await resolveProviders(
      doc,
      loader({
        'https://p.example/list': 'proxies:\n  - {name: a, type: ss}\n  - {name: b, type: ss}\n  - {name: z, type: ss}\n',
        'https://r.example/dom': '# comment\n+.one.com\n.two.com\nthree.com\n*.four.com\n',
      }, log),
    );
    expect(r.members).toEqual({ pp: ['pp:p-a', 'p-b'] });
    expect(r.source.proxies.map((p: { name: string }) => p.name)).toEqual(['p-a', 'pp:p-a', 'p-b']);
    expect(r.source.rules).toEqual([
      'DOMAIN-SUFFIX,one.com,DIRECT', 'DOMAIN-SUFFIX,.two.com,DIRECT', 'DOMAIN,three.com,DIRECT', 'DOMAIN-WILDCARD,*.four.com,DIRECT',
      'DOMAIN-SUFFIX,one.com,REJECT', 'DOMAIN-SUFFIX,.two.com,REJECT', 'DOMAIN,three.com,REJECT', 'DOMAIN-WILDCARD,*.four.com,REJECT',
      'MATCH,DIRECT',
    ]);
    expect(log.map((x) => x.url)).toEqual(['https://p.example/list', 'https://r.example/dom']);
    expect(log[0]).toEqual({ url: 'https://p.example/list', headers: {}, interval: 600 });
  });

  it('applies line flags to IP entries only, and passes MRS format and behaviour to the loader', async () => {
    const log: ProviderRequest[] = [];
    const r = await resolveProviders(
      {
        'rule-providers': {
          cls: { type: 'http', url: 'https://r.example/c', behavior: 'classical' },
          ips: { type: 'http', url: 'https://r.example/i', behavior: 'ipcidr', format: 'mrs' },
        },
        rules: ['RULE-SET,cls,P,no-resolve', 'RULE-SET,ips,P,src'],
      },
      loader({
        'https://r.example/c': 'payload:\n  - DOMAIN,a.com\n  - IP-CIDR,1.0.0.0/8\n  - AND,((DOMAIN,b.com),(NETWORK,udp))\n',
        'https://r.example/i': '{"payload":["10.0.0.0/8"]}',
      }, log),
    );
    expect(r.source.rules).toEqual([
      'DOMAIN,a.com,P', 'IP-CIDR,1.0.0.0/8,P,no-resolve', 'AND,((DOMAIN,b.com),(NETWORK,udp)),P,no-resolve', 'IP-CIDR,10.0.0.0/8,P,src',
    ]);
    expect(log[1]).toMatchObject({ format: 'mrs', behavior: 'ipcidr' });
  });

  it('accepts exactly 2 MiB from a provider and refuses one byte more', async () => {
    const body = (n: number) => 'payload:\n' + ' '.repeat(n - 'payload:\n'.length);
    const doc = (url: string) => ({
      'rule-providers': { r: { type: 'http', url, behavior: 'domain' } },
      rules: ['RULE-SET,r,DIRECT'],
    });
    const max = 2 * 1024 * 1024;
    await expect(resolveProviders(doc('https://x/a'), loader({ 'https://x/a': body(max) }))).rejects.toThrow(refused('r: missing payload'));
    await expect(resolveProviders(doc('https://x/b'), loader({ 'https://x/b': body(max + 1) }))).rejects.toThrow(refused('r: provider too large'));
  });

  it.each([
    [{ 'proxy-providers': { p: { type: 'http', url: 'https://x', proxy: 'upstream' } } }, 'p: provider transport'],
    [{ 'proxy-providers': { p: { type: 'http', url: 'https://x', interval: 604801 } } }, 'p: interval'],
    [{ 'proxy-providers': { p: { type: 'http', url: 'ftp://x' } } }, 'p: URL'],
    [{ 'proxy-providers': { p: { type: 'http', url: 'https://x', format: 'mrs' } } }, 'p: mrs'],
    [{ 'proxy-providers': { p: { type: 'inline', payload: [{ name: 'a', type: 'ss' }], override: { 'proxy-name': [] } } } }, 'p: name expression'],
    [{ proxies: [{ name: 'a', type: 'ss' }], 'proxy-providers': { p: { type: 'inline', payload: [{ name: 'a', type: 'ss' }, { name: 'p:a', type: 'ss' }, { name: 'a', type: 'ss' }] } } }, 'p: duplicate proxy a'],
    [{ 'rule-providers': { r: { type: 'inline', behavior: 'classical', payload: ['MATCH,DIRECT'] } }, rules: ['RULE-SET,r,DIRECT'] }, 'r: nested/final rule'],
    [{ 'rule-providers': { r: { type: 'inline', behavior: 'classical', payload: ['AND,((DOMAIN,a))'] } }, rules: ['RULE-SET,r,DIRECT,src'] }, 'r: logical RULE-SET src'],
    [{ rules: ['RULE-SET,missing,DIRECT'] }, 'rule provider: missing'],
  ])('refuses %j', async (doc, detail) => {
    await expect(resolveProviders(doc, loader({ 'https://x/': 'proxies: []' }))).rejects.toThrow(refused(detail));
  });

  it('converts a share-link provider through the node converter and rewrites detours to final names', async () => {
    const converter = async () => [
      { type: 'trojan', tag: 'hop', server: 'h', server_port: 1, tls: { enabled: true } },
      { type: 'trojan', tag: 'exit', server: 'e', server_port: 2, detour: 'hop', tls: { enabled: true } },
    ];
    const r = await resolveProviders(
      { 'proxy-providers': { p: { type: 'http', url: 'https://x/links', override: { 'additional-suffix': '-p', sni: 'sni.example' } } } },
      loader({ 'https://x/links': 'trojan://pw@e:2#exit' }),
      converter,
    );
    expect(r.members).toEqual({ p: ['hop-p', 'exit-p'] });
    expect(r.outbounds[1]).toEqual({ type: 'trojan', tag: 'exit-p', server: 'e', server_port: 2, detour: 'hop-p', tls: { enabled: true, server_name: 'sni.example' } });
  });

  it('finds the shortest provider refresh period', () => {
    expect(providerRefreshInterval('proxy-providers:\n  a: {type: http, url: "https://x", interval: 600}\nrule-providers:\n  b: {type: http, url: "https://y"}\n  c: {type: inline, payload: [], interval: 5}\n')).toBe(600_000);
    expect(providerRefreshInterval('proxies: []')).toBe(0);
    expect(providerRefreshInterval('[server_remote]\nhttps://x/nodes, tag=a, update-interval=7200\n')).toBe(7_200_000);
  });
});

describe('final normalisation', () => {
  const node = { type: 'shadowsocks', tag: 'n', server: 'h', server_port: 1 };
  const norm = (doc: object) => normalizeEngineConfig(JSON.stringify(doc));

  it('keeps an existing direct and select, and records nodes', () => {
    const doc = { outbounds: [node, { type: 'direct', tag: 'direct' }, { type: 'selector', tag: 'select', outbounds: ['n'] }] };
    const { config, nodes } = norm(doc);
    expect(config.outbounds).toHaveLength(3);
    expect(nodes).toEqual([
      { id: 'n', name: 'n', region: 'nodes.customRegion', host: 'h', port: 1, protocol: 'shadowsocks', agentOnline: true, appliedConfigVersion: 0, latestConfigVersion: 0 },
    ]);
  });

  it.each([
    [{ outbounds: [node, { type: 'urltest', tag: 'select', outbounds: ['n'] }] }, 'error.subscriptionTagSelect'],
    [{ outbounds: [node, { type: 'block', tag: 'direct' }] }, 'error.subscriptionTagDirect'],
    [{ outbounds: [node, { ...node }] }, 'error.subscriptionBadTags'],
    [{ outbounds: [{ type: 'direct', tag: 'x' }] }, 'error.subscriptionNoNodes'],
    [{ outbound: [] }, 'error.subscriptionNoOutbounds'],
  ])('refuses %j', (doc, key) => {
    expect(() => norm(doc)).toThrow(key);
  });

  it('drops DNS outbounds and turns their rules into hijack-dns', () => {
    const { config } = norm({
      outbounds: [node, { type: 'dns', tag: 'dns-out' }, { type: 'selector', tag: 'select', outbounds: ['n', 'dns-out'], default: 'dns-out', domain_strategy: 'ipv4_only' }],
      route: { rules: [{ protocol: 'dns', outbound: 'dns-out' }] },
      dns: { rules: [{ domain: ['a'], outbound: 'any' }, { domain: ['b'], server: 's' }] },
    });
    expect(config.outbounds.map((o: { tag: string }) => o.tag)).toEqual(['n', 'select', 'direct']);
    expect(config.outbounds[1]).toEqual({ type: 'selector', tag: 'select', outbounds: ['n'] });
    expect(config.route.rules).toEqual([{ protocol: 'dns', action: 'hijack-dns' }]);
    expect(config.dns.rules).toEqual([{ domain: ['b'], server: 's' }]);
  });

  it('turns geo matchers into shared remote rule sets, an "or" for lists and ip_is_private for private', () => {
    const { config } = norm({
      outbounds: [node],
      route: {
        rule_set: [{ type: 'remote', tag: 'zorvantel-import-geoip-cn', format: 'source', url: 'https://other' }],
        rules: [
          { geoip: ['cn', '!private'], outbound: 'direct' },
          { geosite: 'Google', domain: ['x.com'], outbound: 'select' },
          { geosite: ['google'], outbound: 'direct' },
        ],
      },
    });
    const site = `${RULE_SET_MIRROR}/corvelay-geosite@rule-set/geosite-google.srs`;
    expect(config.route.rules).toEqual([
      { type: 'logical', mode: 'or', rules: [{ rule_set: ['zorvantel-import-geoip-cn-1'] }, { ip_is_private: true, invert: true }], outbound: 'direct' },
      { type: 'logical', mode: 'and', rules: [{ domain: ['x.com'] }, { rule_set: ['zorvantel-import-geosite-google'] }], outbound: 'select' },
      { rule_set: ['zorvantel-import-geosite-google'], outbound: 'direct' },
    ]);
    expect(config.route.rule_set.slice(1)).toEqual([
      { type: 'remote', tag: 'zorvantel-import-geoip-cn-1', format: 'binary', url: `${RULE_SET_MIRROR}/corvelay-geoip@rule-set/geoip-cn.srs` },
      { type: 'remote', tag: 'zorvantel-import-geosite-google', format: 'binary', url: site },
    ]);
    expect(() => norm({ outbounds: [node], route: { rules: [{ geosite: [], outbound: 'direct' }] } })).toThrow(refused('geosite=[]'));
    expect(() => norm({ outbounds: [node], route: { rules: [{ geoip: 'c n', outbound: 'direct' }] } })).toThrow(refused('geoip=c n'));
  });

  it('converts legacy DNS servers, fake-IP and rcode servers', () => {
    const { config } = norm({
      outbounds: [node],
      dns: {
        independent_cache: true,
        servers: [
          { tag: 'doh', address: 'https://1.1.1.1/dns-query', detour: 'select' },
          { tag: 'named', address: 'tls://dns.example:853', address_resolver: 'local' },
          { tag: 'local', address: 'local' },
          { tag: 'fake', address: 'fakeip' },
          { tag: 'block', address: 'rcode://refused' },
          { type: 'udp', tag: 'typed', server: '9.9.9.9' },
        ],
        rules: [{ domain: ['ads.example'], server: 'block' }],
        final: 'block',
        fakeip: { enabled: true, inet4_range: '198.18.0.0/16' },
      },
    });
    expect(config.dns).toEqual({
      servers: [
        { type: 'https', tag: 'doh', server: '1.1.1.1', detour: 'select' },
        { type: 'tls', tag: 'named', server: 'dns.example', domain_resolver: 'local' },
        { type: 'local', tag: 'local' },
        { type: 'fakeip', tag: 'fake', inet4_range: '198.18.0.0/16', inet6_range: 'fc00::/18' },
        { type: 'udp', tag: 'typed', server: '9.9.9.9' },
      ],
      rules: [{ domain: ['ads.example'], action: 'predefined', rcode: 'REFUSED' }, { action: 'predefined', rcode: 'REFUSED' }],
    });
  });

  it.each([
    ['8.8.8.8', { type: 'udp', server: '8.8.8.8' }],
    ['8.8.8.8:5353', { type: 'udp', server: '8.8.8.8', server_port: 5353 }],
    ['https://dns.example:8443/custom?x=1', { type: 'https', server: 'dns.example', server_port: 8443, path: '/custom?x=1' }],
    ['doh://user@dns.example?dns=1', { type: 'https', server: 'dns.example', path: '/dns-query?dns=1' }],
    ['h3://[2606:4700::1111]:443/dns-query', { type: 'h3', server: '2606:4700::1111' }],
    ['dhcp://eth0', { type: 'dhcp', interface: 'eth0' }],
    ['dhcp://auto', { type: 'dhcp' }],
    ['quic://dns.example#frag', { type: 'quic', server: 'dns.example' }],
    ['sdns://abc', null],
  ])('legacy DNS address %s', (address, expected) => {
    expect(convertLegacyDnsServer(address)).toEqual(expected);
  });
});

describe('client INI', () => {
  const rec = (text: string, line = 3, section = 'proxy') => ({ text, line, section });
  it.each([
    [
      'shadowsocks with a positional password ending in ==',
      'hk = ss, 1.2.3.4, 8388, aes-128-gcm, cGFzcw==',
      { type: 'shadowsocks', tag: 'hk', server: '1.2.3.4', server_port: 8388, method: 'aes-128-gcm', password: 'cGFzcw==' },
    ],
    [
      'trojan gets TLS by default',
      'jp = trojan, jp.example, 443, password=pw, sni=cdn.example, skip-cert-verify=true',
      { type: 'trojan', tag: 'jp', server: 'jp.example', server_port: 443, password: 'pw', tls: { enabled: true, insecure: true, server_name: 'cdn.example' } },
    ],
    ['http has no TLS', 'h = http, h.example, 8080, user, pass', { type: 'http', tag: 'h', server: 'h.example', server_port: 8080, username: 'user', password: 'pass' }],
    ['https has TLS', 'h = https, h.example, 443', { type: 'http', tag: 'h', server: 'h.example', server_port: 443, tls: { enabled: true, insecure: false } }],
    [
      'socks5-tls is socks-tls over TCP only',
      's = socks5-tls, s.example, 1080',
      { type: 'socks-tls', tag: 's', server: 's.example', server_port: 1080, version: '5', network: 'tcp', tls: { enabled: true, insecure: false } },
    ],
    [
      'shadowsocks with obfs wss is a v2ray-plugin with tls and no tls block',
      'w = ss, w.example, 443, encrypt-method=chacha20-ietf-poly1305, password=pw, obfs=wss, obfs-host=cdn.example, obfs-uri=/ws',
      { type: 'shadowsocks', tag: 'w', server: 'w.example', server_port: 443, method: 'chacha20-ietf-poly1305', password: 'pw', plugin: 'v2ray-plugin', plugin_opts: 'mode=websocket;host=cdn.example;path=/ws;tls' },
    ],
    [
      'vmess over ws with headers',
      'v = vmess, v.example, 443, username=11111111-2222-3333-4444-555555555555, ws=true, ws-path=/p, ws-headers=X-A:1|X-B:2, tls=true',
      {
        type: 'vmess', tag: 'v', server: 'v.example', server_port: 443, uuid: '11111111-2222-3333-4444-555555555555', security: 'auto', alter_id: 0,
        tls: { enabled: true, insecure: false }, transport: { type: 'ws', path: '/p', headers: { 'X-A': '1', 'X-B': '2' } },
      },
    ],
    [
      'vless reality',
      'r = vless, r.example, 443, uuid=u, public-key=' + 'A'.repeat(43) + ', short-id=abcd, tls=true',
      { type: 'vless', tag: 'r', server: 'r.example', server_port: 443, uuid: 'u', tls: { enabled: true, insecure: false, reality: { enabled: true, public_key: 'A'.repeat(43), short_id: 'abcd' }, utls: { enabled: true, fingerprint: 'chrome' } } },
    ],
    ['hysteria2 with salamander', 'y = hy2, y.example, 443, password=pw, obfs=salamander, obfs-password=op, up=10', { type: 'hysteria2', tag: 'y', server: 'y.example', server_port: 443, password: 'pw', up_mbps: 10, obfs: { type: 'salamander', password: 'op' }, tls: { enabled: true, insecure: false } }],
  ])('%s', (_n, line, expected) => {
    expect(parseClientIniProxy(rec(line))).toEqual(expected);
  });

  it('reads server_local lines with the tag option and refuses them without one', () => {
    expect(parseClientIniProxy(rec('shadowsocks=[2001:db8::1]:8388, method=aes-128-gcm, password=pw, tag=six', 7, 'server_local'))).toEqual({
      type: 'shadowsocks', tag: 'six', server: '2001:db8::1', server_port: 8388, method: 'aes-128-gcm', password: 'pw',
    });
    expect(() => parseClientIniProxy(rec('shadowsocks=1.2.3.4:8388, method=aes-128-gcm, password=pw', 7, 'server_local'))).toThrow(refused('line 7: missing tag'));
  });

  it.each([
    ['x = ssr, h, 1', 'line 3: unsupported protocol ssr'],
    ['x = ss, h, 70000, m, p', 'line 3: port'],
    ['x = trojan, h', 'line 3: server/port'],
    ['x = ss, h, 1, m', 'line 3: credentials'],
    ['x = trojan, h, 1, pw, extra', 'line 3: extra positional arguments'],
    ['x = http, h, 80, sni=a.example', 'line 3: TLS options without TLS'],
    ['x = socks5-tls, h, 1, udp=true', 'line 3: SOCKS over TLS UDP requires udp-over-tcp'],
    ['x = trojan, h, 1, password=pw, weird=1', 'line 3: unsupported option weird'],
    ['x = trojan, h, 1, password=pw, password=pw2', 'line 3: duplicate password'],
    ['x = ss, h, 1, m, p, obfs=wss, sni=a', 'line 3: v2ray-plugin TLS override'],
    ['x = ss, h, 1, m, p, tls=true', 'line 3: Shadowsocks TLS/transport requires an obfs plugin'],
    ['x = trojan, h, 1, password=pw, tls-alpn=0268', 'line 3: tls-alpn'],
    ['x = http, h, 1, udp-over-tcp=true', 'line 3: udp-over-tcp'],
  ])('refuses %s', (line, detail) => {
    expect(() => parseClientIniProxy(rec(line))).toThrow(refused(detail));
  });

  it('splits quoted fields and refuses an unterminated one', () => {
    expect(splitSubscriptionFields('a, "b,c", password="x\\"y", d')).toEqual(['a', '"b,c"', 'password="x\\"y"', 'd']);
    expect(() => splitSubscriptionFields('a, "b')).toThrow(refused('unterminated subscription field'));
  });

  it('turns remote resources, groups and rules into the Clash form', () => {
    const text = [
      '[server_remote]',
      'https://n.example/one, tag=HK nodes, update-interval=-5',
      'https://n.example/two, tag=JP nodes',
      '[Proxy]',
      'own = trojan, o.example, 443, password=pw',
      '[Proxy Group]',
      'Auto = url-latency-benchmark, own, resource-tag-regex=HK, test-url=http://t.example/204, check-interval=600',
      'Pick = static, own, direct, policy-path=https://n.example/three',
      '[Rule]',
      'host-suffix, Example.com, direct',
      'DOMAIN-SET, https://r.example/set, Auto',
      'final, Pick',
    ].join('\n');
    const r = parseClientIni(text)!;
    expect(r.outbounds.map((o) => o.tag)).toEqual(['own']);
    expect(r.source['proxy-providers']).toEqual({
      'zorvantel-nodes-1': { type: 'http', url: 'https://n.example/one', interval: 0 },
      'zorvantel-nodes-2': { type: 'http', url: 'https://n.example/two', interval: 86400 },
      'zorvantel-nodes-3': { type: 'http', url: 'https://n.example/three', interval: 86400 },
    });
    expect(r.source['proxy-groups']).toEqual([
      { name: 'Auto', type: 'url-test', proxies: ['own'], url: 'http://t.example/204', interval: 600, use: ['zorvantel-nodes-1'] },
      { name: 'Pick', type: 'select', proxies: ['own', 'DIRECT'], use: ['zorvantel-nodes-3'] },
    ]);
    expect(r.source.rules).toEqual(['DOMAIN-SUFFIX,Example.com,DIRECT', 'RULE-SET,zorvantel-rules-1,Auto', 'MATCH,Pick']);
    expect(r.source['rule-providers']).toEqual({
      'zorvantel-rules-1': { type: 'http', url: 'https://r.example/set', interval: 86400, behavior: 'domain', format: 'text' },
    });
  });

  it.each([
    ['[Proxy]\na = trojan, h, 1, password=p\n[MITM]\nhostname = x\n', 'line 4: unsupported section [mitm]'],
    ['[server_remote]\nhttps://x/y, tag=a, update-interval=604801\n', 'line 2: remote interval'],
    ['[General]\nloglevel = info\n', 'empty client subscription'],
  ])('refuses whole subscriptions %#', (text, detail) => {
    expect(() => parseClientIni(text)).toThrow(refused(detail));
  });

  it('converts a whole INI subscription with a remote node list that is INI too', async () => {
    const calls: string[] = [];
    const text = await convertToEngineConfig(
      '[Proxy]\nown = trojan, o.example, 443, password=pw\n[server_remote]\nhttps://n.example/a, tag=A\n[Proxy Group]\nAll = static, own, resource-tag-regex=A\n[Rule]\nfinal, All\n',
      fakeConverter(calls),
      undefined,
      async () => '[Proxy]\nremote = trojan, r.example, 443, password=x\n',
    );
    expect(calls).toEqual([]);
    const config = JSON.parse(text);
    expect(config.outbounds.map((o: { tag: string }) => o.tag)).toEqual(['own', 'remote', 'All', 'direct', 'select']);
    expect(config.outbounds[2]).toEqual({ type: 'selector', tag: 'All', outbounds: ['own', 'remote'] });
    expect(config.route).toEqual({ rules: [{ outbound: 'All' }] });
  });
});

describe('Clash conversion end to end', () => {
  it('converts proxies in one call, reports skipped ssr nodes, and keeps groups and rules', async () => {
    const calls: string[] = [];
    let skipped: string[] = [];
    const yaml = [
      'proxies:',
      '  - {name: a, type: ss, server: 1.1.1.1, port: 1}',
      '  - {name: old, type: ssr, server: 2.2.2.2, port: 2}',
      'proxy-groups:',
      '  - {name: Proxy, type: select, proxies: [a, old]}',
      'rules:',
      '  - GEOIP,CN,DIRECT',
      '  - MATCH,Proxy',
    ].join('\n');
    const text = await convertToEngineConfig(yaml, fakeConverter(calls), (n) => (skipped = n));
    expect(calls).toHaveLength(1);
    expect(JSON.parse(calls[0]).proxies.map((p: { name: string }) => p.name)).toEqual(['a', 'old']);
    expect(skipped).toEqual(['old']);
    const config = JSON.parse(text);
    expect(config.route.rules).toEqual([
      MARKER,
      { rule_set: ['zorvantel-import-geoip-cn'], outbound: 'direct' },
      { outbound: 'Proxy' },
    ]);
    expect(config.outbounds.map((o: { tag: string }) => o.tag)).toEqual(['a', 'Proxy', 'direct', 'select']);
  });

  it('leaves out the proxies the converter refused for the core, as ssr ones, and names them apart', async () => {
    let skipped: string[] = [];
    let leftOut: string[] = [];
    const yaml = [
      'proxies:',
      '  - {name: a, type: ss, server: 1.1.1.1, port: 1}',
      '  - {name: cfb, type: ss, server: 2.2.2.2, port: 2, cipher: aes-256-cfb}',
      '  - {name: kcp, type: vmess, server: 3.3.3.3, port: 3, network: kcp}',
      '  - {name: old, type: ssr, server: 4.4.4.4, port: 4}',
      'proxy-groups:',
      '  - {name: Proxy, type: select, proxies: [a, cfb, kcp, old]}',
      '  - {name: Auto, type: url-test, proxies: [cfb, a]}',
      'rules:',
      '  - MATCH,Proxy',
    ].join('\n');
    // The converter answers only the node the core runs.
    const converter = async (raw: string) => {
      const proxies = JSON.parse(raw).proxies.filter((p: { name: string }) => p.name === 'a');
      return JSON.stringify({ outbounds: proxies.map((p: { name: string }) => ({ type: 'shadowsocks', tag: p.name, server: 'h', server_port: 1 })) });
    };
    const text = await convertToEngineConfig(yaml, converter, (n) => (skipped = n), undefined, (n) => (leftOut = n));
    expect(skipped).toEqual(['old']);
    expect(leftOut).toEqual(['cfb', 'kcp']);
    const config = JSON.parse(text);
    expect(config.outbounds.filter((o: { tag: string }) => o.tag === 'Proxy' || o.tag === 'Auto').map((o: { outbounds: string[] }) => o.outbounds)).toEqual([['a'], ['a']]);
  });

  it('leaves out a group of only such proxies, the groups of only such groups, and the rules that name them', async () => {
    const yaml = [
      'proxies:',
      '  - {name: a, type: ss, server: 1.1.1.1, port: 1}',
      '  - {name: kcp, type: vmess, server: 3.3.3.3, port: 3, network: kcp}',
      '  - {name: fake, type: hysteria, server: 5.5.5.5, port: 5, protocol: faketcp}',
      'proxy-groups:',
      '  - {name: Proxy, type: select, proxies: [a, Gaming, Outer]}',
      '  - {name: Gaming, type: url-test, proxies: [kcp, fake]}',
      '  - {name: Outer, type: select, proxies: [Gaming]}',
      'rules:',
      '  - DOMAIN-SUFFIX,game.example,Gaming',
      '  - IP-CIDR,10.0.0.0/8,kcp',
      '  - AND,((NETWORK,udp),(DST-PORT,443)),Outer',
      '  - DOMAIN,kept.example,Proxy',
      '  - MATCH,Outer',
    ].join('\n');
    const converter = async (raw: string) => {
      const kept = JSON.parse(raw).proxies.filter((p: { name: string }) => p.name === 'a');
      return JSON.stringify({ outbounds: kept.map((p: { name: string }) => ({ type: 'shadowsocks', tag: p.name, server: 'h', server_port: 1 })) });
    };
    let leftOut: string[] = [];
    const config = JSON.parse(await convertToEngineConfig(yaml, converter, undefined, undefined, (n) => (leftOut = n)));
    expect(leftOut).toEqual(['kcp', 'fake']);
    const tags = config.outbounds.map((o: { tag: string }) => o.tag);
    expect(tags).toContain('Proxy');
    expect(tags).not.toContain('Gaming');
    expect(tags).not.toContain('Outer');
    expect(config.outbounds.find((o: { tag: string }) => o.tag === 'Proxy').outbounds).toEqual(['a']);
    expect(config.route.rules).toEqual([{ domain: ['kept.example'], outbound: 'Proxy' }]);
  });

  it('still refuses a group of only ssr proxies and a rule that names one', async () => {
    const converter = async () => JSON.stringify({ outbounds: [{ type: 'shadowsocks', tag: 'a', server: 'h', server_port: 1 }] });
    const head = ['proxies:', '  - {name: a, type: ss, server: 1.1.1.1, port: 1}', '  - {name: old, type: ssr, server: 4.4.4.4, port: 4}'];
    await expect(convertToEngineConfig([...head, 'proxy-groups:', '  - {name: g, type: select, proxies: [old]}'].join('\n'), converter)).rejects.toThrow(/empty group: g/);
    await expect(convertToEngineConfig([...head, 'rules:', '  - MATCH,old'].join('\n'), converter)).rejects.toThrow(/target: old/);
  });
});
