// Injected into the client's page by the test hook. Each step reports one JSON line to the test.
(async () => {
  const ipc = window.__VESMARK_IPC__;
  const report = (o) => window.webkit.messageHandlers.vesmarkTest.postMessage(JSON.stringify(o));
  const outcome = async (p) => {
    try {
      return { ok: await p };
    } catch (e) {
      return { err: typeof e === 'string' ? e : `non-string rejection: ${e}` };
    }
  };
  try {
    // Local storage persists across runs: the relaunched client sees the first run's count.
    const runs = Number(localStorage.getItem('vesmark.test.runs') || '0');
    localStorage.setItem('vesmark.test.runs', String(runs + 1));
    if (runs > 0) {
      report({ pid: true });
      report({
        step: 'relaunched',
        runs,
        current: await outcome(ipc.invoke('plugin:deep-link|get_current')),
      });
      report({ exit: true });
      return;
    }

    await ipc.listen('connection://state', (snapshot) => report({ step: 'state-event', snapshot }));
    let links = 0;
    await ipc.listen('deep-link://new-url', async (urls) => {
      links += 1;
      // The interface reveals the window from its own listener, which may run after this one: wait for it.
      let visible = await outcome(ipc.invoke('plugin:window|is_visible'));
      for (let i = 0; i < 100 && visible.ok !== true; i += 1) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        visible = await outcome(ipc.invoke('plugin:window|is_visible'));
      }
      report({ step: `deep-link-${links}`, links: urls, visible });
      if (links === 1) {
        // The interface answers a deep link by revealing the main window; close only after that.
        await new Promise((resolve) => setTimeout(resolve, 1500));
        // The close button's road hides the window and keeps the client running.
        const closed = await outcome(ipc.invoke('plugin:window|close'));
        report({ step: 'closed', closed, visible: await outcome(ipc.invoke('plugin:window|is_visible')) });
      } else {
        await ipc.invoke('plugin:process|restart');
      }
    });
    report({ step: 'loaded', href: location.href, transport: typeof ipc.invoke });
    report({ step: 'snapshot', result: await outcome(ipc.invoke('connection_state')) });
    report({ step: 'acl-plugin', result: await outcome(ipc.invoke('plugin:window|set_always_on_top', { value: true })) });
    report({ step: 'acl-app', result: await outcome(ipc.invoke('detect_other_proxies')) });
    const raw = window.webkit.messageHandlers.vesmarkIpc;
    const rawOutcome = async (m) => {
      try {
        return JSON.parse(await raw.postMessage(m));
      } catch (e) {
        return { rejected: String(e) };
      }
    };
    report({ step: 'raw-not-json', result: await rawOutcome('not json') });
    report({ step: 'raw-no-name', result: await rawOutcome(JSON.stringify({ args: {} })) });
    report({ step: 'raw-object', result: await rawOutcome({ cmd: 'connection_state' }) });
    report({ step: 'raw-huge', result: await rawOutcome('x'.repeat(64 * 1024 * 1024 + 1)) });
    report({ step: 'after-bad-input', result: await outcome(ipc.invoke('connection_state')) });
    report({ step: 'show', result: await outcome(ipc.invoke('plugin:window|show')) });
    report({ step: 'visible', result: await outcome(ipc.invoke('plugin:window|is_visible')) });
    report({ step: 'position', result: await outcome(ipc.invoke('plugin:window|outer_position')) });
    report({ step: 'current-links', result: await outcome(ipc.invoke('plugin:deep-link|get_current')) });
    report({ emitState: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
