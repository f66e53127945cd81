// Drives the test viewer page in headless Chromium for the WebRTC tests.
//
// Usage: node driver.mjs [--chromium PATH] [--page URL]
// With --page, the browser opens that page (the operator's page of the local relay) instead of
// the test viewer, and the requests are the steps of operator_steps.mjs: fill, click, select,
// dialogs, text, state, evaluate, press, key, mouse, viewport, screenshot, and an operator's
// connect, frames, pointAt, type, sendClipboard, waitClipboard, waitEnded.
// Talks JSON lines: requests on standard input {"id":N,"op":NAME,...}, answers
// {"id":N,"result":...} or {"id":N,"error":TEXT}, and page events
// {"ev":...} on standard output. The first line out is {"ev":"ready"} once the
// page is up, or {"ev":"unavailable","error":TEXT} when Chromium can't start.
//
// The page is served from an https origin through Playwright's routing, so it
// is a secure context without any server. The driver never downloads a
// browser: it runs the Chromium found on the PATH.

import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { browserScreen, launchChromium } from './chromium.mjs';
import { operatorSteps } from './operator_steps.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const origin = 'https://viewer.test';
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

async function main() {
  const pageAt = process.argv.indexOf('--page');
  const operatorPage = pageAt > 0 && process.argv[pageAt + 1];
  const { browser, error } = await launchChromium(process.argv, { testViewer: !operatorPage });
  if (!browser) {
    out({ ev: 'unavailable', error });
    return;
  }
  // On a screen of its own, every page fills its window, whose size the launch fixed.
  const onScreen = browserScreen() !== null;
  const context = await browser.newContext({ ignoreHTTPSErrors: true, ...(onScreen ? { viewport: null } : {}) });
  if (operatorPage) {
    await driveOperatorPage(context, operatorPage);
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
      if (r.width && r.height && !onScreen) {
        await other.setViewportSize({ width: r.width, height: r.height });
      }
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

// The operator's page: the requests are the steps of operator_steps.mjs.
async function driveOperatorPage(context, url) {
  const page = await context.newPage();
  page.on('console', (m) => process.stderr.write(`[page] ${m.text()}\n`));
  page.on('pageerror', (e) => process.stderr.write(`[page error] ${e.message}\n`));
  await page.goto(url);
  out({ ev: 'ready' });
  const ops = {
    ...operatorSteps(page),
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
