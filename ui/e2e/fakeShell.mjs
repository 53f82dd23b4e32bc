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
  // The LAN service: records as the native side writes them; `opts.lan.fail` maps a command to the
  // error it rejects with, and `opts.lan.hold` lists commands that wait until the test releases them.
  const lan = {
    local: { alias: 'This Desk', fingerprint: 'f'.repeat(64), deviceType: 'desktop', port: 53317, ip: '192.168.77.10' },
    settings: { alias: 'This Desk', discoverable: true, acceptIncoming: true, autoAcceptTrusted: false, defaultSaveDir: '', maxConcurrent: 3 },
    devices: [],
    trusted: [],
    conversations: {},
    transfers: [],
    picked: [],
    clipboard: [],
    saveDirectory: null,
    syncPayload: '{"v":1,"subs":[]}',
    fail: {},
    hold: [],
    ...(opts.lan ?? {}),
  };
  const held = new Map();
  window.__fakeRelease = (cmd) => {
    const r = held.get(cmd);
    held.delete(cmd);
    r?.();
  };
  const lanCommand = (name, answer) => async (a) => {
    if (lan.hold.includes(name)) await new Promise((r) => held.set(name, r));
    if (lan.fail[name]) throw lan.fail[name];
    return answer(a);
  };
  Object.assign(handlers, {
    lan_start: lanCommand('lan_start', () => null),
    lan_stop: lanCommand('lan_stop', () => null),
    lan_get_local_device: lanCommand('lan_get_local_device', () => lan.local),
    lan_get_settings: lanCommand('lan_get_settings', () => lan.settings),
    lan_update_settings: lanCommand('lan_update_settings', (a) => (lan.settings = { ...a.settings })),
    lan_list_transfers: lanCommand('lan_list_transfers', () => lan.transfers),
    lan_list_trusted: lanCommand('lan_list_trusted', () => lan.trusted),
    lan_refresh_devices: lanCommand('lan_refresh_devices', () => {
      for (const h of listeners.get('lan://devices') ?? []) h(lan.devices);
      return null;
    }),
    lan_scan_subnet: lanCommand('lan_scan_subnet', () => null),
    lan_add_manual_device: lanCommand('lan_add_manual_device', (a) => ({ alias: 'Manual', fingerprint: 'm'.repeat(64), address: a.addr, port: 53317, deviceType: null, trusted: false })),
    lan_pair: lanCommand('lan_pair', (a) => {
      const d = lan.devices.find((x) => x.fingerprint === a.fingerprint);
      lan.trusted = [...lan.trusted, { fingerprint: a.fingerprint, alias: d?.alias ?? '', platform: null, autoAccept: false }];
      return null;
    }),
    lan_unpair: lanCommand('lan_unpair', (a) => ((lan.trusted = lan.trusted.filter((t) => t.fingerprint !== a.fingerprint)), null)),
    lan_get_conversation: lanCommand('lan_get_conversation', (a) => lan.conversations[a.fingerprint] ?? []),
    lan_send_text: lanCommand('lan_send_text', (a) => {
      const row = { id: `t${Date.now()}`, direction: 'send', peerAlias: '', peerFingerprint: a.fingerprint, fileName: '', size: 0, state: 'COMPLETED', finishedAt: Math.floor(Date.now() / 1000), savePath: null, text: a.text };
      lan.conversations[a.fingerprint] = [...(lan.conversations[a.fingerprint] ?? []), row];
      return row;
    }),
    lan_send_files: lanCommand('lan_send_files', (a) => a.paths.map((_, i) => `task-${i}`)),
    lan_pick_files: lanCommand('lan_pick_files', () => lan.picked),
    lan_clipboard_files: lanCommand('lan_clipboard_files', () => lan.clipboard),
    lan_respond_incoming: lanCommand('lan_respond_incoming', () => null),
    lan_respond_pair: lanCommand('lan_respond_pair', () => null),
    lan_respond_sync: lanCommand('lan_respond_sync', () => null),
    lan_sync_pull: lanCommand('lan_sync_pull', () => lan.syncPayload),
    lan_pause_transfer: lanCommand('lan_pause_transfer', () => null),
    lan_resume_transfer: lanCommand('lan_resume_transfer', () => null),
    lan_cancel_transfer: lanCommand('lan_cancel_transfer', () => null),
    lan_get_history: lanCommand('lan_get_history', () => []),
    lan_clear_history: lanCommand('lan_clear_history', () => null),
    lan_open_path: lanCommand('lan_open_path', () => null),
    lan_reveal_path: lanCommand('lan_reveal_path', () => null),
    lan_copy_file_to_clipboard: lanCommand('lan_copy_file_to_clipboard', () => null),
    lan_delete_file: lanCommand('lan_delete_file', (a) => {
      for (const fp of Object.keys(lan.conversations)) lan.conversations[fp] = lan.conversations[fp].filter((r) => r.id !== a.id);
      return null;
    }),
    lan_pick_save_directory: lanCommand('lan_pick_save_directory', () => lan.saveDirectory),
  });
  window.__fakeLan = lan;
  window.__fakeEmit = (event, payload) => {
    for (const h of [...(listeners.get(event) ?? [])]) h(payload);
  };
  window.__fakeListeners = (event) => listeners.get(event)?.size ?? 0;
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
