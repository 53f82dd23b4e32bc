import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { maskSensitive } from '../src/lib/logs/mask';
import { createSearchMatcher } from '../src/lib/logs/search';
import { buildEntries, buildEntry, exportFileName, filterEntries, logWindow, messageColumnWidth } from '../src/lib/logs/entries';
import { useLogsStore, renderLogLine, ENTRY_TOO_LONG } from '../src/lib/stores/logs';
import { DEFAULT_SEARCH_OPTIONS } from '../src/lib/components/helpers';
import { fakeNative, settle } from './shellFixture';
import coreOutput from './fixtures/core-output.log?raw';

describe('masking', () => {
  const cases: [string, string][] = [
    ['node vless://uuid@host:443?sni=x#name ok', 'node [REDACTED] ok'],
    ['ss://YWVzOnB3@1.2.3.4:8388 and hy2://pw@h', '[REDACTED] and [REDACTED]'],
    ['GET https://alice:s3cret@sub.example.com/path', 'GET https://[REDACTED]@sub.example.com/path'],
    ['https://x.test/api/v1/subscribe/AbC123?flag=1', 'https://x.test/api/v1/subscribe/[REDACTED]?flag=1'],
    ['https://x.test/link?token=abc&target=clash#f', 'https://x.test/link?token=[REDACTED]&target=clash#f'],
    ['https://x.test/?a=1&API_KEY=zz', 'https://x.test/?a=1&API_KEY=[REDACTED]'],
    ['Authorization: Bearer eyJhbGci.x.y, next', 'Authorization: Bearer [REDACTED], next'],
    ['{"password":"p\\"w","port":1}', '{"password":"[REDACTED]","port":1}'],
    ["password='abc' uuid=1234-5 other", "password='[REDACTED]' uuid=[REDACTED] other"],
    ['secret: hunter2}', 'secret: [REDACTED]}'],
    ['\u001b[31mERROR\u001b[0m failed', 'ERROR failed'],
    ['plain line without secrets', 'plain line without secrets'],
  ];
  it.each(cases)('%s', (input, want) => expect(maskSensitive(input)).toBe(want));
});

describe('search matcher', () => {
  const opts = (o: Partial<typeof DEFAULT_SEARCH_OPTIONS> = {}) => ({ ...DEFAULT_SEARCH_OPTIONS, ...o });
  const cases: [string, Partial<typeof DEFAULT_SEARCH_OPTIONS>, string, boolean][] = [
    ['a.b', {}, 'xa.by', true],
    ['a.b', {}, 'axb', false],
    ['a.b', { regex: true }, 'axb', true],
    ['Error', {}, 'an error here', true],
    ['Error', { caseSensitive: true }, 'an error here', false],
    ['core', { wholeWord: true }, 'core-1 up', true],
    ['core', { wholeWord: true }, 'cores up', false],
    ['core', { wholeWord: true }, 'core_1 up', false],
    ['节点', { wholeWord: true }, '使用节点', false],
    ['  ', {}, 'anything', true],
  ];
  it.each(cases)('%s %o on %s → %s', (q, o, text, want) => {
    const m = createSearchMatcher(q, opts(o));
    expect(m.error).toBe(false);
    expect(m.matches(text)).toBe(want);
  });
  // Whatever a user types searches as typed, every character literal: "-" and the other characters
  // Unicode mode refuses to see escaped must not make the search invalid.
  it.each([
    ['node-1', 'via node-1 ok', 'via node1 ok'],
    ['a+b', 'x a+b y', 'x aab y'],
    ['[x]', 'tag [x] here', 'tag x here'],
    ['(', 'f(1)', 'f1'],
    ['\\', 'C:\\dir', 'C:/dir'],
    ['日本', '日本 01', '香港 01'],
    ['a-b', 'xa-by', 'ab'],
    ['#&~%', 'p#&~%q', '#&~'],
    ['1,2 x=y', 'v 1,2 x=y', '1 2 x=y'],
  ])('%j is searched as typed', (q, hit, miss) => {
    for (const o of [{}, { caseSensitive: true }, { wholeWord: true }]) {
      const m = createSearchMatcher(q, opts(o));
      expect(m.error).toBe(false);
      expect(m.matches('wholeWord' in o ? `at ${q} end` : hit)).toBe(true);
      expect(m.matches(miss)).toBe(false);
    }
  });
  it('an invalid expression is an error and matches nothing', () => {
    const m = createSearchMatcher('a(', opts({ regex: true }));
    expect(m.error).toBe(true);
    expect(m.matches('a(')).toBe(false);
  });
});

// Output of a real vesmark-core run (see fixtures/README), each line stamped the way the client's log
// ring stamps it: "<%Y-%m-%d %H:%M:%S>  <line>".
describe('core output in the log ring', () => {
  const lines = coreOutput.split('\n').filter((l) => l.trim() !== '');
  const ring = lines.map((l) => `2026-12-17 09:00:00  ${l}`);
  const entries = buildEntries([], ring, (l) => l);
  // The core writes "<time> <LEVEL> <text>"; FATAL and PANIC are shown as ERROR.
  const written = lines.map((l) => l.split(' ')[1]).map((w) => (w === 'FATAL' || w === 'PANIC' ? 'ERROR' : w));

  it('holds error, warning and info lines', () => {
    expect(new Set(written)).toEqual(new Set(['ERROR', 'WARN', 'INFO']));
  });

  it('shows each line at the level the core wrote, as a core line', () => {
    expect(entries.map((e) => [e.level, e.source])).toEqual(written.map((w) => [w, 'core']));
    expect(entries.every((e) => e.time === '2026-12-17 09:00:00')).toBe(true);
  });

  it('filters by level', () => {
    for (const level of ['ERROR', 'WARN', 'INFO'] as const) {
      const shown = filterEntries(entries, { level, source: 'core', matches: () => true });
      expect(shown.length).toBe(written.filter((w) => w === level).length);
      expect(shown.length).toBeGreaterThan(0);
    }
  });
});

describe('log entries', () => {
  const id = (s: string) => s;
  const cases: [string, boolean, string, string, string][] = [
    ['2026-12-16 10:00:00 INFO[0003] inbound/mixed[mixed-in]: accepted', false, 'INFO', 'core', 'INFO[0003] inbound/mixed[mixed-in]: accepted'],
    ['2026-12-16 10:00:01  [ERROR] [TUN] guard failed', false, 'ERROR', 'tun', '[TUN] guard failed'],
    ['2026-12-16 10:00:02  [WARNING] slow', false, 'WARN', 'client', 'slow'],
    ['2026-12-16T10:00:03.123 PANIC[0000] boom', false, 'ERROR', 'core', 'PANIC[0000] boom'],
    ['2026-12-16 10:00:04 nothing special', false, 'INFO', 'client', 'nothing special'],
    ['2026-12-16 10:00:05  [INFO] log.clientStarted', true, 'INFO', 'client', 'log.clientStarted'],
  ];
  it.each(cases)('%s', (line, activity, level, source, message) => {
    const e = buildEntry(line, 0, activity, id);
    expect([e.level, e.source, e.message]).toEqual([level, source, message]);
  });

  it('sorts by time with unstamped lines first, translates activity lines and masks the shown text', () => {
    const render = (l: string) => renderLogLine('en', l);
    const entries = buildEntries(
      ['2026-12-16 10:00:02  [INFO] {"key":"log.connectionMode","values":{"mode":"TUN"}}'],
      ['2026-12-16 10:00:03 fetch https://h/sub/SECRET', 'no stamp here', '2026-12-16 10:00:01 first'],
      render,
    );
    expect(entries.map((e) => e.time)).toEqual(['', '2026-12-16 10:00:01', '2026-12-16 10:00:02', '2026-12-16 10:00:03']);
    expect(entries[2].text).toMatch(/^2026-12-16 10:00:02 {2}\[INFO\] .*TUN/);
    expect(entries[2].text).not.toContain('log.connectionMode');
    expect(entries[3].text).toBe('2026-12-16 10:00:03 fetch https://h/sub/[REDACTED]');
    const de = buildEntries(['2026-12-16 10:00:02  [INFO] {"key":"log.connectionMode","values":{"mode":"TUN"}}'], [], (l) =>
      renderLogLine('de', l),
    );
    expect(de[0].text).not.toBe(entries[2].text);
  });

  it('windows the rows around the view and sizes the message column', () => {
    expect(logWindow(200, 0, 400)).toEqual({ start: 0, end: 38, before: 0, after: 162 * 28 });
    const w = logWindow(200, 34 + 28 * 100, 400);
    expect(w.start).toBe(88);
    expect(w.end).toBe(88 + 14 + 24);
    expect(messageColumnWidth([buildEntry('x'.repeat(100), 0, false, id)])).toBe(816);
    expect(messageColumnWidth([buildEntry('短', 0, false, id)])).toBe(640);
    expect(exportFileName(new Date(Date.UTC(2026, 11, 16, 22, 5, 9, 42)))).toBe('Zorvantel-2026-12-16T22-05-09-042Z.log');
  });
});

describe('logs store', () => {
  it('keeps the last 100 activity lines and records an oversized entry as one key', () => {
    const logs = useLogsStore();
    for (let i = 0; i < 101; i++) logs.addActivity(`entry-${i}`);
    const lines = get(logs.activityLogs);
    expect(lines).toHaveLength(100);
    expect(lines[0]).toMatch(/\[INFO\] entry-1$/);
    logs.addActivity('x'.repeat(4097));
    expect(get(logs.activityLogs).at(-1)).toMatch(/\[INFO\] native\.logEntryTooLong$/);
    expect(ENTRY_TOO_LONG).toBe('native.logEntryTooLong');
  });

  it('writes activity entries to the platform log masked, and never an oversized one', async () => {
    const native = fakeNative();
    const logs = useLogsStore();
    logs.addActivity({ key: 'log.subscriptionSwitched', values: { name: 'https://h.test/sub?token=abc123&x=1' } });
    logs.addActivity('y'.repeat(5000));
    await settle();
    const written = native.transport.calls.filter((c) => c.command === 'plugin:log|log').map((c) => c.args);
    expect(written).toEqual([
      { level: 3, message: '{"key":"log.subscriptionSwitched","values":{"name":"https://h.test/sub?token=[REDACTED]&x=1"}}' },
    ]);
  });

  it('replaces the native lines only when they changed, and does not overlap reads', async () => {
    const native = fakeNative();
    let answer = ['a', 'b'];
    let reads = 0;
    native.transport.on('read_logs', async () => {
      reads++;
      await settle(2);
      return answer;
    });
    const logs = useLogsStore();
    await Promise.all([logs.refreshLogs(), logs.refreshLogs()]);
    expect(reads).toBe(1);
    const first = get(logs.logs);
    answer = ['a', 'b'];
    await logs.refreshLogs();
    expect(get(logs.logs)).toBe(first);
    native.transport.on('read_logs', () => {
      throw 'native.logReadFailed';
    });
    await expect(logs.refreshLogs()).rejects.toBe('native.logReadFailed');
    expect(get(logs.logsError)).toBe('native.logReadFailed');
    expect(get(logs.logs)).toBe(first);
  });
});
