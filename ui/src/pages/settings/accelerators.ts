// Key combinations of the shortcut settings: a recorded key press as a binding text, and a binding
// text as the settings page shows it.

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const RECORDABLE = /^(Key[A-Z]|Digit[0-9]|F([1-9]|1[0-2]))$/;

/** Held modifiers (Control, Alt, Shift, Super) and the key code; none without Ctrl, Alt or Meta. */
export function acceleratorFromKey(e: KeyPress): string | null {
  if (!(e.ctrlKey || e.altKey || e.metaKey) || !RECORDABLE.test(e.code)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Control');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Super');
  parts.push(e.code);
  return parts.join('+');
}

/** "CommandOrControl+Shift+A" reads "Ctrl + Shift + A" ("⌘ + Shift + A" on macOS). */
export function formatAccelerator(binding: string, isMac: boolean): string {
  return binding
    .replace('CommandOrControl', isMac ? '⌘' : 'Ctrl')
    .replace(/Control/g, 'Ctrl')
    .replace(/Super/g, isMac ? '⌘' : 'Win')
    .replace(/Alt/g, isMac ? '⌥' : 'Alt')
    .replace(/(Key|Digit)([A-Z0-9])/g, '$2')
    .replace(/\+/g, ' + ');
}
