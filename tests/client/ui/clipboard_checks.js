// Injected into the real client's page: opens the editor of the seeded subscription, presses Paste
// and reports what the editor then holds. The test has put a text on the display's clipboard.
(async () => {
  try {
    for (const end = Date.now() + 60000; Date.now() < end && !(await ipc.invoke('plugin:window|is_visible')); ) await sleep(100);
    const nav = (label) => [...document.querySelectorAll('nav[aria-label="Zorvantel"] button')].find((b) => b.getAttribute('aria-label') === label);
    nav('Subscriptions').click();
    const card = await until('the seeded subscription', () => [...document.querySelectorAll('article')].find((a) => (a.getAttribute('aria-label') ?? '').startsWith('Pasted Lab')));
    const box = card.getBoundingClientRect();
    card.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.x + 20, clientY: box.y + 20 }));
    const edit = await until('the edit entry', () => [...document.querySelectorAll('[role="menuitem"]')].find((m) => m.textContent.trim() === 'Edit subscription'));
    edit.click();
    const dialog = await until('the editor', () => [...document.querySelectorAll('dialog[open]')].find((d) => d.querySelector('textarea')));
    const area = dialog.querySelector('textarea');
    const before = area.value;
    [...dialog.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Paste').click();
    await until('the pasted text', () => area.value !== before, 10000).catch(() => null);
    report({ step: 'pasted', before, after: area.value });
    await sleep(300);
    report({ step: 'ready' });
    await sleep(4000);
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
