import { describe, expect, it } from 'vitest';
import { bridge, commands, createBridge, createCommands, setTransportLoader } from '../src/lib/ipc/bridge';
import { FakeTransport } from '../src/lib/ipc/fake';
import type { NativeTransport } from '../src/lib/ipc/transport';

const ok = () => null;

describe('bridge calls', () => {
  it('leaves optional arguments out instead of sending them empty', async () => {
    const fake = new FakeTransport({ set_connection_mode: ok, select_node: ok, get_exit_info: ok, lan_delete_file: ok });
    const b = createBridge(fake);
    const c = createCommands(fake);
    await b.connection.setMode('tun');
    await b.connection.setMode('tun', '{"outbounds":[]}');
    await b.connection.selectNode('node-1');
    await b.connection.selectNode('node-1', 'select');
    await c.getExitInfo();
    await b.lan.deleteFile('row-1');
    await b.lan.deleteFile('row-1', null);
    expect(fake.calls.map((c) => [c.command, c.args])).toEqual([
      ['set_connection_mode', { mode: 'tun' }],
      ['set_connection_mode', { mode: 'tun', config: '{"outbounds":[]}' }],
      ['select_node', { tag: 'node-1' }],
      ['select_node', { tag: 'node-1', selector: 'select' }],
      ['get_exit_info', {}],
      ['lan_delete_file', { id: 'row-1' }],
      ['lan_delete_file', { id: 'row-1', path: null }],
    ]);
  });

  it('passes results and native error texts through untouched', async () => {
    const snapshot = { mode: 'system', phase: 'IDLE', message: 'native.noSubscriptionImported', logs: [], blocked: false, guarded: false };
    const fake = new FakeTransport({
      connection_state: () => snapshot,
      connect: () => {
        throw '{"key":"native.proxyPortUnavailable","values":{"port":2080}}';
      },
      read_logs: () => ['2026-01-01 00:00:00  log.clientStarted'],
    });
    const b = createBridge(fake);
    expect(await b.connection.state()).toBe(snapshot);
    await expect(b.connection.connect('system')).rejects.toBe(
      '{"key":"native.proxyPortUnavailable","values":{"port":2080}}',
    );
    expect(await b.log.read()).toEqual(['2026-01-01 00:00:00  log.clientStarted']);
    expect(fake.calls[0]).toEqual({ command: 'connection_state', args: undefined });
  });

  it('hands connection progress handlers the stage alone', async () => {
    const fake = new FakeTransport();
    const stages: string[] = [];
    await createBridge(fake).connection.onProgress((s) => stages.push(s));
    fake.emit('connection://progress', { stage: 'startup.starting', elapsedMs: 12 });
    expect(stages).toEqual(['startup.starting']);
  });
});

describe('bridge creation', () => {
  it('creates one bridge for concurrent first calls and retries after a failure', async () => {
    let loads = 0;
    let fail = true;
    setTransportLoader(async () => {
      loads++;
      if (fail) throw new Error('shell not ready');
      return new FakeTransport() as NativeTransport;
    });
    await expect(bridge()).rejects.toThrow('shell not ready');
    fail = false;
    const [a, b2, c] = await Promise.all([bridge(), bridge(), commands()]);
    expect(a).toBe(b2);
    expect(c).toBeDefined();
    expect(loads).toBe(2);
    expect(Object.isFrozen(a)).toBe(true);
  });
});
