// Injected into the real client's page, for three runs of the client on the same files. The first
// chooses TUN as the proxy handling (kept in the web view's local storage) so that the TUN options
// show; the second turns IPv6 on in the settings page and saves; the third reports what the native
// side and the settings page show after the restart. Each ends the client when done.
(async () => {
  try {
    if (!(await revealedWithTunHandling())) return;
    const stored = await ipc.invoke('get_client_setting', { key: 'networkSettings' });
    const restarted = stored?.tun?.ipv6Chosen === true;

    button(document.querySelector('nav[aria-label="Zorvantel"]'), 'Settings').click();
    const page = await until('the settings page', () => document.querySelector('.settings-page'));
    button(page.querySelector('.categories'), 'Network').click();
    const ipv6 = await until('the IPv6 switch', () => document.querySelector('[role=switch][aria-label="Resolve IPv6 addresses"]:not([disabled])'));
    if (restarted) {
      report({
        step: 'restarted',
        native: await ipc.invoke('load_network_settings'),
        switchOn: ipv6.getAttribute('aria-checked') === 'true',
        saveEnabled: !button(page, 'Save network settings').disabled,
      });
    } else {
      ipv6.click();
      const save = await until('the save button', () => {
        const b = button(page, 'Save network settings');
        return b && !b.disabled ? b : null;
      });
      save.click();
      const ask = await until('the confirmation', () => document.querySelector('dialog[open][role=alertdialog]'));
      button(ask, 'Save network settings').click();
      // Saved when the native settings carry the change, or failed when the page says why.
      let native = null;
      for (const end = Date.now() + 30000; Date.now() < end; await sleep(200)) {
        native = await ipc.invoke('load_network_settings').catch(() => null);
        if (native?.tun?.ipv6 || page.querySelector('.save-bar [role=alert]')) break;
      }
      report({ step: 'saved', native, error: page.querySelector('.save-bar [role=alert]')?.textContent ?? '' });
    }
    await sleep(300);
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
