import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createKeyedThrottle, createThrottle } from '../src/lib/ipc/throttle';
import { createBridge } from '../src/lib/ipc/bridge';
import { FakeTransport } from '../src/lib/ipc/fake';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => vi.useRealTimers());

describe('throttled delivery', () => {
  it('delivers the first of ten events in 50 ms at once and the tenth at the end of the interval', () => {
    const got: number[] = [];
    const t = createThrottle<number>(100, (v) => got.push(v));
    for (let i = 1; i <= 10; i++) {
      t.push(i);
      vi.advanceTimersByTime(5);
    }
    expect(got).toEqual([1]);
    vi.advanceTimersByTime(49); // 99 ms after the first delivery
    expect(got).toEqual([1]);
    vi.advanceTimersByTime(1);
    expect(got).toEqual([1, 10]);
    vi.advanceTimersByTime(1000);
    expect(got).toEqual([1, 10]);
  });

  it('delivers at once again after a quiet interval, and cancel drops what is pending', () => {
    const got: number[] = [];
    const t = createThrottle<number>(100, (v) => got.push(v));
    t.push(1);
    vi.advanceTimersByTime(150);
    t.push(2);
    expect(got).toEqual([1, 2]);
    t.push(3);
    t.cancel();
    vi.advanceTimersByTime(500);
    expect(got).toEqual([1, 2]);
  });

  it('keeps each transfer on its own throttle, so one never hides the other', () => {
    const got: string[] = [];
    const t = createKeyedThrottle<{ taskId: string; n: number }>(200, (p) => p.taskId, (p) =>
      got.push(`${p.taskId}:${p.n}`),
    );
    for (let n = 1; n <= 5; n++) {
      t.push({ taskId: 'a', n });
      t.push({ taskId: 'b', n });
      vi.advanceTimersByTime(20);
    }
    expect(got).toEqual(['a:1', 'b:1']);
    vi.advanceTimersByTime(200);
    expect(got).toEqual(['a:1', 'b:1', 'a:5', 'b:5']);
  });
});

describe('bridge events', () => {
  it('throttles probe speed per subscription and ending the subscription drops the pending payload', async () => {
    const fake = new FakeTransport();
    const bridge = createBridge(fake);
    const seen: number[] = [];
    const stop = await bridge.probe.onSpeedProgress((p) => seen.push(p.mbps));
    for (let i = 1; i <= 10; i++) {
      fake.emit('probe://speed', { mbps: i });
      vi.advanceTimersByTime(5);
    }
    vi.advanceTimersByTime(100);
    expect(seen).toEqual([1, 10]);

    vi.advanceTimersByTime(100);
    fake.emit('probe://speed', { mbps: 11 });
    fake.emit('probe://speed', { mbps: 12 });
    stop();
    vi.advanceTimersByTime(500);
    expect(seen).toEqual([1, 10, 11]);
    expect(fake.listenerCount('probe://speed')).toBe(0);
  });

  it('delivers LAN progress of concurrent transfers independently and other events every time', async () => {
    const fake = new FakeTransport();
    const bridge = createBridge(fake);
    const progress: string[] = [];
    await bridge.lan.onProgress((p) => progress.push(`${p.taskId}:${p.bytesDone}`));
    const transfers: string[] = [];
    await bridge.lan.onTransfer((t) => transfers.push(t.id));
    fake.emit('lan://progress', { taskId: 'x', bytesDone: 1 });
    fake.emit('lan://progress', { taskId: 'y', bytesDone: 1 });
    fake.emit('lan://progress', { taskId: 'x', bytesDone: 2 });
    fake.emit('lan://transfer', { id: 't1' });
    fake.emit('lan://transfer', { id: 't1' });
    vi.advanceTimersByTime(250);
    expect(progress).toEqual(['x:1', 'y:1', 'x:2']);
    expect(transfers).toEqual(['t1', 't1']);
  });
});
