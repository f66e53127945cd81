// Drives the test viewer page in headless Chromium for the WebRTC tests.
//
// Usage: node driver.mjs [--chromium PATH] [--page URL]
// With --page, the browser opens that page (the operator's page of the local relay) instead of
// the test viewer, and the requests drive it: fill, click, text, state.
// Talks JSON lines: requests on standard input {"id":N,"op":NAME,...}, answers
// {"id":N,"result":...} or {"id":N,"error":TEXT}, and page events
// {"ev":...} on standard output. The first line out is {"ev":"ready"} once the
// page is up, or {"ev":"unavailable","error":TEXT} when Chromium can't start.
//
// The page is served from an https origin through Playwright's routing, so it
// is a secure context without any server. The driver never downloads a
// browser: it runs the Chromium found on the PATH.

import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));
const origin = 'https://viewer.test';
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

function findChromium() {
  const i = process.argv.indexOf('--chromium');
  if (i > 0 && process.argv[i + 1]) return process.argv[i + 1];
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* next */ }
  }
  return null;
}

async function main() {
  const executablePath = findChromium();
  if (!executablePath) {
    out({ ev: 'unavailable', error: 'no chromium on the PATH' });
    return;
  }
  const args = [
    '--allow-loopback-in-peer-connection',
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--autoplay-policy=no-user-gesture-required',
  ];
  let browser;
  try {
    browser = await chromium.launch({
      executablePath,
      headless: true,
      args,
      // Playwright adds --no-sandbox unless asked for the sandbox; root can't
      // run Chromium's sandbox.
      chromiumSandbox: process.getuid && process.getuid() !== 0,
      timeout: 30000,
    });
  } catch (e) {
    out({ ev: 'unavailable', error: String(e.message || e).split('\n')[0] });
    return;
  }
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const pageAt = process.argv.indexOf('--page');
  if (pageAt > 0 && process.argv[pageAt + 1]) {
    await driveOperatorPage(context, process.argv[pageAt + 1]);
    return;
  }
  await context.grantPermissions(['camera'], { origin });
  const page = await context.newPage();
  const html = readFileSync(join(here, 'viewer.html'), 'utf8');
  await page.route(`${origin}/**`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.exposeFunction('trdEvent', (text) => process.stdout.write(text + '\n'));
  page.on('console', (m) => process.stderr.write(`[page] ${m.text()}\n`));
  page.on('pageerror', (e) => process.stderr.write(`[page error] ${e.message}\n`));
  await page.goto(`${origin}/viewer.html`);
  await page.evaluate(() => window.viewer.init());
  out({ ev: 'ready' });

  const pages = {};
  const ops = {
    offer: (r) => page.evaluate((sdp) => window.viewer.offer(sdp), r.sdp),
    candidate: (r) => page.evaluate(([c, m]) => window.viewer.candidate(c, m), [r.candidate, r.mid ?? null]),
    send: (r) => page.evaluate(([l, t, n]) => window.viewer.send(l, t, n), [r.label, r.text, r.repeat || 0]),
    stats: () => page.evaluate(() => window.viewer.stats()),
    frames: () => page.evaluate(() => window.viewer.takeFrames()),
    close: () => page.evaluate(() => window.viewer.close()),
    reset: () => page.evaluate(() => window.viewer.reset()),
    sendClipboard: (r) => page.evaluate(([i, f, n]) => window.viewer.sendClipboard(i, f, n),
                                        [r.textId, r.fill, r.units]),
    openChannel: (r) => page.evaluate((l) => window.viewer.openChannel(l), r.label),
    // Other pages of the same browser, by name: opened at an address (in a window of the size
    // given), a script evaluated in one (or in the viewer page when no name is given), closed.
    open: async (r) => {
      if (pages[r.name]) await pages[r.name].close();
      const other = await context.newPage();
      if (r.width && r.height) await other.setViewportSize({ width: r.width, height: r.height });
      other.on('pageerror', (e) => process.stderr.write(`[${r.name} error] ${e.message}\n`));
      pages[r.name] = other;
      await other.goto(r.url, { waitUntil: 'load', timeout: 30000 });
      return true;
    },
    evaluate: (r) => (r.name ? pages[r.name] : page).evaluate(r.script),
    closePage: async (r) => {
      if (pages[r.name]) await pages[r.name].close();
      delete pages[r.name];
      return true;
    },
    kill: async () => {
      // Ends the browser without a word to the other side: every process
      // this driver started (the browser's main process) gets SIGKILL.
      const killed = [];
      for (const entry of readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        let stat;
        try { stat = readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch { continue; }
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        if (Number(fields[1]) === process.pid) {
          try { process.kill(Number(entry), 'SIGKILL'); killed.push(Number(entry)); } catch { /* gone */ }
        }
      }
      return killed;
    },
    exit: async () => {
      await browser.close().catch(() => {});
      setTimeout(() => process.exit(0), 10);
      return true;
    },
  };

  serve(ops, browser);
}

// The operator's page: requests fill a field, click an element, read an element's text, or
// give the page's state (window.trdViewer, the data channels left out).
async function driveOperatorPage(context, url) {
  const page = await context.newPage();
  page.on('console', (m) => process.stderr.write(`[page] ${m.text()}\n`));
  page.on('pageerror', (e) => process.stderr.write(`[page error] ${e.message}\n`));
  await page.goto(url);
  out({ ev: 'ready' });
  const ops = {
    fill: (r) => page.fill(r.selector, r.text).then(() => true),
    click: (r) => page.click(r.selector).then(() => true),
    text: (r) => page.textContent(r.selector),
    state: () => page.evaluate(() => JSON.parse(JSON.stringify(
      { ...window.trdViewer, channels: Object.keys(window.trdViewer.channels) }))),
    exit: async () => {
      await context.browser().close().catch(() => {});
      setTimeout(() => process.exit(0), 10);
      return true;
    },
  };
  serve(ops, context.browser());
}

// Answers the requests on standard input, one JSON line each, until it closes.
function serve(ops, browser) {
  const rl = createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    let request;
    try { request = JSON.parse(line); } catch { return; }
    const op = ops[request.op];
    if (!op) { out({ id: request.id, error: 'unknown op ' + request.op }); return; }
    try {
      out({ id: request.id, result: await op(request) });
    } catch (e) {
      out({ id: request.id, error: String(e.message || e).split('\n')[0] });
    }
  });
  rl.on('close', async () => {
    await browser.close().catch(() => {});
    process.exit(0);
  });
}

main().catch((e) => {
  out({ ev: 'unavailable', error: String(e.message || e).split('\n')[0] });
  process.exit(0);
});
