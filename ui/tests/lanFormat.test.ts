import { describe, expect, it } from 'vitest';
import {
  enqueue,
  fileGroup,
  liveProgress,
  needsDivider,
  nextLive,
  qrText,
  sizeText,
  textValid,
  timeLabel,
} from '../src/pages/lan/format';

describe('LAN display rules', () => {
  it('writes sizes with one decimal below ten units and none otherwise', () => {
    const cases: [number, string][] = [
      [-5, '0 B'],
      [0, '0 B'],
      [512, '512 B'],
      [1023, '1023 B'],
      [1024, '1.0 KB'],
      [1536, '1.5 KB'],
      [10 * 1024, '10 KB'],
      [15360, '15 KB'],
      [10239, '10.0 KB'], // 9.999 rounds up within its unit
      [5 * 1024 ** 3, '5.0 GB'],
      [3 * 1024 ** 5, '3072 TB'],
    ];
    for (const [bytes, text] of cases) expect(sizeText(bytes), String(bytes)).toBe(text);
  });

  it('picks file icons by the last segment’s extension', () => {
    const cases: [string, string][] = [
      ['archive.TAR', 'archive'],
      ['notes.md', 'markdown'],
      ['.bashrc', 'generic'],
      ['README', 'generic'],
      ['C:\\docs\\Q3.XLSX', 'spreadsheet'],
      ['/home/u/dir.v2/file', 'generic'],
      ['backup.tar.gz', 'archive'],
      ['logo.svg', 'vector'],
      ['main.tsx', 'typed'],
      ['run.zsh', 'shell'],
      ['conf.yml', 'yaml'],
      ['trailing.', 'generic'],
    ];
    for (const [name, group] of cases) expect(fileGroup(name), name).toBe(group);
  });

  it('builds the QR text only with an address and a fingerprint', () => {
    const device = { alias: 'Desk & Lab', fingerprint: 'ab12', deviceType: 'desktop', port: 53317, ip: '192.168.1.5' };
    expect(qrText(device)).toBe('zorvantel://lan?v=1&ip=192.168.1.5&port=53317&fp=ab12&alias=Desk%20%26%20Lab');
    expect(qrText({ ...device, ip: null })).toBeNull();
    expect(qrText({ ...device, fingerprint: '' })).toBeNull();
    expect(qrText(null)).toBeNull();
  });

  it('labels times by how many calendar days back they are', () => {
    const now = new Date(2026, 5, 17, 10, 30); // a Wednesday
    const at = (d: Date) => Math.floor(d.getTime() / 1000);
    expect(timeLabel(at(new Date(2026, 5, 17, 0, 5)), 'en-GB', 'Yesterday', now)).toBe('00:05');
    expect(timeLabel(at(new Date(2026, 5, 16, 23, 59)), 'en-GB', 'Yesterday', now)).toBe('Yesterday 23:59');
    expect(timeLabel(at(new Date(2026, 5, 15, 8, 0)), 'en-GB', 'Yesterday', now)).toBe('Mon 08:00');
    expect(timeLabel(at(new Date(2026, 5, 11, 8, 0)), 'en-GB', 'Yesterday', now)).toBe('Thu 08:00');
    expect(timeLabel(at(new Date(2026, 5, 10, 8, 0)), 'en-US', 'Yesterday', now)).toBe('6/10 08:00');
  });

  it('puts a divider above the first timed row and after a gap of five minutes', () => {
    expect(needsDivider(1000, undefined, false)).toBe(true);
    expect(needsDivider(1000, null, true)).toBe(true); // after a live row
    expect(needsDivider(1299, 1000, true)).toBe(false);
    expect(needsDivider(1300, 1000, true)).toBe(true);
    expect(needsDivider(null, 1000, true)).toBe(false);
  });

  it('computes live progress from the last record, else the row size', () => {
    expect(liveProgress('TRANSFERRING', 2048, undefined)).toEqual({ done: 0, total: 2048, percent: 0 });
    expect(liveProgress('TRANSFERRING', 2048, { bytesDone: 1023, bytesTotal: 1024 })).toEqual({ done: 1023, total: 1024, percent: 99 });
    expect(liveProgress('TRANSFERRING', 10, { bytesDone: 50, bytesTotal: 10 })).toEqual({ done: 10, total: 10, percent: 100 });
    expect(liveProgress('PAUSED', 10, { bytesDone: -3, bytesTotal: 10 })).toEqual({ done: 0, total: 10, percent: 0 });
    expect(liveProgress('COMPLETED', 10, { bytesDone: 2, bytesTotal: 10 })).toEqual({ done: 10, total: 10, percent: 100 });
    expect(liveProgress('COMPLETED', 0, undefined).percent).toBe(100);
    expect(liveProgress('PENDING', 0, undefined).percent).toBe(0);
    expect(liveProgress('PENDING', -4, undefined).total).toBe(0);
  });

  it('accepts texts up to 65536 UTF-8 bytes that are not blank', () => {
    expect(textValid('a'.repeat(65536))).toBe(true);
    expect(textValid('a'.repeat(65537))).toBe(false);
    expect(textValid('é'.repeat(32768))).toBe(true);
    expect(textValid('😀'.repeat(16384) + 'a')).toBe(false);
    expect(textValid(' \n\t ')).toBe(false);
  });
});

describe('request queues', () => {
  const key = (q: { item: { id: string } }) => q.item.id;
  const r = (id: string, at = 0) => ({ item: { id }, at });

  it('shows the first request, queues the rest and ignores one it already holds', () => {
    let s = enqueue(null, [], r('a'), key);
    s = enqueue(s.current, s.queue, r('b'), key);
    s = enqueue(s.current, s.queue, r('a'), key);
    s = enqueue(s.current, s.queue, r('b'), key);
    expect(s.current?.item.id).toBe('a');
    expect(s.queue.map(key)).toEqual(['b']);
  });

  it('moves on to the oldest request the service still holds', () => {
    const queue = [r('old', 0), r('edge', 1000), r('fresh', 5000), r('later', 6000)];
    const next = nextLive(queue, 31_000, 30_000);
    expect(next.current?.item.id).toBe('fresh');
    expect(next.queue.map(key)).toEqual(['later']);
    expect(nextLive([r('x', 0)], 30_000, 30_000).current).toBeNull();
  });
});
