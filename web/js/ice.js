// The STUN and TURN servers handed to every RTCPeerConnection. The server
// hands out TURN credentials that expire, so the list is fetched after sign-in
// and fetched again before it runs out. A server without the endpoint, or one
// that cannot be reached, leaves the list empty: calls on one network or
// between public addresses still connect.

import { api } from './api.js';

const REFRESH_SHARE = 0.8; // refetch after this share of the lifetime
const MIN_REFRESH_MS = 30_000;
const RETRY_MS = 30_000;
const ABSENT_RETRY_MS = 10 * 60_000;

let servers = [];
let timer = null;
let token = null;
let firstAnswer = Promise.resolve();
const listeners = new Set();

function validServer(s) {
  if (!s || typeof s !== 'object') return false;
  const urls = Array.isArray(s.urls) ? s.urls : [s.urls];
  if (urls.length === 0 || !urls.every((u) => typeof u === 'string' && /^(stun|stuns|turn|turns):/.test(u))) return false;
  if (s.username !== undefined && typeof s.username !== 'string') return false;
  if (s.credential !== undefined && typeof s.credential !== 'string') return false;
  return true;
}

async function refresh(onSignInAgain) {
  clearTimeout(timer);
  const mine = token;
  if (!mine) return;
  const res = await api.iceServers(mine);
  if (token !== mine) return; // signed out meanwhile
  let next = RETRY_MS;
  if (res.ok) {
    const list = Array.isArray(res.data?.ice_servers) ? res.data.ice_servers.filter(validServer) : [];
    servers = list.map((s) => ({ ...s }));
    for (const fn of listeners) {
      try { fn(iceServers()); } catch (e) { console.warn(e); }
    }
    const ttl = Number(res.data?.ttl);
    next = Number.isFinite(ttl) && ttl > 0 ? Math.max(MIN_REFRESH_MS, ttl * 1000 * REFRESH_SHARE) : ABSENT_RETRY_MS;
  } else if (res.status === 404) {
    next = ABSENT_RETRY_MS;
  } else if (res.code === 'UNAUTHORIZED' && onSignInAgain) {
    onSignInAgain(res.code);
    return;
  }
  timer = setTimeout(() => refresh(onSignInAgain), Math.min(next, 2 ** 31 - 1));
}

// Starts fetching for this token; resolves once the first answer is in.
export function startIceServers(newToken, onSignInAgain) {
  if (newToken === token) return firstAnswer;
  token = newToken;
  servers = [];
  firstAnswer = refresh(onSignInAgain);
  return firstAnswer;
}

// Calls fn with each new list (fresh credentials); returns the unsubscriber.
export function onIceServers(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function stopIceServers() {
  clearTimeout(timer);
  token = null;
  servers = [];
}

export function iceServers() {
  return servers.map((s) => ({ ...s }));
}
