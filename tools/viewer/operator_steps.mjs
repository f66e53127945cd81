// The operator's page of the local relay (tools/relay/page) driven as an operator uses it: each
// step takes one object of arguments (a driver's request) and resolves with what it saw. The
// page keeps its state in window.trdViewer; waits are bounded and fail with what was awaited.

const seconds = (r, fallback) => (r && r.timeoutMs) || fallback * 1000;

export function operatorSteps(page) {
  // Dialogs the page opened (a leave-page question among them), by type, each dismissed.
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.type());
    d.dismiss().catch(() => {});
  });
  const state = () => page.evaluate(() => JSON.parse(JSON.stringify(
    { ...window.trdViewer, channels: Object.keys(window.trdViewer.channels) })));
  // Waits until `test(arg)` holds in the page (it reads window.trdViewer).
  const until = async (what, test, arg, ms) => {
    try {
      await page.waitForFunction(test, arg, { timeout: ms, polling: 100 });
    } catch (e) {
      const s = await state().catch(() => ({}));
      throw new Error(`${what} within ${ms / 1000} s (phase ${s.phase}, ` +
                      `end: ${s.endText ?? 'none'})`);
    }
  };

  const steps = {
    fill: (r) => page.fill(r.selector, r.text).then(() => true),
    click: (r) => page.click(r.selector).then(() => true),
    // An option of a select element chosen, as with the pointer.
    select: (r) => page.selectOption(r.selector, r.value).then(() => true),
    dialogs: () => dialogs.slice(),
    text: (r) => page.textContent(r.selector),
    state,

    // Asks the machine `deviceId` (or the first one the relay lists as connected) for a
    // session, proves the access key where the machine asks for one, and resolves once the
    // peer connection is up, with the machine as the page listed it.
    connect: async (r = {}) => {
      await until('no machine connected to the relay',
                  (id) => window.trdViewer.machines.some((m) => m.connected && (!id || m.deviceId === id)),
                  r.deviceId ?? null, seconds(r, 60));
      const machine = (await state()).machines.find(
        (m) => m.connected && (!r.deviceId || m.deviceId === r.deviceId));
      await page.click(`#machines button[data-device-id="${machine.deviceId}"]`);
      if (machine.accessKeyRequired) {
        if (!r.key) throw new Error('the machine asks for an access key and none was given');
        await page.fill('#access-key', r.key);
        await page.click('#key-form button[type=submit]');
      }
      await until('the session did not connect', () => window.trdViewer.phase === 'connected', null,
                  seconds(r, 60));
      return machine;
    },

    // Resolves once `count` frames (1 by default) were decoded, with the picture's size.
    frames: async (r = {}) => {
      await until('no frame decoded', (n) => window.trdViewer.framesDecoded >= n, r.count ?? 1,
                  seconds(r, 30));
      await page.waitForFunction(() => document.getElementById('screen').videoWidth > 0, null,
                                 { timeout: seconds(r, 30) });
      const size = await page.evaluate(() => {
        const v = document.getElementById('screen');
        return { width: v.videoWidth, height: v.videoHeight };
      });
      return { framesDecoded: (await state()).framesDecoded, ...size };
    },

    // Moves the browser's pointer over the machine's pixel (x, y) of the picture.
    pointAt: async (r) => {
      await page.locator('#screen').scrollIntoViewIfNeeded();
      const at = await page.evaluate(([x, y]) => {
        const v = document.getElementById('screen');
        const b = v.getBoundingClientRect();
        const scale = Math.min(b.width / v.videoWidth, b.height / v.videoHeight);
        const left = b.left + (b.width - v.videoWidth * scale) / 2;
        const top = b.top + (b.height - v.videoHeight * scale) / 2;
        return { x: left + (x + 0.5) * scale, y: top + (y + 0.5) * scale };
      }, [r.x, r.y]);
      await page.mouse.move(at.x, at.y, { steps: 4 });
      return true;
    },

    // Text typed into the machine through the page's text field.
    type: async (r) => {
      await page.fill('#text-input', r.text);
      await page.click('#text-form button[type=submit]');
      return true;
    },

    // Text typed key by key on the picture, as a keyboard types it (each character as the key
    // that makes it on a US layout, so only characters without Shift type as themselves).
    keys: async (r) => {
      await page.focus('#screen');
      await page.keyboard.type(r.text);
      return true;
    },

    // One key pressed and released on an element (the picture by default), a key name as
    // Playwright names it.
    press: (r) => page.press(r.selector ?? '#screen', r.key).then(() => true),

    // One key held down or let go (`down`), on the element `selector` when one is given, else
    // where the focus is.
    key: async (r) => {
      if (r.selector) await page.focus(r.selector);
      await (r.down ? page.keyboard.down(r.key) : page.keyboard.up(r.key));
      return true;
    },

    // The window's size in pixels, and a picture of the page as it shows.
    viewport: (r) => page.setViewportSize({ width: r.width, height: r.height }).then(() => true),
    screenshot: (r) => page.screenshot({ path: r.path }).then(() => true),

    // {x, y} in the window's pixels; "action" move (the default), down, up or click, with
    // "button" left, middle or right: the page sees real pointer events, as from a hand.
    mouse: async (r) => {
      await page.mouse.move(r.x, r.y);
      const button = r.button || 'left';
      if (r.action === 'down' || r.action === 'click') await page.mouse.down({ button });
      if (r.action === 'up' || r.action === 'click') await page.mouse.up({ button });
      return true;
    },

    evaluate: (r) => page.evaluate(r.script),

    sendClipboard: async (r) => {
      await until('the clipboard channel did not open', () => window.trdViewer.channels.clipboard?.readyState === 'open',
                  null, seconds(r, 30));
      await page.fill('#clipboard-out', r.text);
      await page.click('#clipboard-form button[type=submit]');
      return true;
    },

    // Resolves once the machine's clipboard text `text` reached the page.
    waitClipboard: async (r) => {
      await until("the machine's clipboard text did not arrive",
                  (t) => window.trdViewer.clipboardIn.includes(t), r.text, seconds(r, 30));
      return true;
    },

    // Resolves once the session ended, with the reason and the text the page shows.
    waitEnded: async (r = {}) => {
      await until('the session did not end', () => window.trdViewer.phase === 'ended' && window.trdViewer.session === null,
                  null, seconds(r, 30));
      const s = await state();
      return { reason: s.endReason, text: s.endText };
    },
  };
  return steps;
}
