// Injected into the installed client's page, in every launch; the test puts `params` in front of it.
// The first launch (checks through the proxy still off): with `params.subUrl`, imports that
// subscription, connects through its node and turns checking through the proxy on; then checks, installs
// the offered update and reports each progress line as it shows. The update relaunches the client; that
// launch (checks through the proxy on) waits for the connection to come back by itself, disconnects and
// closes the window, which ends the program while no tray host could show the icon. An installation
// the user cannot write asks whether to install as an administrator, answered from `params.admin` one
// attempt after another; an update the installation did not take is reported with the card's texts.
(async () => {
  const heading = () => text(document.querySelector('.home-page h2'));
  try {
    await until('the home page', () => document.querySelector('.home-page h2'), 120000);
    while (!(await ipc.invoke('plugin:window|is_visible'))) await sleep(100);
    report({ pid: true });
    const settings = await ipc.invoke('get_client_setting', { key: 'appUpdateSettings' });
    if (settings?.viaProxy === true) {
      await until('the reconnect', () => heading() === 'Connected', 180000);
      const resume = await ipc.invoke('get_client_setting', { key: 'appUpdateResume' });
      report({ step: 'reconnected', heading: heading(), resume });
      const home = await until('the home page', () => document.querySelector('.home-page'));
      button(home, 'Disconnect').click();
      await until('the disconnect', () => heading() === 'Disconnected', 60000);
      report({ step: 'closing' });
      await ipc.invoke('plugin:window|close');
      return;
    }

    if (params.subUrl) {
      const { alert } = await addSubscription('Release Route', params.subUrl);
      if (alert) throw new Error('the import failed: ' + alert);
      nav('Overview');
      const homePage = await until('the home page', () => document.querySelector('.home-page'));
      await holdSegment(homePage, 'Manual proxy');
      await holdSegment(homePage, 'Global');
      await connectAndSettle(homePage);
      report({ step: 'connected', heading: heading() });
    }
    nav('Settings');
    await until('the settings page', () => button(document, 'Updates'));
    button(document, 'Updates').click();
    const card = await until('the update card', () => document.querySelector('.update-card'));
    const check = () => button(card, 'Check for updates');
    await until('the loaded card', () => !check().disabled);
    if (params.subUrl) {
      const via = card.querySelector('button[role="switch"][aria-label="Check through the proxy"]');
      via.click();
      await until('the saved switch', () => via.getAttribute('aria-checked') === 'true' && text(card.querySelector('.status')) === 'Update settings saved');
    }
    await until('an idle check button', () => !check().disabled);
    check().click();
    await until('the offer', () => card.querySelector('.offer'), 60000);
    report({ step: 'offered', offer: text(card.querySelector('.offer span')) });

    let last = '';
    new MutationObserver(() => {
      const line = text(card.querySelector('.progress-text'));
      if (line && line !== last) report({ step: 'progress', line: (last = line) });
    }).observe(card, { subtree: true, childList: true, characterData: true });
    // One attempt per answer to the administrator question (`params.admin`), or one without it.
    const answers = params.admin ?? [null];
    let previous = '';
    for (const [attempt, answer] of answers.entries()) {
      button(card.querySelector('.offer'), 'Install update').click();
      const ask = await until('the install question', () => openDialog('Install update'));
      button(ask, 'Install update').click();
      if (answer) {
        const admin = await until('the administrator question', () => openDialog('Install as administrator'), 60000);
        report({ step: 'asked', attempt, body: text(admin.querySelector('#confirmation-body')) });
        button(admin, answer === 'agree' ? 'Install as administrator' : 'Cancel').click();
      }
      // Installed, the page goes with the process; refused, the card comes back with the reason.
      await until('the installation to end', () => !card.querySelector('.progress-text') && text(card.querySelector('.status')) &&
        text(card.querySelector('.status')) !== previous && !button(card.querySelector('.offer'), 'Install update')?.disabled, 180000);
      previous = text(card.querySelector('.status'));
      report({ step: attempt === 0 ? 'refused' : 'refused-again', status: previous });
    }
  } catch (e) {
    report({ step: 'script-failed', error: String(e), heading: heading() });
  }
})();
