// Window drag regions: the window has no system title bar, so pressing the primary button on a
// drag region asks the desktop shell to move the window.

import { commands } from '../lib/ipc/bridge';
import { shellTransport } from '../lib/ipc/transport';

export function startDrag(event: MouseEvent): void {
  if (event.button !== 0 || !shellTransport()) return;
  // Buttons inside a drag region keep their clicks.
  if ((event.target as HTMLElement | null)?.closest('button, input, select, textarea, a')) return;
  void commands()
    .then((c) => c.startDragging())
    .catch(() => {});
}
