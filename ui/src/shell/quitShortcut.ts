// Ctrl+Q quits the desktop client. The letter is read from the layout, so Ctrl+A on an AZERTY keyboard
// (the key where QWERTY has Q) stays "select all"; on a layout without Latin letters the key in the Q
// position counts, as desktop applications handle their shortcuts there.
export interface ShortcutKey {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export function isQuitShortcut(e: ShortcutKey): boolean {
  if (!e.ctrlKey || e.altKey || e.shiftKey || e.metaKey) return false;
  if (/^[a-z]$/i.test(e.key)) return e.key.toLowerCase() === 'q';
  return e.code === 'KeyQ';
}
