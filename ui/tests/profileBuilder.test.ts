import { describe, expect, it } from 'vitest';
import {
  applicationPolicyRules,
  applicationRegex,
  buildProfileConfig,
  type BuildInputs,
  type CustomRuleSet,
} from '../src/lib/subscriptions/builder';
import { normalizeEngineConfig } from '../src/lib/subscriptions/normalize';
import { initialNode, selectorPath } from '../src/lib/subscriptions/nodes';
import { domesticDomains } from '../src/lib/subscriptions/domesticDomains';
import { RULE_SET_MIRROR, CONNECTIVITY_URL } from '../src/lib/subscriptions/settings';

const node = (tag: string) => ({ type: 'shadowsocks', tag, server: `${tag}.example`, server_port: 8388, method: 'aes-128-gcm', password: 'p' });

/** A subscription with three nodes, a nested group and no rules of its own. */
function subscription(extra: Record<string, unknown> = {}) {
  return JSON.stringify({
    outbounds: [
      node('a'), node('b'), node('c'),
      { type: 'selector', tag: 'HK', outbounds: ['b', 'c'] },
      { type: 'selector', tag: 'select', outbounds: ['a', 'HK'] },
      { type: 'direct', tag: 'direct' },
    ],
    experimental: { cache_file: { enabled: true } },
    services: [],
    log: { level: 'warn' },
    ...extra,
  });
}

function inputs(over: Partial<BuildInputs> = {}): BuildInputs {
  const raw = over.rawProfile ?? subscription();
  return {
    rawProfile: raw,
    routeMode: 'rule',
    chinaGeosite: true,
    adBlock: false,
    selectedNode: 'c',
    nodes: normalizeEngineConfig(raw).nodes,
    chain: [],
    appPolicies: {},
    proxyPort: 2080,
    allowLan: false,
    customEntries: [],
    desktop: false,
    customReady: false,
    ...over,
  };
}

const build = (over: Partial<BuildInputs> = {}) => JSON.parse(buildProfileConfig(inputs(over)).text);
const SLOTS = [
  { inbound: ['zorvantel-app-block'], process_path_regex: ['^$'], action: 'reject' },
  { inbound: ['zorvantel-app-proxy'], process_path_regex: ['^$'], outbound: 'select' },
  { inbound: ['zorvantel-app-direct'], process_path_regex: ['^$'], outbound: 'direct' },
];
const geo = (kind: 'geosite' | 'geoip', name: string) => ({
  type: 'remote',
  tag: `${kind}-${name}`,
  format: 'binary',
  url: `${RULE_SET_MIRROR}/corvelay-${kind}@rule-set/${kind}-${name}.srs`,
});
const entry = (over: Partial<CustomRuleSet>): CustomRuleSet => ({
  id: 'e1', name: 'n', enabled: true, source: 'x', remote: false, viaProxy: false, size: 1,
  digest: '0'.repeat(64), updatedAt: 0, intervalHours: 0, mode: 'route', target: 'select',
  rules: [{ domain_suffix: ['example.org'] }], ...over,
});

describe('profile builder per route mode', () => {
  it('rule mode without own rules: slot rules, then the built-in rules, final select', () => {
    const c = build();
    expect(c.route.rules).toEqual([
      ...SLOTS,
      { ip_is_private: true, outbound: 'direct' },
      { rule_set: ['geosite-cn', 'geoip-cn'], outbound: 'direct' },
    ]);
    expect(c.route.final).toBe('select');
    expect(c.route.rule_set).toEqual([geo('geosite', 'cn'), geo('geoip', 'cn')]);
    expect(c.inbounds).toEqual([{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 2080 }]);
    expect(c.experimental).toBeUndefined();
    expect(c.services).toBeUndefined();
    expect(c.log).toEqual({ level: 'warn' });
    // The node c sits in HK inside select: both selectors point down the path.
    const byTag = Object.fromEntries(c.outbounds.map((o: { tag: string }) => [o.tag, o]));
    expect(byTag.select.default).toBe('HK');
    expect(byTag.HK.default).toBe('c');
  });

  it('ad blocking first, and the domestic list instead of the China rule sets', () => {
    const c = build({ adBlock: true, chinaGeosite: false, allowLan: true, proxyPort: 7890 });
    const rules = c.route.rules.slice(3);
    expect(rules[0]).toEqual({ rule_set: ['geosite-category-ads-all'], action: 'reject' });
    expect(rules[1]).toEqual({ ip_is_private: true, outbound: 'direct' });
    expect(rules[2].outbound).toBe('direct');
    expect(rules[2].domain_suffix).toHaveLength(500);
    expect(new Set(rules[2].domain_suffix).size).toBe(500);
    expect(rules).toHaveLength(3);
    expect(c.route.rule_set).toEqual([geo('geosite', 'category-ads-all')]);
    expect(c.inbounds[0]).toMatchObject({ listen: '0.0.0.0', listen_port: 7890 });
  });

  it('a subscription with its own rules or final gets no built-in rules and keeps its final', () => {
    const own = subscription({ route: { rules: [{ domain: ['x.com'], outbound: 'a' }], final: 'direct' } });
    const c = build({ rawProfile: own });
    expect(c.route.rules).toEqual([...SLOTS, { domain: ['x.com'], outbound: 'a' }]);
    expect(c.route.final).toBe('direct');
    expect(c.route.rule_set).toEqual([]);
    const onlyFinal = build({ rawProfile: subscription({ route: { final: 'a' } }) });
    expect(onlyFinal.route.rules).toEqual(SLOTS);
    expect(onlyFinal.route.final).toBe('a');
  });

  it('global mode: only the slot rules, final select, replace-mode sets still replace', () => {
    const own = subscription({
      route: { rules: [{ rule_set: ['ads'], action: 'reject' }], rule_set: [{ type: 'remote', tag: 'ads', format: 'binary', url: 'https://r/ads.srs' }] },
    });
    const c = build({
      rawProfile: own,
      routeMode: 'global',
      customEntries: [entry({ id: 'r1', mode: 'replace', target: 'ads' }), entry({ id: 'r2', target: 'direct' })],
    });
    expect(c.route.rules).toEqual(SLOTS);
    expect(c.route.final).toBe('select');
    expect(c.route.rule_set).toEqual([{ type: 'inline', tag: 'ads', rules: [{ domain_suffix: ['example.org'] }] }]);
  });

  it('direct mode: final direct, no rules but the slots, selector defaults still set', () => {
    const c = build({ routeMode: 'direct', selectedNode: 'a' });
    expect(c.route.final).toBe('direct');
    expect(c.route.rules).toEqual(SLOTS);
    expect(c.outbounds.find((o: { tag: string }) => o.tag === 'select').default).toBe('a');
  });

  it('removes slot rules a subscription already carries so only one set reaches the core', () => {
    const own = subscription({
      route: {
        rules: [
          { inbound: ['zorvantel-app-direct'], process_path_regex: ['^$'], outbound: 'direct' },
          { domain: ['x.com'], outbound: 'a' },
          { inbound: ['zorvantel-app-block'], process_path_regex: ['evil'], action: 'reject' },
        ],
      },
    });
    const c = build({ rawProfile: own, appPolicies: { curl: 'block' } });
    expect(c.route.rules).toEqual([
      { inbound: ['zorvantel-app-block'], process_path_regex: ['(?:^|/)curl(?:\\.app/|$)', '^$'], action: 'reject' },
      SLOTS[1],
      SLOTS[2],
      { domain: ['x.com'], outbound: 'a' },
    ]);
  });

  it('custom route-mode sets go in front of the rules; select follows the main selector; a missing target adds nothing', () => {
    const main = subscription({ route: { rules: [{ outbound: 'HK' }] } });
    const c = build({
      rawProfile: main,
      selectedNode: 'b',
      customEntries: [
        entry({ id: 'one', target: 'select' }),
        entry({ id: 'two', target: 'gone' }),
        entry({ id: 'three', target: 'reject', rules: [{ domain: ['ads.example'] }] }),
        entry({ id: 'off', enabled: false, target: 'direct' }),
      ],
    });
    expect(c.route.rules.slice(3)).toEqual([
      { rule_set: ['zorvantel-user-one'], outbound: 'HK' },
      { rule_set: ['zorvantel-user-three'], action: 'reject' },
      { outbound: 'HK' },
    ]);
    expect(c.route.rule_set.map((d: { tag: string }) => d.tag)).toEqual(['zorvantel-user-one', 'zorvantel-user-three']);
  });

  it('shares an equal built-in definition and moves a different one under the same tag to -1', () => {
    const same = subscription({ route: { rule_set: [geo('geosite', 'cn')] } });
    expect(build({ rawProfile: same }).route.rule_set).toEqual([geo('geosite', 'cn'), geo('geoip', 'cn')]);
    const other = subscription({ route: { rule_set: [{ ...geo('geoip', 'cn'), url: 'https://elsewhere/cn.srs' }] } });
    const c = build({ rawProfile: other });
    expect(c.route.rule_set.map((d: { tag: string }) => d.tag)).toEqual(['geoip-cn', 'geosite-cn', 'geoip-cn-1']);
    expect(c.route.rules[4]).toEqual({ rule_set: ['geosite-cn', 'geoip-cn-1'], outbound: 'direct' });
  });

  it('the automatic choice adds a URL-test outbound first in the main selector', () => {
    const c = build({ selectedNode: 'vesmark:auto' });
    const auto = c.outbounds.find((o: { tag: string }) => o.tag === '__vesmark_auto__');
    expect(auto).toEqual({
      type: 'urltest', tag: '__vesmark_auto__', outbounds: ['a', 'b', 'c'], url: CONNECTIVITY_URL,
      interval: '3m', tolerance: 50, idle_timeout: '30m', interrupt_exist_connections: false,
    });
    const select = c.outbounds.find((o: { tag: string }) => o.tag === 'select');
    expect(select.outbounds).toEqual(['__vesmark_auto__', 'a', 'HK']);
    expect(select.default).toBe('__vesmark_auto__');
    const taken = subscription({ outbounds: [node('a'), { type: 'direct', tag: '__vesmark_auto__' }] });
    expect(() => build({ rawProfile: taken, selectedNode: 'vesmark:auto' })).toThrow('error.subscriptionTagAuto');
  });

  it('a valid chain sets detours toward the exit; one whose exit is not the selected node is cleared', () => {
    const c = build({ chain: ['a', 'b', 'c'], selectedNode: 'c' });
    const byTag = Object.fromEntries(c.outbounds.map((o: { tag: string }) => [o.tag, o]));
    expect([byTag.a.detour, byTag.b.detour, byTag.c.detour]).toEqual([undefined, 'a', 'b']);
    const stale = buildProfileConfig(inputs({ chain: ['a', 'b', 'c'], selectedNode: 'a' }));
    expect(stale.clearChain).toBe(true);
    expect(JSON.parse(stale.text).outbounds.some((o: { detour?: string }) => o.detour)).toBe(false);
  });

  it('refuses a node the main selector cannot reach, and waits for the custom rules in the desktop', () => {
    expect(() => build({ selectedNode: 'zz' })).toThrow('subscriptions.selectedNodeMissing');
    expect(() => build({ desktop: true, customReady: false })).toThrow('error.preferencesNotSaved');
    expect(() => build({ desktop: true, customReady: true })).not.toThrow();
  });
});

describe('application policies', () => {
  it.each([
    ['curl', '(?:^|/)curl(?:\\.app/|$)'],
    ['Google Chrome', '(?:^|/)Google Chrome(?:\\.app/|$)'],
    ['a.b+c(1)', '(?:^|/)a\\.b\\+c\\(1\\)(?:\\.app/|$)'],
    ['Steam.EXE', '(?i)(?:^|[\\\\/])Steam\\.EXE$'],
  ])('%s', (name, expected) => {
    expect(applicationRegex(name)).toBe(expected);
  });

  it('keeps the map order inside each slot', () => {
    const rules = applicationPolicyRules({ b: 'proxy', a: 'block', c: 'proxy' });
    expect(rules.map((r) => r.process_path_regex)).toEqual([
      [applicationRegex('a'), '^$'],
      [applicationRegex('b'), applicationRegex('c'), '^$'],
      ['^$'],
    ]);
  });
});

describe('node selection helpers', () => {
  const config = () => normalizeEngineConfig(subscription()).config;
  it('finds the path from the innermost selector out', () => {
    expect(selectorPath(config(), 'c')).toEqual([['HK', 'c'], ['select', 'HK']]);
  });
  it('prefers a selector that lists the node itself to a deeper path through an earlier member', () => {
    const c = {
      outbounds: [
        { type: 'selector', tag: 'select', outbounds: ['Asia', 'hk1'] },
        { type: 'selector', tag: 'Asia', outbounds: ['hk1'] },
      ],
      route: { rules: [{ action: 'sniff' }, { outbound: 'select' }] },
    };
    expect(selectorPath(c, 'hk1')).toEqual([['select', 'hk1']]);
  });
  it.each([
    ['a remembered reachable node', 'b', 'b'],
    ['the automatic node', 'vesmark:auto', 'vesmark:auto'],
    ['the selector defaults (first members) when nothing is remembered', '', 'a'],
    ['the defaults when the remembered node is gone', 'gone', 'a'],
  ])('initial node: %s', (_n, remembered, expected) => {
    const c = config();
    expect(initialNode(c, remembered, normalizeEngineConfig(subscription()).nodes)).toBe(expected);
  });
  it('the domestic list has 500 distinct lower-case registrable names', () => {
    expect(domesticDomains).toHaveLength(500);
    expect(new Set(domesticDomains).size).toBe(500);
    for (const d of domesticDomains) expect(d).toMatch(/^[a-z0-9-]+(\.[a-z0-9-]+)+$/);
  });
});
