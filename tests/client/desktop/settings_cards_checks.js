// Injected into the real client's page: the settings page's shortcut card (record a combination with
// the keyboard, turn the shortcuts on, save) and its update card (the interval field typed into by the
// test, then a manual check against the test's loopback update server). The test takes a screenshot at each "shown" report.
(async () => {
  try {
    await until('the window', async () => true);
    const deadline = Date.now() + 90000;
    while (Date.now() < deadline && !(await ipc.invoke('plugin:window|is_visible'))) await sleep(100);
    await sleep(500);
    nav('Settings');
    await until('the settings page', () => button(document, 'Shortcuts'));
    button(document, 'Shortcuts').click();
    const field = await until('the shortcut fields', () => document.getElementById('shortcut-toggleRoute'));
    await until('the loaded card', () => !field.disabled);
    const panel = document.querySelector('[data-category="shortcuts"]');
    // A focused field records: it shows its prompt instead of the combination, once the page has drawn it.
    const stored = field.value;
    // What the field and the window went through, reported when the prompt never showed.
    const events = [];
    const note = (what) => () => events.push(what + (document.hasFocus() ? '' : ' (window not focused)'));
    field.addEventListener('focus', note('focus'));
    field.addEventListener('blur', note('blur'));
    window.addEventListener('blur', note('window blur'));
    window.addEventListener('focus', note('window focus'));
    // What the field shows once the page has drawn its focus (the page's own update is queued first).
    // Read then, because without a window manager the X focus can leave the window a moment later,
    // which blurs the field and ends the recording as it should.
    let drawn = null;
    field.addEventListener('focus', () => queueMicrotask(() => (drawn ??= field.value)), { once: true });
    field.focus();
    const recording = await until('the recording prompt', () => (drawn !== null && drawn !== stored && drawn) || (field.value !== stored && field.value), 10000)
      .catch(() => drawn ?? field.value);
    const unseen = recording === stored
      ? { events, active: document.activeElement?.id ?? null, windowFocused: document.hasFocus(), disabled: field.disabled }
      : null;
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'j', code: 'KeyJ', ctrlKey: true, altKey: true, bubbles: true }));
    await until('the recorded combination', () => field.value !== recording, 10000).catch(() => null);
    const toggle = panel.querySelector('button[role="switch"]');
    const wasOn = toggle.getAttribute('aria-checked');
    toggle.click();
    await until('the switch to turn', () => toggle.getAttribute('aria-checked') !== wasOn, 10000).catch(() => null);
    button(panel, 'Save shortcuts').click();
    await until('the saved status', () => text(panel.querySelector('.status')) === 'Shortcuts are active');
    const status = await ipc.invoke('load_shortcuts');
    report({
      step: 'shortcuts-shown', recording, unseen,
      values: ['showWindow', 'toggleConnection', 'toggleRoute'].map((n) => document.getElementById('shortcut-' + n).value),
      statusText: text(panel.querySelector('.status')), status,
    });
    await sleep(3000);

    button(document, 'Updates').click();
    const card = await until('the update card', () => document.querySelector('.update-card'));
    await until('the loaded update card', () => !button(card, 'Check for updates').disabled);

    // The interval field, typed into by the test through the X server; Tab commits each case.
    const interval = card.querySelector('#update-interval');
    const intervals = [];
    for (const typed of ['0', '169', '2.5', '', '12']) {
      interval.focus();
      const committed = new Promise((r) => interval.addEventListener('change', r, { once: true }));
      report({ step: 'interval-ready', typed });
      // Keys that never reach the field end the script with where the focus was, not a silent wait.
      if (!(await Promise.race([committed.then(() => true), sleep(60000).then(() => false)]))) {
        const at = document.activeElement;
        throw new Error(`no change for "${typed}": the field shows "${interval.value}", the focus is on ` +
          `${at?.id || at?.tagName || 'nothing'}, the window is ${document.hasFocus() ? '' : 'not '}focused`);
      }
      await sleep(300);
      await until('the saved or reset field', () => !interval.closest('fieldset').disabled);
      const stored = await ipc.invoke('get_client_setting', { key: 'appUpdateSettings' });
      intervals.push({ typed, shown: interval.value, stored: stored?.intervalHours ?? null, status: text(card.querySelector('.status')) });
    }
    report({ step: 'intervals', intervals });
    button(card, 'Check for updates').click();
    await until('the offer', () => card.querySelector('.offer'), 60000);
    report({ step: 'update-shown', offer: text(card.querySelector('.offer span')), notes: text(card.querySelector('.offer .notes')) });
    await sleep(3000);

    // Install: the card shows the download as it goes; the test serves a package that fails its
    // signature check, so nothing is installed and the card says why.
    const shown = [];
    const watch = new MutationObserver(() => {
      const line = text(card.querySelector('.progress-text'));
      if (line && shown[shown.length - 1] !== line) shown.push(line);
    });
    watch.observe(card, { subtree: true, childList: true, characterData: true });
    button(card.querySelector('.offer'), 'Install update').click();
    const ask = await until('the install question', () => openDialog('Install update'));
    button(ask, 'Install update').click();
    await until('the download to end', () => shown.length > 0 && !card.querySelector('.progress-text') && !button(card.querySelector('.offer'), 'Install update')?.disabled, 60000);
    watch.disconnect();
    report({ step: 'update-download', shown, card: text(card) });
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
