// Window drag regions: the window has no system title bar, so pressing the primary button on a
// drag region asks the desktop shell to move the window.

import { commands } from '../lib/ipc/bridge';
import { shellTransport } from '../lib/ipc/transport';

function onControl(event: MouseEvent): boolean {
  // Buttons inside a drag region keep their clicks.
  return !!(event.target as HTMLElement | null)?.closest('button, input, select, textarea, a');
}

export function startDrag(event: MouseEvent): void {
  if (event.button !== 0 || !shellTransport() || onControl(event)) return;
  // The second press of a double click maximises or restores instead (see toggleFromDrag).
  if (event.detail > 1) return;
  void commands()
    .then((c) => c.startDragging())
    .catch(() => {});
}

/** A double click on a drag region maximises or restores the window, as on a system title bar. */
export function toggleFromDrag(event: MouseEvent): void {
  if (event.button !== 0 || !shellTransport() || onControl(event)) return;
  void commands()
    .then((c) => c.internalToggleMaximize())
    .catch(() => {});
}
