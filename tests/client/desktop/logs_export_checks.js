// Injected into the real client's page: the logs page's export. The test answers the save dialog; the
// page then reports the footer's feedback, the shown count and the texts of the rows on screen to
// compare with the file, and ends the client.
(async () => {
  try {
    while (!(await ipc.invoke('plugin:window|is_visible'))) await sleep(100);
    nav('Logs');
    const page = await until('the logs page', () => document.querySelector('.logs-page'));
    await until('some entries', () => page.querySelectorAll('.row.entry').length >= 2, 60000);
    button(page, 'Pause').click();  // the entries stay as exported while the test looks
    const count = Number(/(\d+) of/.exec(text(page.querySelector('.footer .count')))[1]);
    const rows = [...page.querySelectorAll('.row.entry')].map((r) => r.getAttribute('title'));
    button(page, 'Export').click();
    report({ step: 'exporting' });
    const feedback = await until('the feedback', () => text(page.querySelector('.footer .feedback')), 120000);
    report({ step: 'exported', feedback, count, rows });
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
