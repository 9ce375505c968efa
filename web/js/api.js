// The page's side of the REST API. The client library makes the requests and
// throws its errors; here they become {ok, status, code, data}, so the page
// branches on one shape and never has to catch.

import {
  QuillMeshError, signUp, signIn, getMe, createRoom, validateRoom, logout, changePassword, closeRoom, removeMember,
} from '/client/quillmesh.js';

const MESSAGES = {
  INVALID_REQUEST_BODY: 'Please enter both a user name and a password.',
  INVALID_USERNAME:
    'User names are 3–20 characters long, use only letters, digits and underscores, and start with a letter.',
  INVALID_PASSWORD:
    'Passwords are 6–50 characters long and contain at least one letter and one digit.',
  USERNAME_EXISTS: 'That user name is already taken. Choose another one, or sign in.',
  INVALID_CREDENTIALS: 'Wrong user name or password.',
  UNAUTHORIZED: 'Your session has expired. Please sign in again.',
  USER_NOT_FOUND: 'This account no longer exists. Please sign in again.',
  INVALID_ROOM_ID: 'That link does not lead to a room. Check that you copied all of it.',
  NOT_FOUND: 'That room does not exist. Ask for a new link, or start a new call.',
  ROOM_NOT_FOUND: 'That room does not exist. Ask for a new link, or start a new call.',
  ROOM_CLOSED: 'The host ended this meeting. Start a new call, or ask for a new link.',
  REMOVED_FROM_ROOM: 'The host removed you from this call.',
  ROOM_FULL: 'This room is full. Try again when someone leaves.',
  SIGNED_OUT: 'You were signed out, here or on another device. Please sign in again.',
  FORBIDDEN: 'Only the person who started this call can do that.',
  INVALID_USER_ID: 'That person can’t be removed from the call.',
  SERVER_BUSY: 'The server is busy. Please try again in a moment.',
  TOO_MANY_ATTEMPTS: 'Too many attempts. Please wait a minute and try again.',
  TOKEN_GENERATION_ERROR: 'Signing in failed on the server. Please try again.',
  INTERNAL_SERVER_ERROR: 'The server ran into a problem. Please try again in a moment.',
  NETWORK: 'Can’t reach the server. Check your connection and try again.',
  BAD_ANSWER: 'The server sent an unexpected answer. Please try again in a moment.',
};

// Codes after which the stored token is useless and the user must sign in again.
export const SIGN_IN_AGAIN = new Set(['UNAUTHORIZED', 'USER_NOT_FOUND']);

export function messageFor(code) {
  return MESSAGES[code] || MESSAGES.BAD_ANSWER;
}

// A code for an answer without an envelope (the library names those HTTP_nnn).
function pageCode(err) {
  const { code = '', status = 0 } = err;
  if (!/^HTTP_/.test(code)) return code;
  if (status === 401) return 'UNAUTHORIZED';
  return status >= 500 ? 'INTERNAL_SERVER_ERROR' : 'BAD_ANSWER';
}

export function codeOf(err) {
  return err instanceof QuillMeshError ? pageCode(err) : 'BAD_ANSWER';
}

const answer = (promise) => promise.then(
  (data) => ({ ok: true, status: 200, code: 'OK', data }),
  (err) => ({ ok: false, status: err?.status || 0, code: codeOf(err) }),
);

export const api = {
  register: (username, password) => answer(signUp(username, password)),
  login: (username, password) => answer(signIn(username, password)),
  me: (token) => answer(getMe(token)),
  createRoom: (token) => answer(createRoom(token).then((room) => ({ room }))),
  validateRoom: (roomId) => answer(validateRoom(roomId)),
  myRooms: (token, page, limit) => answer(listMyRooms(token, page, limit)),
  logout: (token) => answer(logout(token)),
  changePassword: (token, current, next) => answer(changePassword(token, current, next)),
  closeRoom: (token, roomId) => answer(closeRoom(token, roomId)),
  removeMember: (token, roomId, userId) => answer(removeMember(token, roomId, userId)),
};

// The one endpoint the library leaves to apps: the user's own rooms.
async function listMyRooms(token, page, limit) {
  let res;
  try {
    res = await fetch(`/api/rooms/my?page=${encodeURIComponent(page)}&limit=${encodeURIComponent(limit)}`, {
      headers: { Accept: 'application/json', Authorization: `Bearer ${token}` },
      cache: 'no-store',
    });
  } catch {
    throw new QuillMeshError('NETWORK', 'the server cannot be reached');
  }
  const env = await res.json().catch(() => null);
  if (env?.success === true) return env.data;
  const code = env?.error?.code || env?.code || (res.status >= 502 && res.status <= 504 ? 'NETWORK' : `HTTP_${res.status}`);
  throw new QuillMeshError(String(code), `HTTP ${res.status}`, res.status);
}

// The same account rules the server applies, checked before sending so the
// user gets the answer at once. The server stays the authority.
const USERNAME_RE = /^[A-Za-z][A-Za-z0-9_]{2,19}$/;

export function checkNewAccount(username, password) {
  if (!username || !password) return 'INVALID_REQUEST_BODY';
  if (!USERNAME_RE.test(username)) return 'INVALID_USERNAME';
  return checkPassword(password);
}

export function checkPassword(password) {
  const bytes = new TextEncoder().encode(password).length;
  if (bytes < 6 || bytes > 50 || !/[A-Za-z]/.test(password) || !/[0-9]/.test(password)) {
    return 'INVALID_PASSWORD';
  }
  return null;
}

// Accepts a bare room id, "{id}", "urn:uuid:id", or any link carrying the id
// as ?room= or #room=. Returns the canonical lower-case id the server stores
// rooms under, or null.
const UUID_RE = /[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}/;

export function parseRoomInput(text) {
  const s = String(text || '').trim();
  if (!s) return null;
  let candidate = s;
  try {
    const url = new URL(s, location.href);
    if (/^https?:$/.test(url.protocol) && (s.includes('/') || s.includes('?') || s.includes('#'))) {
      candidate = url.searchParams.get('room')
        || new URLSearchParams(url.hash.replace(/^#/, '')).get('room')
        || s;
    }
  } catch {
    // Not a URL: treat as a bare id.
  }
  const m = UUID_RE.exec(candidate);
  if (!m) return null;
  // Reject ids glued into longer hexadecimal runs ("aaaa<id>bbbb").
  const before = candidate[m.index - 1];
  const after = candidate[m.index + m[0].length];
  if ((before && /[0-9a-fA-F-]/.test(before)) || (after && /[0-9a-fA-F-]/.test(after))) return null;
  return m[0].toLowerCase();
}
