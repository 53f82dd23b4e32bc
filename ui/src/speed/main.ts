// The small floating speed window (speed.html): the live upload and download rate, read from the
// native side once a second. This build ships the page but never opens its window.

import type {} from '../lib/ipc/transport';
import { rateText } from './rate';

// The page stays apart from the main bundle: it reaches the shell's transport directly.
const shellTransport = () => window.__VESMARK_IPC__;

interface Traffic {
  running?: boolean;
  uploadSpeed?: number;
  downloadSpeed?: number;
}

const box = document.querySelector<HTMLElement>('.box')!;
const up = document.getElementById('up')!;
const down = document.getElementById('down')!;

async function refresh(): Promise<void> {
  try {
    const t = shellTransport();
    if (!t) throw new Error('no shell');
    const traffic = ((await t.invoke('connection_traffic')) ?? {}) as Traffic;
    const running = traffic.running === true;
    up.textContent = rateText(running ? Number(traffic.uploadSpeed ?? 0) : 0);
    down.textContent = rateText(running ? Number(traffic.downloadSpeed ?? 0) : 0);
    box.classList.toggle('idle', !running);
  } catch {
    up.textContent = '—';
    down.textContent = '—';
  }
}

// Other windows may cover it; it asks again now and then to stay above them.
function stayOnTop(): void {
  void shellTransport()?.invoke('plugin:window|set_always_on_top', { value: true }).catch(() => {});
}

box.addEventListener('mousedown', (e) => {
  if (e.button === 0) void shellTransport()?.invoke('plugin:window|start_dragging').catch(() => {});
});

void refresh();
setInterval(() => void refresh(), 1000);
stayOnTop();
setInterval(stayOnTop, 5000);
