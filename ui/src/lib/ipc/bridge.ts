// The interface's side of the IPC boundary: every native command as a typed call and the native
// events with their delivery rules. Wrappers add nothing: they build the argument object, pass
// results and rejections through untouched, and leave out any argument the caller gave no value
// for, so the native side sees a missing key rather than a null it did not ask for.

import { createKeyedThrottle, createThrottle, type Throttle } from './throttle';
import { loadTransport, type NativeTransport, type Unlisten } from './transport';
import type {
  AppPolicy,
  Conflict,
  ConnectionMode,
  DelayResult,
  DiscoveredDevice,
  HistoryRow,
  ImportedRules,
  IncomingRequestView,
  LanAddress,
  LanSettingsView,
  LocalDeviceView,
  NetworkSettings,
  PairRequestView,
  PolicyResult,
  ProgressPayload,
  ServiceStatus,
  ShortcutConfig,
  ShortcutStatus,
  Snapshot,
  SpeedProgress,
  SpeedResult,
  SubscriptionDownload,
  TransferProgress,
  TransferTask,
  TraySnapshot,
  TrustedRow,
  UnlockReport,
  UpdateDownloadEvent,
  UpdateOffer,
} from './types';

export const SPEED_THROTTLE_MS = 100;
export const LAN_PROGRESS_THROTTLE_MS = 200;

type Args = Record<string, unknown>;

/** The argument object without the keys whose value is undefined. */
export function compactArgs(args: Args): Args {
  const out: Args = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

function makeCall(t: NativeTransport) {
  return <R>(command: string, args?: Args): Promise<R> =>
    (args === undefined ? t.invoke(command) : t.invoke(command, compactArgs(args))) as Promise<R>;
}

function makeListen(t: NativeTransport) {
  return <P>(event: string, handler: (payload: P) => void): Promise<Unlisten> =>
    t.listen(event, (payload) => handler(payload as P));
}

/** Subscribes through a throttle; ending the subscription drops whatever is still pending. */
async function listenThrottled<P>(
  t: NativeTransport,
  event: string,
  throttle: Throttle<P>,
): Promise<Unlisten> {
  const unlisten = await t.listen(event, (payload) => throttle.push(payload as P));
  return () => {
    throttle.cancel();
    unlisten();
  };
}

export function createBridge(t: NativeTransport) {
  const call = makeCall(t);
  const listen = makeListen(t);

  const connection = {
    state: () => call<Snapshot>('connection_state'),
    connect: (mode: ConnectionMode) => call<Snapshot>('connect', { mode }),
    disconnect: () => call<Snapshot>('disconnect'),
    setMode: (mode: ConnectionMode, config?: string) =>
      call<null>('set_connection_mode', { mode, config }),
    selectNode: (tag: string, selector?: string) => call<null>('select_node', { tag, selector }),
    onState: (handler: (snapshot: Snapshot) => void) => listen<Snapshot>('connection://state', handler),
    onProgress: (handler: (stage: string) => void) =>
      listen<ProgressPayload>('connection://progress', (p) => handler(p.stage)),
  };

  const profile = {
    save: (config: string) => call<null>('save_profile', { config }),
    mirror: (config: string) => call<null>('mirror_profile', { config }),
    clear: () => call<null>('clear_profile'),
  };

  const network = {
    loadSettings: () => call<NetworkSettings>('load_network_settings'),
    saveSettings: (settings: NetworkSettings) =>
      call<NetworkSettings>('save_network_settings', { settings }),
    proxyDiagnostics: () => call<string>('proxy_diagnostics'),
    flushDnsCache: () => call<null>('flush_dns_cache'),
    inspectProxyPort: () => call<Conflict | null>('inspect_proxy_port'),
    releaseProxyPort: (token: string) => call<null>('release_proxy_port', { token }),
    setApplicationPolicy: (app: string, policy: AppPolicy) =>
      call<PolicyResult>('set_application_policy', { app, policy }),
  };

  const subscription = {
    fetchProvider: (
      url: string,
      headers: Record<string, string>,
      maxAge: number,
      force: boolean,
      format?: string | null,
      behavior?: string | null,
      sizeLimit?: number | null,
    ) =>
      call<string>('fetch_provider', { url, headers, maxAge, force, format, behavior, sizeLimit }),
    fetch: (url: string) => call<string>('fetch_subscription', { url }),
    fetchDetails: (url: string) => call<SubscriptionDownload>('fetch_subscription_details', { url }),
    convert: (raw: string) => call<string>('convert_subscription', { raw }),
    validate: (config: string) => call<null>('validate_subscription', { config }),
    load: () => call<string>('load_subscriptions'),
    save: (data: string) => call<null>('save_subscriptions', { data }),
  };

  const probe = {
    node: (host: string, port: number) => call<number>('probe_node', { host, port }),
    begin: (config: string, tags: string[]) => call<string>('begin_probe', { config, tags }),
    unlock: (session: string, tag: string, services: string[]) =>
      call<UnlockReport>('probe_unlock', { session, tag, services }),
    delay: (session: string, tag: string) => call<DelayResult>('probe_delay', { session, tag }),
    speed: (session: string, tag: string) => call<SpeedResult>('probe_speed', { session, tag }),
    speedUp: (session: string, tag: string) => call<SpeedResult>('probe_speed_up', { session, tag }),
    end: (session: string) => call<null>('end_probe', { session }),
    onSpeedProgress: (handler: (p: SpeedProgress) => void) =>
      listenThrottled(t, 'probe://speed', createThrottle(SPEED_THROTTLE_MS, handler)),
    onSpeedUpProgress: (handler: (p: SpeedProgress) => void) =>
      listenThrottled(t, 'probe://speed-up', createThrottle(SPEED_THROTTLE_MS, handler)),
  };

  const lan = {
    getLocalDevice: () => call<LocalDeviceView>('lan_get_local_device'),
    addManualDevice: (addr: string) => call<DiscoveredDevice>('lan_add_manual_device', { addr }),
    getSettings: () => call<LanSettingsView>('lan_get_settings'),
    updateSettings: (settings: LanSettingsView) =>
      call<LanSettingsView>('lan_update_settings', { settings }),
    refreshDevices: () => call<null>('lan_refresh_devices'),
    scanSubnet: () => call<null>('lan_scan_subnet'),
    listTransfers: () => call<TransferTask[]>('lan_list_transfers'),
    sendFiles: (fingerprint: string, paths: string[]) =>
      call<string[]>('lan_send_files', { fingerprint, paths }),
    sendText: (fingerprint: string, text: string) =>
      call<HistoryRow>('lan_send_text', { fingerprint, text }),
    respondIncoming: (task: string, accept: boolean, dir?: string | null) =>
      call<null>('lan_respond_incoming', { task, accept, dir }),
    pair: (fingerprint: string) => call<null>('lan_pair', { fingerprint }),
    respondPair: (request: string, accept: boolean) =>
      call<null>('lan_respond_pair', { request, accept }),
    syncPull: (fingerprint: string) => call<string>('lan_sync_pull', { fingerprint }),
    respondSync: (request: string, accept: boolean, payload: string) =>
      call<null>('lan_respond_sync', { request, accept, payload }),
    listTrusted: () => call<TrustedRow[]>('lan_list_trusted'),
    unpair: (fingerprint: string) => call<null>('lan_unpair', { fingerprint }),
    getConversation: (fingerprint: string) =>
      call<HistoryRow[]>('lan_get_conversation', { fingerprint }),
    openPath: (path: string) => call<null>('lan_open_path', { path }),
    revealPath: (path: string) => call<null>('lan_reveal_path', { path }),
    deleteFile: (id: string, path?: string | null) => call<null>('lan_delete_file', { id, path }),
    copyFileToClipboard: (path: string) => call<null>('lan_copy_file_to_clipboard', { path }),
    clipboardFiles: () => call<string[]>('lan_clipboard_files'),
    pauseTransfer: (task: string) => call<null>('lan_pause_transfer', { task }),
    resumeTransfer: (task: string) => call<null>('lan_resume_transfer', { task }),
    cancelTransfer: (task: string) => call<null>('lan_cancel_transfer', { task }),
    getHistory: () => call<HistoryRow[]>('lan_get_history'),
    clearHistory: () => call<null>('lan_clear_history'),
    start: () => call<null>('lan_start'),
    stop: () => call<null>('lan_stop'),
    pickFiles: () => call<string[]>('lan_pick_files'),
    pickSaveDirectory: () => call<string | null>('lan_pick_save_directory'),
    onDevices: (h: (devices: DiscoveredDevice[]) => void) => listen('lan://devices', h),
    onIncoming: (h: (request: IncomingRequestView) => void) => listen('lan://incoming', h),
    onTransfer: (h: (task: TransferTask) => void) => listen('lan://transfer', h),
    onProgress: (h: (progress: TransferProgress) => void) =>
      listenThrottled(
        t,
        'lan://progress',
        createKeyedThrottle<TransferProgress>(LAN_PROGRESS_THROTTLE_MS, (p) => String(p?.taskId), h),
      ),
    onText: (h: (row: HistoryRow) => void) => listen('lan://text', h),
    onPair: (h: (request: PairRequestView) => void) => listen('lan://pair', h),
    onSync: (h: (request: PairRequestView) => void) => listen('lan://sync', h),
  };

  const log = {
    read: () => call<string[]>('read_logs'),
  };

  return Object.freeze({ connection, profile, network, subscription, probe, lan, log });
}

export type Bridge = ReturnType<typeof createBridge>;

/** Commands that stores and pages call without the grouped bridge, with the same call rules. */
export function createCommands(t: NativeTransport) {
  const call = makeCall(t);
  const listen = makeListen(t);
  return Object.freeze({
    getClientSetting: (key: string) => call<unknown>('get_client_setting', { key }),
    setClientSetting: (key: string, value: unknown) => call<null>('set_client_setting', { key, value }),
    sendDesktopNotification: (title: string, body: string) =>
      call<null>('send_desktop_notification', { title, body }),
    openExternal: (url: string) => call<null>('open_external', { url }),
    takeCrashRecovery: () => call<boolean>('take_crash_recovery'),
    syncTray: (snapshot: TraySnapshot) => call<boolean>('sync_tray', { snapshot }),
    tunServiceStatus: () => call<ServiceStatus>('tun_service_status'),
    installTunService: () => call<ServiceStatus>('install_tun_service'),
    uninstallTunService: () => call<ServiceStatus>('uninstall_tun_service'),
    validateSubscription: (config: string) => call<null>('validate_subscription', { config }),
    importCustomRules: (url: string | null, viaProxy: boolean) =>
      call<ImportedRules | null>('import_custom_rules', { url, viaProxy }),
    checkAppUpdate: (endpoint: string, downloadBase: string, viaProxy: boolean) =>
      call<UpdateOffer | null>('check_app_update', { endpoint, downloadBase, viaProxy }),
    // The native updater verifies the package's signature before keeping it; install needs that.
    // `elevated`: the user agreed to install through the privilege prompt (a prefix they cannot write).
    downloadUpdate: (rid: number, elevated = false) => call<null>('plugin:updater|download', { rid, elevated }),
    // What a download has brought so far: "Started" with the announced length, then "Progress" pieces.
    onUpdateDownload: (h: (e: UpdateDownloadEvent) => void) => listen<UpdateDownloadEvent>('updater://download', h),
    installUpdate: (rid: number, elevated = false) => call<null>('plugin:updater|install', { rid, elevated }),
    closeUpdate: (rid: number) => call<null>('plugin:resources|close', { rid }),
    relaunch: () => call<null>('plugin:process|restart'),
    // Ends the program as the tray's Quit does.
    quit: () => call<null>('plugin:process|exit'),
    connectionTraffic: () => call<unknown>('connection_traffic'),
    setConnectionWatch: (kind: string, on: boolean, ticket: number) =>
      call<null>('set_connection_watch', { kind, on, ticket }),
    getExitInfo: (viaProxy?: boolean) => call<unknown>('get_exit_info', { viaProxy }),
    getAutoSelection: () => call<unknown>('get_auto_selection'),
    listConnections: () => call<unknown>('list_connections'),
    networkCheck: () => call<unknown>('network_check'),
    unlockCancel: () => call<null>('unlock_cancel'),
    applicationIcon: (app: string) => call<number[] | null>('application_icon', { app }),
    closeConnections: (session: number, id: string | null) =>
      call<null>('close_connections', { session, id }),
    unlockCheck: (nodeId: string, services: string[], refresh: boolean) =>
      call<UnlockReport>('unlock_check', { nodeId, services, refresh }),
    saveQualityReport: (png: number[]) => call<boolean>('save_quality_report', { png }),
    saveLogs: (text: string, fileName: string) => call<boolean>('save_logs', { text, fileName }),
    logDirectory: () => call<string>('log_directory'),
    openLogDirectory: () => call<null>('open_log_directory'),
    getLanAddresses: () => call<LanAddress[]>('get_lan_addresses'),
    loadShortcuts: () => call<ShortcutStatus>('load_shortcuts'),
    saveShortcuts: (config: ShortcutConfig) => call<ShortcutStatus>('save_shortcuts', { config }),
    setShortcutRecording: (recording: boolean) =>
      call<null>('set_shortcut_recording', { recording }),
    onTrayAction: (h: (action: string) => void) => listen<string>('tray://action', h),
    onDeepLink: (h: (urls: string[]) => void) => listen<string[]>('deep-link://new-url', h),
    // Shell operations the page calls by their plugin names.
    platformLog: (level: number, message: string) => call<null>('plugin:log|log', { level, message }),
    appVersion: () => call<string>('plugin:app|version'),
    autostartEnabled: () => call<boolean>('plugin:autostart|is_enabled'),
    autostartEnable: () => call<null>('plugin:autostart|enable'),
    autostartDisable: () => call<null>('plugin:autostart|disable'),
    currentDeepLinks: () => call<string[] | null>('plugin:deep-link|get_current'),
    registerDeepLinkScheme: (scheme: string) => call<null>('plugin:deep-link|register', { protocol: scheme }),
    startDragging: () => call<null>('plugin:window|start_dragging'),
    internalToggleMaximize: () => call<null>('plugin:window|internal_toggle_maximize'),
  });
}

export type Commands = ReturnType<typeof createCommands>;

// Creation is shared by every caller; a failed creation is handed to the caller that asked and
// forgotten, so the next request tries again.
let loader: () => Promise<NativeTransport> = loadTransport;
let transportPromise: Promise<NativeTransport> | null = null;
let bridgePromise: Promise<Bridge> | null = null;
let commandsPromise: Promise<Commands> | null = null;

function transport(): Promise<NativeTransport> {
  if (!transportPromise) {
    const p = loader();
    transportPromise = p;
    p.catch(() => {
      if (transportPromise === p) transportPromise = null;
    });
  }
  return transportPromise;
}

function memo<T>(get: () => Promise<T> | null, set: (p: Promise<T> | null) => void, make: (t: NativeTransport) => T) {
  let p = get();
  if (!p) {
    p = transport().then(make);
    const mine = p;
    set(mine);
    mine.catch(() => {
      if (get() === mine) set(null);
    });
  }
  return p;
}

/** The shared bridge; created on first use. */
export function bridge(): Promise<Bridge> {
  return memo(
    () => bridgePromise,
    (p) => (bridgePromise = p),
    createBridge,
  );
}

/** The commands called without the grouped bridge; created on first use. */
export function commands(): Promise<Commands> {
  return memo(
    () => commandsPromise,
    (p) => (commandsPromise = p),
    createCommands,
  );
}

/** The raw transport (window operations, notification permission). */
export function nativeTransport(): Promise<NativeTransport> {
  return transport();
}

/** Replaces how the transport is obtained (tests, the component gallery) and forgets the bridge. */
export function setTransportLoader(load: () => Promise<NativeTransport>): void {
  loader = load;
  transportPromise = null;
  bridgePromise = null;
  commandsPromise = null;
}
