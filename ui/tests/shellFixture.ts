// A fake desktop shell that behaves like the native connection state: connect and disconnect move
// the phase and push connection://state, the proxy-port check and the TUN service answer as the
// test sets them. Every call is recorded in order.
import { fakeWithSettingsStore, type FakeTransport } from '../src/lib/ipc/fake';
import { setTransportLoader } from '../src/lib/ipc/bridge';
import type { Snapshot } from '../src/lib/ipc/types';

export const ENGINE_CONFIG = JSON.stringify({
  outbounds: [
    { type: 'selector', tag: 'select', outbounds: ['tokyo-1', 'hk-2'], default: 'tokyo-1' },
    { type: 'vless', tag: 'tokyo-1', server: '127.0.0.1', server_port: 1 },
    { type: 'trojan', tag: 'hk-2', server: '127.0.0.1', server_port: 2 },
    { type: 'direct', tag: 'direct' },
  ],
  route: { final: 'select' },
});

export interface FakeNative {
  transport: FakeTransport;
  store: Map<string, unknown>;
  state: Snapshot;
  commands(): string[];
  /** Makes the next connect fail with this text (after pushing a FAILED state). */
  failConnect: string | null;
  /** When set, connect waits until disconnect is called and then fails as cancelled. */
  holdConnect: boolean;
  conflict: unknown;
  crashRecovery: boolean[];
  tunStatus: { ready: boolean; running: boolean; outdated: boolean; message: string };
  setModeError: string | null;
  subscriptions: string;
}

export function fakeNative(settings: Record<string, unknown> = {}): FakeNative {
  const f = fakeWithSettingsStore(settings);
  let releaseHeld: (() => void) | null = null;
  const n: FakeNative = {
    transport: f.transport,
    store: f.store,
    state: { mode: 'system', phase: 'IDLE', message: 'native.subscriptionSaved', logs: [], blocked: false, guarded: false },
    commands: () => f.transport.calls.map((c) => c.command),
    failConnect: null,
    holdConnect: false,
    conflict: null,
    crashRecovery: [],
    tunStatus: { ready: true, running: false, outdated: false, message: 'native.tunServiceReady' },
    setModeError: null,
    subscriptions: 'null',
  };
  const push = (patch: Partial<Snapshot>) => {
    n.state = { ...n.state, ...patch };
    f.transport.emit('connection://state', { ...n.state });
    return { ...n.state };
  };
  f.transport
    .on('connection_state', () => ({ ...n.state }))
    .on('read_logs', () => ['2026-12-16 22:00:00  [INFO] log.profileSaved'])
    .on('save_profile', () => null)
    .on('mirror_profile', () => null)
    .on('select_node', () => null)
    .on('validate_subscription', () => null)
    .on('inspect_proxy_port', () => n.conflict)
    .on('release_proxy_port', () => {
      n.conflict = null;
      return null;
    })
    .on('connect', async (a) => {
      push({ phase: 'CONNECTING', mode: a!.mode as string });
      if (n.holdConnect) {
        // The disconnect that released it already moved the state to IDLE.
        await new Promise<void>((r) => (releaseHeld = r));
        throw 'native.connectCancelled';
      }
      if (n.failConnect) {
        const text = n.failConnect;
        push({ phase: 'FAILED', message: text });
        throw text;
      }
      return push({ phase: 'CONNECTED', message: 'status.ready' });
    })
    .on('disconnect', () => {
      releaseHeld?.();
      releaseHeld = null;
      return push({ phase: 'IDLE', message: 'native.disconnected' });
    })
    .on('set_connection_mode', (a) => {
      if (n.setModeError && a!.config !== undefined) throw n.setModeError;
      if (n.state.phase === 'CONNECTED' && a!.config !== undefined) push({ mode: a!.mode as string });
      return null;
    })
    .on('take_crash_recovery', () => n.crashRecovery.shift() ?? false)
    .on('tun_service_status', () => ({ ...n.tunStatus }))
    .on('install_tun_service', () => ({ ...n.tunStatus, ready: true }))
    .on('proxy_diagnostics', () => 'native.systemProxyDisabled')
    .on('load_network_settings', () => ({ proxyPort: 2080, allowLan: false }))
    .on('save_network_settings', (a) => a!.settings)
    .on('load_subscriptions', () => n.subscriptions)
    .on('save_subscriptions', (a) => {
      n.subscriptions = a!.data as string;
      return null;
    })
    .on('send_desktop_notification', () => null)
    .on('plugin:log|log', () => null)
    .on('plugin:app|version', () => '0.1.0')
    .on('plugin:autostart|is_enabled', () => false)
    .on('plugin:deep-link|get_current', () => null)
    .on('plugin:deep-link|register', () => {
      throw 'not allowed';
    });
  setTransportLoader(async () => f.transport);
  window.__VESMARK_IPC__ = f.transport;
  return n;
}

/** Lets pending promise chains run. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}
