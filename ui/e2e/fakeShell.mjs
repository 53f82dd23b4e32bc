// A stand-in for the desktop shell inside the browser page: the transport object the shell would
// install, answering the boot's commands from the given state. Serialised into the page with
// addInitScript, so it must not reference anything outside itself.
export function installFakeShell(opts) {
  const settings = new Map(Object.entries(opts.settings ?? {}));
  const listeners = new Map();
  let state = { mode: 'system', phase: 'IDLE', message: 'native.subscriptionSaved', logs: [], blocked: false, guarded: false, ...opts.state };
  const calls = [];
  let autostart = false;
  const push = (patch) => {
    state = { ...state, ...patch };
    for (const h of listeners.get('connection://state') ?? []) h({ ...state });
    return { ...state };
  };
  const handlers = {
    get_client_setting: (a) => (settings.has(a.key) ? settings.get(a.key) : null),
    set_client_setting: (a) => (settings.set(a.key, a.value), null),
    connection_state: () => ({ ...state }),
    read_logs: () => window.__fakeLogs ?? opts.logs ?? [],
    save_profile: () => null,
    mirror_profile: () => null,
    inspect_proxy_port: () => null,
    connect: (a) => push({ phase: 'CONNECTED', mode: a.mode, message: 'status.ready' }),
    disconnect: () => push({ phase: 'IDLE', message: 'native.disconnected', blocked: false, guarded: false }),
    set_connection_mode: () => null,
    take_crash_recovery: () => false,
    tun_service_status: () => ({ ready: true, running: false, outdated: false, message: 'native.tunServiceReady' }),
    proxy_diagnostics: () => 'native.systemProxyDisabled',
    load_network_settings: () => opts.network ?? { proxyPort: 2080, allowLan: false },
    save_network_settings: (a) => a.settings,
    log_directory: () => (opts.logDirectory ? opts.logDirectory : Promise.reject('native.logDirectoryUnavailable')),
    open_log_directory: () => null,
    load_subscriptions: () => opts.subscriptions ?? 'null',
    save_subscriptions: () => null,
    send_desktop_notification: () => null,
    connection_traffic: () => opts.traffic ?? { running: false, downloadSpeed: 0, uploadSpeed: 0, downloadTotal: 0, uploadTotal: 0, history: [] },
    set_connection_watch: () => null,
    get_exit_info: (a) => (opts.exit ? { ...opts.exit, viaProxy: a.viaProxy } : Promise.reject('native.exitIpQueryFailed')),
    'plugin:log|log': () => null,
    'plugin:app|version': () => '0.1.0',
    'plugin:autostart|is_enabled': () => autostart,
    'plugin:autostart|enable': () => ((autostart = true), null),
    'plugin:autostart|disable': () => ((autostart = false), null),
    'plugin:deep-link|get_current': () => null,
    'plugin:window|start_dragging': () => null,
  };
  const noop = async () => {};
  window.__fakeCalls = calls;
  window.__fakePush = push;
  window.__VESMARK_IPC__ = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const h = handlers[cmd];
      if (!h) throw `unknown command ${cmd}`;
      return await h(args ?? {});
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    notificationPermissionGranted: async () => false,
    window: {
      show: async () => calls.push({ cmd: 'window.show' }),
      unminimize: noop,
      setFocus: noop,
      isMaximized: async () => false,
      unmaximize: noop,
      isFullscreen: async () => false,
      setResizable: noop,
      setSize: noop,
      setMinSize: noop,
      center: noop,
      innerSize: async () => ({ width: 1100, height: 760 }),
      scaleFactor: async () => 1,
      onResized: async () => () => {},
      minimize: async () => calls.push({ cmd: 'window.minimize' }),
      toggleMaximize: noop,
      close: noop,
    },
  };
}
