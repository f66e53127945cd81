// The local update service: an HTTPS server that stands for the maker's update service in
// tests and in the local run. It is written apart from the daemon's code (Node's own modules
// only), so a test that passes checks the wire contract, not the daemon's code against itself.
//
//   node update_service.mjs serve --state DIR --cert PEM --key PEM [--host 127.0.0.1] [--port 0]
//       Serves GET /api/v2/firmware-latest (the latest release for the query's filters) and
//       GET /packages/<name> (the bytes of DIR/packages/<name>). Prints "listening PORT" on
//       standard output once it listens (and writes DIR/port).
//   node update_service.mjs release --state DIR --file PKG --version TEXT [--base URL]
//       [--product P] [--platform P] [--channel C] [--size N] [--sha256 HEX]
//       Offers PKG as the latest release: copies it to DIR/packages/ and writes DIR/release.json
//       with its size, SHA-256 and download address (under --base, default the served
//       address); --size and --sha256 offer other values than the file's own.
//
// The state folder holds, as files the tests may read or write:
//   release.json   the release offered: {product, channel, platform, version, sha256_checksum,
//                  file_size, href}; the query answers it when its filters name the same
//                  product, channel and platform (ASCII case ignored), else an empty list.
//                  Without the file the list is empty.
//   received.jsonl one line per request: method, path with query, User-Agent, X-Device-Info
//   plan.json      optional: {"<path>": [step, ...]} with <path> "api/v2/firmware-latest" or
//                  "packages/<name>"; each request to that path takes the first step (and the
//                  file is rewritten without it) and is answered as the step says:
//                    status         answer with this status (the body given by body, or none)
//                    body           the answer's body: a string as it is, anything else as JSON
//                    padTo          the normal body padded with spaces to this many bytes
//                    contentLength  declare this Content-Length whatever is sent
//                    chunked        send without a Content-Length
//                    truncateTo     send only this many bytes of the body, then close
//                    location       answer 302 with this Location (a redirect)
//                    delayMs        wait this long before answering
//                    stall          never answer (the connection stays open)
//                    stallBody      send the headers, then nothing more
//                    drop           close the connection without answering

import { createHash } from 'node:crypto';
import {
  appendFileSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  readFileSync,
} from 'node:fs';
import { basename, join } from 'node:path';
import {
  answerAsPlanned,
  exitOnSignals,
  optionReader,
  readJson,
  serveHttps,
  takeStep,
  writeJson,
} from '../common/service_files.mjs';

const option = optionReader('update service');

const same = (a, b) => String(a).toLowerCase() === String(b).toLowerCase();

// The query's filters: filter=eq~~<name>~~<value>, each once.
function filtersOf(url) {
  const filters = {};
  for (const f of url.searchParams.getAll('filter')) {
    const m = /^eq~~([a-z]+)~~(.*)$/.exec(f);
    if (m) filters[m[1]] = m[2];
  }
  return filters;
}

function latest(state, url) {
  const release = readJson(join(state, 'release.json'), null);
  const filters = filtersOf(url);
  const firmware = [];
  if (
    release &&
    same(filters.product, release.product) &&
    same(filters.channel, release.channel) &&
    same(filters.platform, release.platform)
  ) {
    const { href, ...fields } = release;
    firmware.push({ ...fields, _links: { data: { href } } });
  }
  return { status: 200, body: Buffer.from(JSON.stringify({ _embedded: { firmware } })) };
}

function handle(state, req) {
  const url = new URL(req.url || '/', 'https://local');
  const path = url.pathname.replace(/^\//, '');
  appendFileSync(
    join(state, 'received.jsonl'),
    JSON.stringify({
      time: new Date().toISOString(),
      method: req.method,
      target: req.url,
      userAgent: req.headers['user-agent'] ?? null,
      deviceInfo: req.headers['x-device-info'] ?? null,
    }) + '\n',
  );
  if (req.method !== 'GET') return { path, status: 405, body: Buffer.alloc(0) };
  if (path === 'api/v2/firmware-latest') {
    let device;
    try {
      device = JSON.parse(req.headers['x-device-info'] ?? '');
    } catch {
      device = null;
    }
    if (!device || !/^[0-9a-f]{32}$/.test(device.deviceId)) {
      return { path, status: 400, body: Buffer.from('{"error":"no device"}') };
    }
    return { path, ...latest(state, url) };
  }
  const m = /^packages\/([A-Za-z0-9._-]+)$/.exec(path);
  if (m && existsSync(join(state, 'packages', m[1]))) {
    return { path, status: 200, body: readFileSync(join(state, 'packages', m[1])) };
  }
  return { path, status: 404, body: Buffer.from('{"error":"notFound"}') };
}

function answer(req, res, result, step) {
  const s = step ?? {};
  if (s.location !== undefined) {
    res.writeHead(302, { location: s.location, 'content-length': 0 });
    res.end();
    return;
  }
  let status = result.status;
  let body = result.body;
  if (s.status !== undefined) {
    status = s.status;
    body = Buffer.from(
      s.body === undefined ? '' : typeof s.body === 'string' ? s.body : JSON.stringify(s.body),
    );
  }
  if (s.padTo !== undefined && body.length < s.padTo) {
    body = Buffer.concat([body, Buffer.alloc(s.padTo - body.length, ' ')]);
  }
  const headers = { 'content-type': 'application/octet-stream' };
  if (!s.chunked) headers['content-length'] = s.contentLength ?? body.length;
  if (s.stallBody) {
    res.writeHead(status, headers);
    res.flushHeaders();
    return;
  }
  if (s.truncateTo !== undefined) {
    res.writeHead(status, headers);
    res.write(body.subarray(0, s.truncateTo));
    setTimeout(() => req.socket.destroy(), 50);
    return;
  }
  res.writeHead(status, headers);
  res.end(body);
}

function serve(args) {
  const state = option(args, '--state');
  serveHttps(option, args, state, (req, res) => {
    const result = handle(state, req);
    const step = takeStep(state, result.path);
    answerAsPlanned(req, step, () => answer(req, res, result, step));
  }, 'The update service');
  exitOnSignals();
}

function release(args) {
  const state = option(args, '--state');
  const file = option(args, '--file');
  const bytes = readFileSync(file);
  mkdirSync(join(state, 'packages'), { recursive: true });
  const name = basename(file);
  copyFileSync(file, join(state, 'packages', name));
  let base = option(args, '--base', '');
  if (base === '') {
    const port = readFileSync(join(state, 'port'), 'utf8').trim();
    base = `https://127.0.0.1:${port}/`;
  }
  writeJson(join(state, 'release.json'), {
    product: option(args, '--product', 'tovan-remote-agent-mac'),
    channel: option(args, '--channel', 'Release'),
    platform: option(args, '--platform', 'macos'),
    version: option(args, '--version'),
    sha256_checksum: option(args, '--sha256', createHash('sha256').update(bytes).digest('hex')),
    file_size: Number(option(args, '--size', String(bytes.length))),
    href: new URL('packages/' + name, base).href,
  });
}

const [command, ...args] = process.argv.slice(2);
if (command === 'serve') serve(args);
else if (command === 'release') release(args);
else {
  process.stderr.write('usage: update_service.mjs serve|release --state DIR ...\n');
  process.exit(2);
}
