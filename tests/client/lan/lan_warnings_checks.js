// Injected into the real client whose LAN port another program holds, in a network with loopback only.
// While the port is held: a start fails and a settings save follows; once the test frees the port a
// start succeeds; after a stop another save follows; then the client ends.
(async () => {
  try {
    await until('the main window', () => document.querySelector('nav[aria-label="Zorvantel"]'));
    const held = await ipc.invoke('lan_start').then(() => 'started', (e) => String(e));
    const settings = await ipc.invoke('lan_get_settings');
    await ipc.invoke('lan_update_settings', { settings: { ...settings, alias: 'Held Port' } });
    report({ step: 'saved-while-held', start: held });
    let started = null;
    for (const deadline = Date.now() + 120000; !started && Date.now() < deadline; ) {
      started = await ipc.invoke('lan_start').then(() => true, async () => {
        await sleep(300);
        return null;
      });
    }
    if (!started) throw new Error('the receiver never started');
    report({ step: 'started' });
    await ipc.invoke('lan_stop');
    await ipc.invoke('lan_update_settings', { settings: { ...settings, alias: 'Stopped' } });
    report({ step: 'saved-after-stop' });
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
