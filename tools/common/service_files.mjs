// What the local services (backend, relay, update service) share: their command-line
// options, their state files written whole through a rename, the steps a test plans for their
// answers, their HTTPS server and its end, and a constant-time compare of secrets.
import { timingSafeEqual } from 'node:crypto';
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';

// An option reader whose missing required options end the program with exit 2.
export function optionReader(program) {
  return (args, name, fallback) => {
    const i = args.indexOf(name);
    if (i >= 0 && i + 1 < args.length) return args[i + 1];
    if (fallback === undefined) {
      process.stderr.write(`${program}: ${name} is required\n`);
      process.exit(2);
    }
    return fallback;
  };
}

export function readJson(path, fallback) {
  try {
    return JSON.parse(readFileSync(path, 'utf8'));
  } catch {
    return fallback;
  }
}

export function writeJson(path, value) {
  const part = path + '.part';
  writeFileSync(part, JSON.stringify(value, null, 1) + '\n', { mode: 0o600 });
  renameSync(part, path);
}

export function sameSecret(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && timingSafeEqual(x, y);
}

// The first step planned for `key` in the state folder's plan.json, taken: the file is written
// again without it. Null when none is planned.
export function takeStep(state, key) {
  const file = join(state, 'plan.json');
  if (!existsSync(file)) return null;
  const plan = readJson(file, {});
  const steps = plan[key];
  if (!Array.isArray(steps) || steps.length === 0) return null;
  const step = steps.shift();
  writeJson(file, plan);
  return step;
}

// Sends an answer as the planned step says: never (stall), not at all but closing the
// connection (drop), once the file untilFile names exists (a test's go-ahead, however long
// the machine takes to get there), after delayMs, or at once.
export function answerAsPlanned(req, step, send) {
  if (step?.stall) return;
  if (step?.drop) {
    req.socket.destroy();
    return;
  }
  if (step?.untilFile && !existsSync(step.untilFile)) {
    setTimeout(() => answerAsPlanned(req, step, send), 20);
    return;
  }
  if (step?.delayMs) setTimeout(send, step.delayMs);
  else send();
}

// An HTTPS server with the certificate and key of --cert and --key, listening at --host and
// --port (any free one by default) as `name` (see listenOrExit); each request is handed to
// `respond(req, res, body)` once its body has arrived. Once it listens, its port is written to
// <state>/port and printed as "listening PORT".
export function serveHttps(option, args, state, respond, name) {
  const server = createServer({
    cert: readFileSync(option(args, '--cert')),
    key: readFileSync(option(args, '--key')),
  });
  server.keepAliveTimeout = 1000;
  server.on('request', (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => respond(req, res, Buffer.concat(chunks)));
  });
  const asked = Number(option(args, '--port', '0'));
  listenOrExit(server, name, asked, option(args, '--host', '127.0.0.1'), () => {
    const port = server.address().port;
    writeFileSync(join(state, 'port'), String(port) + '\n');
    process.stdout.write(`listening ${port}\n`);
  });
  return server;
}

// Listens at `host` and `port` and calls `ready` once it does. When it can't (the port taken,
// most often by another program still running), the program ends with one sentence on standard
// error naming `name` and the port, and code 1.
export function listenOrExit(server, name, port, host, ready) {
  const failed = (e) => {
    const why = e.code === 'EADDRINUSE' ? 'the port is already in use' : String(e.message || e);
    process.stderr.write(`${name} can't listen on ${host}:${port}: ${why}.\n`);
    process.exit(1);
  };
  server.once('error', failed);
  server.listen(port, host, () => {
    server.off('error', failed);
    ready();
  });
}

// Ends the program on SIGTERM and SIGINT and, with `withStdin`, when its standard input closes
// (its parent is gone).
export function exitOnSignals(withStdin = false) {
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
  if (withStdin) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
    process.stdin.resume();
  }
}
