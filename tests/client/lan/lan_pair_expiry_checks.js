// Injected into the real client that a device asks to pair with and nobody answers: the page shows the
// request, leaves it unanswered, and reports every notice shown from the request until the dialog has
// gone and the page has answered one more command.
(async () => {
  try {
    await until('the main window', () => document.querySelector('nav[aria-label="Zorvantel"]'));
    nav('LAN');
    let local = null;
    for (const deadline = Date.now() + 120000; !local && Date.now() < deadline; ) {
      local = await ipc.invoke('lan_start').then(() => ipc.invoke('lan_get_local_device'), () => null);
      if (!local) await sleep(300);
    }
    if (!local) throw new Error('the receiver never started');
    report({ step: 'ready', fingerprint: local.fingerprint });
    const seen = [];
    const watch = setInterval(() => {
      for (const n of document.querySelectorAll('.app-notice')) {
        const entry = { kind: [...n.classList].filter((c) => c !== 'app-notice').join(' '), body: text(n.querySelector('.body')) };
        if (!seen.some((s) => s.kind === entry.kind && s.body === entry.body)) seen.push(entry);
      }
    }, 50);
    const shown = await until('the pairing request', () => openDialog('Pairing request'), 180000);
    report({ step: 'request-shown', subtitle: text(shown.querySelector('.subtitle, p')) });
    await until('the request to leave', () => !openDialog('Pairing request'), 120000);
    // One more round trip: a refused automatic decline would have been answered and shown by now.
    await ipc.invoke('lan_get_settings');
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    clearInterval(watch);
    report({ step: 'request-gone', notices: seen, dialogs: [...document.querySelectorAll('dialog[open] h2')].map((h) => text(h)) });
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
