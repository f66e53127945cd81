// Starts the Chromium found on the PATH headless, for the viewer drivers. Nothing is ever
// downloaded: without a Chromium on the PATH (or at --chromium PATH) there is no browser.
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

// The browser, or { error } saying why it can't start.
export async function launchChromium(argv = process.argv) {
  const executablePath = findChromium(argv);
  if (!executablePath) return { error: 'no chromium on the PATH' };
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
  try {
    const browser = await chromium.launch({
      executablePath,
      headless: true,
      args,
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
