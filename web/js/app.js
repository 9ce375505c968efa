// Page controller: sign-in, lobby, the check before joining, and the call.
//
// Views: auth, lobby, prejoin, room. The address bar says which room: /?room=ID
// shows the check before joining (or, after a reload mid-call, the call
// again); / shows the lobby. Leaving a call replaces its history entry, so
// Back never walks into the call again.

import { api, messageFor, SIGN_IN_AGAIN, checkNewAccount, parseRoomInput } from './api.js';
import { Signalling } from './signalling.js';
import { CallManager } from './call.js';
import { settings } from './config.js';
import { startIceServers, stopIceServers } from './ice.js';
import { ChatHistory } from './chat.js';
import { MediaPicker, describeMediaError } from './media.js';

const $ = (id) => document.getElementById(id);

// sessionStorage, not localStorage: each tab or window keeps its own sign-in,
// so two tabs can be two different users.
const SESSION_KEY = 'quillmesh.session';
// The call this tab is in, so a reload rejoins it without asking again.
const IN_CALL_KEY = 'quillmesh.inCall';
const ROOMS_PER_PAGE = 10;
const VIEWS = ['auth-view', 'lobby-view', 'prejoin-view', 'room-view'];

let session = loadSession();
let room = null; // the call in progress, see joinRoom
let roomsPage = 1;
let authMode = 'signin';
let preview = null; // { roomId, picker }
let routeSeq = 0;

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
  if (s) {
    sessionStorage.setItem(SESSION_KEY, JSON.stringify(s));
    startIceServers(s.token, signInAgain);
  } else {
    sessionStorage.removeItem(SESSION_KEY);
    sessionStorage.removeItem(IN_CALL_KEY);
    stopIceServers();
  }
  renderWhoami();
}

function sessionExpired() {
  return !session || (session.expiresAt && Date.now() >= session.expiresAt);
}

function inCallRoom() {
  try {
    const v = JSON.parse(sessionStorage.getItem(IN_CALL_KEY) || 'null');
    return v && typeof v.roomId === 'string' ? v : null;
  } catch {
    return null;
  }
}

// ---- small view helpers -----------------------------------------------------

function show(view) {
  const changed = $(view).hidden;
  for (const v of VIEWS) $(v).hidden = v !== view;
  $('loading').hidden = true;
  document.body.classList.toggle('in-call', view === 'room-view');
  if (changed) {
    hideToast();
    // Screen-reader and keyboard users start at the new view's heading.
    $(view).querySelector('h1')?.focus({ preventScroll: true });
  }
}

function setText(id, text) {
  const el = $(id);
  el.textContent = text || '';
  el.hidden = !text;
}

let toastTimer = null;
function toast(text) {
  clearTimeout(toastTimer);
  setText('toast', text);
  if (text) toastTimer = setTimeout(hideToast, settings.statusMessageMs);
}

function hideToast() {
  clearTimeout(toastTimer);
  setText('toast', '');
}

let lastAnnounced = '';
function announce(text) {
  if (!text || text === lastAnnounced) return;
  lastAnnounced = text;
  const el = $('announcer');
  el.textContent = '';
  // A fresh text node makes screen readers read it even when it repeats.
  setTimeout(() => { el.textContent = text; }, 50);
}

function renderWhoami() {
  $('whoami').hidden = !session;
  $('whoami-name').textContent = session ? session.username : '';
}

async function busy(buttons, label, fn) {
  const saved = buttons.map((b) => b.textContent);
  for (const b of buttons) b.disabled = true;
  if (label && buttons[0]) buttons[0].textContent = label;
  try {
    return await fn();
  } finally {
    buttons.forEach((b, i) => { b.disabled = false; b.textContent = saved[i]; });
  }
}

function roomFromLocation() {
  const q = new URLSearchParams(location.search).get('room');
  const h = new URLSearchParams(location.hash.replace(/^#/, '')).get('room');
  return q ?? h ?? null;
}

function roomLink(id) {
  return `${location.origin}/?room=${encodeURIComponent(id)}`;
}

// Room ids are long; people need only enough to tell two rooms apart.
function shortRoom(id) {
  return id.slice(0, 8);
}

function initials(name) {
  const s = String(name || '?');
  const words = s.split(/[_\s.-]+/).filter((w) => /^\p{L}/u.test(w));
  const letters = words.length > 1 ? words[0][0] + words[1][0] : s.slice(0, 2);
  return letters.toUpperCase();
}

// ---- sign-in ----------------------------------------------------------------

const FIELD_OF = {
  INVALID_USERNAME: 'username',
  USERNAME_EXISTS: 'username',
  INVALID_PASSWORD: 'password',
};

function setAuthMode(mode) {
  authMode = mode;
  const register = mode === 'register';
  $('mode-signin').setAttribute('aria-pressed', String(!register));
  $('mode-register').setAttribute('aria-pressed', String(register));
  $('auth-title').textContent = register ? 'Create an account' : 'Sign in';
  $('auth-submit').textContent = register ? 'Create account' : 'Sign in';
  $('auth-password').autocomplete = register ? 'new-password' : 'current-password';
  $('auth-username-help').hidden = !register;
  $('auth-password-help').hidden = !register;
  clearAuthErrors();
}

function clearAuthErrors() {
  for (const f of ['username', 'password']) {
    setText(`auth-${f}-error`, '');
    $(`auth-${f}`).removeAttribute('aria-invalid');
  }
  setText('auth-error', '');
}

// Shows an answer next to the field it is about, or above the button.
function authError(code, { username = '', password = '' } = {}) {
  clearAuthErrors();
  if (code === 'INVALID_REQUEST_BODY') {
    if (!username) fieldError('username', 'Enter your user name.');
    if (!password) fieldError('password', 'Enter your password.');
    return;
  }
  const field = FIELD_OF[code];
  if (field) {
    fieldError(field, messageFor(code));
    return;
  }
  if (code === 'INVALID_CREDENTIALS') {
    $('auth-username').setAttribute('aria-invalid', 'true');
    $('auth-password').setAttribute('aria-invalid', 'true');
  }
  setText('auth-error', messageFor(code));
}

function fieldError(field, text) {
  setText(`auth-${field}-error`, text);
  const input = $(`auth-${field}`);
  input.setAttribute('aria-invalid', 'true');
  if (!document.querySelector('#auth-form [aria-invalid="true"]:focus')) input.focus();
}

async function showAuth(message) {
  stopPreview();
  show('auth-view');
  clearAuthErrors();
  if (message) setText('auth-error', message);
  setText('auth-link-error', '');
  $('auth-room-hint').hidden = true;
  // A room link is checked before asking anyone to sign in for it.
  const wanted = roomFromLocation();
  if (wanted === null) return;
  const id = parseRoomInput(wanted);
  if (!id) {
    setText('auth-link-error', `${messageFor('INVALID_ROOM_ID')} You can still sign in and start a new call.`);
    return;
  }
  const res = await api.validateRoom(id);
  if (res.ok && res.data?.valid === false) {
    setText('auth-link-error', `${messageFor('ROOM_NOT_FOUND')} You can still sign in and start a new call.`);
    return;
  }
  if (!res.ok && res.code === 'INVALID_ROOM_ID') {
    setText('auth-link-error', messageFor('INVALID_ROOM_ID'));
    return;
  }
  $('auth-room-name').textContent = shortRoom(id);
  $('auth-room-hint').hidden = false;
}

// A rejected token: forget it and ask for a new sign-in, keeping the room link
// so the user lands in the room afterwards.
function signInAgain(code) {
  leaveRoom({ sayBye: false });
  saveSession(null);
  showAuth(messageFor(code));
}

async function signIn(username, password) {
  const res = await api.login(username, password);
  if (!res.ok) {
    authError(res.code, { username, password });
    return false;
  }
  const d = res.data || {};
  const user = d.user || {};
  if (typeof d.token !== 'string' || typeof user.id !== 'string') {
    authError('BAD_ANSWER');
    return false;
  }
  saveSession({
    token: d.token,
    userId: user.id,
    username: user.username || username,
    expiresAt: d.expires_in > 0 ? Date.now() + d.expires_in * 1000 : null,
  });
  $('auth-password').value = '';
  clearAuthErrors();
  await route();
  return true;
}

$('mode-signin').addEventListener('click', () => setAuthMode('signin'));
$('mode-register').addEventListener('click', () => setAuthMode('register'));

// Enter in either field does what the visible mode says.
$('auth-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const username = $('auth-username').value;
  const password = $('auth-password').value;
  if (!username || !password) {
    authError('INVALID_REQUEST_BODY', { username, password });
    return;
  }
  if (authMode === 'signin') {
    busy([$('auth-submit')], 'Signing in…', () => signIn(username, password));
    return;
  }
  const problem = checkNewAccount(username, password);
  if (problem) {
    authError(problem, { username, password });
    return;
  }
  busy([$('auth-submit')], 'Creating account…', async () => {
    const res = await api.register(username, password);
    if (!res.ok) {
      authError(res.code, { username, password });
      return;
    }
    toast(`Account “${username}” created.`);
    await signIn(username, password);
  });
});

$('signout').addEventListener('click', () => {
  leaveRoom({ sayBye: true });
  saveSession(null);
  if (roomFromLocation() !== null) history.replaceState({}, '', '/');
  showAuth('');
});

// ---- lobby ------------------------------------------------------------------

function showLobby(error) {
  stopPreview();
  show('lobby-view');
  setText('lobby-error', error);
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
    li.textContent = roomsPage === 1 ? 'No rooms yet. “New call” makes one.' : 'No rooms on this page.';
    list.append(li);
  }
  for (const r of rooms) {
    if (!r || typeof r.id !== 'string') continue;
    const li = document.createElement('li');
    const a = document.createElement('a');
    a.href = `/?room=${encodeURIComponent(r.id)}`;
    a.textContent = `Room ${shortRoom(r.id)}`;
    a.dataset.roomId = r.id;
    a.addEventListener('click', (ev) => {
      ev.preventDefault();
      openRoom(r.id);
    });
    const when = document.createElement('span');
    when.className = 'muted small';
    const t = new Date(r.created_at);
    when.textContent = Number.isNaN(t.getTime()) ? '' : ` · made ${t.toLocaleString()}`;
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

$('create-room').addEventListener('click', () => busy([$('create-room')], 'Creating…', async () => {
  const res = await api.createRoom(session.token);
  if (!res.ok) {
    if (SIGN_IN_AGAIN.has(res.code)) signInAgain(res.code);
    else setText('lobby-error', messageFor(res.code));
    return;
  }
  const id = res.data?.room?.id;
  if (typeof id !== 'string') {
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
    $('open-room-input').setAttribute('aria-invalid', 'true');
    return;
  }
  $('open-room-input').removeAttribute('aria-invalid');
  busy([$('open-room')], '', () => openRoom(id));
});

async function openRoom(id) {
  history.pushState({ room: id }, '', `/?room=${encodeURIComponent(id)}`);
  await route();
}

// ---- before joining -----------------------------------------------------------

// Checks the room, then shows the camera preview and the Join button.
async function showPrejoin(id) {
  const res = await api.validateRoom(id);
  if (!res.ok && res.code !== 'NETWORK' && res.code !== 'INTERNAL_SERVER_ERROR') {
    history.replaceState({}, '', '/');
    showLobby(messageFor(res.code));
    return;
  }
  if (res.ok && !res.data?.valid) {
    history.replaceState({}, '', '/');
    showLobby(messageFor('ROOM_NOT_FOUND'));
    return;
  }
  if (preview?.roomId === id) {
    show('prejoin-view');
    return;
  }
  stopPreview();
  $('prejoin-room').textContent = shortRoom(id);
  $('preview-initials').textContent = initials(session.username);
  show('prejoin-view');
  const picker = new MediaPicker({
    video: $('preview-video'),
    onChange: renderPrejoin,
  });
  preview = { roomId: id, picker };
  renderPrejoin();
  await picker.start();
}

function renderPrejoin() {
  if (!preview) return;
  const p = preview.picker;
  const status = {
    starting: 'Starting camera…',
    ready: p.hasVideo() ? 'Camera and microphone are ready.' : 'Microphone is ready. No camera found.',
    failed: '',
    none: '',
  }[p.state];
  setText('media-status', status);
  const problem = p.state === 'failed' ? describeMediaError(p.error) : '';
  $('media-problem').hidden = !problem;
  $('media-problem-text').textContent = problem;
  $('preview-off').hidden = p.hasVideo() && p.camOn;
  setRoundToggle($('pre-mic'), p.micOn && p.hasAudio(), 'microphone', !p.hasAudio());
  setRoundToggle($('pre-cam'), p.camOn && p.hasVideo(), 'camera', !p.hasVideo());
  $('devices').hidden = p.state !== 'ready';
  fillSelect($('camera-select'), p.devices.filter((d) => d.kind === 'videoinput'), p.cameraId());
  fillSelect($('mic-select'), p.devices.filter((d) => d.kind === 'audioinput'), p.micId());
  const starting = p.state === 'starting';
  $('join-button').disabled = starting;
  $('join-button').textContent = p.state === 'ready'
    ? (p.hasVideo() ? 'Join' : 'Join with audio only')
    : 'Join with chat only';
  $('join-chat-only').hidden = p.state !== 'ready';
}

function setRoundToggle(btn, on, what, unavailable) {
  btn.dataset.on = String(on);
  btn.disabled = unavailable;
  btn.setAttribute('aria-label', unavailable ? `No ${what}` : `Turn ${what} ${on ? 'off' : 'on'}`);
}

function fillSelect(select, devices, current) {
  const key = devices.map((d) => d.deviceId + d.label).join('|');
  if (select.dataset.key !== key) {
    select.dataset.key = key;
    select.replaceChildren(...devices.map((d, i) => {
      const o = document.createElement('option');
      o.value = d.deviceId;
      o.textContent = d.label || `${d.kind === 'videoinput' ? 'Camera' : 'Microphone'} ${i + 1}`;
      return o;
    }));
  }
  if (current) select.value = current;
  select.closest('label').hidden = devices.length === 0;
}

$('pre-mic').addEventListener('click', () => preview?.picker.toggleMic());
$('pre-cam').addEventListener('click', () => preview?.picker.toggleCam());
$('camera-select').addEventListener('change', (ev) => preview?.picker.useDevice('video', ev.target.value));
$('mic-select').addEventListener('change', (ev) => preview?.picker.useDevice('audio', ev.target.value));
$('media-retry').addEventListener('click', () => preview?.picker.start());
$('prejoin-back').addEventListener('click', () => {
  stopPreview();
  history.replaceState({}, '', '/');
  showLobby('');
});

$('join-button').addEventListener('click', () => {
  if (!preview) return;
  const { roomId, picker } = preview;
  const stream = picker.state === 'ready' ? picker.takeStream() : null;
  preview = null;
  joinRoom(roomId, { stream, mic: picker.micOn, cam: picker.camOn });
});

$('join-chat-only').addEventListener('click', () => {
  if (!preview) return;
  const { roomId } = preview;
  stopPreview();
  joinRoom(roomId, { stream: null, mic: false, cam: false });
});

function stopPreview() {
  preview?.picker.stop();
  preview = null;
}

// ---- the call -----------------------------------------------------------------

// Starts signalling and the call with the media chosen before joining. A
// reload mid-call comes here directly with the choices made then.
async function joinRoom(id, { stream, mic, cam, restoring = false }) {
  leaveRoom({ sayBye: true });
  sessionStorage.setItem(IN_CALL_KEY, JSON.stringify({ roomId: id, mic, cam, media: !!stream || restoring }));

  show('room-view');
  setText('room-error', '');
  $('room-title').textContent = `Call in room ${shortRoom(id)}`;
  $('room-link').value = roomLink(id);
  $('participants').replaceChildren();
  $('videos').replaceChildren();
  $('local-initials').textContent = initials(session.username);

  const current = {
    id,
    signalling: null,
    call: null,
    localStream: stream,
    cameraTrack: null,
    screenTrack: null,
    joined: false,
    everJoined: false,
    present: new Map(), // other user id -> user name, for the joined/left lines
    listed: new Set(), // user ids of the latest participant list
    chat: new ChatHistory(id),
    unread: 0,
    countdown: null,
  };
  room = current;
  renderChatHistory(current);
  setWsState('connecting', 'Joining…');

  if (restoring && !stream) {
    setWsState('connecting', 'Starting camera…');
    const picker = new MediaPicker({ video: null, onChange: () => {} });
    await picker.start();
    if (room !== current) {
      picker.stop();
      return;
    }
    current.localStream = picker.state === 'ready' ? picker.takeStream() : null;
    setWsState('connecting', 'Joining…');
  }
  const local = current.localStream;
  local?.getAudioTracks().forEach((t) => { t.enabled = mic; });
  local?.getVideoTracks().forEach((t) => { t.enabled = cam; });
  current.cameraTrack = local?.getVideoTracks()[0] || null;
  $('local-video').srcObject = local || null;
  renderControls(current);

  const signalling = new Signalling({ roomId: id, token: session.token, myId: session.userId, diagnose: () => diagnose(id) });
  const call = new CallManager({ myId: session.userId, signalling });
  call.setLocalStream(local);
  call.localState = { mic: !!local?.getAudioTracks().length && mic, cam: !!current.cameraTrack && cam, sharing: false };
  current.signalling = signalling;
  current.call = call;

  signalling.addEventListener('state', (ev) => onSignallingState(current, ev.detail));
  signalling.addEventListener('message', (ev) => onSignal(current, ev.detail));
  signalling.addEventListener('disconnected', () => { current.joined = false; });
  for (const type of ['peer-added', 'peer-state', 'peer-media', 'peer-stats']) {
    call.addEventListener(type, (ev) => { if (room === current) renderPeer(current, ev.detail); });
  }
  call.addEventListener('peer-removed', (ev) => {
    if (room !== current) return;
    peerTile(ev.detail.userId)?.remove();
    if (!current.listed.has(ev.detail.userId)) announceLeft(current, ev.detail.userId);
    renderLayout(current);
  });
  call.addEventListener('peer-error', (ev) => console.warn('peer', ev.detail.userId, ev.detail.step, ev.detail.message));
  call.addEventListener('chat', (ev) => {
    if (room !== current) return;
    addChat(current, { kind: 'theirs', author: ev.detail.username || 'Someone', from: ev.detail.from, text: ev.detail.text });
  });
  renderLayout(current);
  // TURN credentials first when they are on their way; never wait long.
  await Promise.race([startIceServers(session.token, signInAgain), new Promise((r) => setTimeout(r, 3000))]);
  if (room !== current) return;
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

function setWsState(state, text) {
  const el = $('ws-state');
  el.dataset.state = state;
  el.textContent = text;
}

function onSignallingState(current, detail) {
  if (room !== current) return;
  const { state, retryAt, reason, attempt } = detail;
  $('ws-state').dataset.attempt = String(attempt ?? 0);
  clearInterval(current.countdown);
  current.countdown = null;
  const banner = (text, button) => {
    setText('conn-banner-text', text);
    $('conn-banner').hidden = !text;
    $('retry-now').textContent = button || 'Try now';
  };
  switch (state) {
    case 'connecting':
      setWsState(state, current.everJoined ? 'Reconnecting…' : 'Joining…');
      if (current.everJoined) banner('Reconnecting…');
      break;
    case 'open':
      setWsState(state, current.everJoined ? 'Reconnecting…' : 'Joining…');
      break;
    case 'joined':
      setWsState(state, 'Connected');
      banner('');
      setText('room-error', '');
      if (current.lostAt) announce('Connected again.');
      current.lostAt = 0;
      break;
    case 'waiting': {
      setWsState(state, 'Reconnecting…');
      if (!current.lostAt) {
        current.lostAt = Date.now();
        announce('Can’t reach the server. Retrying automatically.');
      }
      const tick = () => {
        const secs = Math.max(1, Math.ceil((retryAt - Date.now()) / 1000));
        banner(`Can’t reach the server, retrying in ${secs} s…`);
        $('conn-banner').dataset.retryIn = String(secs);
      };
      tick();
      current.countdown = setInterval(tick, 250);
      break;
    }
    case 'replaced':
      setWsState(state, 'Open elsewhere');
      banner(`This call is open in another window or tab signed in as ${session.username}.`, 'Use this window');
      announce('This call is open in another window.');
      break;
    case 'failed':
      if (SIGN_IN_AGAIN.has(reason)) {
        signInAgain(reason);
        return;
      }
      banner('');
      setWsState(state, 'Not connected');
      setText('room-error', messageFor(reason));
      break;
    default:
      break;
  }
}

$('retry-now').addEventListener('click', () => room?.signalling?.retryNow());

function onSignal(current, msg) {
  if (room !== current) return;
  const data = msg.data && typeof msg.data === 'object' ? msg.data : {};
  const list = Array.isArray(data.participants) ? data.participants.filter((p) => p && typeof p.user_id === 'string') : null;
  const mine = msg.user_id === session.userId;
  if (msg.type === 'join' && mine) {
    current.joined = true;
    current.everJoined = true;
    current.signalling.markJoined();
    // Give the call its turn first: it decides which connections survive.
    current.call.handleMessage(msg);
    syncPresent(current, list || []);
  } else if ((msg.type === 'join' || msg.type === 'leave') && typeof msg.user_id === 'string') {
    current.call.handleMessage(msg);
    const name = typeof data.username === 'string' && data.username ? data.username : 'Someone';
    const stillHere = list?.some((p) => p.user_id === msg.user_id);
    if (msg.type === 'join' && !current.present.has(msg.user_id)) {
      current.present.set(msg.user_id, name);
      addChat(current, { kind: 'system', text: `${name} joined.` });
    } else if (msg.type === 'leave' && !stillHere && !current.call.peers.has(msg.user_id)) {
      // A peer whose connection still works is only away from the server
      // for a moment; it is announced when that connection ends.
      announceLeft(current, msg.user_id);
    }
  } else {
    current.call.handleMessage(msg);
  }
  if (list && (msg.type === 'join' || msg.type === 'leave')) {
    current.listed = new Set(list.map((p) => p.user_id));
    renderParticipants(current, list);
  }
  renderLayout(current);
}

// Our own join lists who is in the room now. Someone missing whose connection
// with us still works is on their way back (after an outage everyone
// reconnects at their own pace), so they are not announced as gone.
function syncPresent(current, list) {
  const now = new Map(list.filter((p) => p.user_id !== session.userId).map((p) => [p.user_id, p.username || 'Someone']));
  for (const id of [...current.present.keys()]) {
    if (!now.has(id) && !current.call.peers.has(id)) announceLeft(current, id);
  }
  for (const [id, name] of now) {
    if (current.present.has(id)) continue;
    current.present.set(id, name);
    if (current.everJoinedBefore) addChat(current, { kind: 'system', text: `${name} joined.` });
  }
  current.everJoinedBefore = true;
}

function announceLeft(current, userId) {
  const name = current.present.get(userId);
  if (name === undefined) return;
  current.present.delete(userId);
  addChat(current, { kind: 'system', text: `${name} left.` });
}

function renderParticipants(current, list) {
  const ul = $('participants');
  ul.replaceChildren();
  const sorted = [...list].sort((a, b) => String(a.username).localeCompare(String(b.username)));
  for (const p of sorted) {
    const li = document.createElement('li');
    li.dataset.testid = 'participant';
    li.dataset.userId = p.user_id;
    li.textContent = p.username || 'Someone';
    if (p.user_id === session.userId) {
      const you = document.createElement('span');
      you.className = 'muted';
      you.textContent = ' (you)';
      li.append(you);
    }
    ul.append(li);
  }
  $('people-count').textContent = String(sorted.length);
}

function peerTile(userId) {
  return document.querySelector(`[data-testid="peer"][data-peer-id="${CSS.escape(userId)}"]`);
}

// Plain words for the state of one person's connection.
function connectionCaption(peer) {
  const state = peer.pc.connectionState;
  if (state === 'new' || state === 'connecting') return 'connecting…';
  if (state === 'disconnected') return 'reconnecting…';
  if (state === 'failed') return 'connection lost, retrying…';
  if (state === 'connected' && peer.stats.quality === 'poor') return 'poor connection';
  return '';
}

function renderPeer(current, peer) {
  if (peer.closed) return;
  let tile = peerTile(peer.userId);
  if (!tile) {
    tile = document.createElement('figure');
    tile.className = 'tile';
    tile.dataset.testid = 'peer';
    tile.dataset.peerId = peer.userId;
    const video = document.createElement('video');
    video.autoplay = true;
    video.playsInline = true;
    const off = document.createElement('div');
    off.className = 'tile-off';
    const avatar = document.createElement('span');
    avatar.className = 'avatar';
    off.append(avatar);
    const cap = document.createElement('figcaption');
    const name = document.createElement('span');
    name.className = 'name';
    const muted = document.createElement('span');
    muted.className = 'muted-icon';
    muted.setAttribute('role', 'img');
    muted.setAttribute('aria-label', 'microphone off');
    muted.textContent = '🔇';
    const status = document.createElement('span');
    status.className = 'conn';
    status.dataset.testid = 'peer-caption';
    cap.append(muted, name, status);
    tile.append(video, off, cap);
    $('videos').append(tile);
  }
  const video = tile.querySelector('video');
  if (video.srcObject !== peer.remoteStream) video.srcObject = peer.remoteStream;
  const name = peer.username || current.present.get(peer.userId) || 'Someone';
  const track = peer.remoteStream.getVideoTracks()[0];
  const camOff = !peer.remote.cam;
  const showVideo = track && !track.muted && !camOff;
  tile.classList.toggle('no-video', !showVideo);
  tile.classList.toggle('speaking', peer.stats.speaking && peer.remote.mic);
  tile.classList.toggle('sharing', peer.remote.sharing);
  tile.dataset.pcState = peer.pc.connectionState;
  tile.dataset.dcState = peer.channel ? peer.channel.readyState : 'none';
  tile.dataset.pcId = String(peer.pcId);
  tile.dataset.mic = String(peer.remote.mic);
  tile.dataset.cam = String(peer.remote.cam);
  tile.dataset.speaking = String(peer.stats.speaking);
  tile.dataset.framesDecoded = String(peer.stats.framesDecoded);
  tile.dataset.route = peer.stats.route;
  tile.querySelector('.avatar').textContent = initials(name);
  tile.querySelector('.name').textContent = name;
  tile.querySelector('.muted-icon').hidden = peer.remote.mic;
  const caption = connectionCaption(peer);
  tile.querySelector('.conn').textContent = caption ? ` · ${caption}` : '';
  tile.setAttribute('aria-label', [name, peer.remote.mic ? '' : 'muted', camOff ? 'camera off' : '', caption]
    .filter(Boolean).join(', '));
  const announced = tile.dataset.announced || '';
  if (caption !== announced && (caption === 'reconnecting…' || (announced && !caption))) {
    announce(caption ? `${name}: ${caption}` : `${name} is connected.`);
  }
  tile.dataset.announced = caption;
  renderLayout(current);
}

function renderLayout(current) {
  const count = document.querySelectorAll('[data-testid="peer"]').length;
  $('videos').dataset.count = String(Math.min(count, 6));
  const alone = count === 0 && current.present.size === 0 && current.joined;
  $('alone').hidden = !alone;
  $('alone-share').hidden = typeof navigator.share !== 'function';
}

// ---- chat -------------------------------------------------------------------

function renderChatHistory(current) {
  $('chat-log').replaceChildren();
  for (const entry of current.chat.entries) renderChatLine(entry);
  updateUnread(current);
}

function renderChatLine(entry) {
  const li = document.createElement('li');
  li.className = entry.kind;
  li.dataset.testid = entry.kind === 'system' ? 'chat-system' : 'chat-message';
  if (entry.from) li.dataset.from = entry.from;
  if (entry.author) {
    const b = document.createElement('strong');
    b.textContent = `${entry.author}: `;
    li.append(b);
  }
  li.append(document.createTextNode(entry.text));
  if (entry.undelivered) {
    li.classList.add('undelivered');
    li.dataset.undelivered = 'true';
    const mark = document.createElement('span');
    mark.className = 'mark';
    mark.textContent = ' — not delivered: nobody was connected';
    li.append(mark);
  }
  const log = $('chat-log');
  log.append(li);
  log.scrollTop = log.scrollHeight;
}

function addChat(current, entry) {
  const saved = current.chat.add(entry);
  renderChatLine(saved);
  if (entry.kind === 'theirs' && $('side-panel').hidden) {
    current.unread += 1;
    updateUnread(current);
  }
}

function updateUnread(current) {
  const n = current.unread;
  $('unread').textContent = n > 9 ? '9+' : String(n);
  $('unread').hidden = n === 0;
  $('toggle-chat').setAttribute('aria-label', n ? `Chat, ${n} new` : 'Chat');
}

$('chat-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const input = $('chat-input');
  const text = input.value.trim();
  if (!text || !room?.call) return;
  const sent = room.call.sendChat(text);
  addChat(room, { kind: 'mine', author: session.username, from: session.userId, text, undelivered: sent === 0 });
  input.value = '';
});

function setPanel(open) {
  $('side-panel').hidden = !open;
  $('toggle-chat').setAttribute('aria-expanded', String(open));
  document.body.classList.toggle('panel-open', open);
  if (open) {
    if (room) {
      room.unread = 0;
      updateUnread(room);
    }
    $('chat-input').focus({ preventScroll: true });
  } else {
    $('toggle-chat').focus({ preventScroll: true });
  }
}

$('toggle-chat').addEventListener('click', () => setPanel($('side-panel').hidden));
$('close-panel').addEventListener('click', () => setPanel(false));

// ---- controls -----------------------------------------------------------------

function renderControls(current) {
  const local = current.localStream;
  const audio = local?.getAudioTracks()[0];
  const camera = current.cameraTrack;
  const micOn = !!audio?.enabled;
  const camOn = !!camera?.enabled || !!current.screenTrack;
  setControl($('toggle-audio'), micOn, micOn ? 'Mute' : 'Unmute', !audio);
  setControl($('toggle-video'), !!camera?.enabled, camera?.enabled ? 'Stop video' : 'Start video', !camera);
  const canShare = !!navigator.mediaDevices?.getDisplayMedia && !!camera;
  $('share-screen').hidden = !canShare;
  setControl($('share-screen'), !!current.screenTrack, current.screenTrack ? 'Stop sharing' : 'Share screen', false);
  $('local-tile').classList.toggle('no-video', !camOn);
  $('local-tile').classList.toggle('screen', !!current.screenTrack);
  $('local-tile').hidden = false;
}

function setControl(btn, on, label, unavailable) {
  btn.dataset.on = String(on);
  btn.disabled = unavailable;
  btn.querySelector('.label').textContent = unavailable ? `No ${btn.id === 'toggle-audio' ? 'mic' : 'camera'}` : label;
}

function toggleMic() {
  const tracks = room?.localStream?.getAudioTracks();
  if (!tracks?.length) return;
  const on = !tracks[0].enabled;
  for (const t of tracks) t.enabled = on;
  room.call.setLocalState({ mic: on });
  renderControls(room);
  announce(on ? 'Microphone on.' : 'Microphone off.');
}

function toggleCam() {
  const track = room?.cameraTrack;
  if (!track) return;
  track.enabled = !track.enabled;
  if (!room.screenTrack) room.call.setLocalState({ cam: track.enabled });
  renderControls(room);
  announce(track.enabled ? 'Camera on.' : 'Camera off.');
}

async function toggleShare() {
  const current = room;
  if (!current?.call || !current.cameraTrack) return;
  if (current.screenTrack) {
    stopShare(current);
    return;
  }
  let stream;
  try {
    stream = await navigator.mediaDevices.getDisplayMedia({ video: true });
  } catch {
    toast('Screen sharing did not start.');
    return;
  }
  if (room !== current) {
    stream.getTracks().forEach((t) => t.stop());
    return;
  }
  const track = stream.getVideoTracks()[0];
  current.screenTrack = track;
  track.addEventListener('ended', () => { if (current.screenTrack === track) stopShare(current); });
  await current.call.replaceVideoTrack(track);
  $('local-video').srcObject = new MediaStream([track]);
  current.call.setLocalState({ sharing: true, cam: true });
  renderControls(current);
}

function stopShare(current) {
  const track = current.screenTrack;
  current.screenTrack = null;
  track?.stop();
  current.call?.replaceVideoTrack(current.cameraTrack);
  $('local-video').srcObject = current.localStream;
  current.call?.setLocalState({ sharing: false, cam: !!current.cameraTrack?.enabled });
  renderControls(current);
}

async function copyLink() {
  const link = $('room-link').value;
  try {
    await navigator.clipboard.writeText(link);
    toast('Link copied.');
  } catch {
    // No clipboard access (insecure page, denied): let the user copy it.
    $('room-link').select();
    toast('Select the link and copy it.');
  }
}

$('toggle-audio').addEventListener('click', toggleMic);
$('toggle-video').addEventListener('click', toggleCam);
$('share-screen').addEventListener('click', toggleShare);
$('copy-link').addEventListener('click', copyLink);
$('alone-copy').addEventListener('click', copyLink);
$('alone-share').addEventListener('click', async () => {
  try {
    await navigator.share({ title: 'Join my call', url: $('room-link').value });
  } catch { /* dismissed */ }
});

$('leave-room').addEventListener('click', () => {
  leaveRoom({ sayBye: true });
  sessionStorage.removeItem(IN_CALL_KEY);
  // Replace the call's history entry: Back must not walk into the call again.
  history.replaceState({}, '', '/');
  showLobby('');
  toast('You left the call.');
});

document.addEventListener('keydown', (ev) => {
  if (!room || $('room-view').hidden || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  if (ev.key === 'Escape' && !$('side-panel').hidden) {
    setPanel(false);
    return;
  }
  const t = ev.target;
  if (t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement) return;
  const action = { m: toggleMic, v: toggleCam, s: toggleShare, c: () => setPanel($('side-panel').hidden), l: copyLink }[ev.key.toLowerCase()];
  if (action) {
    ev.preventDefault();
    action();
  }
});

function leaveRoom({ sayBye }) {
  const current = room;
  room = null;
  if (current) {
    clearInterval(current.countdown);
    current.signalling?.stop();
    current.call?.closeAll({ sayBye });
    current.screenTrack?.stop();
    current.localStream?.getTracks().forEach((t) => t.stop());
  }
  $('local-video').srcObject = null;
  $('conn-banner').hidden = true;
  setPanel(false);
  document.body.classList.remove('panel-open');
  setWsState('idle', 'Not connected');
}

// ---- routing ----------------------------------------------------------------

async function route() {
  const seq = ++routeSeq;
  if (sessionExpired()) {
    leaveRoom({ sayBye: true });
    if (session) {
      saveSession(null);
      await showAuth(messageFor('UNAUTHORIZED'));
    } else {
      await showAuth('');
    }
    return;
  }
  const wanted = roomFromLocation();
  if (wanted === null) {
    leaveRoom({ sayBye: true });
    sessionStorage.removeItem(IN_CALL_KEY);
    showLobby('');
    return;
  }
  const id = parseRoomInput(wanted);
  if (!id) {
    leaveRoom({ sayBye: true });
    history.replaceState({}, '', '/');
    showLobby(messageFor('INVALID_ROOM_ID'));
    return;
  }
  if (room?.id === id) {
    show('room-view');
    return;
  }
  leaveRoom({ sayBye: true });
  const saved = inCallRoom();
  if (saved?.roomId === id) {
    // A reload during the call: back into it at once, as it was.
    await joinRoom(id, { stream: null, mic: saved.mic !== false, cam: saved.cam !== false, restoring: saved.media !== false });
    return;
  }
  sessionStorage.removeItem(IN_CALL_KEY);
  if (seq === routeSeq) await showPrejoin(id);
}

window.addEventListener('popstate', () => { route(); });
window.addEventListener('pagehide', () => leaveRoom({ sayBye: true }));
// Back from the back/forward cache: the call was left on pagehide.
window.addEventListener('pageshow', (ev) => { if (ev.persisted) route(); });

async function start() {
  renderWhoami();
  setAuthMode('signin');
  if (session && !sessionExpired()) {
    startIceServers(session.token, signInAgain);
    // Confirm the stored token still works; an unreachable server keeps it.
    const me = await api.me(session.token);
    if (!me.ok && SIGN_IN_AGAIN.has(me.code)) {
      saveSession(null);
      await showAuth(messageFor(me.code));
      return;
    }
  }
  await route();
}

start();
