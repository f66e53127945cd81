// The operator's viewer: lists the machines the relay knows, asks one for a session, proves the
// access key when the machine requires one, shows the screen and sends input and clipboard
// text on the session's data channels. Its state is kept in window.trdViewer for automation.
'use strict';

const $ = (id) => document.getElementById(id);

const DECLINED = {
  busy: 'Another operator is connected to this machine.',
  notReady: "The machine can't take a session right now.",
  blocked: 'The person at the machine stopped remote sessions for now.',
};
// The reasons of the machine's "sessionEnded" and of the relay's "ended".
const ENDED = {
  localStop: 'The person at the machine stopped the session.',
  localClose: 'The person at the machine closed remote access.',
  update: 'The machine is installing an update.',
  revoked: 'This machine no longer takes sessions from this relay.',
  serviceStopping: 'The remote desktop service on the machine stopped.',
  relayLost: 'The machine lost its connection to the relay.',
  error: 'The session ended on an error at the machine.',
  agentError: 'The session ended on a fault at the machine.',
  accountChanged: 'The account at the machine changed.',
  accessKeyRefused: "The access key wasn't accepted.",
};
const CTRL_ALT_DEL = {
  unavailable: "Ctrl+Alt+Del isn't available on the machine.",
  shown: 'The machine shows its Ctrl+Alt+Del screen.',
  unobservable: "Ctrl+Alt+Del was sent; the machine can't tell what it did.",
  noEffect: 'Ctrl+Alt+Del was sent and had no effect.',
  busy: 'Ctrl+Alt+Del is already on its way.',
  notNow: "The machine can't take Ctrl+Alt+Del right now.",
  notAllowed: "This session can't send Ctrl+Alt+Del.",
};
const NAME_KEY = 'trdOperatorName';

const state = {
  relay: 'connecting', machines: [], session: null, phase: 'idle', endReason: null,
  endText: null, retryAfter: null, waitLeft: null, channels: {}, clipboardIn: [], hello: null,
  framesDecoded: 0, stats: null, ctrlAltDel: null, fullScreen: false, actualSize: false,
};
window.trdViewer = state;

let labels = null;
let ws = null;
let pc = null;
let current = null; // { deviceId, ops, key, offer }
let clipboardId = 0;
let incoming = null;
let lastMachine = null; // the device id of the last session asked for
let waitTimer = null;
let lastStats = null; // the last reading of the video's statistics
// What this page sent down and not yet up: key codes, and buttons with their last place.
const held = { keys: new Set(), buttons: new Map() };

function setPhase(phase, text) {
  state.phase = phase;
  $('session-state').textContent = text ?? phase;
}

function waitText(seconds) {
  const m = Math.floor(seconds / 60), s = seconds % 60;
  return [m ? `${m} min` : '', s ? `${s} s` : ''].filter(Boolean).join(' ');
}

function setEndText(line) {
  state.endText = line;
  $('end-reason').textContent = line ?? '';
  $('end-box').hidden = !line;
  $('connect-again').hidden = !line || lastMachine === null;
}

// Tells why a session ended or wasn't taken; a machine's wait before it takes sessions again
// counts down and is left out once over.
function showEnd(reason, text, retryAfter) {
  clearInterval(waitTimer);
  waitTimer = null;
  state.endReason = reason;
  state.retryAfter = retryAfter ?? null;
  state.waitLeft = null;
  if (!retryAfter) {
    setEndText(text);
    return;
  }
  const until = performance.now() + retryAfter * 1000;
  const tick = () => {
    const left = Math.max(0, Math.ceil((until - performance.now()) / 1000));
    state.waitLeft = left;
    setEndText(left > 0 ? `${text} Try again in ${waitText(left)}.` : text);
    if (left === 0) {
      clearInterval(waitTimer);
      waitTimer = null;
    }
  };
  tick();
  waitTimer = setInterval(tick, 1000);
}

function clearEnd() {
  showEnd(null, null);
}

function send(frame) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(frame));
}

function renderMachines() {
  const list = $('machines');
  list.replaceChildren();
  for (const m of state.machines) {
    const li = document.createElement('li');
    const what = m.connected
      ? (m.status ? `${m.status.state}${m.status.detail ? ' (' + m.status.detail + ')' : ''}`
                  : 'connected')
      : 'offline';
    li.textContent = `${m.hostId ?? m.deviceId} — ${what}${m.accessKeyRequired ? ', access key' : ''} `;
    const button = document.createElement('button');
    button.textContent = 'Connect';
    button.dataset.deviceId = m.deviceId;
    button.disabled = !m.connected || state.session !== null;
    button.onclick = () => choose(m);
    li.append(button);
    list.append(li);
  }
}

function operations() {
  const mode = document.querySelector('input[name="mode"]:checked').value;
  return mode === 'view' ? ['view'] : ['view', 'control', 'clipboard', 'ctrlAltDel'];
}

function choose(machine) {
  clearEnd();
  if (machine.accessKeyRequired) {
    $('key-panel').hidden = false;
    $('key-problem').textContent = '';
    $('access-key').focus();
    $('key-form').onsubmit = async (e) => {
      e.preventDefault();
      const read = await window.trdProof.readKey(labels, $('access-key').value);
      if (!read.key) {
        $('key-problem').textContent = read.problem === 'check'
          ? "That key has a typo: its check symbols don't match the rest. Check each letter and digit."
          : "That isn't an access key: it has 28 letters and digits, in groups of four.";
        return;
      }
      const bytes = read.key;
      const key = await window.trdProof.deriveSessionKey(labels, bytes, machine.deviceId);
      bytes.fill(0);
      $('access-key').value = '';
      $('key-panel').hidden = true;
      connect(machine, key);
    };
    $('key-cancel').onclick = () => { $('key-panel').hidden = true; };
    return;
  }
  connect(machine, null);
}

function operatorName() {
  return $('operator-name').value.trim() || 'Operator';
}

function showSession(on) {
  $('session-panel').hidden = !on;
  document.body.classList.toggle('in-session', on);
}

function connect(machine, key) {
  const ops = operations();
  current = { deviceId: machine.deviceId, ops, key, offer: null };
  lastMachine = machine.deviceId;
  state.session = 'pending';
  setPhase('requesting', 'Asking the machine…');
  $('session-note').textContent = '';
  $('ctrl-alt-del').hidden = true;
  $('stats').textContent = '';
  $('screen').classList.toggle('controlling', ops.includes('control'));
  showSession(true);
  renderMachines();
  send({ type: 'connect', deviceId: machine.deviceId, ops, name: operatorName() });
}

function startPeer(session) {
  state.session = session;
  state.channels = {};
  state.hello = null;
  pc = new RTCPeerConnection({ iceServers: [] });
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) {
      send({ type: 'candidate', session, candidate: e.candidate.candidate, mid: e.candidate.sdpMid ?? '0' });
    }
  };
  pc.onconnectionstatechange = () => {
    if (pc && pc.connectionState === 'connected') setPhase('connected', 'Connected');
    if (pc && pc.connectionState === 'failed') {
      send({ type: 'bye', session });
      if (!state.endReason) showEnd('connectionFailed', 'The connection to the machine failed.');
      setPhase('failed', 'The connection failed');
      endSession();
    }
  };
  pc.ontrack = (e) => {
    const video = $('screen');
    video.srcObject = e.streams[0] || new MediaStream([e.track]);
    video.play().catch(() => {});
  };
  pc.ondatachannel = (e) => {
    const dc = e.channel;
    state.channels[dc.label] = dc;
    dc.onopen = () => { if (dc.label === 'control') sendQuality(); };
    dc.onmessage = (m) => onChannelMessage(dc.label, typeof m.data === 'string' ? m.data : '');
  };
}

function endSession() {
  releaseHeld();
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  if (pc) pc.close();
  pc = null;
  current = null;
  state.session = null;
  state.channels = {};
  state.stats = null;
  lastStats = null;
  $('screen').srcObject = null;
  showSession(false);
  setEndText(state.endText);
  renderMachines();
}

async function onOffer(frame) {
  let sdp = frame.sdp;
  if (current.key) {
    const checked = await window.trdProof.checkOffer(labels, current.key, frame.session,
                                                     current.ops, sdp);
    if (!checked.ok) {
      if (checked.problem === 'the offer proves another access key') {
        showEnd('wrongKey', "That access key isn't this machine's.");
      } else {
        showEnd('offerNotProved', `The machine didn't prove the access key: ${checked.problem}.`);
      }
      send({ type: 'bye', session: frame.session });
      setPhase('ended', 'Ended');
      endSession();
      return;
    }
    current.offer = checked.offer;
  }
  await pc.setRemoteDescription({ type: 'offer', sdp });
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  sdp = pc.localDescription.sdp;
  if (current.key) sdp = await window.trdProof.signAnswer(labels, current.key, frame.session,
                                                          current.offer, sdp);
  send({ type: 'answer', session: frame.session, sdp });
  setPhase('connecting', 'Connecting…');
}

async function onRelayMessage(m) {
  switch (m.type) {
    case 'machines':
      state.machines = m.machines;
      renderMachines();
      break;
    case 'unavailable':
      showEnd('unavailable', 'The machine is not connected to the relay.');
      setPhase('idle', '');
      endSession();
      break;
    case 'session':
      startPeer(m.session);
      break;
    case 'ready':
      setPhase('admitted', 'Admitted, waiting for the machine…');
      break;
    case 'offer':
      if (pc && m.session === state.session) await onOffer(m);
      break;
    case 'candidate':
      if (pc && m.session === state.session) {
        await pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.mid ?? '0' }).catch(() => {});
      }
      break;
    case 'declined':
      showEnd(m.reason, DECLINED[m.reason] ?? 'The machine declined the session.', m.retryAfter);
      setPhase('declined', 'Declined');
      endSession();
      break;
    case 'ended': {
      const session = state.session;
      let done = false;
      const finish = () => {
        if (done || state.session !== session) return;
        done = true;
        if (!state.endReason) showEnd(m.reason, ENDED[m.reason] ?? 'The session ended.');
        setPhase('ended', 'Ended');
        endSession();
      };
      // The relay may tell the end before the machine's own notice arrives, which says more
      // and comes before the machine closes the control channel: that close (or a second)
      // is awaited.
      const dc = channel('control');
      if (!dc) {
        finish();
        break;
      }
      const timer = setTimeout(finish, 1000);
      dc.addEventListener('close', () => { clearTimeout(timer); finish(); }, { once: true });
      break;
    }
    default:
      break;
  }
}

function onChannelMessage(label, text) {
  let m;
  try { m = JSON.parse(text); } catch { return; }
  if (label === 'control') {
    if (m.type === 'hello') {
      state.hello = m;
      // The button is there when the session may ask for Ctrl+Alt+Del, and works when the
      // machine can send it.
      const button = $('ctrl-alt-del');
      const allowed = Array.isArray(m.operations) && m.operations.includes('ctrlAltDel');
      button.hidden = !allowed;
      button.disabled = m.ctrlAltDel !== 'available';
      button.title = button.disabled ? "The machine's policy blocks Ctrl+Alt+Del." : '';
    }
    if (m.type === 'ctrlAltDelResult') {
      state.ctrlAltDel = m.outcome;
      $('session-note').textContent = CTRL_ALT_DEL[m.outcome] ?? 'Ctrl+Alt+Del was answered.';
    }
    if (m.type === 'sessionEnded') {
      const seconds = m.blockedSeconds ?? null;
      showEnd(m.reason, ENDED[m.reason] ?? 'The session ended.', seconds);
    }
  } else if (label === 'clipboard' && m.type === 'clipboardText') {
    if (!incoming || incoming.id !== m.id) incoming = { id: m.id, parts: [] };
    incoming.parts.push(m.text);
    if (m.last) {
      const whole = incoming.parts.join('');
      incoming = null;
      state.clipboardIn.push(whole);
      $('clipboard-in').value = whole;
    }
  }
}

function channel(label) {
  const dc = state.channels[label];
  return dc && dc.readyState === 'open' ? dc : null;
}

function sendQuality() {
  const [maxBitrate, maxFrameRate] = $('quality').value.split(':').map(Number);
  const dc = channel('control');
  if (dc) dc.send(JSON.stringify({ type: 'quality', maxBitrate, maxFrameRate }));
}

function sendInput(message) {
  const dc = channel('input');
  if (dc && current && current.ops.includes('control')) dc.send(JSON.stringify(message));
}

// The pointer's place on the picture as 0..1, or null outside it (the picture is letterboxed);
// with `clamp`, a place outside is taken to the nearest edge.
function place(e, clamp) {
  const video = $('screen');
  const r = video.getBoundingClientRect();
  const w = video.videoWidth, h = video.videoHeight;
  if (!w || !h) return null;
  const scale = Math.min(r.width / w, r.height / h);
  const left = r.left + (r.width - w * scale) / 2, top = r.top + (r.height - h * scale) / 2;
  const x = (e.clientX - left) / (w * scale), y = (e.clientY - top) / (h * scale);
  const within = (v) => Math.max(0, Math.min(1, v));
  if (clamp) return { x: within(x), y: within(y) };
  if (x < 0 || x > 1 || y < 0 || y > 1) return null;
  return { x, y };
}

// Sends the up of every key and button this page sent down: once the picture loses the focus,
// the keyboard's and the pointer's releases go elsewhere and would leave them down on the machine.
function releaseHeld() {
  for (const code of held.keys) sendInput({ type: 'key', code, down: false });
  for (const [button, p] of held.buttons) {
    sendInput({ type: 'pointerButton', x: p.x, y: p.y, button, down: false });
  }
  held.keys.clear();
  held.buttons.clear();
}

const BUTTONS = ['left', 'middle', 'right', 'back', 'forward'];

function wireInput() {
  const video = $('screen');
  video.addEventListener('pointermove', (e) => {
    // While a button is down the pointer is captured: a drag past the picture's edge stays on it.
    const p = place(e, held.buttons.size > 0);
    if (!p) return;
    for (const b of held.buttons.keys()) held.buttons.set(b, p);
    sendInput({ type: 'pointerMove', x: p.x, y: p.y });
  });
  video.addEventListener('pointerdown', (e) => {
    const p = place(e);
    const button = BUTTONS[e.button];
    if (!p || !button) return;
    // Focused without scrolling: a scroll here would move the picture under the pointer, and
    // the release would land elsewhere.
    video.focus({ preventScroll: true });
    e.preventDefault();
    video.setPointerCapture(e.pointerId);
    held.buttons.set(button, p);
    sendInput({ type: 'pointerButton', x: p.x, y: p.y, button, down: true });
  });
  video.addEventListener('pointerup', (e) => {
    const button = BUTTONS[e.button];
    if (!held.buttons.has(button)) return;
    e.preventDefault();
    const p = place(e, true) ?? held.buttons.get(button);
    held.buttons.delete(button);
    sendInput({ type: 'pointerButton', x: p.x, y: p.y, button, down: false });
  });
  video.addEventListener('contextmenu', (e) => e.preventDefault());
  video.addEventListener('wheel', (e) => {
    const p = place(e);
    if (!p) return;
    e.preventDefault();
    const clamp = (v) => Math.max(-1200, Math.min(1200, Math.round(v)));
    sendInput({ type: 'wheel', x: p.x, y: p.y, dx: clamp(e.deltaX), dy: clamp(e.deltaY) });
  }, { passive: false });
  for (const [event, down] of [['keydown', true], ['keyup', false]]) {
    video.addEventListener(event, (e) => {
      if (!e.code) return;
      e.preventDefault();
      // A release of a key pressed elsewhere is the page's own, not the machine's.
      if (!down && !held.keys.has(e.code)) return;
      if (down) held.keys.add(e.code);
      else held.keys.delete(e.code);
      sendInput({ type: 'key', code: e.code, down, capsLock: e.getModifierState('CapsLock') });
    });
  }
  video.addEventListener('blur', releaseHeld);
  window.addEventListener('blur', releaseHeld);
  document.addEventListener('visibilitychange', () => { if (document.hidden) releaseHeld(); });
  $('text-form').onsubmit = (e) => {
    e.preventDefault();
    const text = $('text-input').value;
    for (let i = 0; i < text.length; i += 4096) sendInput({ type: 'text', text: text.slice(i, i + 4096) });
    $('text-input').value = '';
  };
  $('clipboard-form').onsubmit = (e) => {
    e.preventDefault();
    const dc = channel('clipboard');
    if (!dc) return;
    const text = $('clipboard-out').value;
    const id = ++clipboardId;
    const parts = Math.max(1, Math.ceil(text.length / 8192));
    for (let i = 0, at = 0; i < parts; i++) {
      let end = Math.min(text.length, at + 8192);
      // A surrogate pair is never cut.
      if (end < text.length && /[\uD800-\uDBFF]/.test(text[end - 1])) end -= 1;
      dc.send(JSON.stringify({ type: 'clipboardText', id, part: i, last: end >= text.length,
                               text: text.slice(at, end) }));
      at = end;
      if (at >= text.length) break;
    }
  };
  $('quality').onchange = sendQuality;
  $('ctrl-alt-del').onclick = () => {
    const dc = channel('control');
    if (dc) dc.send(JSON.stringify({ type: 'ctrlAltDel' }));
    $('screen').focus({ preventScroll: true });
  };
  $('actual-size').onchange = fitPicture;
  video.addEventListener('resize', fitPicture);
  $('full-screen').onclick = () => {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
      return;
    }
    $('screen-box').requestFullscreen()
      .then(() => $('screen').focus({ preventScroll: true }))
      .catch(() => {});
  };
  document.addEventListener('fullscreenchange', () => {
    state.fullScreen = document.fullscreenElement !== null;
    $('full-screen').textContent = state.fullScreen ? 'Leave full screen' : 'Full screen';
  });
  const name = $('operator-name');
  name.value = localStorage.getItem(NAME_KEY) ?? '';
  name.onchange = () => localStorage.setItem(NAME_KEY, name.value.trim());
  $('connect-again').onclick = () => {
    const machine = state.machines.find((m) => m.deviceId === lastMachine);
    if (machine && machine.connected && state.session === null) choose(machine);
    else setEndText('The machine is not connected to the relay.');
  };
  $('relay-again').onclick = openRelay;
  $('disconnect').onclick = () => {
    if (state.session && state.session !== 'pending') send({ type: 'bye', session: state.session });
    showEnd('viewerLeft', 'You left the session.');
    setPhase('ended', 'Ended');
    endSession();
  };
}

// The picture fitted to its box (letterboxed), or at one machine pixel per screen pixel with
// the box scrolling.
function fitPicture() {
  const video = $('screen');
  const actual = $('actual-size').checked;
  state.actualSize = actual;
  $('screen-box').classList.toggle('actual', actual);
  const ratio = window.devicePixelRatio || 1;
  video.style.width = actual && video.videoWidth ? `${video.videoWidth / ratio}px` : '';
  video.style.height = actual && video.videoHeight ? `${video.videoHeight / ratio}px` : '';
}

function openRelay() {
  $('relay-again').hidden = true;
  $('relay-state').textContent = 'connecting to the relay…';
  ws = new WebSocket(`ws://${location.host}/viewer`);
  ws.onopen = () => { state.relay = 'open'; $('relay-state').textContent = ''; };
  ws.onclose = () => {
    state.relay = 'closed';
    state.machines = [];
    $('relay-state').textContent = 'The connection to the relay closed.';
    $('relay-again').hidden = false;
    if (state.session !== null) {
      if (!state.endReason) showEnd('relayClosed', 'The connection to the relay closed.');
      setPhase('ended', 'Ended');
      endSession();
    }
    renderMachines();
  };
  ws.onmessage = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch { return; }
    onRelayMessage(m).catch((err) => showEnd('fault', `The page failed: ${err.message}`));
  };
}

// The connection's statistics: the frames decoded, and the line with the frame rate, the
// bitrate and the round-trip time.
async function readStats() {
  if (!pc) return;
  const report = await pc.getStats();
  let video = null, pair = null;
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') video = s;
    if (s.type === 'transport' && s.selectedCandidatePairId) pair = report.get(s.selectedCandidatePairId);
  });
  if (!video || !pc) return;
  state.framesDecoded = video.framesDecoded || 0;
  const now = { at: video.timestamp, bytes: video.bytesReceived || 0, frames: state.framesDecoded };
  const before = lastStats;
  lastStats = now;
  if (!before || now.at <= before.at) return;
  const seconds = (now.at - before.at) / 1000;
  const stats = {
    frameRate: Math.round(video.framesPerSecond ?? (now.frames - before.frames) / seconds),
    bitrate: Math.round(((now.bytes - before.bytes) * 8) / seconds),
    roundTripMs: pair && pair.currentRoundTripTime !== undefined
      ? Math.round(pair.currentRoundTripTime * 1000) : null,
  };
  state.stats = stats;
  const rate = stats.bitrate >= 1e6 ? `${(stats.bitrate / 1e6).toFixed(1)} Mbit/s`
                                    : `${Math.round(stats.bitrate / 1000)} kbit/s`;
  const parts = [`${stats.frameRate} fps`, rate];
  if (stats.roundTripMs !== null) parts.push(`${stats.roundTripMs} ms round trip`);
  $('stats').textContent = parts.join(', ');
}

async function main() {
  labels = await (await fetch('/labels.json')).json();
  wireInput();
  openRelay();
  setInterval(readStats, 500);
}

main();
