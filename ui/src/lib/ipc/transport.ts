// The page's only door to the native side. The desktop shell installs an object implementing
// NativeTransport as `window.__VESMARK_IPC__` before any page script runs; everything in the
// interface reaches it through the bridge module, so tests hand in a fake instead.

/** Ends an event subscription. */
export type Unlisten = () => void;

/** Operations of the main window that the interface performs itself (undecorated window). */
export interface ShellWindow {
  show(): Promise<void>;
  unminimize(): Promise<void>;
  setFocus(): Promise<void>;
  isMaximized(): Promise<boolean>;
  unmaximize(): Promise<void>;
  isFullscreen(): Promise<boolean>;
  setResizable(resizable: boolean): Promise<void>;
  /** Logical pixels. */
  setSize(width: number, height: number): Promise<void>;
  /** Logical pixels. */
  setMinSize(width: number, height: number): Promise<void>;
  center(): Promise<void>;
  /** Physical pixels. */
  innerSize(): Promise<{ width: number; height: number }>;
  scaleFactor(): Promise<number>;
  onResized(handler: () => void): Promise<Unlisten>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
}

export interface NativeTransport {
  /**
   * Runs an IPC command. Resolves to the command's JSON result (null for none); rejects with the
   * native error text unchanged.
   */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a native event; the handler receives the payload only, never an envelope. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  /** The main window's operations. */
  window: ShellWindow;
  /** Whether the shell's notification facility already holds the user's permission. */
  notificationPermissionGranted(): Promise<boolean>;
}

declare global {
  interface Window {
    __VESMARK_IPC__?: NativeTransport;
  }
}

export const TRANSPORT_GLOBAL = '__VESMARK_IPC__';

/** Thrown when the page runs outside the desktop shell. */
export class NoShellError extends Error {
  constructor() {
    super('error.windowControlsDesktopOnly');
    this.name = 'NoShellError';
  }
}

/** The shell's transport, or none when the page runs outside the desktop shell. */
export function shellTransport(): NativeTransport | undefined {
  return typeof window === 'undefined' ? undefined : window.__VESMARK_IPC__;
}

/** The shell's transport; rejects with NoShellError outside the desktop shell. */
export async function loadTransport(): Promise<NativeTransport> {
  const t = shellTransport();
  if (!t) throw new NoShellError();
  return t;
}
