// The REST API: every answer is an envelope {"success","code","data"|"error"};
// these helpers hand back its data, or throw a QuillMeshError carrying the
// server's code, so callers branch on codes and never on message texts.

export class QuillMeshError extends Error {
  constructor(code, message, status = 0) {
    super(message || code);
    this.name = 'QuillMeshError';
    this.code = code;
    this.status = status;
  }
}

const TIMEOUT_MS = 15_000;

// Paths are resolved below baseUrl (which may carry a path prefix); in a page
// the default is the page's own origin, as the API and the page share it.
export function apiUrl(path, baseUrl) {
  let base = baseUrl ?? globalThis.location?.origin;
  if (!base) throw new TypeError('baseUrl is required outside a browser page');
  base = String(base);
  return new URL(path, base.endsWith('/') ? base : `${base}/`);
}

export async function request(path, { baseUrl, token, method = 'GET', body } = {}) {
  const headers = { Accept: 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res;
  try {
    res = await fetch(apiUrl(path, baseUrl), {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      signal: AbortSignal.timeout(TIMEOUT_MS),
    });
  } catch {
    throw new QuillMeshError('NETWORK', 'the server cannot be reached');
  }
  let env = null;
  try {
    env = await res.json();
  } catch {
    // A proxy's error page, or a plain-text 404: no envelope.
  }
  if (env?.success === true) return env.data;
  const { status } = res;
  const code = env?.error?.code || env?.code
    // 502 to 504 without an envelope come from a proxy whose server is away.
    || (status >= 502 && status <= 504 ? 'NETWORK' : `HTTP_${status}`);
  throw new QuillMeshError(String(code), env?.error?.message || `HTTP ${status}`, status);
}

const post = (path, opts, body) => request(path, { ...opts, method: 'POST', body });

export const signUp = (username, password, opts) => post('api/auth/register', opts, { username, password });
export const signIn = (username, password, opts) => post('api/auth/login', opts, { username, password });
export const getMe = (token, opts) => request('api/auth/me', { ...opts, token });
export const createRoom = (token, opts) => post('api/rooms/create', { ...opts, token }).then((d) => d.room);
export const validateRoom = (roomId, opts) => request(`api/rooms/${encodeURIComponent(roomId)}/validate`, opts);
export const getIceServers = (token, opts) => request('api/ice-servers', { ...opts, token });
export const logout = (token, opts) => post('api/auth/logout', { ...opts, token });
// Every other token of the user stops working; the answer carries a fresh one.
export const changePassword = (token, currentPassword, newPassword, opts) => post(
  'api/auth/password', { ...opts, token }, { current_password: currentPassword, new_password: newPassword },
);
const roomPath = (roomId, what) => `api/rooms/${encodeURIComponent(roomId)}/${what}`;
export const closeRoom = (token, roomId, opts) => post(roomPath(roomId, 'close'), { ...opts, token }).then((d) => d.room);
export const removeMember = (token, roomId, userId, opts) => post(roomPath(roomId, 'remove'), { ...opts, token }, { user_id: userId });
