// The access key and its proof in the session descriptions, with WebCrypto: the key's text
// form, the derived key id and MAC key, and the proof lines of the offer (checked) and the
// answer (made). The labels come from /labels.json, the file the daemon is built with.
'use strict';

const ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const PROOF_PREFIX = 'a=x-qk-access:';
const PROOF_V1 = 'a=x-qk-access:1 ';
const utf8 = new TextEncoder();

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

function b64url(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// Bytes of an unpadded base64url text that encodes back to the same text; null otherwise.
function fromB64url(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) return null;
  let bin;
  try {
    bin = atob(text.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((text.length + 3) % 4));
  } catch { return null; }
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return b64url(bytes) === text ? bytes : null;
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

async function sha256(bytes) {
  return new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
}

async function checkValue(labels, key) {
  const d = await sha256(concat(utf8.encode(labels.check), key));
  return (d[0] << 2) | (d[1] >> 6);
}

// A typed key read: {key} with its 16 bytes, or {problem}: "form" when the text isn't 28
// symbols of the alphabet, "check" when it is but its check symbols don't match the rest.
async function readKey(labels, text) {
  if (typeof text !== 'string' || text.length > 56) return { problem: 'form' };
  const symbols = [];
  for (const ch of text) {
    if (ch === ' ' || ch === '-') continue;
    let c = ch.toUpperCase();
    if (c === 'I' || c === 'L') c = '1';
    if (c === 'O') c = '0';
    const v = ALPHABET.indexOf(c);
    if (v < 0 || c.length !== 1) return { problem: 'form' };
    symbols.push(v);
    if (symbols.length > 28) return { problem: 'form' };
  }
  if (symbols.length !== 28 || symbols[0] > 7) return { problem: 'form' };
  let n = 0n;
  for (let i = 0; i < 26; i++) n = (n << 5n) | BigInt(symbols[i]);
  const key = new Uint8Array(16);
  for (let i = 15; i >= 0; i--) { key[i] = Number(n & 0xffn); n >>= 8n; }
  const c = await checkValue(labels, key);
  if (symbols[26] !== (c >> 5) || symbols[27] !== (c & 31)) { key.fill(0); return { problem: 'check' }; }
  return { key };
}

// The 16 bytes of a typed key, or null when it isn't one.
async function parseKey(labels, text) {
  return (await readKey(labels, text)).key ?? null;
}

async function hkdf(key, salt, info, length) {
  const base = await crypto.subtle.importKey('raw', key, 'HKDF', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: utf8.encode(salt), info }, base, length * 8);
  return new Uint8Array(bits);
}

// { deviceId, keyId (8 bytes), macKey (an HMAC CryptoKey) }
async function deriveSessionKey(labels, key, deviceId) {
  const keyId = await hkdf(key, labels.salt, utf8.encode(labels.keyId), 8);
  const raw = await hkdf(key, labels.salt, utf8.encode(labels.devicePrefix + deviceId), 32);
  const macKey = await crypto.subtle.importKey('raw', raw, { name: 'HMAC', hash: 'SHA-256' },
                                               false, ['sign', 'verify']);
  raw.fill(0);
  return { deviceId, keyId, macKey };
}

// The session's operations as the proof has them: wire names, sorted, joined by ",".
function operationsText(ops) {
  return [...new Set(ops)].sort().join(',');
}

// The one DTLS fingerprint of an SDP in normal form, or null.
function fingerprint(sdp) {
  const sizes = { 'sha-256': 32, 'sha-384': 48, 'sha-512': 64 };
  let found = null;
  for (const raw of sdp.split('\n')) {
    const line = raw.replace(/^\r+|\r+$/g, '');
    if (!line.startsWith('a=fingerprint:')) continue;
    const value = line.slice('a=fingerprint:'.length);
    const space = value.indexOf(' ');
    if (space < 0) return null;
    const hash = value.slice(0, space).toLowerCase();
    const size = sizes[hash];
    if (!size) return null;
    const hex = value.slice(space + 1).trim().toUpperCase();
    if (hex.length !== size * 3 - 1) return null;
    for (let i = 0; i < hex.length; i++) {
      const ok = i % 3 === 2 ? hex[i] === ':' : /[0-9A-F]/.test(hex[i]);
      if (!ok) return null;
    }
    const normal = hash + ' ' + hex;
    if (found !== null && found !== normal) return null;
    found = normal;
  }
  return found;
}

// The proof line (trimmed) and the SDP without it and without lines of other versions.
function takeLine(sdp) {
  const lines = sdp.split(/(?<=\n)/);
  let proof = null;
  const kept = [];
  for (const line of lines) {
    const bare = line.replace(/^\r+|\r+$/g, '').replace(/\r?\n$/, '').replace(/\r+$/, '');
    if (!bare.startsWith(PROOF_PREFIX)) { kept.push(line); continue; }
    if (bare.startsWith(PROOF_V1)) {
      if (proof !== null) return null;
      proof = bare;
    }
  }
  return proof === null ? null : { line: proof, sdp: kept.join('') };
}

function parseLine(line) {
  const fields = line.slice(PROOF_V1.length).split(' ');
  if (fields.length !== 3 || fields[0].length !== 11 || fields[1].length !== 22 ||
      fields[2].length !== 43) return null;
  const [keyId, nonce, mac] = fields.map(fromB64url);
  return keyId && nonce && mac ? { keyId, nonce, mac } : null;
}

function proofInput(labels, role, sessionId, key, ops, agentPrint, viewerPrint, offerNonce,
                    answerNonce) {
  const fields = [utf8.encode(labels.proof), utf8.encode('1'), utf8.encode(role),
                  utf8.encode(sessionId), utf8.encode(key.deviceId), key.keyId, utf8.encode(ops),
                  utf8.encode(agentPrint)];
  if (viewerPrint !== null) fields.push(utf8.encode(viewerPrint));
  fields.push(offerNonce);
  if (answerNonce !== null) fields.push(answerNonce);
  const parts = [];
  for (const f of fields) {
    const len = new Uint8Array(4);
    new DataView(len.buffer).setUint32(0, f.length, false);
    parts.push(len, f);
  }
  return concat(...parts);
}

// Where the proof line goes: before the first media section.
function mediaStart(sdp) {
  if (sdp.startsWith('m=')) return 0;
  const i = sdp.indexOf('\nm=');
  return i < 0 ? -1 : i + 1;
}

// Checks the daemon's proof in its offer. { ok, problem, offer: {nonce, agentPrint, ops} }
async function checkOffer(labels, key, sessionId, ops, offerSdp) {
  const agentPrint = fingerprint(offerSdp);
  if (!agentPrint) return { ok: false, problem: 'the offer has no single DTLS fingerprint' };
  const taken = takeLine(offerSdp);
  if (!taken) return { ok: false, problem: 'the offer has no access proof, or more than one' };
  const fields = parseLine(taken.line);
  if (!fields) return { ok: false, problem: "the offer's access proof is malformed" };
  if (!sameBytes(fields.keyId, key.keyId)) {
    return { ok: false, problem: 'the offer proves another access key' };
  }
  const text = operationsText(ops);
  const input = proofInput(labels, 'offer', sessionId, key, text, agentPrint, null, fields.nonce,
                           null);
  const good = await crypto.subtle.verify('HMAC', key.macKey, fields.mac, input);
  if (!good) return { ok: false, problem: "the offer's access proof doesn't verify" };
  return { ok: true, offer: { nonce: fields.nonce, agentPrint, ops: text } };
}

// The answer with this viewer's proof line, bound to the offer it answers.
async function signAnswer(labels, key, sessionId, offer, answerSdp) {
  const viewerPrint = fingerprint(answerSdp);
  if (!viewerPrint) throw new Error('the answer has no single DTLS fingerprint');
  const at = mediaStart(answerSdp);
  if (at < 0) throw new Error('the answer has no media section');
  const nonce = crypto.getRandomValues(new Uint8Array(16));
  const input = proofInput(labels, 'answer', sessionId, key, offer.ops, offer.agentPrint,
                           viewerPrint, offer.nonce, nonce);
  const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key.macKey, input));
  const eol = answerSdp.includes('\r\n') ? '\r\n' : '\n';
  const line = PROOF_V1 + b64url(key.keyId) + ' ' + b64url(nonce) + ' ' + b64url(mac) + eol;
  return answerSdp.slice(0, at) + line + answerSdp.slice(at);
}

window.trdProof = { readKey, parseKey, deriveSessionKey, checkOffer, signAnswer, fingerprint,
                    operationsText };
