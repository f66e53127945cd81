// What the local services (backend, relay, update service) share: their command-line
// options, their state files written whole through a rename, and a constant-time compare
// of secrets.
import { timingSafeEqual } from 'node:crypto';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';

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
