import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { setTransportLoader } from '../src/lib/ipc/bridge';
import { fakeWithSettingsStore, type FakeTransport } from '../src/lib/ipc/fake';
import { confirmations } from '../src/lib/notify/confirmations';
import { useCoreStore } from '../src/lib/settings/core';
import { setSettingsStoreUsable } from '../src/lib/settings/clientSettings';
import { parseUsageHeader, usagePercent, usageUsed } from '../src/lib/subscriptions/usage';
import { parseDeepLink } from '../src/lib/subscriptions/deepLink';
import type { SubscriptionEntry } from '../src/lib/subscriptions/store';
import { useSubscriptionsStore } from '../src/lib/stores/subscriptions';
import { useNodesStore } from '../src/lib/stores/nodes';
import { useCustomRulesStore, validateCustomRuleSets, parseCustomRuleText } from '../src/lib/subscriptions/customRules';
import { useConnectionStore } from '../src/lib/stores/connection';
import { rebuildRules, simpleRule } from '../src/lib/subscriptions/profileRules';
import { usageView, menuPosition, nodeRows, highlight, qrPath } from '../src/pages/subscriptions/format';
import { translate } from '../src/lib/i18n/translate';

const SNAP = (phase: string) => ({ mode: 'system', phase, message: '', logs: [], blocked: false, guarded: false });

/** The native side as the store meets it: a share-link converter that names nodes after the lines. */
function nativeSide(initial: Record<string, unknown> = {}) {
  const f = fakeWithSettingsStore(initial);
  const t = f.transport;
  let file: string | null = null;
  const downloads: Record<string, { raw: string; userinfo: string | null }> = {};
  t.on('convert_subscription', (a) => {
    const lines = String(a!.raw).split('\n').filter(Boolean);
    if (lines.length === 0) throw 'native.converterFailed';
    return JSON.stringify({
      outbounds: lines.map((l, i) => ({ type: 'trojan', tag: l.split('#')[1] ?? `n${i}`, server: '127.0.0.1', server_port: 1000 + i, password: 'p' })),
    });
  })
    .on('validate_subscription', () => null)
    .on('save_subscriptions', (a) => {
      file = String(a!.data);
      return null;
    })
    .on('load_subscriptions', () => file ?? 'null')
    .on('fetch_subscription_details', (a) => {
      const d = downloads[String(a!.url)];
      if (!d) throw 'native.subscriptionFetchFailed';
      return d;
    })
    .on('save_profile', () => null)
    .on('clear_profile', () => null)
    .on('connect', () => SNAP('CONNECTED'))
    .on('disconnect', () => SNAP('IDLE'))
    .on('set_connection_mode', () => null)
    .on('connection_state', () => SNAP(useCoreStore().snapshot.phase))
    .on('read_logs', () => []);
  setTransportLoader(async () => t);
  window.__VESMARK_IPC__ = t;
  return {
    t,
    store: f.store,
    downloads,
    file: () => (file === null ? null : (JSON.parse(file) as SubscriptionEntry[])),
    setFile: (list: unknown) => (file = JSON.stringify(list)),
    count: (cmd: string) => t.calls.filter((c) => c.command === cmd).length,
  };
}

function answerNextConfirmation(answer: boolean) {
  const unsub = confirmations.current.subscribe((c) => {
    if (c) queueMicrotask(() => confirmations.settle(c.id, answer));
  });
  return unsub;
}

const ready = async () => {
  await useCustomRulesStore().load();
};

describe('usage header', () => {
  it.each([
    ['upload=1; download=2;total=10 ; expire=0', { upload: 1, download: 2, total: 10, expire: 0 }],
    ['upload = 1; download=2', { download: 2 }],
    ['upload=1; upload=1; total=5', { total: 5 }],
    ['expire=9000000000000; total=1', { total: 1 }],
    ['upload=1=2; download=-1; total=1.5', undefined],
    ['', undefined],
    ['total=' + '1'.repeat(5000), undefined],
  ])('%s', (text, expected) => {
    expect(parseUsageHeader(text)).toEqual(expected);
  });

  it('computes used and percent', () => {
    expect(usageUsed({ upload: 1, download: 1 })).toBe(2);
    expect(usagePercent({ upload: 1, download: 1, total: 10 })).toBe(20);
    expect(usagePercent({ upload: 50, download: 60, total: 100 })).toBe(100);
    expect(usagePercent({ upload: 1, total: 10 })).toBeUndefined();
  });

  it('shows a card with no total, an over-used plan and an expired date', () => {
    const tr = (m: unknown, v?: Record<string, unknown>) => translate('en', m as string, v);
    const none = usageView({ upload: 0, download: 5, total: 0 }, 'en', tr);
    expect(none).toMatchObject({ used: '5 B', total: translate('en', 'common.notProvided'), percent: 0, danger: false });
    const over = usageView({ upload: 2048, download: 2048, total: 1024 }, 'en', tr);
    expect(over).toMatchObject({ used: '4.0 KB', total: '1.0 KB', percent: 100, danger: true });
    const past = usageView({ expire: 86400 }, 'en', tr, Date.UTC(2020, 0, 1));
    expect(past.expires.endsWith(' · ' + translate('en', 'subscriptions.expired'))).toBe(true);
  });
});

describe('deep links', () => {
  it.each([
    ['clashmeta://install-config?url=https%3A%2F%2Fsub.example%2Fa&name=%20Work%20', { kind: 'importUrl', url: 'https://sub.example/a', name: 'Work' }],
    ['clash:///install-config/?url=http%3A%2F%2F127.0.0.1%3A8080%2Fs', { kind: 'importUrl', url: 'http://127.0.0.1:8080/s', name: '' }],
    ['clash://install-config?url=http%3A%2F%2Fsub.example%2Fa', { kind: 'rejected' }],
    ['clash://install-config?url=https%3A%2F%2Fu%3Ap%40sub.example%2F', { kind: 'rejected' }],
    ['clash://other?url=https%3A%2F%2Fsub.example', { kind: 'rejected' }],
    ['zorvantel://nodes', { kind: 'nodes' }],
    ['zorvantel://subscription/import?code=abcdefghijklmnop', { kind: 'import', code: 'abcdefghijklmnop' }],
    ['zorvantel://subscription/import?code=short', { kind: 'rejected' }],
    ['zorvantel://subscription/import?code=abcdefghijklmnop&x=1', { kind: 'rejected' }],
    ['https://example.com', null],
    ['not a url', null],
  ])('%s', (text, expected) => {
    expect(parseDeepLink(text)).toEqual(expected);
  });
});

describe('subscription list loading', () => {
  it('moves the old client setting into the file once, verified, and nulls the setting', async () => {
    const n = nativeSide({ subscriptions: [{ id: '1', name: 'a', url: '', raw: '{}', updatedAt: 'x' }, { id: '2', name: 'b', url: '', raw: '{}', updatedAt: 'y' }] });
    setSettingsStoreUsable(true);
    const list = (await useSubscriptionsStore().loadSubscriptionList()) as SubscriptionEntry[];
    expect(list.map((e) => e.id)).toEqual(['1', '2']);
    expect(n.file()!.map((e) => e.id)).toEqual(['1', '2']);
    expect(n.store.get('subscriptions')).toBeNull();
  });

  it('answers an empty list without file or setting, and refuses an unusable settings store', async () => {
    const n = nativeSide();
    const subs = useSubscriptionsStore();
    setSettingsStoreUsable(true);
    expect(await subs.loadSubscriptionList()).toEqual([]);
    setSettingsStoreUsable(false);
    await expect(subs.loadSubscriptionList()).rejects.toBe('error.preferencesNotSaved');
    n.setFile({ not: 'a list' });
    await expect(subs.loadSubscriptionList()).rejects.toBe('native.subscriptionListInvalid');
  });
});

describe('subscriptions store', () => {
  it('adds from an address: downloads, converts, validates, stores with usage, activates and saves the profile', async () => {
    const n = nativeSide();
    await ready();
    n.downloads['https://sub.example/a'] = { raw: 'trojan://p@h:1#one\ntrojan://p@h:2#two\n', userinfo: 'upload=1; download=2; total=10' };
    const subs = useSubscriptionsStore();
    subs.setField('newProfileName', '  Work  ');
    subs.setField('newProfileUrl', 'https://sub.example/a');
    subs.setField('newProfileAutoUpdateHours', 6);
    await subs.addExternal();
    const [entry] = n.file()!;
    expect(entry).toMatchObject({ name: 'Work', url: 'https://sub.example/a', providerAutoUpdate: true, autoUpdateHours: 6, usage: { upload: 1, download: 2, total: 10 } });
    expect(entry.sourceRaw).toBe('trojan://p@h:1#one\ntrojan://p@h:2#two\n');
    expect(get(subs.state)).toMatchObject({ activeExternalId: entry.id, profileKind: 'external', profileError: '' });
    expect(get(useNodesStore().nodes).map((x) => x.id)).toEqual(['one', 'two']);
    expect(get(useNodesStore().selectedNode)).toBe('one');
    const saved = JSON.parse(n.t.calls.find((c) => c.command === 'save_profile')!.args!.config as string);
    expect(saved.inbounds).toEqual([{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 2080 }]);
    expect(n.store.get('activeSubscriptionId')).toBe(entry.id);
    expect(useCoreStore().snapshot.busy).toBe(false);
  });

  it('imports a pasted clashmeta install-config link under its name and refuses another clash link', async () => {
    const n = nativeSide();
    await ready();
    n.downloads['https://sub.example/b'] = { raw: 'trojan://p@h:1#x\n', userinfo: null };
    const subs = useSubscriptionsStore();
    subs.setField('newProfileUrl', 'clashmeta://install-config?url=https%3A%2F%2Fsub.example%2Fb&name=Linked');
    await subs.addExternal();
    expect(n.file()![0]).toMatchObject({ name: 'Linked', url: 'https://sub.example/b' });
    subs.setField('newProfileName', 'x');
    subs.setField('newProfileUrl', 'clash://somewhere-else?url=https%3A%2F%2Fsub.example%2Fb');
    await subs.addExternal();
    expect(get(subs.state).profileError).toBe('deepLink.rejected');
    subs.setField('newProfileUrl', '');
    await subs.addExternal();
    expect(get(subs.state).profileError).toBe('subscriptions.formIncomplete');
  });

  it('a failed conversion leaves list, file and profile alone and shows the message', async () => {
    const n = nativeSide();
    await ready();
    n.downloads['https://sub.example/c'] = { raw: 'foo: bar\n', userinfo: null };
    const subs = useSubscriptionsStore();
    subs.setField('newProfileName', 'Bad');
    subs.setField('newProfileUrl', 'https://sub.example/c');
    await subs.addExternal();
    expect(get(subs.state).profileError).toBe('error.subscriptionNotCorvelay');
    expect(n.file()).toBeNull();
    expect(n.count('save_profile')).toBe(0);
  });

  async function twoEntries() {
    const n = nativeSide();
    await ready();
    const subs = useSubscriptionsStore();
    for (const [name, url] of [['A', 'https://sub.example/a'], ['B', 'https://sub.example/b']]) {
      n.downloads[url] = { raw: `trojan://p@h:1#${name}-1\ntrojan://p@h:2#${name}-2\n`, userinfo: null };
      subs.setField('newProfileName', name);
      subs.setField('newProfileUrl', url);
      await subs.addExternal();
    }
    return { n, subs, list: n.file()! };
  }

  it('switching while connected asks first and leaves the connection down', async () => {
    const { n, subs, list } = await twoEntries();
    useCoreStore().state.update((s) => ({ ...s, phase: 'CONNECTED' }));
    const stop = answerNextConfirmation(true);
    await subs.selectProfile(list[0]);
    stop();
    expect(get(subs.state).activeExternalId).toBe(list[0].id);
    expect(n.count('disconnect')).toBe(1);
    expect(n.count('connect')).toBe(0);
    expect(useCoreStore().snapshot.phase).toBe('IDLE');
  });

  it('refreshing the active one while connected asks first and reconnects', async () => {
    const { n, subs, list } = await twoEntries();
    useCoreStore().state.update((s) => ({ ...s, phase: 'CONNECTED' }));
    n.downloads['https://sub.example/b'] = { raw: 'trojan://p@h:1#B-new\n', userinfo: 'total=5' };
    const stop = answerNextConfirmation(true);
    await subs.refreshExternal(list[1]);
    stop();
    expect(n.count('disconnect')).toBe(1);
    expect(n.count('connect')).toBe(1);
    expect(n.file()![1]).toMatchObject({ usage: { total: 5 }, providerAutoUpdate: true });
    expect(get(useNodesStore().nodes).map((x) => x.id)).toEqual(['B-new']);
  });

  it('removing the active subscription disconnects, clears the profile and leaves none active', async () => {
    const { n, subs, list } = await twoEntries();
    useCoreStore().state.update((s) => ({ ...s, phase: 'CONNECTED' }));
    const stop = answerNextConfirmation(true);
    await subs.removeExternal(list[1]);
    stop();
    expect(n.count('disconnect')).toBe(1);
    expect(n.count('clear_profile')).toBe(1);
    expect(n.store.get('activeSubscriptionId')).toBe('');
    expect(get(subs.state)).toMatchObject({ activeExternalId: '', profileKind: 'vesmark' });
    expect(get(subs.rawProfile)).toBe('');
    expect(n.file()!.map((e) => e.name)).toEqual(['A']);
  });

  it('removing another one leaves the connection alone', async () => {
    const { n, subs, list } = await twoEntries();
    useCoreStore().state.update((s) => ({ ...s, phase: 'CONNECTED' }));
    const stop = answerNextConfirmation(true);
    await subs.removeExternal(list[0]);
    stop();
    expect(n.count('disconnect')).toBe(0);
    expect(n.count('clear_profile')).toBe(0);
    expect(get(subs.state).activeExternalId).toBe(list[1].id);
  });

  it('the nodes dialog keeps the kept nodes in order, then pasted ones, then the groups', async () => {
    const { n, subs, list } = await twoEntries();
    await subs.saveExternalNodes(list[0].id, ['A-2', 'A-1'], 'trojan://p@h:9#added\n');
    const saved = n.file()![0];
    const tags = JSON.parse(saved.raw).outbounds.map((o: { tag: string }) => o.tag);
    expect(tags).toEqual(['A-2', 'A-1', 'added', 'direct', 'select']);
    expect(saved.providerAutoUpdate).toBe(false);
    expect(saved.sourceRaw).toBe(list[0].sourceRaw);
    await expect(subs.saveExternalRules(list[0].id, '{')).rejects.toThrow('error.rulesNotJson');
    await expect(subs.saveExternalRules(list[0].id, '{}')).rejects.toThrow('error.rulesNotArray');
    await expect(subs.saveExternalEdit('gone', 'x')).rejects.toThrow('error.subscriptionGone');
  });

  it('merges a LAN payload by address, or by name without one, and appends new entries', async () => {
    const { n, subs } = await twoEntries();
    const count = await subs.applyLanSyncPayload(
      JSON.stringify({
        v: 1,
        subs: [
          { name: 'A renamed', url: 'https://sub.example/a', content: 'trojan://p@h:1#A-9\n' },
          { name: 'Local', url: '', content: 'trojan://p@h:1#L-1\n' },
          { name: 'Empty', url: '', content: '' },
        ],
        sel: { activeUrl: 'https://sub.example/a', activeName: null, node: 'A-9', chain: [] },
      }),
    );
    expect(count).toBe(2);
    expect(n.file()!.map((e) => e.name)).toEqual(['A renamed', 'B', 'Local']);
    expect(get(subs.state).activeExternalId).toBe(n.file()![0].id);
    expect(get(useNodesStore().selectedNode)).toBe('A-9');
    const payload = JSON.parse(subs.buildLanSyncPayload());
    expect(payload.sel).toEqual({ activeUrl: 'https://sub.example/a', activeName: 'A renamed', node: 'A-9', chain: [] });
    await expect(subs.applyLanSyncPayload('{"v":2,"subs":[]}')).rejects.toThrow('lan.syncBadPayload');
  });

  it('previews a LAN payload without changing anything: entries to merge, and the entry and node it would select', async () => {
    const { n, subs, list } = await twoEntries();
    await subs.selectProfile(list[1]);
    useNodesStore().selectedNode.set('B-1');
    const saved = JSON.stringify(n.file());
    const saves = n.count('save_subscriptions');
    const subsOf = [
      { name: 'A renamed', url: 'https://sub.example/a', content: 'trojan://p@h:1#A-9\n' },
      { name: 'Local', url: '', content: 'trojan://p@h:1#L-1\n' },
      { name: 'Empty', url: '', content: '' },
      'not an entry',
    ];
    const cases: [unknown, { count: number; active: string | null; node: string | null }][] = [
      [{ activeUrl: 'https://sub.example/b', activeName: null, node: 'B-1' }, { count: 2, active: null, node: null }],
      [{ activeUrl: 'https://sub.example/b', activeName: 'B', node: 'B-2' }, { count: 2, active: null, node: 'B-2' }],
      [{ activeUrl: 'https://sub.example/a', activeName: null, node: 'A-9' }, { count: 2, active: 'A renamed', node: 'A-9' }],
      [{ activeUrl: null, activeName: 'Local', node: null }, { count: 2, active: 'Local', node: null }],
      [{ activeUrl: 'https://sub.example/gone', activeName: 'Gone', node: 'X-1' }, { count: 2, active: null, node: null }],
      [undefined, { count: 2, active: null, node: null }],
    ];
    for (const [sel, want] of cases) {
      expect(subs.previewLanSyncPayload(JSON.stringify({ v: 1, subs: subsOf, sel })), JSON.stringify(sel)).toEqual(want);
    }
    expect(() => subs.previewLanSyncPayload('{"v":1}')).toThrow('lan.syncBadPayload');
    expect(() => subs.previewLanSyncPayload('not json')).toThrow(SyntaxError);
    expect(JSON.stringify(n.file())).toBe(saved);
    expect(n.count('save_subscriptions')).toBe(saves);
    expect(get(subs.state).activeExternalId).toBe(list[1].id);
    expect(get(useNodesStore().selectedNode)).toBe('B-1');
  });

  it('automatic update: a 6-hour entry updated 7 hours ago is refreshed 60 s after start; failures retry after 60 s', async () => {
    vi.useFakeTimers();
    const n = nativeSide();
    const old = new Date(Date.now() - 7 * 3_600_000).toISOString();
    const base = { raw: '', providerAutoUpdate: true, updatedAt: old };
    n.setFile([]);
    n.downloads['https://sub.example/due'] = { raw: 'trojan://p@h:1#fresh\n', userinfo: null };
    const subs = useSubscriptionsStore();
    await n.t.invoke('save_subscriptions', { data: '[]' });
    // The start-up puts the loaded list straight into the store; that alone arms the timer.
    subs.externalProfiles.set([
      { ...base, id: '1', name: 'due', url: 'https://sub.example/due', autoUpdateHours: 6 },
      { ...base, id: '2', name: 'off', url: 'https://sub.example/off', autoUpdateHours: 0 },
      { ...base, id: '3', name: 'local', url: '', autoUpdateHours: 6 },
      { ...base, id: '4', name: 'edited', url: 'https://sub.example/edited', autoUpdateHours: 6, providerAutoUpdate: false },
      { ...base, id: '5', name: 'broken', url: 'https://sub.example/broken', autoUpdateHours: 6 },
    ]);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(n.count('fetch_subscription_details')).toBe(0);
    await vi.advanceTimersByTimeAsync(1_000);
    const fetched = () => n.t.calls.filter((c) => c.command === 'fetch_subscription_details').map((c) => c.args!.url);
    expect(fetched()).toEqual(['https://sub.example/due', 'https://sub.example/broken']);
    expect(JSON.parse(n.file()!.find((e) => e.id === '1')!.raw).outbounds[0].tag).toBe('fresh');
    // The failed one keeps its time and is tried again a minute later, not at once.
    await vi.advanceTimersByTimeAsync(59_000);
    expect(fetched()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(fetched()).toEqual(['https://sub.example/due', 'https://sub.example/broken', 'https://sub.example/broken']);
    subs.dispose();
  });
});

describe('custom rule sets', () => {
  const entry = (over: Record<string, unknown> = {}) => ({
    id: 'a', name: 'n', enabled: true, source: 'f', remote: false, viaProxy: false, size: 1,
    digest: 'a'.repeat(64), updatedAt: 1, intervalHours: 0, mode: 'replace', target: 'ads', rules: [{ domain: ['x'] }], ...over,
  });

  it('refuses two enabled replace entries for one target, accepts one of them disabled', () => {
    expect(() => validateCustomRuleSets([entry(), entry({ id: 'b' })])).toThrow('customRules.duplicateOverride');
    expect(validateCustomRuleSets([entry(), entry({ id: 'b', enabled: false })])).toHaveLength(2);
    expect(() => validateCustomRuleSets([entry({ id: 'bad id' })])).toThrow('customRules.invalidFile');
    expect(() => validateCustomRuleSets(Array.from({ length: 33 }, (_, i) => entry({ id: `e${i}`, enabled: false })))).toThrow('customRules.tooLarge');
  });

  it.each([
    ['a domain list', '# list\n+.example.com\nfoo.org\n', [{ domain_suffix: ['example.com'] }, { domain: ['foo.org'] }]],
    ['CIDR lines', '10.0.0.0/8\nfc00::/7\n', [{ ip_cidr: ['10.0.0.0/8'] }, { ip_cidr: ['fc00::/7'] }]],
    ['a Clash payload', 'payload:\n  - DOMAIN-KEYWORD,ads\n  - DST-PORT,443\n', [{ domain_keyword: ['ads'] }, { port: [443] }]],
  ])('parses %s', async (_n, text, rules) => {
    expect(await parseCustomRuleText(text)).toEqual(rules);
  });

  it.each([
    ['example.com\n10.0.0.0/8\n', 'customRules.mixedBehavior'],
    ['behavior: classical\npayload:\n  - IP-CIDR,1.0.0.0/8\n', 'customRules.matcherUnsupported'],
    ['payload:\n  - GEOSITE,cn\n', 'customRules.matcherUnsupported'],
    ['payload: [a]\nextra: 1\n', 'customRules.invalidFile'],
    ['bad domain!\n', 'customRules.invalidFile'],
    ['\uFEFF  \n', 'customRules.invalidFile'],
  ])('refuses %j', async (text, key) => {
    await expect(parseCustomRuleText(text)).rejects.toThrow(key);
  });

  it('puts a new simple rule before the catch-all and keeps the others as they were', () => {
    const original = [{ domain: ['a.com'], outbound: 'direct' }, { network: ['udp'], outbound: 'select' }, { outbound: 'select' }];
    const simple = original.map((r, i) => simpleRule(r, i)).filter((r) => r !== null);
    expect(simple).toHaveLength(1);
    const out = rebuildRules(original, [{ ...simple[0]!, policy: 'reject' }, { id: 'n', type: 'domain_suffix', value: 'b.com', policy: 'select' }]);
    expect(out).toEqual([{ domain: ['a.com'], action: 'reject' }, { network: ['udp'], outbound: 'select' }, { domain_suffix: ['b.com'], outbound: 'select' }, { outbound: 'select' }]);
  });

  it('a commit whose live apply fails restores the previous list and profile and joins no extra message', async () => {
    const n = nativeSide();
    await ready();
    n.downloads['https://sub.example/a'] = { raw: 'trojan://p@h:1#one\n', userinfo: null };
    const subs = useSubscriptionsStore();
    subs.setField('newProfileName', 'A');
    subs.setField('newProfileUrl', 'https://sub.example/a');
    await subs.addExternal();
    useCoreStore().state.update((s) => ({ ...s, phase: 'CONNECTED', connectionMode: 'system' }));
    let calls = 0;
    n.t.on('set_connection_mode', () => {
      if (++calls === 1) throw 'native.configInvalid';
      return null;
    });
    const next = [entry({ id: 'r', mode: 'route', target: 'direct' })];
    await expect(useConnectionStore().commitCustomRuleSets(next as never)).rejects.toBe('native.configInvalid');
    expect(get(useCustomRulesStore().state).entries).toEqual([]);
    expect(n.store.get('customRuleSets')).toEqual([]);
    expect(calls).toBe(2);
    expect(useCoreStore().snapshot.busy).toBe(false);
  });
});

describe('page helpers', () => {
  it('keeps a context menu opened in the bottom right corner inside the window', () => {
    expect(menuPosition(1000, 700, 7, 1024, 720)).toEqual({ x: 828, y: 438 });
    expect(menuPosition(2, 3, 7, 1024, 720)).toEqual({ x: 8, y: 8 });
  });

  it('lists no nodes and reports a raw that is not JSON', () => {
    expect(nodeRows('{')).toBeNull();
    expect(nodeRows(JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'x', server: 'h', server_port: 1 }, { type: 'direct', tag: 'direct' }] }))).toEqual([{ tag: 'x', type: 'trojan' }]);
  });

  it('highlights keys, strings, booleans, null and numbers as tokens', () => {
    expect(highlight('{"a": "b", "c": [true, null, -1.5]}').filter((t) => t.cls)).toEqual([
      { cls: 'tok-key', text: '"a"' }, { cls: 'tok-str', text: '"b"' }, { cls: 'tok-key', text: '"c"' },
      { cls: 'tok-bool', text: 'true' }, { cls: 'tok-null', text: 'null' }, { cls: 'tok-num', text: '-1.5' },
    ]);
  });

  it('draws a QR code of the address with a two-module border', () => {
    const { d, size } = qrPath('https://sub.example/a?token=abc');
    // 31 bytes at level M need version 3: 29 modules.
    expect(size).toBe(29 + 4);
    expect(d.startsWith('M2 2h1v1h-1z')).toBe(true);
  });
});
