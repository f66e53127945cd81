// The operator's viewer: lists the machines the relay knows, asks one for a session, proves the
// access key when the machine requires one, shows the screen and sends input and clipboard
// text on the session's data channels. Its state is kept in window.trdViewer for automation;
// every text it shows comes from window.trdWords (words.js).
//
// A session's media never passes the relay, so a session outlives the page's connection to the
// relay: the page connects again by itself, backing off, and takes its session up again there.
// After a failure the operator didn't choose (the connection failed, the machine lost the
// relay), the page asks again by itself a few times, proving the access key it holds in memory
// for that machine; the key is never stored.
'use strict';

const $ = (id) => document.getElementById(id);
const WORDS = window.trdWords;

// The text of the table's entry `key`, its {holes} filled from `holes`.
function say(key, holes = {}) {
  const text = WORDS[key];
  if (text === undefined) throw new Error(`no words for ${key}`);
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in holes ? String(holes[name]) : whole));
}
// The entry `key` if the table has it, else `fallback`'s.
function sayOr(key, fallback, holes) {
  return say(key in WORDS ? key : fallback, holes);
}

// The page's relay connection: tries again after 1, 2, 4, 8 and then every 15 s.
const RELAY_BACKOFF_S = [1, 2, 4, 8, 15];
// A failed session is asked for again this many times, after these waits; each attempt waits
// at most RETRY_MACHINE_MS for the machine to be on the relay again.
const RETRY_WAITS_S = [1, 2, 4, 8, 15];
const RETRY_MACHINE_MS = 60 * 1000;
// Ends the operator didn't choose, after which the page asks again by itself.
const RETRYABLE = new Set(['connectionFailed', 'relayLost', 'agentError', 'requestLost',
                           'atMachine']);
// Modifiers as the browser keeps them, and the keys that hold each down.
const MODIFIERS = [
  ['Shift', 'ShiftLeft', ['ShiftLeft', 'ShiftRight']],
  ['Control', 'ControlLeft', ['ControlLeft', 'ControlRight']],
  ['Alt', 'AltLeft', ['AltLeft', 'AltRight']],
  ['Meta', 'MetaLeft', ['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']],
];
const NAME_KEY = 'trdOperatorName';

const state = {
  relay: 'connecting', relayText: null, relayConnections: 0, machines: [], session: null,
  phase: 'idle', endReason: null, endText: null, retryAfter: null, waitLeft: null, retry: null,
  channels: {}, clipboardIn: [], hello: null, framesDecoded: 0, stats: null, ctrlAltDel: null,
  fullScreen: false, keyboardLocked: false, fullScreenHint: null, actualSize: false,
  quality: null, keyEntries: 0,
};
window.trdViewer = state;

let labels = null;
let ws = null;
let pc = null;
// The session asked for or running: { deviceId, ops, key, offer, token, outbox, ended }.
let current = null;
// The last request (device and operations), for Connect again and the page's own retries.
let lastRequest = null;
let clipboardId = 0;
let incoming = null;
let waitTimer = null;
let relayTimer = null;
let relayAttempt = 0;
let lastStats = null; // the last reading of the video's statistics
let hintTimer = null;
// Access keys proved by a machine's offer, by device id: in memory only, for this page's life.
const heldKeys = new Map();
// When each machine's readiness report was first seen, for the time left of a stop.
const statusSeen = new Map();
// What this page sent down and not yet up: key codes, and buttons with their last place.
const held = { keys: new Set(), buttons: new Map() };
// The first key or press of a focus first brings the machine's modifiers in line.
let modifiersPending = true;

function setPhase(phase, key) {
  state.phase = phase;
  $('session-state').textContent = key ? say(key) : '';
}

function waitText(seconds) {
  const m = Math.floor(seconds / 60), s = seconds % 60;
  return [m ? `${m} min` : '', s ? `${s} s` : ''].filter(Boolean).join(' ');
}

// ---- the end box: why the last session ended or wasn't taken ----

function machineOf(deviceId) {
  return state.machines.find((m) => m.deviceId === deviceId) ?? null;
}

function canAskAgain() {
  const machine = lastRequest && machineOf(lastRequest.deviceId);
  return state.relay === 'open' && state.session === null && machine !== null &&
         machine.connected;
}

function setEndText(line) {
  state.endText = line;
  $('end-reason').textContent = line ?? '';
  $('end-box').hidden = !line;
  updateEndButtons();
}

// Connect again only while it can work: no wait still counting down, no retry of the page's own
// running, the machine on the relay.
function updateEndButtons() {
  $('connect-again').hidden = !state.endText || state.retry !== null || state.waitLeft > 0 ||
                              !canAskAgain();
  $('stop-trying').hidden = state.retry === null;
}

// Tells why a session ended or wasn't taken (`key` of the table); a machine's wait before it
// takes sessions again counts down (`key`.wait), and once over says so (`key`.over).
function showEnd(reason, key, holes, retryAfter) {
  clearInterval(waitTimer);
  waitTimer = null;
  state.endReason = reason;
  state.retryAfter = retryAfter ?? null;
  state.waitLeft = null;
  if (!retryAfter) {
    setEndText(key ? say(key, holes) : null);
    return;
  }
  const until = performance.now() + retryAfter * 1000;
  const tick = () => {
    const left = Math.max(0, Math.ceil((until - performance.now()) / 1000));
    state.waitLeft = left;
    setEndText(left > 0 ? sayOr(`${key}.wait`, key, { wait: waitText(left) })
                        : sayOr(`${key}.over`, key));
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

// ---- the relay ----

function setRelayText(text) {
  state.relayText = text;
  $('relay-state').textContent = text ?? '';
  $('relay-state').hidden = !text;
}

function send(frame) {
  if (ws && ws.readyState === WebSocket.OPEN) {
    ws.send(JSON.stringify(frame));
    return true;
  }
  return false;
}

// A frame of the current session: held while the relay connection is down, and sent once the
// session is taken up again.
function sendForSession(frame) {
  if (current && (current.outbox || !send(frame))) (current.outbox ??= []).push(frame);
}

function openRelay() {
  clearTimeout(relayTimer);
  relayTimer = null;
  const socket = new WebSocket(`ws://${location.host}/viewer`);
  ws = socket;
  socket.onopen = () => {
    if (ws !== socket) return;
    state.relay = 'open';
    state.relayConnections += 1;
    relayAttempt = 0;
    setRelayText(null);
    onRelayBack();
  };
  socket.onclose = () => {
    if (ws !== socket) return;
    ws = null;
    state.relay = 'closed';
    state.machines = [];
    renderMachines();
    onRelayLost();
    relayAgainLater();
  };
  socket.onmessage = (e) => {
    if (ws !== socket) return;
    let m;
    try { m = JSON.parse(e.data); } catch { return; }
    onRelayMessage(m).catch((err) => showEnd('fault', 'ended.pageFault', { message: err.message }));
  };
}

function relayAgainLater() {
  const seconds = RELAY_BACKOFF_S[Math.min(relayAttempt, RELAY_BACKOFF_S.length - 1)];
  relayAttempt += 1;
  const until = performance.now() + seconds * 1000;
  const tick = () => {
    if (ws !== null) return;
    const left = Math.ceil((until - performance.now()) / 1000);
    if (left <= 0) {
      setRelayText(say('relay.again'));
      openRelay();
      return;
    }
    setRelayText(say('relay.lost', { seconds: left }));
    relayTimer = setTimeout(tick, Math.min(1000, until - performance.now() - (left - 1) * 1000));
  };
  tick();
}

// The relay connection dropped. A running session goes on; one still being asked for lost its
// request with the connection when the relay never gave it a session id.
function onRelayLost() {
  if (current && state.session === 'pending') {
    sessionOver('failed', 'requestLost', 'ended.requestLost');
  }
}

// Connected to the relay (again): a session on takes up its relay session again; an end text of
// before that no longer holds is cleared.
function onRelayBack() {
  if (current && current.token && typeof state.session === 'string' &&
      state.session !== 'pending') {
    current.outbox ??= [];
    send({ type: 'resume', session: state.session, token: current.token });
    return;
  }
  if (state.session === null && state.retry === null && !(state.waitLeft > 0)) clearEnd();
}

function renderMachines() {
  const list = $('machines');
  list.replaceChildren();
  for (const m of state.machines) {
    const li = document.createElement('li');
    const name = document.createElement('span');
    name.className = 'machine-name';
    name.textContent = m.hostId ?? m.deviceId;
    const what = document.createElement('span');
    what.className = 'machine-state';
    what.textContent = machineState(m);
    li.append(name, ' — ', what);
    if (m.accessKeyRequired) {
      const key = document.createElement('span');
      key.className = 'machine-key';
      key.textContent = say('machine.key');
      li.append(', ', key);
    }
    const button = document.createElement('button');
    button.textContent = 'Connect';
    button.dataset.deviceId = m.deviceId;
    button.disabled = !m.connected || state.session !== null;
    button.onclick = () => choose(m, false);
    li.append(' ', button);
    list.append(li);
  }
  // A line about a machine that was offline no longer holds once it is back.
  if (state.endReason === 'unavailable' && lastRequest &&
      machineOf(lastRequest.deviceId)?.connected) {
    clearEnd();
  }
  updateEndButtons();
}

// What the operator can do with the machine now, in the table's words.
function machineState(m) {
  if (!m.connected) return say('machine.offline');
  if (current && current.deviceId === m.deviceId && state.session !== null) {
    return say('machine.yours');
  }
  if (m.inSession) return say('machine.busy');
  const s = m.status;
  if (!s) return say('machine.checking');
  switch (s.state) {
    case 'ok': return say('machine.ready');
    case 'limited': return say('machine.viewOnly');
    case 'updating': return say('machine.updating');
    case 'unknown': return say('machine.notReady');
    case 'blocked': {
      const text = JSON.stringify(s);
      const seen = statusSeen.get(m.deviceId);
      if (!seen || seen.text !== text) statusSeen.set(m.deviceId, { text, at: performance.now() });
      const left = (s.retryAfter ?? 0) - (performance.now() - statusSeen.get(m.deviceId).at) / 1000;
      return left >= 60 ? say('machine.blocked', { minutes: Math.ceil(left / 60) })
                        : say('machine.blockedSoon');
    }
    case 'error':
      if (s.detail === 'closedLocally') return say('machine.closed');
      return say('machine.fault', { why: sayOr(`fault.${s.detail}`, 'fault.other') });
    default:
      return say('machine.notReady');
  }
}

function operations() {
  const mode = document.querySelector('input[name="mode"]:checked').value;
  return mode === 'view' ? ['view'] : ['view', 'control', 'clipboard', 'ctrlAltDel'];
}

// Asks the machine for a session. From the list the key is always asked for; Connect again
// (`again`) proves the key this page already holds for the machine.
function choose(machine, again) {
  if (state.retry) {
    clearTimeout(state.retry.timer);
    state.retry = null;
  }
  clearEnd();
  const ops = operations();
  if (!machine.accessKeyRequired) {
    connect(machine, null, ops);
    return;
  }
  if (again && heldKeys.has(machine.deviceId)) {
    connect(machine, heldKeys.get(machine.deviceId), ops);
    return;
  }
  $('key-panel').hidden = false;
  $('key-problem').textContent = '';
  $('access-key').focus();
  $('key-form').onsubmit = async (e) => {
    e.preventDefault();
    state.keyEntries += 1;
    const read = await window.trdProof.readKey(labels, $('access-key').value);
    if (!read.key) {
      $('key-problem').textContent = say(read.problem === 'check' ? 'key.check' : 'key.form');
      return;
    }
    const bytes = read.key;
    const key = await window.trdProof.deriveSessionKey(labels, bytes, machine.deviceId);
    bytes.fill(0);
    $('access-key').value = '';
    $('key-panel').hidden = true;
    connect(machine, key, ops);
  };
  $('key-cancel').onclick = () => { $('key-panel').hidden = true; };
}

function operatorName() {
  return $('operator-name').value.trim() || 'Operator';
}

function showSession(on) {
  $('session-panel').hidden = !on;
  document.body.classList.toggle('in-session', on);
}

function connect(machine, key, ops) {
  current = { deviceId: machine.deviceId, ops, key, offer: null, token: null, outbox: null,
              ended: false };
  lastRequest = { deviceId: machine.deviceId, ops };
  state.session = 'pending';
  state.endReason = null;
  setPhase('requesting', 'phase.requesting');
  $('session-note').textContent = '';
  $('stats').textContent = '';
  showTools();
  showSession(true);
  renderMachines();
  if (!send({ type: 'connect', deviceId: machine.deviceId, ops, name: operatorName() })) {
    sessionOver('failed', 'requestLost', 'ended.requestLost');
  }
}

function startPeer(m) {
  state.session = m.session;
  current.token = m.resume ?? null;
  state.channels = {};
  state.hello = null;
  pc = new RTCPeerConnection({ iceServers: [] });
  const peer = pc;
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) {
      sendForSession({ type: 'candidate', session: m.session, candidate: e.candidate.candidate,
                       mid: e.candidate.sdpMid ?? '0' });
    }
  };
  pc.onconnectionstatechange = () => {
    if (pc !== peer) return;
    if (pc.connectionState === 'connected' && state.hello) showConnected();
    if (pc.connectionState === 'failed') {
      send({ type: 'bye', session: m.session });
      sessionOver('failed', 'connectionFailed', 'ended.connectionFailed');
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
    dc.onmessage = (msg) => onChannelMessage(dc.label, typeof msg.data === 'string' ? msg.data : '');
    if (dc.label === 'control') {
      // The machine closes the control channel when it ends the session; the relay's word on
      // why, if any, comes within a second.
      dc.onclose = () => {
        const session = state.session;
        setTimeout(() => {
          if (state.session === session && current && !current.ended) {
            sessionOver('ended', 'atMachine', 'ended.atMachine');
          }
        }, 1000);
      };
    }
  };
}

// The session's end, once: its reason told (unless the machine told one already), everything
// let go, and a failure the operator didn't choose asked again (unless `mayRetry` is false).
function sessionOver(phase, reason, key, holes, retryAfter, mayRetry = true) {
  if (!current || current.ended) return;
  current.ended = true;
  const ended = current;
  if (!state.endReason) showEnd(reason, key, holes, retryAfter);
  setPhase(phase, `phase.${phase}`);
  teardown();
  if (mayRetry) afterEnd(ended);
  else updateEndButtons();
}

function teardown() {
  releaseHeld();
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  if (pc) pc.close();
  pc = null;
  current = null;
  state.session = null;
  state.channels = {};
  state.hello = null;
  state.stats = null;
  state.ctrlAltDel = null;
  lastStats = null;
  $('screen').srcObject = null;
  showSession(false);
  setEndText(state.endText);
  renderMachines();
}

// ---- asking again by itself ----

// After a session's end: a failure the operator didn't choose is asked again a few times (a
// decline as busy counts as one while the machine lets the old session go), with the key the
// ended session proved with; anything else ends the retries.
function afterEnd(ended) {
  const reason = state.endReason;
  const r = state.retry;
  if (r && (RETRYABLE.has(reason) || reason === 'busy')) {
    if (r.attempt >= RETRY_WAITS_S.length) {
      giveUp(r);
      return;
    }
  } else if (!r && RETRYABLE.has(reason) && lastRequest) {
    state.retry = { reason, text: state.endText, attempt: 0, timer: null, until: 0 };
    // The key stays out of the state that automation reads.
    Object.defineProperty(state.retry, 'key', { value: ended.key, enumerable: false });
  } else {
    state.retry = null;
    updateEndButtons();
    return;
  }
  retryLater();
}

function giveUp(r) {
  clearTimeout(r.timer);
  state.retry = null;
  showEnd(r.reason, 'retry.gaveUp', { reason: r.text });
}

function retryLater() {
  const r = state.retry;
  const seconds = RETRY_WAITS_S[r.attempt];
  r.attempt += 1;
  r.until = 0;
  const until = performance.now() + seconds * 1000;
  const holes = () => ({ reason: r.text, attempt: r.attempt, attempts: RETRY_WAITS_S.length });
  const tick = () => {
    if (state.retry !== r) return;
    const left = Math.ceil((until - performance.now()) / 1000);
    if (left > 0) {
      setEndText(say('retry.in', { ...holes(), seconds: left }));
      r.timer = setTimeout(tick, 250);
      return;
    }
    if (canAskAgain()) {
      const machine = machineOf(lastRequest.deviceId);
      const key = machine.accessKeyRequired ? heldKeys.get(machine.deviceId) ?? r.key : null;
      if (machine.accessKeyRequired && !key) {
        giveUp(r);
        return;
      }
      setEndText(say('retry.now', holes()));
      connect(machine, key, lastRequest.ops);
      return;
    }
    // The machine (or the page) is not on the relay: waited for, for a while.
    if (!r.until) r.until = performance.now() + RETRY_MACHINE_MS;
    if (performance.now() > r.until) {
      giveUp(r);
      return;
    }
    setEndText(say('retry.machine', holes()));
    r.timer = setTimeout(tick, 250);
  };
  tick();
}

// The operator stops the page's own retries: an attempt under way is left.
function stopRetrying() {
  const r = state.retry;
  if (!r) return;
  clearTimeout(r.timer);
  state.retry = null;
  if (current) {
    if (typeof state.session === 'string' && state.session !== 'pending') {
      sendForSession({ type: 'bye', session: state.session });
    }
    state.endReason = null;
    sessionOver('ended', r.reason, `ended.${r.reason}`, {}, null, false);
  } else {
    showEnd(r.reason, `ended.${r.reason}`);
  }
}

// ---- signalling ----

async function onOffer(frame) {
  let sdp = frame.sdp;
  const session = current;
  if (session.key) {
    const checked = await window.trdProof.checkOffer(labels, session.key, frame.session,
                                                     session.ops, sdp);
    if (current !== session) return;
    if (!checked.ok) {
      heldKeys.delete(session.deviceId);
      send({ type: 'bye', session: frame.session });
      if (checked.problem === 'the offer proves another access key') {
        sessionOver('ended', 'wrongKey', 'ended.wrongKey');
      } else {
        sessionOver('ended', 'offerNotProved', 'ended.offerNotProved', { problem: checked.problem });
      }
      return;
    }
    // The machine proved it knows this key: it is kept for this machine while the page lives.
    heldKeys.set(session.deviceId, session.key);
    session.offer = checked.offer;
  }
  await pc.setRemoteDescription({ type: 'offer', sdp });
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  sdp = pc.localDescription.sdp;
  if (session.key) sdp = await window.trdProof.signAnswer(labels, session.key, frame.session,
                                                          session.offer, sdp);
  if (current !== session) return;
  sendForSession({ type: 'answer', session: frame.session, sdp });
  setPhase('connecting', 'phase.connecting');
}

async function onRelayMessage(m) {
  switch (m.type) {
    case 'machines':
      state.machines = m.machines;
      renderMachines();
      break;
    case 'unavailable':
      if (state.session === 'pending') sessionOver('declined', 'unavailable', 'ended.unavailable');
      break;
    case 'session':
      // A session for a request the operator has left meanwhile is left at once.
      if (current && state.session === 'pending') startPeer(m);
      else send({ type: 'bye', session: m.session });
      break;
    case 'resumed':
      if (current && m.session === state.session) {
        const outbox = current.outbox ?? [];
        current.outbox = null;
        for (const frame of outbox) send(frame);
      }
      break;
    case 'gone':
      // The relay no longer knows the session: one still setting up can't go on; one that is
      // up goes on without it.
      if (current && m.session === state.session) {
        current.outbox = null;
        if (state.phase !== 'connected') sessionOver('failed', 'requestLost', 'ended.requestLost');
      }
      break;
    case 'ready':
      if (m.session === state.session) setPhase('admitted', 'phase.admitted');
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
      if (m.session !== state.session) break;
      sessionOver('declined', m.reason, sayKey('declined', m.reason), {}, m.retryAfter);
      break;
    case 'ended': {
      if (m.session !== state.session || !current) break;
      if (m.reason === 'accessKeyRefused') heldKeys.delete(current.deviceId);
      const session = current;
      // The relay may tell the end before the machine's own notice arrives, which says more
      // and comes before the machine closes the control channel: that close is awaited. The
      // machine closes the channel, or its whole connection, as it ends the session, so the
      // close comes whatever happened to the notice; the timer only covers a connection that
      // went silent, and is long enough for a page whose events come late on a busy computer.
      const finish = () => {
        if (current === session) sessionOver('ended', m.reason, sayKey('ended', m.reason));
      };
      const dc = channel('control');
      if (!dc || dc.readyState === 'closed') {
        finish();
        break;
      }
      const timer = setTimeout(finish, 5000);
      dc.addEventListener('close', () => { clearTimeout(timer); finish(); }, { once: true });
      break;
    }
    default:
      break;
  }
}

// The table's key for a reason of the machine or the relay, or the kind's own fallback.
function sayKey(kind, reason) {
  return `${kind}.${reason}` in WORDS ? `${kind}.${reason}` : `${kind}.other`;
}

// ---- the session's own channels ----

function allowed(operation) {
  return Array.isArray(state.hello?.operations) && state.hello.operations.includes(operation);
}

// The session is up once the control channel said hello and the connection is connected.
function showConnected() {
  if (state.phase === 'connected') return;
  setPhase('connected', allowed('control') ? 'phase.connected' : 'phase.viewOnly');
  clearEnd();
  state.retry = null;
  updateEndButtons();
  renderMachines();
}

// The controls for what the session may do: typed text with Control, the clipboard with
// Control and Clipboard; a view-only session says so instead.
function showTools() {
  const hello = state.hello !== null;
  const control = allowed('control');
  const clipboard = control && allowed('clipboard');
  $('text-form').hidden = !control;
  $('clipboard-form').hidden = !clipboard;
  $('clipboard-in-label').hidden = !clipboard;
  $('tools-note').textContent = hello && !control ? say('tools.viewOnly') : '';
  $('screen').classList.toggle('controlling', control);
  // Ctrl+Alt+Del: a button only while the machine can send it; when the session asked for it
  // and the machine can't, that is said instead.
  const asked = allowed('ctrlAltDel');
  const available = asked && state.hello.ctrlAltDel === 'available';
  $('ctrl-alt-del').hidden = !available;
  $('ctrl-alt-del-note').textContent = asked && !available ? say('ctrlAltDel.none') : '';
}

function onChannelMessage(label, text) {
  let m;
  try { m = JSON.parse(text); } catch { return; }
  if (label === 'control') {
    if (m.type === 'hello') {
      state.hello = m;
      showTools();
      if (current && current.ops.includes('control') && !allowed('control')) {
        $('session-note').textContent = say('session.viewOnlyCut');
      }
      if (pc && pc.connectionState === 'connected') showConnected();
    }
    if (m.type === 'ctrlAltDelResult') {
      state.ctrlAltDel = m.outcome;
      $('session-note').textContent = say(sayKey('ctrlAltDel', m.outcome));
    }
    if (m.type === 'sessionEnded') {
      const seconds = m.blockedSeconds ?? null;
      showEnd(m.reason, sayKey('ended', m.reason), {}, seconds);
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

// The quality chosen in the bar, sent when the session's control channel opens and at every
// change.
function sendQuality() {
  const [maxBitrate, maxFrameRate] = $('quality').value.split(':').map(Number);
  const dc = channel('control');
  if (!dc) return;
  dc.send(JSON.stringify({ type: 'quality', maxBitrate, maxFrameRate }));
  state.quality = { maxBitrate, maxFrameRate };
}

function sendInput(message) {
  const dc = channel('input');
  if (dc && current && allowed('control')) dc.send(JSON.stringify(message));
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

// At the first key or press after the picture took the focus, a modifier the browser knows to
// be down (pressed while the focus was elsewhere) goes down on the machine, and one it knows to
// be up goes up; the event's own key is left to the event.
function alignModifiers(e) {
  if (!modifiersPending) return;
  modifiersPending = false;
  for (const [modifier, code, codes] of MODIFIERS) {
    if (codes.includes(e.code)) continue;
    const down = e.getModifierState(modifier);
    const sent = codes.filter((c) => held.keys.has(c));
    if (down && sent.length === 0) {
      held.keys.add(code);
      sendInput({ type: 'key', code, down: true });
    } else if (!down) {
      for (const c of sent) {
        held.keys.delete(c);
        sendInput({ type: 'key', code: c, down: false });
      }
    }
  }
}

const BUTTONS = ['left', 'middle', 'right', 'back', 'forward'];

function wireInput() {
  const video = $('screen');
  video.addEventListener('focus', () => { modifiersPending = true; });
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
    alignModifiers(e);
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
      alignModifiers(e);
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
    // Typing goes on in the picture.
    video.focus({ preventScroll: true });
  };
  $('clipboard-form').onsubmit = (e) => {
    e.preventDefault();
    const dc = channel('clipboard');
    if (!dc || !allowed('clipboard')) return;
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
    video.focus({ preventScroll: true });
  };
  $('actual-size').onchange = fitPicture;
  video.addEventListener('resize', fitPicture);
  $('full-screen').onclick = enterFullScreen;
  document.addEventListener('fullscreenchange', () => {
    state.fullScreen = document.fullscreenElement !== null;
    $('full-screen').textContent = state.fullScreen ? 'Leave full screen' : 'Full screen';
    if (!state.fullScreen) {
      if (state.keyboardLocked) navigator.keyboard.unlock();
      state.keyboardLocked = false;
      showFullScreenHint(null);
    }
  });
  const name = $('operator-name');
  name.value = localStorage.getItem(NAME_KEY) ?? '';
  name.onchange = () => localStorage.setItem(NAME_KEY, name.value.trim());
  $('connect-again').onclick = () => {
    const machine = lastRequest && machineOf(lastRequest.deviceId);
    if (machine && canAskAgain()) choose(machine, true);
  };
  $('stop-trying').onclick = stopRetrying;
  $('disconnect').onclick = () => {
    const session = current;
    if (!session) return;
    if (typeof state.session === 'string' && state.session !== 'pending') {
      sendForSession({ type: 'bye', session: state.session });
    }
    // Leaving is the operator's choice: the key is asked for again next time.
    heldKeys.delete(session.deviceId);
    if (state.retry) clearTimeout(state.retry.timer);
    state.retry = null;
    state.endReason = null;
    sessionOver('ended', 'viewerLeft', 'ended.viewerLeft', {}, null, false);
  };
  // Leaving the page while a session is on asks first; once it goes, the session is left.
  window.addEventListener('beforeunload', (e) => {
    if (state.session === null) return;
    e.preventDefault();
    e.returnValue = '';
  });
  window.addEventListener('pagehide', () => {
    if (typeof state.session === 'string' && state.session !== 'pending') {
      send({ type: 'bye', session: state.session });
    }
  });
}

// Full screen takes the keyboard: browser shortcuts (Ctrl+W, Ctrl+T, Ctrl+Tab, F11, Esc...) go
// to the machine, and a long press of Esc leaves full screen, which the page says on entering.
async function enterFullScreen() {
  if (document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
    return;
  }
  try {
    await $('screen-box').requestFullscreen({ navigationUI: 'hide' });
  } catch {
    return;
  }
  $('screen').focus({ preventScroll: true });
  state.keyboardLocked = false;
  if (navigator.keyboard && navigator.keyboard.lock) {
    try {
      await navigator.keyboard.lock();
      state.keyboardLocked = document.fullscreenElement !== null;
    } catch { /* the keyboard stays the browser's */ }
  }
  if (document.fullscreenElement) {
    showFullScreenHint(say(state.keyboardLocked ? 'fullScreen.keys' : 'fullScreen.esc'));
  }
}

function showFullScreenHint(text) {
  clearTimeout(hintTimer);
  state.fullScreenHint = text;
  $('full-screen-hint').textContent = text ?? '';
  $('full-screen-hint').hidden = !text;
  if (text) hintTimer = setTimeout(() => showFullScreenHint(null), 5000);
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
  setRelayText(say('relay.connecting'));
  openRelay();
  setInterval(readStats, 500);
  // A stop's time left in the list counts down.
  setInterval(() => {
    if (state.machines.some((m) => m.status?.state === 'blocked')) renderMachines();
  }, 1000);
}

main();
