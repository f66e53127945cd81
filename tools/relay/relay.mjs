// The local signalling relay: stands for the maker's relay in tests and in the local run, and
// serves the operator's viewer page. It is written apart from the daemon's code (Node, with the
// pinned `ws` package as its WebSocket server), so a test that passes checks the wire contract,
// not the daemon's code against itself.
//
//   node relay.mjs serve --state DIR --cert PEM --key PEM --backend-state DIR
//                        [--host 127.0.0.1] [--port 0] [--viewer-host 127.0.0.1]
//                        [--viewer-port 0] [--heartbeat 20] [--labels FILE]
//                        [--exit-with-stdin]
//
// Two listeners:
//   - the devices' side, HTTPS with the given certificate (the run's test authority): a daemon
//     upgrades any path to a WebSocket with "Authorization: Bearer <token>", the token checked
//     against the local backend's devices.json (in --backend-state); the relay says welcome with
//     the device id and the heartbeat, pings every heartbeat, and passes the session frames;
//   - the viewers' side, plain HTTP on loopback (127.0.0.1 is a secure context for WebCrypto,
//     so a person's own browser can open it without trusting the test authority): the viewer
//     page at "/", the access key's labels at "/labels.json", and the page's WebSocket at
//     "/viewer" (same origin only).
// Prints "listening <device port> <viewer port>" once both listen (and writes DIR/ports).
//
// The state folder:
//   control.sock   HTTP over a Unix socket (mode 0600) for tests:
//                    POST /command {"op": ...}:
//                      close {code?}        close the device's WebSocket with that code (none:
//                                           a Close without a code)
//                      send {frame}         send a JSON frame to the device
//                      sendText {text, fragments?}  send raw text, cut into that many frames
//                                           ({hex} instead of text: these bytes as they are,
//                                           UTF-8 or not)
//                      sendBinary {size}    send a binary message
//                      silent {on}          stop (or go on) sending anything, pings included
//                      deaf {on}            stop (or go on) reading what the device sends: a
//                                           Close it sends is neither seen nor answered meanwhile
//                      drop                 end the TCP connection without a Close
//                      disconnect, uninstall  send that order
//                      request {ops, viewerId?, name?, session?}  a viewer's request, as
//                                           the page makes one; answers {"session"}
//                      viewerSend {session, frame}  a frame as if from that session's viewer
//                                           (a bye also ends the session here)
//                      dropViewers          end every viewer page's WebSocket without a Close,
//                                           as a network that went away does
//                    GET /state             devices, sessions (and those whose viewer page is
//                                           connected), counts
//                    GET /frames?since=N    what devices sent, from index N
//   plan.json      optional: {"upgrade": [step, ...]}: each upgrade takes the first step (and
//                  the file is rewritten without it):
//                    status, retryAfter   refuse the upgrade with that status and Retry-After
//                    stall                never answer the upgrade
//                    welcome: false       accept, but never say welcome
//                    welcome: {...}       say this welcome instead of the usual one
//   upgrades.jsonl one line per upgrade: time, path, User-Agent, whether the bearer token was
//                  valid (never the token), the device id, the answer
//   frames.jsonl   one line per frame a device sent: time, device id, the frame
//   closes.jsonl   one line per device connection that ended: time, device id, the close code
//                  (1005: none, 1006: no Close at all)
import { createServer as createHttpsServer } from 'node:https';
import { createServer as createHttpServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import {
  appendFileSync, chmodSync, existsSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import {
  exitOnSignals,
  listenOrExit,
  optionReader,
  readJson,
  sameSecret,
  takeStep,
} from '../common/service_files.mjs';

const option = optionReader('relay');

const here = dirname(fileURLToPath(import.meta.url));

const SESSION_FRAMES_TO_VIEWER = new Set(['ready', 'declined', 'offer', 'candidate', 'ended']);
const VIEWER_FRAMES_TO_DEVICE = new Set(['answer', 'candidate', 'bye']);
const OPERATIONS = new Set(['view', 'control', 'clipboard', 'ctrlAltDel']);
// How long a session waits for its viewer page to come back after the page's WebSocket was lost
// (ended without a Close): the session's media never passes the relay, so a page that
// reconnects within this time takes its session up again; after it, the machine is told the
// viewer left. A page that closed or left says so in its Close, and its sessions end at once.
const VIEWER_RETURN_MS = 60 * 1000;

class Relay {
  constructor(args) {
    this.state = option(args, '--state');
    this.backendState = option(args, '--backend-state');
    this.heartbeat = Number(option(args, '--heartbeat', '20'));
    this.labelsPath = option(args, '--labels', join(here, '../../daemon/remote/access_key_labels.json'));
    this.devices = new Map(); // deviceId -> { ws, status, silent, connectedAt, welcomed }
    // session -> { deviceId, device, viewer (ws or null), viewerId, queue, token, over, away }:
    // `token` is what the viewer page proves to take its session up again on a new connection,
    // `over` marks a session the machine ended while its page was away (kept for the page to
    // read its end), `away` the timer of the page's return.
    this.sessions = new Map();
    this.viewers = new Set();
    this.frameCount = 0;
    this.upgradeCount = 0;
  }

  record(file, entry) {
    appendFileSync(join(this.state, file), JSON.stringify({ time: new Date().toISOString(), ...entry }) + '\n');
  }

  deviceFor(req) {
    const header = req.headers.authorization;
    const m = header === undefined ? null : /^Bearer (\S+)$/.exec(header);
    if (!m) return null;
    const devices = readJson(join(this.backendState, 'devices.json'), {});
    for (const [id, device] of Object.entries(devices)) {
      if (sameSecret(device.bearer, m[1])) return { id, device };
    }
    return null;
  }

  accessKeyRequired(deviceId) {
    const devices = readJson(join(this.backendState, 'devices.json'), {});
    return devices[deviceId]?.accessKeyRequired === true;
  }

  // ---- the devices' side ----

  onUpgrade(wss, req, socket, head) {
    this.upgradeCount++;
    const step = takeStep(this.state, 'upgrade') ?? {};
    const found = this.deviceFor(req);
    const entry = {
      path: req.url, userAgent: req.headers['user-agent'] ?? null, bearer: found ? 'valid' : 'invalid',
      deviceId: found?.id ?? null,
    };
    const refuse = (status, extra = {}) => {
      this.record('upgrades.jsonl', { ...entry, answer: status });
      const lines = [`HTTP/1.1 ${status} Refused`, 'Connection: close', 'Content-Length: 0'];
      for (const [k, v] of Object.entries(extra)) lines.push(`${k}: ${v}`);
      socket.end(lines.join('\r\n') + '\r\n\r\n');
    };
    if (step.stall) {
      this.record('upgrades.jsonl', { ...entry, answer: 'stall' });
      return; // the connection stays open, unanswered
    }
    if (step.status !== undefined) {
      refuse(step.status, step.retryAfter !== undefined ? { 'Retry-After': step.retryAfter } : {});
      return;
    }
    if (!found) {
      refuse(401);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      this.record('upgrades.jsonl', { ...entry, answer: 101 });
      this.onDevice(ws, found.id, step);
    });
  }

  onDevice(ws, deviceId, step) {
    const previous = this.devices.get(deviceId);
    if (previous) previous.ws.close(4409);
    const device = { ws, status: null, silent: false, connectedAt: Date.now(), welcomed: false };
    this.devices.set(deviceId, device);
    ws.on('message', (data, isBinary) => this.fromDevice(deviceId, device, data, isBinary));
    ws.on('close', (code) => {
      this.record('closes.jsonl', { deviceId, code });
      if (this.devices.get(deviceId) === device) this.devices.delete(deviceId);
      clearInterval(device.pinger);
      for (const [id, s] of this.sessions) {
        if (s.deviceId === deviceId && s.device === device && !s.over) {
          this.finish(id, s, { type: 'ended', session: id, reason: 'relayLost' });
        }
      }
      this.pushMachines();
    });
    ws.on('error', () => {});
    if (step.welcome !== false) {
      const welcome = typeof step.welcome === 'object' && step.welcome !== null
        ? step.welcome
        : { type: 'welcome', deviceId, heartbeatSeconds: this.heartbeat };
      ws.send(JSON.stringify(welcome));
      device.welcomed = true;
    }
    device.pinger = setInterval(() => {
      if (!device.silent && ws.readyState === ws.OPEN) ws.ping();
    }, this.heartbeat * 1000);
    this.pushMachines();
  }

  fromDevice(deviceId, device, data, isBinary) {
    let frame;
    try {
      frame = isBinary ? { binary: data.length } : JSON.parse(data.toString('utf8'));
    } catch {
      frame = { unreadable: data.toString('utf8').slice(0, 200) };
    }
    this.frameCount++;
    this.record('frames.jsonl', { deviceId, frame });
    if (!frame || typeof frame !== 'object') return;
    if (frame.type === 'status') {
      device.status = frame;
      this.pushMachines();
      return;
    }
    if (SESSION_FRAMES_TO_VIEWER.has(frame.type) && typeof frame.session === 'string') {
      const s = this.sessions.get(frame.session);
      if (!s || s.deviceId !== deviceId || s.over) return;
      if (frame.type === 'declined' || frame.type === 'ended') {
        this.finish(frame.session, s, frame);
        this.pushMachines();
      } else {
        this.toViewer(s, frame);
      }
    }
  }

  toDevice(deviceId, frame) {
    const device = this.devices.get(deviceId);
    if (!device || device.silent || device.ws.readyState !== device.ws.OPEN) return false;
    device.ws.send(JSON.stringify(frame));
    return true;
  }

  // ---- sessions ----

  startSession({ deviceId, ops, viewerId, name, address, viewer, session }) {
    const id = session ?? 'ses_' + randomBytes(12).toString('base64url');
    const device = this.devices.get(deviceId);
    const s = {
      deviceId, device, viewer, viewerId, queue: [], token: randomBytes(18).toString('base64url'),
      over: false, away: null,
    };
    this.sessions.set(id, s);
    const request = { type: 'request', session: id, ops, viewer: { id: viewerId } };
    if (name) request.viewer.name = name;
    if (address) request.viewer.address = address;
    if (!this.toDevice(deviceId, request)) {
      this.sessions.delete(id);
      return null;
    }
    return id;
  }

  toViewer(s, frame) {
    if (s.viewer && s.viewer.readyState === s.viewer.OPEN) s.viewer.send(JSON.stringify(frame));
    else s.queue.push(frame);
  }

  // The session's last frame to its viewer: sent, and the session forgotten; kept until the
  // page comes back (or its time to return is up) while the page is away.
  finish(id, s, frame) {
    if (s.viewer && s.viewer.readyState === s.viewer.OPEN) {
      s.viewer.send(JSON.stringify(frame));
      this.forget(id, s);
      return;
    }
    s.queue.push(frame);
    s.over = true;
    if (!s.viewer && !s.away) this.forget(id, s);
  }

  forget(id, s) {
    clearTimeout(s.away);
    s.away = null;
    if (this.sessions.get(id) === s) this.sessions.delete(id);
  }

  // The viewer page of the session went away: the machine is told it left once the page
  // hasn't come back in time.
  viewerAway(id, s) {
    s.viewer = null;
    clearTimeout(s.away);
    s.away = setTimeout(() => {
      s.away = null;
      this.forget(id, s);
      if (!s.over) this.toDevice(s.deviceId, { type: 'bye', session: id, reason: 'viewerLeft' });
      this.pushMachines();
    }, VIEWER_RETURN_MS);
  }

  // ---- the viewers' side ----

  machines() {
    const list = [];
    const devices = readJson(join(this.backendState, 'devices.json'), {});
    for (const [deviceId, d] of Object.entries(devices)) {
      const live = this.devices.get(deviceId);
      list.push({
        deviceId,
        hostId: d.hostId ?? null,
        connected: Boolean(live?.welcomed),
        status: live?.status ?? null,
        accessKeyRequired: d.accessKeyRequired === true,
        inSession: [...this.sessions.values()].some((s) => s.deviceId === deviceId && !s.over),
      });
    }
    return list;
  }

  pushMachines() {
    const text = JSON.stringify({ type: 'machines', machines: this.machines() });
    for (const v of this.viewers) if (v.readyState === v.OPEN) v.send(text);
  }

  onViewer(ws, req) {
    this.viewers.add(ws);
    const viewerId = 'viewer-' + randomBytes(6).toString('hex');
    const address = req.socket.remoteAddress?.replace(/^::ffff:/, '') ?? null;
    const mine = new Set();
    ws.send(JSON.stringify({ type: 'machines', machines: this.machines() }));
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      let m;
      try {
        m = JSON.parse(data.toString('utf8'));
      } catch {
        return;
      }
      if (!m || typeof m !== 'object') return;
      if (m.type === 'list') {
        ws.send(JSON.stringify({ type: 'machines', machines: this.machines() }));
      } else if (m.type === 'connect') {
        const ops = Array.isArray(m.ops) ? m.ops.filter((o) => OPERATIONS.has(o)) : ['view'];
        const name = typeof m.name === 'string' && m.name.length <= 256 ? m.name : undefined;
        const session = this.startSession({ deviceId: m.deviceId, ops, viewerId, name, address, viewer: ws });
        if (session) mine.add(session);
        ws.send(JSON.stringify(session
          ? { type: 'session', session, deviceId: m.deviceId, ops, resume: this.sessions.get(session).token }
          : { type: 'unavailable', deviceId: m.deviceId }));
        if (session) this.pushMachines();
      } else if (m.type === 'resume') {
        // A page that lost its connection takes its session up again with the session's token:
        // what the machine said meanwhile follows, and its own frames go on from here.
        const s = typeof m.session === 'string' ? this.sessions.get(m.session) : undefined;
        if (!s || typeof m.token !== 'string' || !sameSecret(s.token, m.token)) {
          ws.send(JSON.stringify({ type: 'gone', session: m.session ?? null }));
          return;
        }
        if (s.viewer && s.viewer !== ws) s.viewer.close(4409);
        clearTimeout(s.away);
        s.away = null;
        s.viewer = ws;
        mine.add(m.session);
        ws.send(JSON.stringify({ type: 'resumed', session: m.session }));
        const queued = s.queue;
        s.queue = [];
        for (const frame of queued) ws.send(JSON.stringify(frame));
        if (s.over) this.forget(m.session, s);
      } else if (VIEWER_FRAMES_TO_DEVICE.has(m.type) && mine.has(m.session)) {
        const s = this.sessions.get(m.session);
        if (!s || s.over) return;
        const frame = { ...m };
        if (frame.type === 'bye') {
          frame.reason = 'viewerLeft';
          this.forget(m.session, s);
          mine.delete(m.session);
        }
        this.toDevice(s.deviceId, frame);
        if (frame.type === 'bye') this.pushMachines();
      }
    });
    ws.on('close', (code) => {
      this.viewers.delete(ws);
      // A page that closes its connection (1000) or goes away, closed or left (1001), has left
      // its sessions; a connection lost without a Close (1006) may come back.
      const left = code === 1000 || code === 1001;
      for (const id of mine) {
        const s = this.sessions.get(id);
        if (!s || s.viewer !== ws) continue;
        if (!left) {
          this.viewerAway(id, s);
          continue;
        }
        this.forget(id, s);
        if (!s.over) this.toDevice(s.deviceId, { type: 'bye', session: id, reason: 'viewerLeft' });
      }
      if (left && mine.size > 0) this.pushMachines();
    });
    ws.on('error', () => {});
  }

  servePage(req, res) {
    const files = {
      '/': ['page/index.html', 'text/html; charset=utf-8'],
      '/index.html': ['page/index.html', 'text/html; charset=utf-8'],
      '/viewer.js': ['page/viewer.js', 'text/javascript; charset=utf-8'],
      '/proof.js': ['page/proof.js', 'text/javascript; charset=utf-8'],
      '/words.js': ['page/words.js', 'text/javascript; charset=utf-8'],
      '/viewer.css': ['page/viewer.css', 'text/css; charset=utf-8'],
    };
    const path = (req.url || '/').split('?')[0];
    let body;
    let type;
    if (path === '/labels.json') {
      body = readFileSync(this.labelsPath);
      type = 'application/json';
    } else if (files[path]) {
      body = readFileSync(join(here, files[path][0]));
      type = files[path][1];
    } else {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found\n');
      return;
    }
    res.writeHead(200, {
      'content-type': type,
      'cache-control': 'no-store',
      'content-security-policy':
        "default-src 'self'; connect-src 'self' ws://" + req.headers.host + "; media-src 'self' blob:; img-src 'self' data:",
      'x-content-type-options': 'nosniff',
    });
    res.end(body);
  }

  // ---- control ----

  command(c) {
    const [deviceId, device] = [...this.devices.entries()][0] ?? [];
    const needDevice = () => {
      if (!device) throw new Error('no device connected');
      return device;
    };
    switch (c.op) {
      case 'close':
        if (c.code === undefined || c.code === null) needDevice().ws.close();
        else needDevice().ws.close(c.code);
        return { ok: true };
      case 'send':
        needDevice().ws.send(JSON.stringify(c.frame));
        return { ok: true };
      case 'sendText': {
        const d = needDevice();
        const text = c.hex !== undefined ? Buffer.from(String(c.hex), 'hex')
          : Buffer.from(String(c.text), 'utf8');
        const n = Math.max(1, Number(c.fragments) || 1);
        const size = Math.ceil(text.length / n);
        for (let i = 0; i < n; i++) {
          d.ws.send(text.subarray(i * size, Math.min(text.length, (i + 1) * size)), { binary: false, fin: i === n - 1 });
        }
        return { ok: true, bytes: text.length };
      }
      case 'sendBinary':
        needDevice().ws.send(Buffer.alloc(Number(c.size) || 1), { binary: true });
        return { ok: true };
      case 'silent':
        needDevice().silent = c.on !== false;
        return { ok: true };
      case 'deaf':
        if (c.on !== false) needDevice().ws.pause();
        else needDevice().ws.resume();
        return { ok: true };
      case 'drop':
        needDevice().ws.terminate();
        return { ok: true };
      case 'disconnect':
        needDevice().ws.send(JSON.stringify({ type: 'disconnect', reason: 'removed' }));
        return { ok: true };
      case 'uninstall':
        needDevice().ws.send(JSON.stringify({ type: 'uninstall' }));
        return { ok: true };
      case 'request': {
        needDevice();
        const session = this.startSession({
          deviceId, ops: c.ops ?? ['view'], viewerId: c.viewerId ?? 'test-viewer', name: c.name,
          address: c.address, viewer: null, session: c.session,
        });
        if (session) this.pushMachines();
        return { session };
      }
      case 'viewerSend': {
        const s = this.sessions.get(c.session);
        if (!s) throw new Error('no such session');
        const sent = this.toDevice(s.deviceId, { ...c.frame, session: c.session });
        if (c.frame?.type === 'bye') {
          this.forget(c.session, s);
          this.pushMachines();
        }
        return { sent };
      }
      case 'dropViewers': {
        const dropped = this.viewers.size;
        for (const v of this.viewers) v.terminate();
        return { dropped };
      }
      case 'viewerFrames': {
        const s = this.sessions.get(c.session);
        if (!s) throw new Error('no such session');
        const frames = s.queue;
        s.queue = [];
        return { frames };
      }
      default:
        throw new Error('unknown op ' + c.op);
    }
  }

  stateView() {
    const devices = [...this.devices.entries()].map(([id, d]) => ({
      deviceId: id, welcomed: d.welcomed, silent: d.silent, status: d.status,
    }));
    const open = (v) => v && v.readyState === v.OPEN;
    return {
      devices, upgrades: this.upgradeCount, frames: this.frameCount,
      sessions: [...this.sessions.keys()], viewers: this.viewers.size,
      withViewer: [...this.sessions].filter(([, s]) => open(s.viewer)).map(([id]) => id),
    };
  }

  serveControl(path) {
    rmSync(path, { force: true });
    const server = createHttpServer((req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const reply = (status, body) => {
          const text = JSON.stringify(body);
          res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
          res.end(text);
        };
        const url = new URL(req.url, 'http://control');
        try {
          if (req.method === 'POST' && url.pathname === '/command') {
            reply(200, this.command(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
          } else if (req.method === 'GET' && url.pathname === '/state') {
            reply(200, this.stateView());
          } else if (req.method === 'GET' && url.pathname === '/frames') {
            const since = Number(url.searchParams.get('since') || 0);
            const lines = existsSync(join(this.state, 'frames.jsonl'))
              ? readFileSync(join(this.state, 'frames.jsonl'), 'utf8').split('\n').filter(Boolean) : [];
            reply(200, { frames: lines.slice(since).map((l) => JSON.parse(l)), next: lines.length });
          } else {
            reply(404, { error: 'not found' });
          }
        } catch (e) {
          reply(400, { error: String(e.message || e) });
        }
      });
    });
    server.listen(path, () => chmodSync(path, 0o600));
    return server;
  }
}

function serve(args) {
  const relay = new Relay(args);
  const deviceServer = createHttpsServer({
    cert: readFileSync(option(args, '--cert')),
    key: readFileSync(option(args, '--key')),
  });
  const deviceWss = new WebSocketServer({ noServer: true, maxPayload: 1024 * 1024, perMessageDeflate: false });
  deviceServer.on('upgrade', (req, socket, head) => relay.onUpgrade(deviceWss, req, socket, head));
  deviceServer.on('request', (req, res) => {
    res.writeHead(426, { 'content-type': 'text/plain' });
    res.end('a WebSocket upgrade is expected\n');
  });

  const viewerServer = createHttpServer((req, res) => relay.servePage(req, res));
  const viewerWss = new WebSocketServer({ noServer: true, maxPayload: 256 * 1024, perMessageDeflate: false });
  viewerServer.on('upgrade', (req, socket, head) => {
    // Only the page of this relay's own origin may open the viewers' socket.
    const origin = req.headers.origin;
    if ((req.url || '').split('?')[0] !== '/viewer' || origin !== `http://${req.headers.host}`) {
      socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    viewerWss.handleUpgrade(req, socket, head, (ws) => relay.onViewer(ws, req));
  });

  relay.serveControl(join(relay.state, 'control.sock'));
  let listening = 0;
  const ready = () => {
    if (++listening < 2) return;
    const ports = `${deviceServer.address().port} ${viewerServer.address().port}`;
    writeFileSync(join(relay.state, 'ports'), ports + '\n');
    process.stdout.write(`listening ${ports}\n`);
  };
  listenOrExit(deviceServer, 'The relay', Number(option(args, '--port', '0')),
    option(args, '--host', '127.0.0.1'), ready);
  listenOrExit(viewerServer, "The relay's viewer page", Number(option(args, '--viewer-port', '0')),
    option(args, '--viewer-host', '127.0.0.1'), ready);

  exitOnSignals(args.includes('--exit-with-stdin'));
}

const [command, ...args] = process.argv.slice(2);
if (command === 'serve') serve(args);
else {
  process.stderr.write('usage: relay.mjs serve --state DIR --cert PEM --key PEM --backend-state DIR ...\n');
  process.exit(2);
}
