// The local backend: an HTTPS server that stands for the maker's backend in tests and in the
// local run. It is written apart from the daemon's code (Node's own modules only), so a test
// that passes checks the wire contract, not the daemon's code against itself.
//
//   node backend.mjs serve --state DIR --cert PEM --key PEM [--host 127.0.0.1] [--port 0]
//                          [--relay wss://host:port/path] [--exit-with-stdin]
//       Serves POST /v1/agent/register, PUT /v1/agent/access-key and POST /v1/agent/audit.
//       Prints "listening PORT" on standard output once it listens (and writes DIR/port).
//       With --exit-with-stdin it ends when its standard input closes (its parent is gone).
//   node backend.mjs token --state DIR [--host-id ID] [--site-id ID]
//       Issues an install token (43 characters of base64url) and prints it.
//
// The state folder holds what the backend knows, as JSON files the tests may read:
//   tokens.json    issued install tokens and whether each was redeemed
//   devices.json   registered devices: bearer token, hostId, siteId, accessKeyRequired
//   received.jsonl one line per request: method, path, User-Agent, Content-Type, whether the
//                  bearer token was valid, the body's length and the body as JSON with the
//                  install token replaced by "(token)" (no secret is written here)
//   plan.json      optional: {"<path>": [step, ...]}; each request to that path takes the
//                  first step (and the file is rewritten without it), then is answered as the
//                  step says instead of normally:
//                    status      answer with this status (a body given by body, or none)
//                    body        the answer's body: a string as it is, anything else as JSON
//                    normal      answer as usual, but with the status, headers, padTo below
//                    retryAfter  a Retry-After header with this text
//                    headers     more answer headers
//                    padTo       the body padded with spaces (after the JSON) to this many bytes
//                    untilFile   answer once the file this path names exists
//                    delayMs     wait this long before answering
//                    stall       never answer (the connection stays open)
//                    drop        close the connection without answering
//                    breakBody   send the headers and half of the body, then close
//
// Registration follows the contract: 201 with the device and its credential for an unused
// token; 400 {"error":"malformed"} for a body that isn't a registration request; 403
// {"error":"tokenNotRedeemable"} for an unknown or used token. The authenticated endpoints
// answer 401 without a valid bearer token. The audit ingestion answers 400 for a batch that holds
// an event that isn't a record, and otherwise acknowledges through the highest sequence number.

import { randomBytes } from 'node:crypto';
import { appendFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  answerAsPlanned,
  exitOnSignals,
  optionReader,
  readJson,
  sameSecret,
  serveHttps,
  takeStep,
  writeJson,
} from '../common/service_files.mjs';

const option = optionReader('backend');

const newToken = () => randomBytes(32).toString('base64url');

function issueToken(state, args) {
  const path = join(state, 'tokens.json');
  const tokens = readJson(path, {});
  const token = newToken();
  tokens[token] = {
    used: false,
    hostId: option(args, '--host-id', 'host-' + randomBytes(4).toString('hex')),
    siteId: option(args, '--site-id', 'site-local'),
  };
  writeJson(path, tokens);
  process.stdout.write(token + '\n');
}

// A device id: the first MAC address the request gave, else a locally administered one.
function deviceIdFor(request) {
  const mac = Array.isArray(request.macAddresses) ? request.macAddresses[0] : undefined;
  if (typeof mac === 'string' && /^([0-9a-f]{2}:){5}[0-9a-f]{2}$/.test(mac)) return mac;
  const b = randomBytes(6);
  b[0] = (b[0] & 0xfc) | 0x02;
  return [...b].map((x) => x.toString(16).padStart(2, '0')).join(':');
}

function isRegistrationRequest(r) {
  return (
    r !== null &&
    typeof r === 'object' &&
    typeof r.registrationToken === 'string' &&
    r.agent !== null &&
    typeof r.agent === 'object' &&
    typeof r.agent.version === 'string' &&
    ['windows', 'macos', 'linux'].includes(r.agent.platform)
  );
}

function bearerOf(req, devices) {
  const header = req.headers.authorization;
  if (header === undefined) return { verdict: 'missing' };
  const m = /^Bearer (\S+)$/.exec(header);
  if (!m) return { verdict: 'malformed' };
  for (const [id, device] of Object.entries(devices)) {
    if (sameSecret(device.bearer, m[1])) return { verdict: 'valid', id, device };
  }
  return { verdict: 'invalid' };
}

function redact(body) {
  if (body && typeof body === 'object' && 'registrationToken' in body) {
    return { ...body, registrationToken: '(token)' };
  }
  return body;
}

function handle(state, relay, req, raw) {
  const path = (req.url || '').replace(/^\//, '');
  const devicesPath = join(state, 'devices.json');
  const devices = readJson(devicesPath, {});
  const bearer = bearerOf(req, devices);
  let body;
  try {
    body = JSON.parse(raw.toString('utf8'));
  } catch {
    body = undefined;
  }
  appendFileSync(
    join(state, 'received.jsonl'),
    JSON.stringify({
      time: new Date().toISOString(),
      method: req.method,
      path,
      userAgent: req.headers['user-agent'] ?? null,
      contentType: req.headers['content-type'] ?? null,
      bearer: bearer.verdict,
      bodyLength: raw.length,
      body: redact(body) ?? null,
    }) + '\n',
  );

  if (path === 'v1/agent/register' && req.method === 'POST') {
    if (!isRegistrationRequest(body)) return { status: 400, body: { error: 'malformed' } };
    const tokensPath = join(state, 'tokens.json');
    const tokens = readJson(tokensPath, {});
    const entry = Object.entries(tokens).find(([t]) => sameSecret(t, body.registrationToken));
    if (!entry || entry[1].used) return { status: 403, body: { error: 'tokenNotRedeemable' } };
    const [token, issued] = entry;
    const deviceId = deviceIdFor(body);
    const bearerToken = newToken();
    const required =
      typeof body.accessKeyRequired === 'boolean'
        ? body.accessKeyRequired
        : (devices[deviceId]?.accessKeyRequired ?? false);
    devices[deviceId] = {
      bearer: bearerToken,
      hostId: issued.hostId,
      siteId: issued.siteId,
      accessKeyRequired: required,
    };
    tokens[token] = { ...issued, used: true, deviceId };
    writeJson(tokensPath, tokens);
    writeJson(devicesPath, devices);
    return {
      status: 201,
      body: {
        deviceId,
        hostId: issued.hostId,
        siteId: issued.siteId,
        credential: { type: 'bearer', token: bearerToken, issuedAt: new Date().toISOString() },
        relay: { url: relay },
        iceServers: [{ urls: ['stun:127.0.0.1:3478'] }],
        accessKeyRequired: required,
      },
    };
  }
  if (path === 'v1/agent/access-key' && req.method === 'PUT') {
    if (bearer.verdict !== 'valid') return { status: 401, body: { error: 'unauthorized' } };
    if (!body || typeof body.accessKeyRequired !== 'boolean') {
      return { status: 400, body: { error: 'malformed' } };
    }
    devices[bearer.id].accessKeyRequired = body.accessKeyRequired;
    writeJson(devicesPath, devices);
    return { status: 200, body: { accessKeyRequired: body.accessKeyRequired } };
  }
  if (path === 'v1/agent/audit' && req.method === 'POST') {
    if (bearer.verdict !== 'valid') return { status: 401, body: { error: 'unauthorized' } };
    if (!body || !Array.isArray(body.events) || body.events.length === 0) {
      return { status: 400, body: { error: 'malformed' } };
    }
    // A batch that holds anything but records (objects numbered by a positive "sequence") is
    // refused whole.
    const isRecord = (e) =>
      e !== null && typeof e === 'object' && !Array.isArray(e) && Number.isInteger(e.sequence) &&
      e.sequence > 0;
    if (!body.events.every(isRecord)) return { status: 400, body: { error: 'malformed' } };
    let through = 0;
    for (const e of body.events) {
      if (e && Number.isInteger(e.sequence) && e.sequence > through) through = e.sequence;
    }
    return { status: 200, body: { acknowledgedThrough: through } };
  }
  return { status: 404, body: { error: 'notFound' } };
}

function answer(res, socket, result, step) {
  const s = step ?? {};
  const planned = s.status !== undefined && !s.normal;
  const status = planned ? s.status : (s.status ?? result.status);
  const content = planned ? s.body : (s.body ?? result.body);
  let text = content === undefined ? '' : typeof content === 'string' ? content : JSON.stringify(content);
  if (s.padTo !== undefined && Buffer.byteLength(text) < s.padTo) {
    text += ' '.repeat(s.padTo - Buffer.byteLength(text));
  }
  const bytes = Buffer.from(text, 'utf8');
  const headers = { 'content-type': 'application/json', 'content-length': bytes.length, ...s.headers };
  if (s.retryAfter !== undefined) headers['retry-after'] = s.retryAfter;
  if (s.breakBody) {
    res.writeHead(status, headers);
    res.write(bytes.subarray(0, Math.floor(bytes.length / 2)));
    setTimeout(() => socket.destroy(), 50);
    return;
  }
  res.writeHead(status, headers);
  res.end(bytes);
}

function serve(args) {
  const state = option(args, '--state');
  const relay = option(args, '--relay', 'wss://127.0.0.1:8444/v1/agent/connect');
  serveHttps(option, args, state, (req, res, raw) => {
    const path = (req.url || '').replace(/^\//, '');
    const step = takeStep(state, path);
    const result = handle(state, relay, req, raw);
    answerAsPlanned(req, step, () => answer(res, req.socket, result, step));
  }, 'The backend');
  exitOnSignals(args.includes('--exit-with-stdin'));
}

const [command, ...args] = process.argv.slice(2);
if (command === 'serve') serve(args);
else if (command === 'token') issueToken(option(args, '--state'), args);
else {
  process.stderr.write('usage: backend.mjs serve|token --state DIR ...\n');
  process.exit(2);
}
