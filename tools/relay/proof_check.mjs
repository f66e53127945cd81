// Runs the viewer page's access proof (page/proof.js) on Node's WebCrypto, for the tests that
// check it against the daemon's: node proof_check.mjs REQUEST.json
//   REQUEST: {labels, key (typed text), deviceId, sessionId, ops, offer, answer}
// Prints {keyValid, offer: {ok, problem}, answer: the signed answer SDP or null}.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

globalThis.window = globalThis;
const here = dirname(fileURLToPath(import.meta.url));
// The page's script as the browser runs it: a classic script, evaluated in this context.
new Function(readFileSync(join(here, 'page/proof.js'), 'utf8'))();

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const labels = JSON.parse(readFileSync(request.labels, 'utf8'));
const p = window.trdProof;
const bytes = await p.parseKey(labels, request.key);
const out = { keyValid: bytes !== null, offer: null, answer: null };
if (bytes) {
  const key = await p.deriveSessionKey(labels, bytes, request.deviceId);
  const checked = await p.checkOffer(labels, key, request.sessionId, request.ops, request.offer);
  out.offer = { ok: checked.ok, problem: checked.problem ?? null };
  if (checked.ok) out.answer = await p.signAnswer(labels, key, request.sessionId, checked.offer, request.answer);
}
process.stdout.write(JSON.stringify(out) + '\n');
