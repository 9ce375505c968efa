// The room's WebSocket: one connection at a time, kept alive with pings, and
// replaced for as long as the room is open.
//
// A browser WebSocket never sees the HTTP answer of a refused upgrade, so
// after a connection that never opened, `diagnose` asks the REST API whether
// the refusal is definite (a dead token, a room that does not exist); only
// then do the attempts stop. Everything else is an outage and is retried.
//
// A socket that stops answering pings is abandoned without waiting for its
// close: on a dead path that close may take minutes, and the server replaces
// the old connection as soon as the new one joins.
//
// The server ends a session for good in three ways, each with a close code
// and, for a room, a message just before it: the token was revoked (4003),
// the room was closed (4004, "room-closed"), we were removed (4005,
// "removed"). A join past the room's limit is answered "ROOM_FULL" on an open
// connection. Each is an end, never an outage: reconnecting would only be
// refused again. The message is acted on as well as the code, since a proxy
// may lose the close frame.
//
// States: connecting, connected (our own join came back), waiting (retryAt
// set), failed (error set), replaced (close code 4001), ended (reason set),
// closed.

import { Backoff } from './backoff.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isId = (v) => typeof v === 'string' && v !== '';

const ENDED_BY_CODE = { 4003: 'signed-out', 4004: 'room-closed', 4005: 'removed' };

// One server message, checked and flattened; null for anything malformed or
// of a type this client does not act on.
export function decodeMessage(text) {
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(m)) return null;
  const data = isObject(m.data) ? m.data : {};
  // These name no sender.
  if (m.type === 'room-closed' || m.type === 'removed') return { type: 'ended', reason: m.type };
  if (m.type === 'error') return data.code === 'ROOM_FULL' ? { type: 'ended', reason: 'room-full' } : null;
  if (!isId(m.user_id)) return null;
  const { type, user_id: from } = m;
  switch (type) {
    case 'pong':
      return { type, from };
    case 'join':
    case 'leave':
      if (!Array.isArray(data.participants)) return null;
      return {
        type,
        from,
        participants: data.participants
          .filter((p) => isObject(p) && isId(p.user_id))
          .map((p) => ({ id: p.user_id, username: typeof p.username === 'string' ? p.username : '' })),
      };
    case 'offer':
    case 'answer': {
      const { sdp } = data;
      if (!isObject(sdp) || sdp.type !== type || !isId(sdp.sdp)) return null;
      return { type, from, description: { type, sdp: sdp.sdp } };
    }
    case 'ice-candidate': {
      const c = data.candidate;
      if (!isObject(c) || !isId(c.candidate)) return null;
      // The relay writes a missing mid as "" and a missing index as 0.
      return {
        type,
        from,
        candidate: {
          candidate: c.candidate,
          sdpMid: isId(c.sdpMid) ? c.sdpMid : null,
          sdpMLineIndex: Number.isInteger(c.sdpMLineIndex) && c.sdpMLineIndex >= 0 ? c.sdpMLineIndex : 0,
        },
      };
    }
    default:
      return null;
  }
}

export class Signalling extends EventTarget {
  constructor({ url, diagnose, backoff, pingInterval = 25_000, pongTimeout = 10_000 }) {
    super();
    this.url = url;
    this.diagnose = diagnose;
    this.backoff = new Backoff(backoff);
    this.pingInterval = pingInterval;
    this.pongTimeout = pongTimeout;
    this.state = 'closed';
    this.attempt = 0;
    this.ws = null;
    this.stopped = true;
  }

  start() {
    this.stopped = false;
    this.attempt = 0;
    this.backoff.reset();
    this.connect();
  }

  connect() {
    clearTimeout(this.retryTimer);
    this.attempt += 1;
    this.set('connecting');
    let ws;
    try {
      ws = new WebSocket(this.url());
    } catch {
      this.lost(false, 0);
      return;
    }
    this.ws = ws;
    let opened = false;
    const on = (type, fn) => ws.addEventListener(type, (ev) => { if (this.ws === ws) fn(ev); });
    on('open', () => {
      opened = true;
      // The pong names our own user id, and it comes back before the join.
      this.ping();
      this.send({ type: 'join' });
      this.pinger = setInterval(() => this.ping(), this.pingInterval);
    });
    on('message', (ev) => {
      clearTimeout(this.deadline);
      this.deadline = null;
      const msg = decodeMessage(ev.data);
      if (msg?.type === 'ended') this.stop(false, 'ended', { reason: msg.reason });
      else if (msg) this.emit('message', msg);
    });
    on('close', (ev) => this.lost(opened, ev.code));
  }

  ping() {
    this.send({ type: 'ping', data: { timestamp: Date.now() } });
    this.deadline ??= setTimeout(() => this.abandon(), this.pongTimeout);
  }

  abandon() {
    const { ws } = this;
    this.lost(true, 0);
    try { ws.close(); } catch { /* closing already */ }
  }

  async lost(opened, code) {
    this.drop();
    if (code === 4001) {
      this.stopped = true;
      this.set('replaced');
      return;
    }
    if (ENDED_BY_CODE[code]) {
      this.stopped = true;
      this.set('ended', { reason: ENDED_BY_CODE[code] });
      return;
    }
    if (!opened) {
      const error = await this.diagnose().catch(() => null);
      if (this.stopped || this.ws) return;
      if (error) {
        this.stopped = true;
        this.set('failed', { error });
        return;
      }
    }
    const delay = this.backoff.next(code);
    this.set('waiting', { retryAt: Date.now() + delay, closeCode: code });
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  // Our own join came back: the room knows this connection.
  joined() {
    this.backoff.reset();
    this.set('connected');
    this.attempt = 0;
  }

  send(msg) {
    if (this.ws?.readyState !== 1) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  stop(sayLeave, state = 'closed', extra = undefined) {
    const { ws } = this;
    if (sayLeave) this.send({ type: 'leave' });
    this.stopped = true;
    clearTimeout(this.retryTimer);
    this.drop();
    try { ws?.close(1000); } catch { /* closing already */ }
    this.set(state, extra);
  }

  drop() {
    clearInterval(this.pinger);
    clearTimeout(this.deadline);
    this.deadline = null;
    this.ws = null;
  }

  set(state, extra) {
    this.state = state;
    this.emit('state', { state, attempt: this.attempt, ...extra });
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}
