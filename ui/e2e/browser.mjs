// What the browser tests share: a static server for the built application and gallery on a
// loopback port, and one headless Debian Chromium with a throw-away profile.
import { createServer } from 'node:http';
import { mkdtemp, mkdir, readFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, normalize, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = join(here, '..');
export const outDir = join(uiDir, 'test-output');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

export const skip = !existsSync(CHROMIUM) ? `no Chromium at ${CHROMIUM}` : false;

function serve(roots) {
  return createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const [, mount, ...rest] = url.pathname.split('/');
    const root = roots[mount];
    const rel = normalize(rest.join('/') || 'index.html');
    if (!root || rel.startsWith('..')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(join(root, rel));
      res.writeHead(200, { 'content-type': types[extname(rel)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
}

/** Starts the server and the browser; `close` stops both. */
export async function startBrowser() {
  await mkdir(outDir, { recursive: true });
  const server = serve({ gallery: join(uiDir, 'build-gallery'), app: join(uiDir, 'dist') });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const profile = await mkdtemp(join(tmpdir(), 'vesmark-ui-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    base,
    context,
    async close() {
      await context.close();
      server.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
