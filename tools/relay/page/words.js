// Every sentence and state word the operator's page shows, in one table: the page builds what
// it tells the operator only from these entries, filling their {holes}. Kept in
// window.trdWords, so that a reader of the page can tell its words from anything else.
'use strict';

window.trdWords = Object.freeze({
  // The page's own connection to the relay, told in one place, under the title.
  'relay.connecting': 'Connecting to the relay…',
  'relay.lost': 'The connection to the relay dropped. Connecting again in {seconds} s…',
  'relay.again': 'The connection to the relay dropped. Connecting again…',

  // The machine list: what the operator can do with each machine, and whether it asks for its
  // access key.
  'machine.ready': 'ready',
  'machine.viewOnly': "ready to view; the machine doesn't allow control",
  'machine.yours': "you're connected",
  'machine.busy': 'someone else is connected',
  'machine.blocked': 'the person at the machine stopped sessions, {minutes} min left',
  'machine.blockedSoon': 'the person at the machine stopped sessions, less than a minute left',
  'machine.closed': 'the person at the machine closed remote access',
  'machine.updating': 'installing an update',
  'machine.notReady': 'not ready yet',
  'machine.checking': 'checking whether it can take a session',
  'machine.fault': "can't take a session: {why}",
  'machine.offline': 'offline',
  'machine.key': 'asks for its access key',
  'fault.screenRecordingNotGranted': "screen recording isn't allowed there",
  'fault.captureUnavailable': "its screen can't be captured",
  'fault.encoderUnavailable': "it can't encode video",
  'fault.mediaFoundationUnavailable': "its video system isn't there",
  'fault.inputDesktopInaccessible': "its desktop can't be reached",
  'fault.other': 'it reports a fault',

  // The access key typed.
  'key.form': "That isn't an access key: it has 28 letters and digits, in groups of four.",
  'key.check': "That key has a typo: its check symbols don't match the rest. Check each letter and digit.",

  // The session's bar.
  'phase.requesting': 'Asking the machine…',
  'phase.admitted': 'Admitted, waiting for the machine…',
  'phase.connecting': 'Connecting…',
  'phase.connected': 'Connected',
  'phase.viewOnly': 'View only',
  'phase.failed': 'The connection failed',
  'phase.declined': 'Declined',
  'phase.ended': 'Ended',
  'session.viewOnlyCut': "The machine took this session as view only: it can't pass input on now.",
  'tools.viewOnly': 'View only: nothing you type, click or paste reaches the machine.',
  'ctrlAltDel.none': "The machine doesn't take Ctrl+Alt+Del.",
  'ctrlAltDel.unavailable': "Ctrl+Alt+Del isn't available on the machine.",
  'ctrlAltDel.shown': 'The machine shows its Ctrl+Alt+Del screen.',
  'ctrlAltDel.unobservable': "Ctrl+Alt+Del was sent; the machine can't tell what it did.",
  'ctrlAltDel.noEffect': 'Ctrl+Alt+Del was sent and had no effect.',
  'ctrlAltDel.busy': 'Ctrl+Alt+Del is already on its way.',
  'ctrlAltDel.notNow': "The machine can't take Ctrl+Alt+Del right now.",
  'ctrlAltDel.notAllowed': "This session can't send Ctrl+Alt+Del.",
  'ctrlAltDel.other': 'Ctrl+Alt+Del was answered.',
  'fullScreen.keys': 'Every key goes to the machine. Hold Esc to leave full screen.',
  'fullScreen.esc': 'Press Esc to leave full screen.',

  // Why a session was declined or ended (the machine's "sessionEnded", the relay's "declined"
  // and "ended", and the page's own).
  'declined.busy': 'Another operator is connected to this machine.',
  'declined.notReady': "The machine can't take a session right now.",
  'declined.blocked': 'The person at the machine stopped remote sessions for now.',
  'declined.blocked.wait': 'The person at the machine stopped remote sessions for now. Try again in {wait}.',
  'declined.blocked.over': 'The person at the machine stopped remote sessions earlier. You can connect again now.',
  'declined.other': 'The machine declined the session.',
  'ended.localStop': 'The person at the machine stopped the session.',
  'ended.localStop.wait': 'The person at the machine stopped the session. Try again in {wait}.',
  'ended.localStop.over': 'The person at the machine stopped the session earlier. You can connect again now.',
  'ended.localClose': 'The person at the machine closed remote access.',
  'ended.update': 'The machine is installing an update.',
  'ended.revoked': 'This machine no longer takes sessions from this relay.',
  'ended.serviceStopping': 'The remote desktop service on the machine stopped.',
  'ended.relayLost': 'The machine lost its connection to the relay.',
  'ended.error': 'The session ended on an error at the machine.',
  'ended.agentError': 'The session ended on a fault at the machine.',
  'ended.accountChanged': 'The account at the machine changed.',
  'ended.accessKeyRefused': "The access key wasn't accepted.",
  'ended.connectionFailed': 'The connection to the machine failed.',
  'ended.atMachine': 'The machine ended the session.',
  'ended.viewerLeft': 'You left the session.',
  'ended.unavailable': 'The machine is offline.',
  'ended.requestLost': 'The request was lost when the connection to the relay dropped.',
  'ended.wrongKey': "That access key isn't this machine's.",
  'ended.offerNotProved': "The machine didn't prove the access key: {problem}.",
  'ended.pageFault': 'The page failed: {message}',
  'ended.other': 'The session ended.',

  // Connecting again by itself after a failure the operator didn't choose.
  'retry.in': '{reason} Connecting again in {seconds} s ({attempt} of {attempts})…',
  'retry.now': '{reason} Connecting again ({attempt} of {attempts})…',
  'retry.machine': '{reason} Connecting again once the machine is back ({attempt} of {attempts})…',
  'retry.gaveUp': "{reason} Connecting again didn't work.",
});
