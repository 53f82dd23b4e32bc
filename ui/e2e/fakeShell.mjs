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
    // As the native side: the dialog's choice (opts.saveLogs: 'cancel' or 'fail'), the name's last part
    // offered, an empty name or a text over 8 MiB refused before any dialog.
    save_logs: (a) => {
      const name = String(a.fileName).split('/').pop();
      if (!name || name === '.' || name === '..' || new TextEncoder().encode(a.text).length > 8388608) return Promise.reject('logs.exportFailed');
      if (opts.saveLogs === 'cancel') return false;
      if (opts.saveLogs === 'fail') return Promise.reject('logs.exportFailed');
      window.__savedLogs = { text: a.text, fileName: name };
      return true;
    },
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
    'plugin:process|exit': () => null,
  };
  // The updater as the native side answers: `opts.update.offer` is the manifest's version and notes (none:
  // up to date); `prefix` the installation's folder, `writable` whether the user may change it, and
  // `prompt` the privilege prompt ('grant', 'dismiss', or absent when the system has none). A download
  // is refused before anything is fetched where the prefix is not writable (asking first when the
  // prompt could install it), and only a downloaded, verified handle is installed.
  const update = { offer: null, prefix: '/home/user/.local', writable: true, prompt: null, size: 10485760, ...(opts.update ?? {}) };
  const handles = new Map();
  let nextRid = 1;
  const message = (key, values) => JSON.stringify({ key, values });
  const access = (elevated) => {
    if (update.writable) return null;
    if (!update.prompt) return message('updates.prefixNotWritable', { path: update.prefix });
    return elevated ? null : message('updates.needsAdministrator', { path: update.prefix });
  };
  const https = (u) => {
    try {
      const url = new URL(u);
      return url.protocol === 'https:' && url.hostname !== '' && !url.username && !url.password && !url.hash;
    } catch {
      return false;
    }
  };
  const handle = (a) => {
    if (typeof a.rid !== 'number' || a.rid < 0) throw 'invalid args `rid`: expected an update handle';
    const h = handles.get(a.rid);
    if (!h) throw 'the update handle is no longer valid';
    return h;
  };
  window.__fakeUpdate = update;
  Object.assign(handlers, {
    check_app_update: (a) => {
      if (a.viaProxy && state.phase !== 'CONNECTED') throw 'customRules.proxyRequired';
      if (a.endpoint.trim() && !https(a.endpoint.trim())) throw 'customRules.invalidUrl';
      if (a.downloadBase.trim() && !https(a.downloadBase.trim())) throw 'customRules.invalidUrl';
      if (!update.offer) return null;
      const rid = nextRid++;
      handles.set(rid, { verified: false });
      return { body: update.offer.notes ?? null, currentVersion: '0.1.0', rawJson: { version: update.offer.version }, rid, version: update.offer.version };
    },
    'plugin:updater|download': (a) => {
      const h = handle(a);
      const refused = access(a.elevated === true);
      if (refused) throw refused;
      for (const h2 of listeners.get('updater://download') ?? []) h2({ rid: a.rid, event: 'Started', data: { contentLength: update.size } });
      for (const h2 of listeners.get('updater://download') ?? []) h2({ rid: a.rid, event: 'Progress', data: { chunkLength: update.size } });
      h.verified = true;
      return null;
    },
    'plugin:updater|install': (a) => {
      const h = handle(a);
      const verified = h.verified;
      h.verified = false;
      if (!verified) throw 'the update has not been downloaded and verified';
      const refused = access(a.elevated === true);
      if (refused) throw refused;
      if (!update.writable && update.prompt === 'dismiss') throw 'updates.elevationRefused';
      update.installed = true;
      return null;
    },
    'plugin:resources|close': (a) => {
      if (typeof a.rid !== 'number' || a.rid < 0) throw 'invalid args `rid`: expected an update handle';
      handles.delete(a.rid);
      return null;
    },
    'plugin:process|restart': () => null,
  });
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
    const at = Date.now();
    if (lan.hold.includes(name)) await new Promise((r) => held.set(name, r));
    if (lan.fail[name]) throw lan.fail[name];
    return answer(a, at);
  };
  // Requests the service holds, as the native approver does: an answer finds its request only once and
  // only within the request's time limit (30 s for pairing and sync, 120 s for offers); otherwise the
  // native side refuses it with its protocol error.
  const waiting = new Map();
  const limits = { 'lan://pair': 30_000, 'lan://sync': 30_000, 'lan://incoming': 120_000 };
  const respond = (id, at) => {
    const w = waiting.get(id);
    waiting.delete(id);
    if (!w || at - w.at >= w.limit) throw 'native.lanError';
    return null;
  };
  const transferRow = (t) => {
    for (const h of [...(listeners.get('lan://transfer') ?? [])]) h({ ...t });
  };
  const restate = (t, state) => {
    lan.transfers = lan.transfers.map((x) => (x === t ? { ...t, state } : x));
    transferRow({ ...t, state });
  };
  // A task that ends leaves the list; a received file that did not arrive keeps no path.
  const end = (t, state) => {
    lan.transfers = lan.transfers.filter((x) => x !== t);
    transferRow({ ...t, state, savePath: t.direction === 'receive' ? null : t.savePath });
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
    lan_respond_incoming: lanCommand('lan_respond_incoming', (a, at) => respond(a.task, at)),
    lan_respond_pair: lanCommand('lan_respond_pair', (a, at) => respond(a.request, at)),
    lan_respond_sync: lanCommand('lan_respond_sync', (a, at) => respond(a.request, at)),
    // A peer answers a sync only from a device it is paired with; any other is refused without asking.
    lan_sync_pull: lanCommand('lan_sync_pull', (a) => {
      if (lan.devices.some((d) => d.fingerprint === a.fingerprint && !d.trusted)) throw 'native.lanRejected';
      return lan.syncPayload;
    }),
    // Transfer control as the native service answers it: a pause holds an outgoing upload and cancels
    // an incoming one; a cancel ends any listed task, paused ones included, and never fails; a resume
    // takes a paused task only, and one whose file is gone (`opts.lan.missing` lists such paths) ends
    // FAILED with the service's error.
    lan_pause_transfer: lanCommand('lan_pause_transfer', (a) => {
      const t = lan.transfers.find((x) => x.id === a.task && x.state === 'TRANSFERRING');
      if (!t) throw 'native.lanError';
      if (t.direction === 'receive') end(t, 'CANCELED');
      else restate(t, 'PAUSED');
      return null;
    }),
    lan_resume_transfer: lanCommand('lan_resume_transfer', (a) => {
      const t = lan.transfers.find((x) => x.id === a.task && x.direction === 'send' && x.state === 'PAUSED');
      if (!t) throw 'native.lanError';
      if (lan.missing?.includes(t.savePath)) {
        end(t, 'FAILED');
        throw 'native.lanError';
      }
      restate(t, 'TRANSFERRING');
      return null;
    }),
    lan_cancel_transfer: lanCommand('lan_cancel_transfer', (a) => {
      const t = lan.transfers.find((x) => x.id === a.task && (x.state === 'TRANSFERRING' || x.state === 'PAUSED'));
      if (t) end(t, 'CANCELED');
      return null;
    }),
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
    const id = payload?.requestId ?? payload?.taskId;
    if (limits[event] && id && !waiting.has(id)) waiting.set(id, { at: Date.now(), limit: limits[event] });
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
