// Page controller: sign-in, lobby, the check before joining, and the call.
//
// Views: auth, lobby, prejoin, room. The address bar says which room: /?room=ID
// shows the check before joining (or, after a reload mid-call, the call
// again); / shows the lobby. Leaving a call replaces its history entry, so
// Back never walks into the call again.

import { Room } from '/client/quillmesh.js';
import {
  api, codeOf, messageFor, SIGN_IN_AGAIN, checkNewAccount, checkPassword, parseRoomInput,
} from './api.js';
import { settings } from './config.js';
import { readStats } from './stats.js';
import { ChatHistory } from './chat.js';
import { MediaPicker, describeMediaError } from './media.js';

const $ = (id) => document.getElementById(id);

// sessionStorage, not localStorage: each tab or window keeps its own sign-in,
// so two tabs can be two different users.
const SESSION_KEY = 'quillmesh.session';
// The call this tab is in, so a reload rejoins it without asking again.
const IN_CALL_KEY = 'quillmesh.inCall';
const ROOMS_PER_PAGE = 10;
const VIEWS = ['auth-view', 'lobby-view', 'prejoin-view', 'room-view', 'ended-view'];
// Codes after which this user cannot be in the room: the call has ended for them.
const CALL_ENDED = new Set(['ROOM_CLOSED', 'REMOVED_FROM_ROOM', 'ROOM_FULL']);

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
  } else {
    sessionStorage.removeItem(SESSION_KEY);
    sessionStorage.removeItem(IN_CALL_KEY);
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

// A call's name travels in the link's fragment (#name=...), which the
// browser never sends to a server: ids are for machines, names for people.
const MAX_NAME = 60;

function cleanName(text) {
  const name = String(text ?? '').replace(/[\p{Cc}\p{Cf}]/gu, '').replace(/\s+/g, ' ').trim();
  return name ? [...name].slice(0, MAX_NAME).join('') : '';
}

function nameInLink(url) {
  try {
    return cleanName(new URLSearchParams(new URL(url, location.href).hash.replace(/^#/, '')).get('name'));
  } catch {
    return '';
  }
}

function roomNameFromLocation() {
  return nameInLink(location.href);
}

function roomPath(id, name) {
  return `/?room=${encodeURIComponent(id)}${name ? `#name=${encodeURIComponent(name)}` : ''}`;
}

function roomLink(id, name) {
  return location.origin + roomPath(id, name);
}

// Room ids are long; a link without a name shows enough of one to tell two
// rooms apart.
function shortRoom(id) {
  return id.slice(0, 8);
}

function roomTitle(id) {
  return roomNameFromLocation() || `Room ${shortRoom(id)}`;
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
  $('auth-offer-register').hidden = true;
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
    // The server does not say which of the two was wrong (that would tell
    // anyone which names exist), so a newcomer is offered the way in.
    $('auth-offer-register').hidden = false;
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
  if (res.ok && res.data?.room?.status === 'closed') {
    setText('auth-link-error', messageFor('ROOM_CLOSED'));
    return;
  }
  if (!res.ok && res.code === 'INVALID_ROOM_ID') {
    setText('auth-link-error', messageFor('INVALID_ROOM_ID'));
    return;
  }
  $('auth-room-name').textContent = roomTitle(id);
  $('auth-room-hint').hidden = false;
}

// A rejected token: forget it and ask for a new sign-in, keeping the room link
// so the user lands in the room afterwards.
function signInAgain(code) {
  leaveRoom();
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
$('auth-offer-register').addEventListener('click', () => {
  setAuthMode('register');
  $('auth-password').value = '';
  $('auth-password').focus();
});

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

$('signout').addEventListener('click', () => busy([$('signout')], 'Signing out…', async () => {
  leaveRoom();
  // The token stops working on the server too; a server out of reach cannot
  // be told, and the page forgets the token all the same.
  if (session) await api.logout(session.token);
  saveSession(null);
  if (roomFromLocation() !== null) history.replaceState({}, '', '/');
  // Whoever comes next most likely has an account: an empty Sign in form.
  setAuthMode('signin');
  $('auth-username').value = '';
  $('auth-password').value = '';
  showAuth('');
}));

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
    a.textContent = `Your call ${shortRoom(r.id)}`;
    a.dataset.roomId = r.id;
    a.addEventListener('click', (ev) => {
      ev.preventDefault();
      // Names live in links only; this list holds the user's own calls.
      openRoom(r.id, `${session.username}’s call`);
    });
    const when = document.createElement('span');
    when.className = 'muted small';
    const t = new Date(r.created_at);
    when.textContent = (Number.isNaN(t.getTime()) ? '' : ` · made ${t.toLocaleString()}`)
      + (r.status === 'closed' ? ' · ended' : '');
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
  const name = cleanName($('new-room-name').value) || `${session.username}’s call`;
  $('new-room-name').value = '';
  await openRoom(id, name);
}));

$('open-room-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const text = $('open-room-input').value;
  const id = parseRoomInput(text);
  if (!id) {
    setText('lobby-error', messageFor('INVALID_ROOM_ID'));
    $('open-room-input').setAttribute('aria-invalid', 'true');
    return;
  }
  $('open-room-input').removeAttribute('aria-invalid');
  busy([$('open-room')], '', () => openRoom(id, nameInLink(text.trim())));
});

async function openRoom(id, name = '') {
  history.pushState({ room: id }, '', roomPath(id, name));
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
  if (res.ok && res.data.room?.status === 'closed') {
    history.replaceState({}, '', '/');
    showLobby(messageFor('ROOM_CLOSED'));
    return;
  }
  if (preview?.roomId === id) {
    show('prejoin-view');
    return;
  }
  stopPreview();
  $('prejoin-room').textContent = roomTitle(id);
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
//
// The client library's Room does the signalling and the connections; this
// part only shows them. A tile per person: a peer of the room, or, while we
// cannot tell whether someone left, a placeholder saying they are
// reconnecting (see keepAsGhost).

// After we are back in the room, someone still missing from its list for this
// long is taken to have left.
const GHOST_GRACE_MS = 15_000;
const STATS_INTERVAL_MS = 1_000;

// Starts the call with the media chosen before joining. A reload mid-call
// comes here directly with the choices made then.
async function joinRoom(id, { stream, mic, cam, restoring = false }) {
  leaveRoom();
  const saved = inCallRoom();
  const title = roomTitle(id);
  const people = saved?.roomId === id && Array.isArray(saved.people) ? saved.people : [];
  rememberCall({ roomId: id, mic, cam, media: !!stream || restoring, people });

  show('room-view');
  setText('room-error', '');
  $('room-title').textContent = title;
  document.title = `${title} – QuillMesh`;
  $('room-link').value = roomLink(id, roomNameFromLocation());
  $('participants').replaceChildren();
  $('videos').replaceChildren();
  $('local-initials').textContent = initials(session.username);

  const current = {
    id,
    rtc: null,
    localStream: stream,
    cameraTrack: null,
    screenTrack: null,
    camWanted: cam,
    wsState: 'connecting',
    joined: false,
    everJoined: false,
    joinedAt: 0,
    startedAt: 0,
    present: new Map(), // other user id -> user name, for the joined/left lines
    listed: [], // the room's latest participant list, [{id, username}]
    ghosts: new Map(), // user id -> name: tiles of people who may be on their way back
    chat: new ChatHistory(id),
    unread: 0,
    countdown: null,
    timers: [],
    creatorId: null, // who may end the call and remove people, once the room has said
  };
  room = current;
  $('end-call').hidden = true;
  api.validateRoom(id).then((res) => {
    if (room !== current || !res.ok) return;
    current.creatorId = res.data?.room?.creator_id ?? null;
    $('end-call').hidden = !isHost(current);
    renderParticipants(current);
  });
  // Back from a reload: the people of a moment ago are shown as reconnecting
  // until the room says otherwise, rather than a black stage.
  for (const p of people) {
    if (p.id === session.userId) continue;
    current.present.set(p.id, p.username || 'Someone');
    current.ghosts.set(p.id, p.username || 'Someone');
    renderGhost(current, p.id);
  }
  current.everJoinedBefore = people.length > 0;
  renderParticipants(current);
  renderChatHistory(current);
  setWsState('connecting', 'Joining…');
  renderLayout(current);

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
  const audio = local?.getAudioTracks()[0] || null;
  current.cameraTrack = local?.getVideoTracks()[0] || null;
  $('local-video').srcObject = local || null;

  const rtc = new Room({
    roomId: id,
    token: session.token,
    iceTransportPolicy: settings.iceTransportPolicy,
    backoff: { cap: settings.reconnectMaxDelayMs },
  });
  current.rtc = rtc;
  // Before the tracks: the state is applied to them as they are handed over.
  rtc.setMediaState({ muted: !(audio && mic), cameraOff: !(current.cameraTrack && cam) });
  rtc.setLocalStream(local).catch(() => {});
  renderControls(current);

  const on = (type, fn) => rtc.addEventListener(type, (ev) => { if (room === current) fn(ev.detail); });
  on('connection', (d) => onConnection(current, d));
  on('participants', (d) => onParticipants(current, d));
  on('peer', ({ peer }) => renderPeer(current, peer));
  on('peer-state', ({ peer }) => onPeerState(current, peer));
  on('track', ({ peer, track }) => {
    track.addEventListener('unmute', () => { if (room === current) renderPeer(current, peer); });
    renderPeer(current, peer);
  });
  on('message', ({ peer, data }) => {
    if (data?.kind === 'chat' && typeof data.text === 'string') {
      addChat(current, { kind: 'theirs', author: peer.username || 'Someone', from: peer.id, text: data.text.slice(0, 1000) });
    }
  });
  on('ended', ({ error }) => endCall(current, error.code));
  on('error', ({ error }) => {
    // A refused token found by a refresh of the relay list.
    if (error?.status === 401) signInAgain('UNAUTHORIZED');
    else console.warn('call:', error?.code, error?.message);
  });
  current.timers.push(setInterval(() => pollStats(current), STATS_INTERVAL_MS));
  current.timers.push(setInterval(() => renderClock(current), 1000));
  rtc.join().catch(() => { /* told through the connection event */ });
}

function rememberCall(patch) {
  const v = { ...(inCallRoom() || {}), ...patch };
  sessionStorage.setItem(IN_CALL_KEY, JSON.stringify(v));
}

function setWsState(state, text) {
  const el = $('ws-state');
  el.dataset.state = state;
  el.textContent = text;
}

// Whether the call goes on without the server: some connection of ours works.
function callGoesOn(current) {
  return [...(current.rtc?.peers.values() || [])].some((p) => p.state === 'connected');
}

function onConnection(current, detail) {
  const { state, retryAt, error, attempt } = detail;
  // The stop that follows "replaced" or a refusal leaves the page as it is,
  // and the ended event tells of an end.
  if (state === 'closed' || state === 'ended') return;
  current.wsState = state;
  $('ws-state').dataset.attempt = String(attempt ?? 0);
  clearInterval(current.countdown);
  current.countdown = null;
  const banner = (text, button) => {
    setText('conn-banner-text', text);
    $('conn-banner').hidden = !text;
    $('retry-now').textContent = button || 'Try now';
  };
  if (state !== 'connected') current.joined = false;
  switch (state) {
    case 'connecting':
      setWsState(state, current.everJoined ? 'Reconnecting…' : 'Joining…');
      if (current.everJoined && $('conn-banner').hidden) banner('Reconnecting…');
      break;
    case 'connected':
      current.joined = true;
      current.everJoined = true;
      current.joinedAt = Date.now();
      current.startedAt ||= Date.now();
      setWsState('joined', 'Connected');
      banner('');
      setText('room-error', '');
      if (current.lostAt) announce('Connected again.');
      current.lostAt = 0;
      // Whoever is still not back by then has left.
      current.timers.push(setTimeout(() => { if (room === current) expireGhosts(current); }, GHOST_GRACE_MS + 100));
      break;
    case 'waiting': {
      setWsState(state, 'Reconnecting…');
      if (!current.lostAt) {
        current.lostAt = Date.now();
        announce('Can’t reach the server. Retrying automatically. The call goes on.');
      }
      const tick = () => {
        const secs = Math.max(1, Math.ceil((retryAt - Date.now()) / 1000));
        // Media flows browser to browser: only newcomers need the server.
        const goesOn = callGoesOn(current)
          ? ' The call goes on; only new people can’t join until it’s back.' : '';
        banner(`Can’t reach the server, retrying in ${secs} s…${goesOn}`);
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
    case 'failed': {
      const code = codeOf(error);
      if (SIGN_IN_AGAIN.has(code)) {
        signInAgain(code);
        return;
      }
      if (CALL_ENDED.has(code)) {
        endCall(current, code);
        return;
      }
      banner('');
      setWsState(state, 'Not connected');
      setText('room-error', messageFor(code));
      break;
    }
    default:
      break;
  }
  renderParticipants(current);
  renderLayout(current);
}

$('retry-now').addEventListener('click', () => {
  const rtc = room?.rtc;
  if (!rtc) return;
  // After "replaced": this window takes the call back.
  if (room.wsState === 'replaced') rtc.join().catch(() => {});
  else rtc.reconnect();
});

function onParticipants(current, { participants, joined, left }) {
  const others = participants.filter((p) => p.id !== session.userId);
  current.listed = participants;
  rememberCall({ people: participants });
  if (joined === session.userId) {
    // Our own join lists who is in the room now. Someone missing whose
    // connection with us still works is on their way back (after an outage
    // everyone reconnects at their own pace), and so is a placeholder.
    for (const [id] of [...current.present]) {
      if (!others.some((p) => p.id === id) && !current.rtc.peers.has(id) && !current.ghosts.has(id)) {
        announceLeft(current, id);
      }
    }
    for (const p of others) noteJoined(current, p, current.everJoinedBefore);
    current.everJoinedBefore = true;
  } else if (joined) {
    const p = others.find((x) => x.id === joined);
    if (p) noteJoined(current, p, true);
  } else if (left && !others.some((p) => p.id === left)) {
    // A peer whose connection still works is only away from the server for
    // a moment; it is announced when that connection ends.
    if (current.ghosts.has(left)) dropGhost(current, left);
    else if (!current.rtc.peers.has(left)) announceLeft(current, left);
  }
  renderParticipants(current);
  renderLayout(current);
}

function noteJoined(current, p, say) {
  if (current.present.has(p.id)) return;
  current.present.set(p.id, p.username || 'Someone');
  if (say) addChat(current, { kind: 'system', text: `${p.username || 'Someone'} joined.` });
}

function announceLeft(current, userId) {
  const name = current.present.get(userId);
  if (name === undefined) return;
  current.present.delete(userId);
  addChat(current, { kind: 'system', text: `${name} left.` });
}

// A peer's connection ended. When the server cannot tell us whether they
// left (it is away, or still lists them), their tile stays as a placeholder:
// a page reloading during an outage comes back as soon as the server does.
function onPeerState(current, peer) {
  if (peer.state !== 'closed') {
    renderPeer(current, peer);
    renderParticipants(current);
    return;
  }
  const name = peer.username || current.present.get(peer.id) || 'Someone';
  const outage = current.everJoined && (current.wsState === 'waiting' || current.wsState === 'connecting');
  const listed = current.wsState === 'connected' && current.listed.some((p) => p.id === peer.id);
  if (outage || listed) {
    current.ghosts.set(peer.id, name);
    renderGhost(current, peer.id);
  } else {
    peerTile(peer.id)?.remove();
    announceLeft(current, peer.id);
  }
  renderParticipants(current);
  renderLayout(current);
}

function expireGhosts(current) {
  if (current.wsState !== 'connected' || Date.now() - current.joinedAt < GHOST_GRACE_MS) return;
  for (const id of [...current.ghosts.keys()]) {
    if (!current.listed.some((p) => p.id === id)) dropGhost(current, id);
  }
}

function dropGhost(current, id) {
  current.ghosts.delete(id);
  if (!current.rtc?.peers.has(id)) {
    peerTile(id)?.remove();
    announceLeft(current, id);
  }
  renderParticipants(current);
  renderLayout(current);
}

// The people list: the room's last word, with whoever we cannot reach marked.
function renderParticipants(current) {
  const ul = $('participants');
  const focused = document.activeElement?.closest?.('#participants li')?.dataset.userId;
  const people = new Map(current.listed.map((p) => [p.id, p.username || 'Someone']));
  for (const [id, name] of current.ghosts) if (!people.has(id)) people.set(id, name);
  if (!people.has(session.userId)) people.set(session.userId, session.username);
  const sorted = [...people].sort((a, b) => a[1].localeCompare(b[1]));
  ul.replaceChildren(...sorted.map(([id, name]) => {
    const li = document.createElement('li');
    li.dataset.testid = 'participant';
    li.dataset.userId = id;
    li.textContent = name;
    const note = document.createElement('span');
    note.className = 'muted';
    const peer = current.rtc?.peers.get(id);
    if (id === session.userId) {
      note.textContent = current.joined || !current.everJoined ? ' (you)' : ' (you, reconnecting…)';
    } else if (current.ghosts.has(id) && !peer) {
      note.textContent = ' — reconnecting…';
      li.dataset.reconnecting = 'true';
    } else if (peer && peer.state !== 'connected') {
      note.textContent = ` — ${peer.state === 'connecting' ? 'connecting…' : 'reconnecting…'}`;
      li.dataset.reconnecting = 'true';
    }
    li.append(note);
    if (isHost(current) && id !== session.userId) {
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'link remove';
      remove.dataset.testid = 'remove-participant';
      remove.textContent = 'Remove';
      remove.setAttribute('aria-label', `Remove ${name} from the call`);
      remove.addEventListener('click', () => removePerson(current, id, name, remove));
      li.append(' ', remove);
    }
    return li;
  }));
  if (focused) ul.querySelector(`li[data-user-id="${CSS.escape(focused)}"] button`)?.focus();
  // Only listed people count: we are among them once we are in.
  const n = sorted.length;
  $('people-count').textContent = String(n);
  $('call-count').textContent = n === 1 ? '1 person' : `${n} people`;
}

function peerTile(userId) {
  return document.querySelector(`[data-testid="peer"][data-peer-id="${CSS.escape(userId)}"]`);
}

const MIC_OFF_SVG = '<svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M19 11h-2c0 .7-.2 1.4-.4 2l1.5 1.5c.6-1 .9-2.2.9-3.5zM15 11V5a3 3 0 0 0-5.9-.8L15 10v1zM4.3 3 3 4.3l6 6V11a3 3 0 0 0 4.5 2.6l1.6 1.6A5 5 0 0 1 7 11H5a7 7 0 0 0 6 6.9V21h2v-3.1c.9-.1 1.8-.4 2.6-.9l4.1 4.1 1.3-1.3z"/></svg>';

function tileFor(userId) {
  let tile = peerTile(userId);
  if (tile) return tile;
  tile = document.createElement('figure');
  tile.className = 'tile';
  tile.dataset.testid = 'peer';
  tile.dataset.peerId = userId;
  const video = document.createElement('video');
  video.autoplay = true;
  video.playsInline = true;
  const off = document.createElement('div');
  off.className = 'tile-off';
  const avatar = document.createElement('span');
  avatar.className = 'avatar';
  off.append(avatar);
  const badge = document.createElement('span');
  badge.className = 'mic-off';
  badge.dataset.testid = 'mic-off';
  badge.setAttribute('role', 'img');
  badge.setAttribute('aria-label', 'microphone off');
  badge.innerHTML = MIC_OFF_SVG;
  const cap = document.createElement('figcaption');
  const name = document.createElement('span');
  name.className = 'name';
  const status = document.createElement('span');
  status.className = 'conn';
  status.dataset.testid = 'peer-caption';
  cap.append(name, status);
  tile.append(video, off, badge, cap);
  $('videos').append(tile);
  return tile;
}

function setCaption(tile, name, caption, announceIt) {
  tile.querySelector('.avatar').textContent = initials(name);
  tile.querySelector('.name').textContent = name;
  tile.querySelector('.conn').textContent = caption ? ` — ${caption}` : '';
  const announced = tile.dataset.announced || '';
  if (announceIt && caption !== announced && (caption === 'reconnecting…' || (announced && !caption))) {
    announce(caption ? `${name}: ${caption}` : `${name} is connected.`);
  }
  tile.dataset.announced = caption;
}

// Someone we had a connection with, and may again: name, initials, and that
// they are reconnecting.
function renderGhost(current, userId) {
  if (current.rtc?.peers.has(userId)) return;
  const tile = tileFor(userId);
  const name = current.ghosts.get(userId) || 'Someone';
  const video = tile.querySelector('video');
  video.srcObject = null;
  tile.classList.add('no-video', 'ghost');
  tile.classList.remove('speaking');
  Object.assign(tile.dataset, { pcState: 'none', dcState: 'none', mic: 'true', cam: 'false', speaking: 'false' });
  tile.querySelector('.mic-off').hidden = true;
  setCaption(tile, name, 'reconnecting…', true);
  tile.setAttribute('aria-label', `${name}, reconnecting`);
}

// What getStats said of each peer's connection, for its tile.
const statsOf = new WeakMap();
const NO_STATS = { framesDecoded: 0, speaking: false, quality: 'good', route: '', lost: 0, received: 0, energy: 0, duration: 0 };

const pcIds = new WeakMap();
let nextPcId = 1;
function pcIdOf(pc) {
  if (!pcIds.has(pc)) pcIds.set(pc, nextPcId++);
  return pcIds.get(pc);
}

// Plain words for the state of one person's connection.
function connectionCaption(peer) {
  if (peer.state === 'connecting') return 'connecting…';
  if (peer.state === 'reconnecting') return 'reconnecting…';
  if (peer.state === 'failed') return 'connection lost, retrying…';
  if (peer.state === 'connected' && statsOf.get(peer)?.quality === 'poor') return 'poor connection';
  return '';
}

function renderPeer(current, peer) {
  if (peer.state === 'closed') return;
  if (current.ghosts.delete(peer.id)) renderParticipants(current);
  const tile = tileFor(peer.id);
  tile.classList.remove('ghost');
  const stats = statsOf.get(peer) || NO_STATS;
  const video = tile.querySelector('video');
  if (video.srcObject !== peer.stream) video.srcObject = peer.stream;
  const name = peer.username || current.present.get(peer.id) || 'Someone';
  const track = peer.stream?.getVideoTracks()[0];
  const showVideo = track && !track.muted && !peer.cameraOff;
  tile.classList.toggle('no-video', !showVideo);
  tile.classList.toggle('speaking', stats.speaking && !peer.muted);
  Object.assign(tile.dataset, {
    pcState: peer.pc.connectionState,
    dcState: peer.channel ? peer.channel.readyState : 'none',
    pcId: String(pcIdOf(peer.pc)),
    mic: String(!peer.muted),
    cam: String(!peer.cameraOff),
    speaking: String(stats.speaking),
    framesDecoded: String(stats.framesDecoded),
    route: stats.route,
  });
  tile.querySelector('.mic-off').hidden = !peer.muted;
  const caption = connectionCaption(peer);
  setCaption(tile, name, caption, true);
  tile.setAttribute('aria-label', [name, peer.muted ? 'muted' : '', peer.cameraOff ? 'camera off' : '', caption]
    .filter(Boolean).join(', '));
  renderLayout(current);
}

async function pollStats(current) {
  for (const peer of [...(current.rtc?.peers.values() || [])]) {
    const { pc } = peer;
    if (pc.connectionState === 'closed') continue;
    let report;
    try { report = await pc.getStats(); } catch { continue; }
    if (room !== current || peer.state === 'closed') return;
    statsOf.set(peer, readStats(report, statsOf.get(peer) || NO_STATS));
    renderPeer(current, peer);
  }
  if (current.wsState === 'connected') expireGhosts(current);
}

// The grid follows the number of tiles, whatever adds or removes them.
new MutationObserver(() => {
  $('videos').dataset.count = String(Math.min($('videos').children.length, 6));
}).observe($('videos'), { childList: true });

function renderLayout(current) {
  const count = document.querySelectorAll('[data-testid="peer"]').length;
  const alone = count === 0 && current.present.size === 0 && current.joined;
  $('alone').hidden = !alone;
  $('alone-share').hidden = typeof navigator.share !== 'function';
}

// The call's length and head count in the header.
function renderClock(current) {
  const el = $('call-timer');
  if (!current.startedAt) {
    el.textContent = '';
    return;
  }
  const s = Math.floor((Date.now() - current.startedAt) / 1000);
  const hh = Math.floor(s / 3600);
  const mm = String(Math.floor((s % 3600) / 60)).padStart(hh ? 2 : 1, '0');
  const ss = String(s % 60).padStart(2, '0');
  el.textContent = hh ? `${hh}:${mm}:${ss}` : `${mm}:${ss}`;
  el.setAttribute('datetime', `PT${s}S`);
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
  const at = new Date(entry.at);
  if (!Number.isNaN(at.getTime())) {
    const time = document.createElement('time');
    time.className = 'at';
    time.dateTime = at.toISOString();
    time.textContent = at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    li.append(time, ' ');
  }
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
  if (!text || !room?.rtc) return;
  const sent = room.rtc.send(null, { kind: 'chat', text });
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
  $('local-mic-off').hidden = micOn;
}

function setControl(btn, on, label, unavailable) {
  btn.dataset.on = String(on);
  btn.disabled = unavailable;
  btn.querySelector('.label').textContent = unavailable ? `No ${btn.id === 'toggle-audio' ? 'mic' : 'camera'}` : label;
}

function toggleMic() {
  const audio = room?.localStream?.getAudioTracks()[0];
  if (!audio) return;
  const on = !audio.enabled;
  room.rtc.setMediaState({ muted: !on });
  renderControls(room);
  announce(on ? 'Microphone on.' : 'Microphone off.');
}

function toggleCam() {
  const track = room?.cameraTrack;
  if (!track) return;
  const on = !track.enabled;
  room.camWanted = on;
  // While a screen is shared the others see it, whatever the camera does.
  if (room.screenTrack) track.enabled = on;
  else room.rtc.setMediaState({ cameraOff: !on });
  renderControls(room);
  announce(on ? 'Camera on.' : 'Camera off.');
}

async function toggleShare() {
  const current = room;
  if (!current?.rtc || !current.cameraTrack) return;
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
  // The screen goes out whether or not the camera was on.
  current.rtc.setMediaState({ cameraOff: false });
  await current.rtc.replaceTrack('video', track);
  current.cameraTrack.enabled = current.camWanted;
  $('local-video').srcObject = new MediaStream([track]);
  renderControls(current);
}

function stopShare(current) {
  const track = current.screenTrack;
  current.screenTrack = null;
  track?.stop();
  current.rtc?.setMediaState({ cameraOff: !current.camWanted });
  current.rtc?.replaceTrack('video', current.cameraTrack).catch(() => {});
  $('local-video').srcObject = current.localStream;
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
  leaveRoom();
  sessionStorage.removeItem(IN_CALL_KEY);
  // Replace the call's history entry: Back must not walk into the call again.
  history.replaceState({}, '', '/');
  showLobby('');
  toast('You left the call.');
});

document.addEventListener('keydown', (ev) => {
  if (!room || $('room-view').hidden || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  if (document.querySelector('dialog[open]')) return;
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

function leaveRoom() {
  const current = room;
  room = null;
  if (current) {
    clearInterval(current.countdown);
    for (const t of current.timers) clearTimeout(t);
    // Tells the room (when it can be reached) and closes every connection,
    // so the others drop us at once.
    current.rtc?.close();
    current.screenTrack?.stop();
    current.localStream?.getTracks().forEach((t) => t.stop());
  }
  // A question about this call has no answer any more.
  if ($('confirm-dialog').open) $('confirm-dialog').close();
  $('local-video').srcObject = null;
  $('conn-banner').hidden = true;
  $('call-timer').textContent = '';
  document.title = 'QuillMesh';
  setPanel(false);
  document.body.classList.remove('panel-open');
  setWsState('idle', 'Not connected');
}

// ---- the host's controls, and the call ending for us ----------------------------

function isHost(current) {
  return !!current.creatorId && current.creatorId === session?.userId;
}

// Resolves to whether the user confirmed; Escape and Cancel say no.
function confirmAction({ title, text, ok }) {
  const dialog = $('confirm-dialog');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = ok;
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
}

async function removePerson(current, userId, name) {
  const yes = await confirmAction({
    title: `Remove ${name}?`,
    text: `${name} leaves the call at once and can’t join it again for a while.`,
    ok: 'Remove',
  });
  if (!yes || room !== current) return;
  const res = await api.removeMember(session.token, current.id, userId);
  if (res.ok) toast(`${name} was removed from the call.`);
  else if (SIGN_IN_AGAIN.has(res.code)) signInAgain(res.code);
  else toast(messageFor(res.code));
}

$('end-call').addEventListener('click', async () => {
  const current = room;
  if (!current || !isHost(current)) return;
  const yes = await confirmAction({
    title: 'End the meeting for everyone?',
    text: 'Everyone in the call is disconnected, and its link stops working.',
    ok: 'End for everyone',
  });
  if (!yes || room !== current) return;
  $('end-call').disabled = true;
  const res = await api.closeRoom(session.token, current.id);
  $('end-call').disabled = false;
  // Our own session is ended by the server too; whichever comes first ends the page's call.
  if (res.ok) endCall(current, 'ROOM_CLOSED');
  else if (SIGN_IN_AGAIN.has(res.code)) signInAgain(res.code);
  else toast(messageFor(res.code));
});

const ENDED_TEXT = {
  ROOM_CLOSED: ['The host ended the meeting', 'The call is over for everyone in it.'],
  REMOVED_FROM_ROOM: ['You were removed', 'The host removed you from this call. You can’t join it again for now.'],
  ROOM_FULL: ['This room is full', 'The call already has as many people as it can hold. Try again when someone leaves.'],
};
let endedRoom = null; // { id, name }, for "Try again"

// The server ended the call for us (or refused us at a rejoin): this is news
// to tell plainly, not a connection problem.
function endCall(current, code) {
  if (room !== current) return;
  if (code === 'SIGNED_OUT') {
    signInAgain(code);
    return;
  }
  const host = isHost(current);
  endedRoom = { id: current.id, name: roomNameFromLocation() };
  leaveRoom();
  sessionStorage.removeItem(IN_CALL_KEY);
  history.replaceState({}, '', '/');
  const [title, text] = host && code === 'ROOM_CLOSED'
    ? ['You ended the meeting', 'The call is over for everyone in it.']
    : ENDED_TEXT[code];
  $('ended-title').textContent = title;
  $('ended-text').textContent = text;
  $('ended-view').dataset.code = code;
  $('ended-retry').hidden = code !== 'ROOM_FULL';
  show('ended-view');
  announce(title);
}

$('ended-lobby').addEventListener('click', () => showLobby(''));
$('ended-retry').addEventListener('click', () => {
  if (endedRoom) openRoom(endedRoom.id, endedRoom.name);
});

// ---- changing the password ---------------------------------------------------

function passwordFieldError(field, text) {
  setText(`pw-${field}-error`, text);
  const input = $(`pw-${field}`);
  input.setAttribute('aria-invalid', 'true');
  input.focus();
}

function clearPasswordErrors() {
  for (const f of ['current', 'new']) {
    setText(`pw-${f}-error`, '');
    $(`pw-${f}`).removeAttribute('aria-invalid');
  }
  setText('pw-error', '');
}

$('change-password').addEventListener('click', () => {
  $('pw-current').value = '';
  $('pw-new').value = '';
  clearPasswordErrors();
  $('password-dialog').showModal();
});
$('pw-cancel').addEventListener('click', () => $('password-dialog').close());

$('password-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearPasswordErrors();
  const current = $('pw-current').value;
  const next = $('pw-new').value;
  if (!current) {
    passwordFieldError('current', 'Enter your current password.');
    return;
  }
  if (checkPassword(next)) {
    passwordFieldError('new', messageFor('INVALID_PASSWORD'));
    return;
  }
  busy([$('pw-submit')], 'Changing…', async () => {
    const res = await api.changePassword(session.token, current, next);
    const token = res.data?.token;
    if (res.ok && typeof token === 'string') {
      // Every token before this one has stopped working, the stored one too.
      const expiresIn = res.data.expires_in;
      saveSession({ ...session, token, expiresAt: expiresIn > 0 ? Date.now() + expiresIn * 1000 : null });
      $('password-dialog').close();
      toast('Password changed. Your other windows and devices were signed out.');
      return;
    }
    const code = res.ok ? 'BAD_ANSWER' : res.code;
    if (code === 'INVALID_CREDENTIALS') {
      passwordFieldError('current', 'That is not your current password.');
    } else if (code === 'INVALID_PASSWORD') {
      passwordFieldError('new', messageFor(code));
    } else if (SIGN_IN_AGAIN.has(code)) {
      $('password-dialog').close();
      signInAgain(code);
    } else {
      setText('pw-error', messageFor(code));
    }
  });
});

// ---- routing ----------------------------------------------------------------

async function route() {
  const seq = ++routeSeq;
  if (sessionExpired()) {
    leaveRoom();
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
    leaveRoom();
    sessionStorage.removeItem(IN_CALL_KEY);
    showLobby('');
    return;
  }
  const id = parseRoomInput(wanted);
  if (!id) {
    leaveRoom();
    history.replaceState({}, '', '/');
    showLobby(messageFor('INVALID_ROOM_ID'));
    return;
  }
  if (room?.id === id) {
    show('room-view');
    return;
  }
  leaveRoom();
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
window.addEventListener('pagehide', () => leaveRoom());
// Back from the back/forward cache: the call was left on pagehide.
window.addEventListener('pageshow', (ev) => { if (ev.persisted) route(); });

async function start() {
  renderWhoami();
  setAuthMode('signin');
  if (session && !sessionExpired()) {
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
