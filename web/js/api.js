// REST client for the /api endpoints. Every answer of the API is an envelope
// {"success":bool,"code":"...","data":...,"error":{"code","message"}}; this
// module flattens it into {ok, status, code, data} and never throws.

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

async function call(method, path, { body, token } = {}) {
  const headers = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = `Bearer ${token}`;
  let res;
  try {
    res = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
    });
  } catch {
    return { ok: false, status: 0, code: 'NETWORK' };
  }
  let env = null;
  try {
    env = await res.json();
  } catch {
    // A proxy error page or a plain-text 404: not an envelope.
  }
  if (!env || typeof env !== 'object' || typeof env.code !== 'string') {
    // 502-504 without an envelope come from the proxy: the server is away.
    const code = res.status === 401 ? 'UNAUTHORIZED'
      : res.status >= 502 && res.status <= 504 ? 'NETWORK'
        : res.status >= 500 || res.status === 0 ? 'INTERNAL_SERVER_ERROR' : 'BAD_ANSWER';
    return { ok: false, status: res.status, code };
  }
  if (env.success === true) return { ok: true, status: res.status, code: env.code, data: env.data };
  return { ok: false, status: res.status, code: env.code };
}

export const api = {
  register: (username, password) => call('POST', '/api/auth/register', { body: { username, password } }),
  login: (username, password) => call('POST', '/api/auth/login', { body: { username, password } }),
  me: (token) => call('GET', '/api/auth/me', { token }),
  createRoom: (token) => call('POST', '/api/rooms/create', { token }),
  validateRoom: (roomId) => call('GET', `/api/rooms/${encodeURIComponent(roomId)}/validate`),
  iceServers: (token) => call('GET', '/api/ice-servers', { token }),
  myRooms: (token, page, limit) =>
    call('GET', `/api/rooms/my?page=${encodeURIComponent(page)}&limit=${encodeURIComponent(limit)}`, { token }),
};

// The same account rules the server applies, checked before sending so the
// user gets the answer at once. The server stays the authority.
const USERNAME_RE = /^[A-Za-z][A-Za-z0-9_]{2,19}$/;

export function checkNewAccount(username, password) {
  if (!username || !password) return 'INVALID_REQUEST_BODY';
  if (!USERNAME_RE.test(username)) return 'INVALID_USERNAME';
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
