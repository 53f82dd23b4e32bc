// Injected into the real client's page. After the interface has revealed the window it reports
// what the window shows whenever that changes, so the test can launch the client again with a
// link and see the first instance answer it. It asks the client to quit once the import dialog of
// the last link is open.
(async () => {
  const text = (sel) => document.querySelector(sel)?.textContent?.trim() ?? null;
  try {
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline && !(await ipc.invoke('plugin:window|is_visible'))) await sleep(100);
    await sleep(300);
    const view = () => {
      const dialog = [...document.querySelectorAll('dialog[open]')].find((d) => d.textContent.includes('Import subscription'));
      return {
        title: text('header h1'),
        settingsPage: document.querySelector('.settings-page') !== null,
        importDialog: dialog ? dialog.textContent.replace(/\s+/g, ' ').trim() : null,
        // Drawn height of its content: the web view must lay the small dialog out, not only own it.
        importDialogHeight: dialog ? Math.round(dialog.querySelector('.frame')?.getBoundingClientRect().height ?? 0) : 0,
        visible: null,
      };
    };
    report({ step: 'revealed', ...view() });
    let last = '';
    const until = Date.now() + 150000;
    while (Date.now() < until) {
      const now = view();
      const key = JSON.stringify(now);
      if (key !== last) {
        last = key;
        report({ step: 'page', ...now, visible: await ipc.invoke('plugin:window|is_visible') });
        if (now.importDialog) break;
      }
      await sleep(100);
    }
    // Time for the test's screenshot of the open dialog.
    await sleep(4000);
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
