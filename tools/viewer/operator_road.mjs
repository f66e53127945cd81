// One operator's whole road through the operator's page, in headless Chromium: the machine
// connected with its access key, frames decoded, text typed into the console's terminal and
// seen there, clipboard text both ways, and the person at the machine pressing Stop. Each step
// prints what it saw; the first that fails ends the road with exit 1.
//
//   node operator_road.mjs --page URL --key KEY --display :N --person PROGRAM --typed FILE
//   node operator_road.mjs --page URL --key KEY --sign-in-prompt NAME
//
// PROGRAM plays the person at the console (trd-console-person): it reads and sets the
// console's clipboard and presses the indicator's Stop. The keys typed into the terminal are a
// command that makes a file named FILE-<a mark of this road>, which the road looks for.
// With --sign-in-prompt the console is at the login window: the road connects, types NAME key
// by key into the prompt's focused field, and leaves once its standard input ends (what
// reached the prompt is the prompt's to tell, and the caller waits for it first).
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { launchChromium } from './chromium.mjs';
import { operatorSteps } from './operator_steps.mjs';

const option = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const [url, key, display, person, typed, prompt] =
  ['--page', '--key', '--display', '--person', '--typed', '--sign-in-prompt'].map(option);
if (!url || !key || (!prompt && (!display || !person || !typed))) {
  process.stderr.write('usage: operator_road.mjs --page URL --key KEY --display :N ' +
                       '--person PROGRAM --typed FILE\n' +
                       '       operator_road.mjs --page URL --key KEY --sign-in-prompt NAME\n');
  process.exit(2);
}

const say = (what, text) => process.stdout.write(`  ${(what + ':').padEnd(28)} ${text}\n`);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it gives a value, for at most `ms`.
async function poll(what, probe, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== null && value !== false) return value;
    if (Date.now() > end) throw new Error(`${what} within ${ms / 1000} s`);
    await pause(100);
  }
}

// The person's program once: its standard output, or null when it failed.
function personOnce(args) {
  return new Promise((resolve) => {
    const child = spawn(person, [display, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    child.on('error', () => resolve(null));
    child.on('close', (code) => resolve(code === 0 ? text : null));
  });
}

// The person's program holding the console's clipboard until its standard input closes.
function personOwns(text) {
  const child = spawn(person, [display, 'clipboard-own', text], { stdio: ['pipe', 'pipe', 'inherit'] });
  const owned = new Promise((resolve) => {
    child.stdout.on('data', (d) => { if (String(d).includes('owned')) resolve(true); });
    child.on('close', () => resolve(false));
    child.on('error', () => resolve(false));
  });
  return { owned, end: () => child.stdin.end() };
}

async function road(steps) {
  const machine = await steps.connect({ key });
  say('connected', `${machine.hostId ?? machine.deviceId}` +
      (machine.accessKeyRequired ? ', the access key proved' : ''));

  const frames = await steps.frames({ count: 10 });
  say('frames decoded', `${frames.framesDecoded} so far (${frames.width}x${frames.height})`);

  // The pointer over the terminal (the keyboard follows it: there is no window manager), a
  // command typed there key by key, and Return.
  const marker = randomBytes(4).toString('hex');
  const made = `${typed}-${marker}`;
  await steps.pointAt({ x: 300, y: 250 });
  await steps.keys({ text: `touch ${made}` });
  await steps.press({ key: 'Enter' });
  await poll('the typed command did not run in the terminal', () => existsSync(made));
  say('input echoed', `"touch ${made}" typed and run in the console's terminal`);

  // Lines sent through the page's text field, each written by the terminal to a file the road
  // reads back: one with characters that take Shift on the layout, then three times one with
  // characters the layout lacks, which go through keys mapped again for them.
  const sent = async (line, file) => {
    await steps.type({ text: `echo "${line}" > ${file}` });
    await steps.press({ key: 'Enter' });
    let came = null;
    await poll(`"${line}" did not come out as sent`, () => {
      came = existsSync(file) ? readFileSync(file, 'utf8') : null;
      return came === `${line}\n`;
    }).catch((e) => {
      throw new Error(came === null ? e.message : `${e.message} (it came out as "${came.trimEnd()}")`);
    });
  };
  const line = `Sent As Text: {A+b}_[1/2]~<3>? ${marker}`;
  await sent(line, `${made}.sent`);
  say('text sent', `"${line}" came out in the console's terminal as sent`);
  const beyond = 'café naïve €Ωλ ß';
  for (let i = 1; i <= 3; ++i) await sent(beyond, `${made}.beyond-${i}`);
  say('text beyond the layout', `"${beyond}" came out as sent, three times in a row`);

  const out = `to-the-machine-${randomBytes(4).toString('hex')}`;
  await steps.sendClipboard({ text: out });
  await poll("the text didn't reach the console's clipboard",
             async () => (await personOnce(['clipboard-read'])) === out);
  say('clipboard to the machine', `"${out}" on the console's clipboard`);

  const back = `from-the-machine-${randomBytes(4).toString('hex')}`;
  const owner = personOwns(back);
  try {
    if (!(await owner.owned)) throw new Error("the console's clipboard couldn't be set");
    await steps.waitClipboard({ text: back });
  } finally {
    owner.end();
  }
  say('clipboard from the machine', `"${back}" in the page`);

  const pill = await personOnce(['stop']);
  if (pill === null) throw new Error("the indicator's Stop couldn't be pressed");
  const ended = await steps.waitEnded();
  if (ended.reason !== 'localStop') throw new Error(`the session ended otherwise: ${ended.text}`);
  say('Stop', `pressed on the indicator (${pill.trim()}); the page says: ${ended.text}`);
}

// At the login window: the name typed into the sign-in prompt key by key, the pointer over
// the prompt, then the session left.
async function signInRoad(steps) {
  const machine = await steps.connect({ key });
  say('connected', `${machine.hostId ?? machine.deviceId}, at the login window`);
  const frames = await steps.frames({ count: 10 });
  say('frames decoded', `${frames.framesDecoded} so far (${frames.width}x${frames.height})`);
  await steps.pointAt({ x: Math.floor(frames.width / 2), y: Math.floor(frames.height / 2) });
  await steps.keys({ text: prompt });
  say('typed', `"${prompt}" key by key`);
  await new Promise((resolve) => process.stdin.on('end', resolve).resume());
  await steps.click({ selector: '#disconnect' });
  const ended = await steps.waitEnded();
  say('left', ended.text);
}

async function main() {
  const { browser, error } = await launchChromium();
  if (!browser) {
    process.stdout.write(`Chromium can't start: ${error}\n`);
    return 1;
  }
  let rc = 0;
  try {
    const page = await (await browser.newContext()).newPage();
    page.on('pageerror', (e) => process.stderr.write(`[page error] ${e.message}\n`));
    process.stdout.write(`Headless Chromium ${browser.version()} at ${url}\n`);
    await page.goto(url);
    await (prompt ? signInRoad : road)(operatorSteps(page));
    process.stdout.write('The whole road worked.\n');
  } catch (e) {
    process.stdout.write(`  FAILED: ${String(e.message || e).split('\n')[0]}\n`);
    rc = 1;
  } finally {
    await browser.close().catch(() => {});
  }
  return rc;
}

process.exitCode = await main();
