// An in-page stand-in for the desktop shell: answers commands from handlers the test gives,
// records every call, and lets the test emit native events. Used by unit tests and the component
// gallery; it is never part of the application bundle's start-up path.

import type { NativeTransport, ShellWindow, Unlisten } from './transport';
import { canonicalJson } from '../settings/canonical';

export type CommandHandler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeCall {
  command: string;
  args: Record<string, unknown> | undefined;
}

export class FakeTransport implements NativeTransport {
  readonly calls: FakeCall[] = [];
  readonly windowCalls: string[] = [];
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  permissionGranted = false;
  maximized = false;
  fullscreen = false;
  size = { width: 980, height: 760 };
  scale = 1;
  private resizeHandlers = new Set<() => void>();

  constructor(private readonly handlers: Record<string, CommandHandler> = {}) {}

  on(command: string, handler: CommandHandler): this {
    this.handlers[command] = handler;
    return this;
  }

  async invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    const h = this.handlers[command];
    if (!h) throw `unknown command ${command}`;
    return await h(args);
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const entry = (p: unknown) => handler(p);
    set.add(entry);
    return () => set!.delete(entry);
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  async notificationPermissionGranted(): Promise<boolean> {
    return this.permissionGranted;
  }

  resize(width: number, height: number): void {
    this.size = { width, height };
    for (const h of [...this.resizeHandlers]) h();
  }

  readonly window: ShellWindow = (() => {
    const note = (name: string) => async () => {
      this.windowCalls.push(name);
    };
    return {
      show: note('show'),
      unminimize: note('unminimize'),
      setFocus: note('setFocus'),
      isMaximized: async () => this.maximized,
      unmaximize: async () => {
        this.windowCalls.push('unmaximize');
        this.maximized = false;
      },
      isFullscreen: async () => this.fullscreen,
      setResizable: async (r: boolean) => {
        this.windowCalls.push(`setResizable:${r}`);
      },
      setSize: async (w: number, h: number) => {
        this.windowCalls.push(`setSize:${w}x${h}`);
        this.size = { width: w * this.scale, height: h * this.scale };
      },
      setMinSize: async (w: number, h: number) => {
        this.windowCalls.push(`setMinSize:${w}x${h}`);
      },
      center: note('center'),
      innerSize: async () => ({ ...this.size }),
      scaleFactor: async () => this.scale,
      onResized: async (h: () => void) => {
        this.resizeHandlers.add(h);
        return () => this.resizeHandlers.delete(h);
      },
      minimize: note('minimize'),
      toggleMaximize: note('toggleMaximize'),
      close: note('close'),
    };
  })();
}

/**
 * A fake whose client-settings commands keep values in memory the way the native store does:
 * as JSON with object members sorted by name, so what is read back need not be member-for-member
 * what was written.
 */
export function fakeWithSettingsStore(initial: Record<string, unknown> = {}): {
  transport: FakeTransport;
  store: Map<string, unknown>;
} {
  const store = new Map<string, unknown>(Object.entries(initial));
  const transport = new FakeTransport({
    get_client_setting: (a) => (store.has(a!.key as string) ? store.get(a!.key as string) : null),
    set_client_setting: (a) => {
      store.set(a!.key as string, JSON.parse(canonicalJson(a!.value)));
      return null;
    },
  });
  return { transport, store };
}
