// Page controller: sign-in, lobby, and the call view.

import { api, messageFor, SIGN_IN_AGAIN, checkNewAccount, parseRoomInput } from './api.js';
import { Signalling } from './signalling.js';
import { CallManager } from './call.js';

const $ = (id) => document.getElementById(id);

// sessionStorage, not localStorage: each tab or window keeps its own sign-in,
// so two tabs can be two different users.
const SESSION_KEY = 'quillmesh.session';
const MEDIA_PREF_KEY = 'quillmesh.useMedia';
const ROOMS_PER_PAGE = 10;

let session = loadSession();
let room = null; // { id, signalling, call, localStream, joined }
let roomsPage = 1;

// ---- session ----------------------------------------------------------------

function loadSession() {
  try {
    const s = JSON.parse(sessionStorage.getItem(SESSION_KEY) || 'null');
    if (s && typeof s.token === 'string' && typeof s.userId === 'string') return s;
  } catch { /* corrupt entry: start over */ }
  return null;
}

function saveSession(s) {
  session = s;
  if (s) sessionStorage.setItem(SESSION_KEY, JSON.stringify(s));
  else sessionStorage.removeItem(SESSION_KEY);
  renderWhoami();
}

function sessionExpired() {
  return !session || (session.expiresAt && Date.now() >= session.expiresAt);
}

// ---- small view helpers -----------------------------------------------------

function show(view) {
  for (const v of ['auth-view', 'lobby-view', 'room-view']) $(v).hidden = v !== view;
}

function setText(id, text) {
  const el = $(id);
  el.textContent = text || '';
  el.hidden = !text;
}

function notice(text) {
  setText('notice', text);
}

function renderWhoami() {
  $('whoami').hidden = !session;
  $('whoami-name').textContent = session ? session.username : '';
}

async function busy(buttons, fn) {
  for (const b of buttons) b.disabled = true;
  try {
    return await fn();
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}

function roomFromLocation() {
  const q = new URLSearchParams(location.search).get('room');
  const h = new URLSearchParams(location.hash.replace(/^#/, '')).get('room');
  return q || h || null;
}

function roomLink(id) {
  return `${location.origin}/?room=${encodeURIComponent(id)}`;
}

// ---- sign-in ----------------------------------------------------------------

function showAuth(message) {
  show('auth-view');
  setText('auth-error', message);
  $('auth-room-hint').hidden = !roomFromLocation();
  $('auth-username').focus();
}

// A rejected token: forget it and ask for a new sign-in, keeping the room link
// so the user lands in the room afterwards.
function signInAgain(code) {
  leaveRoom({ keepUrl: true });
  saveSession(null);
  showAuth(messageFor(code));
}

async function signIn(username, password) {
  const res = await api.login(username, password);
  if (!res.ok) {
    setText('auth-error', messageFor(res.code));
    return false;
  }
  const d = res.data || {};
  const user = d.user || {};
  saveSession({
    token: d.token,
    userId: user.id,
    username: user.username || username,
    expiresAt: d.expires_in > 0 ? Date.now() + d.expires_in * 1000 : null,
  });
  $('auth-password').value = '';
  setText('auth-error', '');
  await route();
  return true;
}

$('auth-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const username = $('auth-username').value;
  const password = $('auth-password').value;
  if (!username || !password) {
    setText('auth-error', messageFor('INVALID_REQUEST_BODY'));
    return;
  }
  busy([$('signin'), $('register')], () => signIn(username, password));
});

$('register').addEventListener('click', () => {
  const username = $('auth-username').value;
  const password = $('auth-password').value;
  const problem = checkNewAccount(username, password);
  if (problem) {
    setText('auth-error', messageFor(problem));
    return;
  }
  busy([$('signin'), $('register')], async () => {
    const res = await api.register(username, password);
    if (!res.ok) {
      setText('auth-error', messageFor(res.code));
      return;
    }
    notice(`Account “${username}” created.`);
    await signIn(username, password);
  });
});

$('signout').addEventListener('click', () => {
  leaveRoom({ keepUrl: false });
  saveSession(null);
  notice('');
  showAuth('');
});

// ---- lobby ------------------------------------------------------------------

function showLobby(error) {
  show('lobby-view');
  setText('lobby-error', error);
  $('use-media').checked = localStorage.getItem(MEDIA_PREF_KEY) !== 'off';
  loadMyRooms();
}

async function loadMyRooms() {
  if (!session) return;
  const res = await api.myRooms(session.token, roomsPage, ROOMS_PER_PAGE);
  if (!res.ok) {
    if (SIGN_IN_AGAIN.has(res.code)) signInAgain(res.code);
    return;
  }
  const list = $('my-rooms');
  list.replaceChildren();
  const rooms = Array.isArray(res.data?.rooms) ? res.data.rooms : [];
  const pg = res.data?.pagination || {};
  if (rooms.length === 0) {
    const li = document.createElement('li');
    li.className = 'muted';
    li.textContent = roomsPage === 1 ? 'You have not created a room yet.' : 'No rooms on this page.';
    list.append(li);
  }
  for (const r of rooms) {
    const li = document.createElement('li');
    const a = document.createElement('a');
    a.href = `/?room=${encodeURIComponent(r.id)}`;
    a.textContent = r.id;
    a.dataset.roomId = r.id;
    a.addEventListener('click', (ev) => {
      ev.preventDefault();
      openRoom(r.id);
    });
    const when = document.createElement('span');
    when.className = 'muted small';
    const t = new Date(r.created_at);
    when.textContent = Number.isNaN(t.getTime()) ? '' : ` created ${t.toLocaleString()}`;
    li.append(a, when);
    list.append(li);
  }
  const totalPages = Number(pg.total_pages) || 0;
  $('rooms-prev').hidden = roomsPage <= 1;
  $('rooms-next').hidden = roomsPage >= totalPages;
  $('rooms-page').textContent = totalPages > 1 ? `Page ${roomsPage} of ${totalPages}` : '';
}

$('rooms-prev').addEventListener('click', () => { roomsPage = Math.max(1, roomsPage - 1); loadMyRooms(); });
$('rooms-next').addEventListener('click', () => { roomsPage += 1; loadMyRooms(); });

$('use-media').addEventListener('change', () => {
  localStorage.setItem(MEDIA_PREF_KEY, $('use-media').checked ? 'on' : 'off');
});

$('create-room').addEventListener('click', () => busy([$('create-room')], async () => {
  const res = await api.createRoom(session.token);
  if (!res.ok) {
    if (SIGN_IN_AGAIN.has(res.code)) signInAgain(res.code);
    else setText('lobby-error', messageFor(res.code));
    return;
  }
  const id = res.data?.room?.id;
  if (!id) {
    setText('lobby-error', messageFor('BAD_ANSWER'));
    return;
  }
  await openRoom(id);
}));

$('open-room-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const id = parseRoomInput($('open-room-input').value);
  if (!id) {
    setText('lobby-error', messageFor('INVALID_ROOM_ID'));
    return;
  }
  busy([$('open-room')], () => openRoom(id));
});

// ---- room -------------------------------------------------------------------

async function openRoom(id) {
  history.pushState({ room: id }, '', `/?room=${encodeURIComponent(id)}`);
  await route();
}

// Checks the room, then starts media and signalling. Leaves the user in the
// lobby with a message when the room cannot be used.
async function enterRoom(rawId) {
  const id = parseRoomInput(rawId);
  if (!id) {
    showLobby(messageFor('INVALID_ROOM_ID'));
    return;
  }
  const res = await api.validateRoom(id);
  if (!res.ok) {
    showLobby(messageFor(res.code));
    return;
  }
  if (!res.data?.valid) {
    showLobby(messageFor('ROOM_NOT_FOUND'));
    return;
  }
  if (room && room.id === id) {
    show('room-view');
    return;
  }
  leaveRoom({ keepUrl: true });
  if (location.search !== `?room=${id}`) history.replaceState({ room: id }, '', `/?room=${encodeURIComponent(id)}`);

  notice('');
  show('room-view');
  setText('room-error', '');
  $('room-title').textContent = `Room ${id.slice(0, 8)}…`;
  $('room-link').value = roomLink(id);
  $('participants').replaceChildren();
  $('chat-log').replaceChildren();
  for (const tile of document.querySelectorAll('[data-testid="peer"]')) tile.remove();

  const current = { id, signalling: null, call: null, localStream: null, joined: false };
  room = current;
  current.localStream = await startMedia();
  if (room !== current) {
    // Left while the camera prompt was open.
    current.localStream?.getTracks().forEach((t) => t.stop());
    return;
  }

  const signalling = new Signalling({ roomId: id, token: session.token, diagnose: () => diagnose(id) });
  const call = new CallManager({ myId: session.userId, signalling });
  call.setLocalStream(current.localStream);
  current.signalling = signalling;
  current.call = call;

  signalling.addEventListener('state', (ev) => onSignallingState(current, ev.detail));
  signalling.addEventListener('message', (ev) => onSignal(current, ev.detail));
  signalling.addEventListener('disconnected', () => { current.joined = false; });
  call.addEventListener('peer-added', (ev) => renderPeer(ev.detail));
  call.addEventListener('peer-state', (ev) => renderPeer(ev.detail));
  call.addEventListener('peer-media', (ev) => renderPeer(ev.detail));
  call.addEventListener('peer-removed', (ev) => removePeerTile(ev.detail.userId));
  call.addEventListener('peer-error', (ev) => console.warn('peer', ev.detail.userId, ev.detail.step, ev.detail.message));
  call.addEventListener('chat', (ev) => addChat(ev.detail.username || 'someone', ev.detail.text, ev.detail.from));
  signalling.connect();
}

// Why did the WebSocket upgrade fail? Returns an error code that should stop
// the retries, or null to keep trying.
async function diagnose(id) {
  if (sessionExpired()) return 'UNAUTHORIZED';
  const me = await api.me(session.token);
  if (!me.ok && SIGN_IN_AGAIN.has(me.code)) return me.code;
  const v = await api.validateRoom(id);
  if (!v.ok && v.code === 'INVALID_ROOM_ID') return v.code;
  if (v.ok && !v.data?.valid) return 'ROOM_NOT_FOUND';
  return null;
}

const STATE_TEXT = {
  idle: 'idle',
  connecting: 'connecting…',
  reconnecting: 'reconnecting…',
  open: 'joining…',
  joined: 'connected',
  waiting: 'disconnected',
  failed: 'failed',
  'gave-up': 'disconnected',
  closed: 'closed',
};

function setWsState(state, extra) {
  const el = $('ws-state');
  el.dataset.state = state;
  el.textContent = (STATE_TEXT[state] || state) + (extra || '');
}

function onSignallingState(current, { state, delay, reason }) {
  if (room !== current) return;
  $('reconnect').hidden = !(state === 'waiting' || state === 'gave-up' || state === 'failed');
  if (state === 'open') {
    setText('room-error', '');
  } else if (state === 'waiting') {
    // Peer connections may well survive the loss; the rejoin renegotiates.
    setWsState(state, `, retrying in ${Math.ceil(delay / 1000)} s`);
    return;
  } else if (state === 'gave-up') {
    setText('room-error', 'The connection to the server keeps dropping. If this room is open in another '
      + 'window signed in as the same user, close it there, then choose “Reconnect now”.');
  } else if (state === 'failed') {
    if (SIGN_IN_AGAIN.has(reason)) {
      signInAgain(reason);
      return;
    }
    setText('room-error', messageFor(reason));
  }
  setWsState(state);
}

function onSignal(current, msg) {
  if (room !== current) return;
  const data = msg.data && typeof msg.data === 'object' ? msg.data : {};
  if (msg.type === 'join' || msg.type === 'leave') {
    if (Array.isArray(data.participants)) renderParticipants(data.participants);
    const mine = msg.user_id === session.userId;
    if (msg.type === 'join' && mine) {
      current.joined = true;
      setWsState('joined');
    } else if (!mine) {
      const name = typeof data.username === 'string' && data.username ? data.username : 'Someone';
      const stillHere = Array.isArray(data.participants) && data.participants.some((p) => p?.user_id === msg.user_id);
      if (msg.type === 'join') addSystem(`${name} joined.`);
      else if (!stillHere) addSystem(`${name} left.`);
    }
  }
  current.call.handleMessage(msg);
}

function renderParticipants(list) {
  const ul = $('participants');
  ul.replaceChildren();
  const sorted = list
    .filter((p) => p && typeof p.user_id === 'string')
    .sort((a, b) => String(a.username).localeCompare(String(b.username)));
  for (const p of sorted) {
    const li = document.createElement('li');
    li.dataset.testid = 'participant';
    li.dataset.userId = p.user_id;
    li.textContent = p.username || '(unknown)';
    if (p.user_id === session.userId) {
      const you = document.createElement('span');
      you.className = 'muted';
      you.textContent = ' (you)';
      li.append(you);
    }
    ul.append(li);
  }
}

function peerTile(userId) {
  return document.querySelector(`[data-testid="peer"][data-peer-id="${CSS.escape(userId)}"]`);
}

function renderPeer(peer) {
  let tile = peerTile(peer.userId);
  if (!tile) {
    tile = document.createElement('figure');
    tile.className = 'tile';
    tile.dataset.testid = 'peer';
    tile.dataset.peerId = peer.userId;
    const video = document.createElement('video');
    video.autoplay = true;
    video.playsInline = true;
    const cap = document.createElement('figcaption');
    tile.append(video, cap);
    $('videos').append(tile);
  }
  const video = tile.querySelector('video');
  if (video.srcObject !== peer.remoteStream) video.srcObject = peer.remoteStream;
  const hasVideo = peer.remoteStream.getVideoTracks().length > 0;
  tile.classList.toggle('no-video', !hasVideo);
  const pcState = peer.pc.connectionState;
  const dcState = peer.channel ? peer.channel.readyState : 'none';
  tile.dataset.pcState = pcState;
  tile.dataset.dcState = dcState;
  tile.querySelector('figcaption').textContent = `${peer.username || 'Peer'} · ${pcState}`;
}

function removePeerTile(userId) {
  peerTile(userId)?.remove();
}

function addChatLine(cls, author, text, from) {
  const li = document.createElement('li');
  li.className = cls;
  li.dataset.testid = cls === 'system' ? 'chat-system' : 'chat-message';
  if (from) li.dataset.from = from;
  if (author) {
    const b = document.createElement('strong');
    b.textContent = `${author}: `;
    li.append(b);
  }
  li.append(document.createTextNode(text));
  const log = $('chat-log');
  log.append(li);
  log.scrollTop = log.scrollHeight;
}

function addChat(author, text, from) {
  addChatLine(from === session.userId ? 'mine' : 'theirs', author, text, from);
}

function addSystem(text) {
  addChatLine('system', '', text);
}

$('chat-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const input = $('chat-input');
  const text = input.value.trim();
  if (!text || !room?.call) return;
  const sent = room.call.sendChat(text);
  if (sent === 0) {
    addSystem('Nobody is connected yet; the message was not sent.');
    return;
  }
  addChat(session.username, text, session.userId);
  input.value = '';
});

$('copy-link').addEventListener('click', async () => {
  const input = $('room-link');
  try {
    await navigator.clipboard.writeText(input.value);
    notice('Link copied.');
  } catch {
    input.select();
  }
});

$('reconnect').addEventListener('click', () => room?.signalling?.retryNow());

$('leave-room').addEventListener('click', () => {
  leaveRoom({ keepUrl: false });
  showLobby('');
});

function leaveRoom({ keepUrl }) {
  const current = room;
  room = null;
  if (current) {
    current.signalling?.stop();
    current.call?.closeAll();
    current.localStream?.getTracks().forEach((t) => t.stop());
  }
  $('local-video').srcObject = null;
  $('local-tile').hidden = true;
  $('toggle-audio').hidden = true;
  $('toggle-video').hidden = true;
  setWsState('idle');
  if (!keepUrl && roomFromLocation()) history.pushState({}, '', '/');
}

// ---- media ------------------------------------------------------------------

async function startMedia() {
  $('no-media').hidden = false;
  if (localStorage.getItem(MEDIA_PREF_KEY) === 'off') return null;
  if (!navigator.mediaDevices?.getUserMedia) {
    notice('Camera and microphone need a secure (https) connection; text chat still works.');
    return null;
  }
  let stream = null;
  for (const constraints of [{ audio: true, video: true }, { audio: false, video: true }, { audio: true, video: false }]) {
    try {
      stream = await navigator.mediaDevices.getUserMedia(constraints);
      break;
    } catch (e) {
      if (e?.name === 'NotAllowedError') break; // the user said no: do not ask again
    }
  }
  if (!stream) return null;
  $('no-media').hidden = true;
  $('local-video').srcObject = stream;
  $('local-tile').hidden = stream.getVideoTracks().length === 0;
  $('toggle-audio').hidden = stream.getAudioTracks().length === 0;
  $('toggle-video').hidden = stream.getVideoTracks().length === 0;
  setToggle($('toggle-audio'), false, 'Mute', 'Unmute');
  setToggle($('toggle-video'), false, 'Camera off', 'Camera on');
  return stream;
}

function setToggle(btn, pressed, offText, onText) {
  btn.setAttribute('aria-pressed', String(pressed));
  btn.textContent = pressed ? onText : offText;
}

function toggleTracks(kind, btn, offText, onText) {
  const tracks = kind === 'audio' ? room?.localStream?.getAudioTracks() : room?.localStream?.getVideoTracks();
  if (!tracks?.length) return;
  const nowEnabled = !tracks[0].enabled;
  for (const t of tracks) t.enabled = nowEnabled;
  setToggle(btn, !nowEnabled, offText, onText);
}

$('toggle-audio').addEventListener('click', () => toggleTracks('audio', $('toggle-audio'), 'Mute', 'Unmute'));
$('toggle-video').addEventListener('click', () => toggleTracks('video', $('toggle-video'), 'Camera off', 'Camera on'));

// ---- routing ----------------------------------------------------------------

async function route() {
  if (sessionExpired()) {
    if (session) {
      saveSession(null);
      showAuth(messageFor('UNAUTHORIZED'));
    } else {
      showAuth('');
    }
    leaveRoom({ keepUrl: true });
    return;
  }
  const wanted = roomFromLocation();
  if (wanted) {
    await enterRoom(wanted);
  } else {
    leaveRoom({ keepUrl: true });
    showLobby('');
  }
}

window.addEventListener('popstate', () => { route(); });
window.addEventListener('pagehide', () => leaveRoom({ keepUrl: true }));
// Back from the back/forward cache: the room was left on pagehide, so enter it again.
window.addEventListener('pageshow', (ev) => { if (ev.persisted) route(); });

async function start() {
  renderWhoami();
  if (session && !sessionExpired()) {
    // Confirm the stored token still works; a network error keeps it.
    const me = await api.me(session.token);
    if (!me.ok && SIGN_IN_AGAIN.has(me.code)) {
      saveSession(null);
      showAuth(messageFor(me.code));
      return;
    }
  }
  await route();
}

start();
