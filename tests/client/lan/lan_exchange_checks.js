// Injected into each of two real clients on one link. The sender names itself through the LAN settings
// dialog, adds the receiver by its address, pairs with it, sends a text, then the file on the display's
// clipboard (the Paste item of the sent text's menu) and a second one through the Send files button and
// the desktop's file chooser, which it resends after the receiver declined it once; the receiver, known
// by its host name, accepts the pairing and the files in its dialogs and opens the conversation to see
// the text. Everything is done by clicking the page's own
// controls. window.VESMARK_LAN = { role, name, peerAddress, peerName, text, fileName, secondFileName }.
(async () => {
  const cfg = window.VESMARK_LAN;
  const notices = () => [...document.querySelectorAll('.app-notice .body')].map((n) => text(n));
  const page = () => document.querySelector('.lan-page');
  const tools = () => page()?.querySelector('.tools');
  const group = (name) => page()?.querySelector(`section[data-group="${name}"]`);
  const deviceIn = (name, alias) => [...(group(name)?.querySelectorAll('.device') ?? [])].find((d) => text(d.querySelector('.alias')) === alias);
  const timelineRows = () =>
    [...(page()?.querySelectorAll('.timeline .line') ?? [])].map((l) => ({
      sent: l.classList.contains('sent'),
      live: l.dataset.live === 'true',
      text: l.querySelector('.bubble.text') ? l.querySelector('.bubble.text').textContent : null,
      file: text(l.querySelector('.bubble.file .name')),
      sub: text(l.querySelector('.bubble.file .file-info .sub')),
    }));
  const chatHead = () => ({ alias: text(page()?.querySelector('.chat-head .alias')), sub: text(page()?.querySelector('.chat-head .sub')) });
  // A report with `shot` has the test take a screenshot of this window; the pause lets it catch what
  // the step shows before the next click changes it.
  const settle = () => sleep(1500);
  const pressInDialog = async (title, label) => {
    const d = await until(`the dialog "${title}"`, () => openDialog(title));
    const b = await until(`an enabled "${label}" in "${title}"`, () => {
      const found = button(d, label);
      return found && !found.disabled && found;
    });
    b.click();
    return d;
  };

  try {
    await until('the main window', () => document.querySelector('nav[aria-label="Zorvantel"]'));
    nav('LAN');
    await until('the LAN page to start', () => {
      const refresh = tools() && button(tools(), 'Refresh');
      return refresh && !refresh.disabled && page().querySelector('.side-head .dot');
    });

    // The sender renames itself through the settings dialog; its requests carry the new name. (This
    // device's own server answers with the name it started with until the service starts again, so
    // the receiver keeps its host name.)
    if (cfg.role === 'sender') {
      button(tools(), 'Settings').click();
      const settings = await until('the settings dialog', () => openDialog('Settings'));
      fill(settings.querySelector('input[type=text]'), cfg.name);
      await pressInDialog('Settings', 'Save');
      await until('the settings dialog to close', () => !openDialog('Settings'));
      await until('the saved notice', () => notices().includes('Saved'));
    }
    const local = await ipc.invoke('lan_get_local_device');
    report({ step: 'named', alias: local.alias, fingerprint: local.fingerprint, port: local.port });

    if (cfg.role === 'sender') {
      // Manual connect by address; the receiver then shows among the nearby devices.
      // The page closes its menus when the window resizes, which the window may still do this early
      // on a virtual display: the sheet is opened again until it stays.
      const manual = await until('the add sheet', () => {
        if (!page().querySelector('.sheet')) button(tools(), 'Add device').click();
        return [...page().querySelectorAll('.sheet button')].find((b) => text(b) === 'Manual connect');
      });
      manual.click();
      const add = await until('the add dialog', () => openDialog('Add device'));
      fill(add.querySelector('input'), cfg.peerAddress);
      await pressInDialog('Add device', 'Add device');
      // On a loaded machine the receiver's service may not answer yet: the page tells of the failure and
      // keeps the dialog open, and the address is added again, as a person would.
      let lastTry = Date.now();
      const failures = [];
      await until('the add dialog to close', () => {
        const d = openDialog('Add device');
        if (!d) return true;
        for (const n of notices()) if (!failures.includes(n)) failures.push(n);
        const again = button(d, 'Add device');
        if (again && !again.disabled && Date.now() - lastTry > 5000) {
          lastTry = Date.now();
          again.click();
        }
        return false;
      }, 120000).catch((e) => {
        throw new Error(e.message + ' (notices: ' + JSON.stringify(failures) + ')');
      });
      const nearby = await until('the peer among the nearby devices', () => deviceIn('nearby', cfg.peerName));
      report({ step: 'nearby', shot: '1-nearby', alias: text(nearby.querySelector('.alias')), address: text(nearby.querySelector('.sub')), notices: notices() });
      await settle();

      // Pairing waits for the other side's user; the conversation opens once it is accepted.
      const pair = button(nearby, 'Pair');
      if (!pair || pair.disabled) throw new Error('no enabled pair button');
      pair.click();
      const pairing = await until('the pairing to run', () => text(button(deviceIn('nearby', cfg.peerName) ?? page(), 'Pairing…')) || deviceIn('paired', cfg.peerName));
      await until('the peer among the paired devices', () => deviceIn('paired', cfg.peerName), 120000);
      await until('the conversation', () => chatHead().alias === cfg.peerName);
      report({ step: 'paired', shot: '2-paired', pairingShown: !!pairing, head: chatHead(), paired: text(deviceIn('paired', cfg.peerName)), notices: notices(), empty: text(page().querySelector('.empty-chat')) });
      await settle();

      // The text: typed into the composer and sent with the Send button.
      const composer = page().querySelector('.composer textarea');
      if (composer.disabled) throw new Error('the composer is disabled');
      fill(composer, cfg.text);
      const send = await until('an enabled Send', () => {
        const b = button(page().querySelector('.composer'), 'Send');
        return b && !b.disabled && b;
      });
      send.click();
      await until('the sent text in the timeline', () => timelineRows().some((r) => r.sent && r.text === cfg.text), 120000);
      report({ step: 'text-sent', shot: '3-text-sent', rows: timelineRows(), composer: composer.value });
      await settle();

      // The file: the sent text's menu offers Paste, which sends the files on the display's clipboard.
      const bubble = [...page().querySelectorAll('.timeline .line.sent .bubble.text')].find((b) => b.textContent === cfg.text);
      const box = bubble.getBoundingClientRect();
      bubble.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: box.left + 10, clientY: box.top + 10 }));
      const menu = await until('the row menu', () => page().querySelector('.row-menu'));
      const items = [...menu.querySelectorAll('button')].map((b) => ({ label: text(b), disabled: b.disabled }));
      const paste = [...menu.querySelectorAll('button')].find((b) => text(b) === 'Paste');
      if (!paste || paste.disabled) throw new Error('no enabled Paste item: ' + JSON.stringify(items));
      paste.click();
      report({ step: 'pasted' });
      // The transfer shows as a live row while the other side decides and the bytes go.
      let liveSeen = null;
      const seen = [];
      let lastState = Date.now();
      await until('the finished file row', () => {
        for (const n of notices()) if (!seen.includes(n)) seen.push(n);
        if (Date.now() - lastState > 15000) {
          lastState = Date.now();
          report({ step: 'waiting-file', rows: timelineRows(), notices: seen });
        }
        const rows = timelineRows();
        const live = rows.find((r) => r.sent && r.live && r.file === cfg.fileName);
        if (live && !liveSeen) {
          liveSeen = live;
          report({ step: 'file-live', shot: '4-file-live' });
        }
        return rows.some((r) => r.sent && !r.live && r.file === cfg.fileName && r.sub?.includes('Completed'));
      }, 180000).catch((e) => {
        throw new Error(e.message + ' (notices: ' + JSON.stringify(seen) + ')');
      });
      report({ step: 'file-sent', shot: '5-file-sent', rows: timelineRows(), liveSeen, items, notices: notices() });
      await settle();

      // The Send files button opens the desktop's file chooser, in which the test picks the second file.
      const pick = button(page().querySelector('.composer'), 'Send files');
      if (!pick || pick.disabled) throw new Error('no enabled Send files button');
      pick.click();
      report({ step: 'chooser-opened' });
      // The receiver declines the first offer: the row ends as failed with a Resend button, which
      // offers the same file again.
      const failed = await until('the declined file row', () => {
        const line = [...page().querySelectorAll('.timeline .line.sent')].find(
          (l) => text(l.querySelector('.bubble.file .name')) === cfg.secondFileName && l.dataset.live !== 'true' && button(l, 'Resend'));
        return line && { line, sub: text(line.querySelector('.file-info .sub')) };
      }, 180000);
      report({ step: 'second-failed', shot: '6-second-failed', sub: failed.sub, rows: timelineRows(), notices: notices() });
      await settle();
      button(failed.line, 'Resend').click();
      await until('the second finished file row', () => timelineRows().some((r) => r.sent && !r.live && r.file === cfg.secondFileName && r.sub?.includes('Completed')), 180000);
      report({ step: 'second-sent', shot: '7-second-sent', rows: timelineRows() });
    } else {
      // Pairing request from the sender: shown with its name, accepted.
      const pairDialog = await until('the pairing request', () => openDialog('Pairing request'), 180000);
      report({ step: 'pair-request', shot: '1-pair-request', subtitle: text(pairDialog.querySelector('.subtitle')), body: text(pairDialog.querySelector('.body')) });
      await settle();
      await pressInDialog('Pairing request', 'Accept');
      await until('the pairing dialog to close', () => !openDialog('Pairing request'));
      await until('the sender among the paired devices', () => deviceIn('paired', cfg.peerName));
      report({ step: 'pair-accepted', paired: text(deviceIn('paired', cfg.peerName)), notices: notices() });

      // A text from a paired device comes in without asking. No conversation is open yet, so the page
      // tells of it; opening the sender's conversation shows it.
      await until('the text notice', () => notices().includes('Text message received'), 120000);
      report({ step: 'text-notice', shot: '2-text-notice', notices: notices(), dialogs: [...document.querySelectorAll('dialog[open] h2')].map((h) => text(h)) });
      await settle();
      deviceIn('paired', cfg.peerName).click();
      await until('the received text in the conversation', () => timelineRows().some((r) => !r.sent && r.text === cfg.text));
      report({ step: 'text-shown', shot: '3-text-shown', rows: timelineRows(), head: chatHead() });
      await settle();

      // A file asks this side's user; accepted, it lands in the service's receive folder.
      const fileDialog = await until('the incoming files', () => openDialog('Incoming files'), 120000);
      report({
        step: 'file-request',
        shot: '4-file-request',
        subtitle: text(fileDialog.querySelector('.subtitle')),
        files: [...fileDialog.querySelectorAll('.files li')].map((li) => ({ name: text(li.querySelector('.name')), size: text(li.querySelector('.size')) })),
      });
      await settle();
      await pressInDialog('Incoming files', 'Accept');
      await until('the files dialog to close', () => !openDialog('Incoming files'));
      await until('the finished file row', () => timelineRows().some((r) => !r.sent && !r.live && r.file === cfg.fileName && r.sub?.includes('Completed')), 180000);
      const fp = [...group('paired').querySelectorAll('.device')].find((d) => text(d.querySelector('.alias')) === cfg.peerName).dataset.fp;
      const history = await ipc.invoke('lan_get_conversation', { fingerprint: fp });
      const saved = history.find((r) => r.fileName === cfg.fileName && r.direction !== 'send');
      const settingsNow = await ipc.invoke('lan_get_settings');
      report({ step: 'file-received', shot: '5-file-received', rows: timelineRows(), savePath: saved?.savePath ?? null, saveDirectory: settingsNow.defaultSaveDir ?? null, notices: notices() });

      // The second file, picked in the sender's file chooser, is declined once; the sender's Resend
      // offers it again and it is accepted.
      const declined = await until('the second incoming files', () => openDialog('Incoming files'), 180000);
      report({ step: 'second-request', shot: '6-second-request', files: [...declined.querySelectorAll('.files li')].map((li) => text(li.querySelector('.name'))) });
      await settle();
      await pressInDialog('Incoming files', 'Decline');
      await until('the declined dialog to close', () => !openDialog('Incoming files'));
      report({ step: 'second-declined', rows: timelineRows() });
      const resent = await until('the resent incoming files', () => openDialog('Incoming files'), 180000);
      report({ step: 'second-resent', files: [...resent.querySelectorAll('.files li')].map((li) => text(li.querySelector('.name'))) });
      await pressInDialog('Incoming files', 'Accept');
      await until('the second finished file row', () => timelineRows().some((r) => !r.sent && !r.live && r.file === cfg.secondFileName && r.sub?.includes('Completed')), 180000);
      const again = await ipc.invoke('lan_get_conversation', { fingerprint: fp });
      report({ step: 'second-received', shot: '7-second-received', rows: timelineRows(), savePath: again.find((r) => r.fileName === cfg.secondFileName && r.direction !== 'send')?.savePath ?? null });
    }
    report({ step: 'done' });
    // The test takes its last screenshot now; then the client ends the way the tray's quit does.
    await sleep(6000);
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', role: cfg?.role, error: String(e), notices: notices(), dialogs: [...document.querySelectorAll('dialog[open] h2')].map((h) => text(h)), rows: timelineRows() });
  }
})();
