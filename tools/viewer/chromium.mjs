// Starts the Chromium found on the PATH headless, for the viewer drivers. Nothing is ever
// downloaded: without a Chromium on the PATH (or at --chromium PATH) there is no browser.
// With TRD_VIEWER_SCREEN set to an X display (and TRD_VIEWER_WINDOW to WIDTHxHEIGHT), the
// browser shows its windows there instead, each at the display's top-left corner and of that
// size, so that what it shows can be read off its screen.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';

export function findChromium(argv = process.argv) {
  const i = argv.indexOf('--chromium');
  if (i > 0 && argv[i + 1]) return argv[i + 1];
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* next */ }
  }
  return null;
}

// The X display and window size the browser shows its windows on, or null when headless.
export function browserScreen(env = process.env) {
  if (!env.TRD_VIEWER_SCREEN) return null;
  const [width, height] = (env.TRD_VIEWER_WINDOW || '1280x800').split('x').map(Number);
  return { display: env.TRD_VIEWER_SCREEN, width, height };
}

// The browser, or { error } saying why it can't start. It runs as an operator's runs, with
// Chromium's own defaults: its host candidates are then mDNS ".local" names, which the machine
// must take as they come. Only `testViewer` (the test viewer page of viewer.html, which the
// wrapper's tests and the benchmarks drive) adds flags: that page runs in a private network
// with only loopback, where Chromium gathers no candidate unless loopback is allowed; it sends
// a camera's stream, which the fake device and the fake prompt give without a camera or a
// person; and the benchmarks' figures were measured with the rest (no GPU, no QUIC, no
// background traffic, video that plays without a gesture).
export async function launchChromium(argv = process.argv, { testViewer = false } = {}) {
  const executablePath = findChromium(argv);
  if (!executablePath) return { error: 'no chromium on the PATH' };
  const screen = browserScreen();
  const args = [];
  if (testViewer) {
    args.push(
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
    );
  }
  if (screen) args.push('--window-position=0,0', `--window-size=${screen.width},${screen.height}`);
  try {
    const browser = await chromium.launch({
      executablePath,
      headless: !screen,
      args,
      env: screen ? { ...process.env, DISPLAY: screen.display } : process.env,
      // Playwright adds --no-sandbox unless asked for the sandbox; root can't
      // run Chromium's sandbox.
      chromiumSandbox: process.getuid && process.getuid() !== 0,
      timeout: 30000,
    });
    return { browser };
  } catch (e) {
    return { error: String(e.message || e).split('\n')[0] };
  }
}
