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
const ENDED = {
  localStop: 'The person at the machine stopped the session.',
  agentError: 'The session ended on a fault at the machine.',
  accountChanged: 'The account at the machine changed.',
  accessKeyRefused: "The access key wasn't accepted.",
  relayLost: 'The machine lost its connection to the relay.',
};

const state = {
  relay: 'connecting', machines: [], session: null, phase: 'idle', endReason: null,
  endText: null, retryAfter: null, channels: {}, clipboardIn: [], hello: null,
  framesDecoded: 0,
};
window.trdViewer = state;

let labels = null;
let ws = null;
let pc = null;
let current = null; // { deviceId, ops, key, offer }
let clipboardId = 0;
let incoming = null;

function setPhase(phase, text) {
  state.phase = phase;
  $('session-state').textContent = text ?? phase;
}

function showEnd(reason, text, retryAfter) {
  state.endReason = reason;
  state.retryAfter = retryAfter ?? null;
  let line = text;
  if (retryAfter) line += ` Try again in ${Math.ceil(retryAfter / 60)} min (${retryAfter} s).`;
  state.endText = line;
  $('end-reason').textContent = line;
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
  return mode === 'view' ? ['view'] : ['view', 'control', 'clipboard'];
}

function choose(machine) {
  $('end-reason').textContent = '';
  state.endReason = state.endText = state.retryAfter = null;
  if (machine.accessKeyRequired) {
    $('key-panel').hidden = false;
    $('key-problem').textContent = '';
    $('access-key').focus();
    $('key-form').onsubmit = async (e) => {
      e.preventDefault();
      const bytes = await window.trdProof.parseKey(labels, $('access-key').value);
      if (!bytes) {
        $('key-problem').textContent =
          "That isn't an access key: it has 28 letters and digits, in groups of four.";
        return;
      }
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

function connect(machine, key) {
  const ops = operations();
  current = { deviceId: machine.deviceId, ops, key, offer: null };
  state.session = 'pending';
  setPhase('requesting', 'Asking the machine…');
  $('session-panel').hidden = false;
  renderMachines();
  send({ type: 'connect', deviceId: machine.deviceId, ops, name: 'Operator' });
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
    if (pc && pc.connectionState === 'failed') setPhase('failed', 'The connection failed');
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
  if (pc) pc.close();
  pc = null;
  current = null;
  state.session = null;
  state.channels = {};
  $('screen').srcObject = null;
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
      state.session = null;
      setPhase('idle', '');
      renderMachines();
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
      showEnd(m.reason, DECLINED[m.reason] ?? `The machine declined (${m.reason}).`, m.retryAfter);
      setPhase('declined', 'Declined');
      endSession();
      break;
    case 'ended':
      if (!state.endReason) showEnd(m.reason, ENDED[m.reason] ?? `The session ended (${m.reason}).`);
      setPhase('ended', 'Ended');
      endSession();
      break;
    default:
      break;
  }
}

function onChannelMessage(label, text) {
  let m;
  try { m = JSON.parse(text); } catch { return; }
  if (label === 'control') {
    if (m.type === 'hello') state.hello = m;
    if (m.type === 'sessionEnded') {
      const seconds = m.blockedSeconds ?? null;
      showEnd(m.reason, ENDED[m.reason] ?? `The session ended (${m.reason}).`, seconds);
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

// The pointer's place on the picture as 0..1, or null outside it (the picture is letterboxed).
function place(e) {
  const video = $('screen');
  const r = video.getBoundingClientRect();
  const w = video.videoWidth, h = video.videoHeight;
  if (!w || !h) return null;
  const scale = Math.min(r.width / w, r.height / h);
  const left = r.left + (r.width - w * scale) / 2, top = r.top + (r.height - h * scale) / 2;
  const x = (e.clientX - left) / (w * scale), y = (e.clientY - top) / (h * scale);
  if (x < 0 || x > 1 || y < 0 || y > 1) return null;
  return { x, y };
}

const BUTTONS = ['left', 'middle', 'right', 'back', 'forward'];

function wireInput() {
  const video = $('screen');
  video.addEventListener('pointermove', (e) => {
    const p = place(e);
    if (p) sendInput({ type: 'pointerMove', x: p.x, y: p.y });
  });
  for (const [event, down] of [['pointerdown', true], ['pointerup', false]]) {
    video.addEventListener(event, (e) => {
      const p = place(e);
      if (!p || !BUTTONS[e.button]) return;
      video.focus();
      e.preventDefault();
      sendInput({ type: 'pointerButton', x: p.x, y: p.y, button: BUTTONS[e.button], down });
    });
  }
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
      sendInput({ type: 'key', code: e.code, down, capsLock: e.getModifierState('CapsLock') });
    });
  }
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
  $('disconnect').onclick = () => {
    if (state.session && state.session !== 'pending') send({ type: 'bye', session: state.session });
    showEnd('viewerLeft', 'You left the session.');
    setPhase('ended', 'Ended');
    endSession();
  };
}

function openRelay() {
  ws = new WebSocket(`ws://${location.host}/viewer`);
  ws.onopen = () => { state.relay = 'open'; $('relay-state').textContent = ''; };
  ws.onclose = () => {
    state.relay = 'closed';
    $('relay-state').textContent = 'the relay connection closed; reload the page';
  };
  ws.onmessage = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch { return; }
    onRelayMessage(m).catch((err) => showEnd('fault', `The page failed: ${err.message}`));
  };
}

async function main() {
  labels = await (await fetch('/labels.json')).json();
  wireInput();
  openRelay();
  setInterval(async () => {
    if (!pc) return;
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') state.framesDecoded = s.framesDecoded || 0;
    });
  }, 500);
}

main();
