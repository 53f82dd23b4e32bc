// Injected into the real client's page for the tray and shortcut flow. The page plays the interface:
// it pushes tray snapshots and saves shortcuts, and moves on each time the test's tray host chooses a
// menu entry (the choice arrives here as "tray://action"). The interface's own tray sync runs beside
// this script and sends its snapshot after its boot and after each tray action, so the script keeps
// re-applying its current snapshot until the next step.
(async () => {
  try {
    let current = null;
    setInterval(() => { if (current) ipc.invoke('sync_tray', { snapshot: current }).catch(() => {}); }, 300);
    const sync = async (snapshot) => {
      current = snapshot;
      return ipc.invoke('sync_tray', { snapshot });
    };
    const actions = [];
    await ipc.listen('tray://action', (p) => {
      const payload = typeof p === 'string' && p.startsWith('"') ? JSON.parse(p) : p;
      actions.push(payload);
      report({ step: 'action', payload });
    });
    const waitAction = async (want) => {
      await until('action ' + want, () => actions.includes(want), 120000);
      actions.splice(actions.indexOf(want), 1);
    };
    const nodes = [
      { id: 'vesmark:auto', name: 'Automatic', enabled: true },
      { id: 'n1', name: 'Tokyo & Osaka 01', enabled: true },
      { id: 'n2', name: 'Offline', enabled: false },
    ];
    const base = {
      showTraySpeed: true, mode: 'system', route: 'rule', node: 'Tokyo & Osaka 01 — a very long node name',
      selected: 'n1', nodes, profile: 'Work', ready: true, busy: false, labels: { connect: '连接', help: '' },
    };
    report({ step: 'synced', n: 'initial', answer: await sync(base) });
    await waitAction('global');

    const saved = await ipc.invoke('save_shortcuts', {
      config: { enabled: true, showWindow: '', toggleConnection: 'Control+Shift+X', toggleRoute: '' },
    });
    report({ step: 'shortcuts-saved', saved });
    await waitAction('toggle-connection');
    let refused = null;
    try {
      await ipc.invoke('save_shortcuts', {
        config: { enabled: true, showWindow: '', toggleConnection: 'Control+Shift+X', toggleRoute: 'Control+Alt+K' },
      });
    } catch (e) {
      refused = String(e);
    }
    report({ step: 'shortcut-refused', refused, status: await ipc.invoke('load_shortcuts') });

    const rows = [
      ['IDLE', { busy: false }], ['IDLE', { busy: true }], ['PREPARING', { busy: true }],
      ['CONNECTING', { busy: false }], ['CONNECTED', { busy: false }], ['CONNECTED', { busy: true }],
      ['RECONNECTING', { busy: false }], ['DISCONNECTING', { busy: false }], ['FAILED', { busy: false }],
      ['FAILED', { busy: false, ready: false }],
    ];
    for (const [phase, extra] of rows) {
      report({ phase });
      const answer = await sync({ ...base, ...extra });
      report({ step: 'synced', n: phase + ' ' + JSON.stringify(extra), answer });
      await waitAction('help');
    }
    report({ phase: 'IDLE' });
    report({ step: 'synced', n: 'speed-off', answer: await sync({ ...base, showTraySpeed: false }) });
    await waitAction('help');
    report({ step: 'done' });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
