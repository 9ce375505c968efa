// The room's WebSocket: connects, sends "join" once per connection, keeps the
// connection alive with pings, and reconnects with capped backoff for as long
// as the page is open.
//
// The server refuses a bad token or an unknown room before the upgrade, and a
// browser WebSocket cannot see that HTTP answer: it only sees a failed
// connection. So when a connection fails before it ever opened, the caller's
// `diagnose` hook asks the REST API what is wrong; only a definite answer
// (signed out, no such room) stops the retries.
//
// Another window signed in as the same user pushes this connection out: the
// server keeps one connection per user and room and closes the older one
// without a close frame, exactly as when the server itself goes away. The two
// cases differ in what follows: after an outage the next connection fails or
// lives on, while two windows of one user push each other out again at every
// join. Two push-outs in a row, each shortly after a successful join with
// the server answering, are taken as the other window; then this page stops
// competing and lets the user choose.
//
// Events: "state" ({state, retryAt, attempt, reason}), "message" (a decoded
// server message), "disconnected". States: connecting, open, joined,
// waiting (retryAt set), failed (reason set), replaced, closed.
// All methods run on the page's main thread.

import { settings } from './config.js';

const PING_INTERVAL_MS = 25_000;
// No pong for this long means the path to the server is dead even if the
// socket has not noticed yet.
const PONG_TIMEOUT_MS = 60_000;
const BACKOFF_FIRST_MS = 1_000;
// A join that lived longer than this was not pushed out by another window.
const PUSHED_OUT_WITHIN_MS = 20_000;
const PUSH_OUTS_TO_STOP = 2;

export class Signalling extends EventTarget {
  constructor({ roomId, token, diagnose }) {
    super();
    this.roomId = roomId;
    this.token = token;
    this.diagnose = diagnose;
    this.ws = null;
    this.state = 'idle';
    this.failures = 0; // connection attempts in a row that did not open
    this.pushOuts = 0;
    this.stopped = false;
    this.retryTimer = null;
    this.pingTimer = null;
    this.lastPong = 0;
    this.joinedAt = 0;
    this.attempts = 0; // every attempt since the last successful join
    this.lastAttemptAt = 0;
  }

  url() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return `${scheme}//${location.host}/api/ws/${encodeURIComponent(this.roomId)}`
      + `?access_token=${encodeURIComponent(this.token)}`;
  }

  setState(state, detail = {}) {
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, attempt: this.attempts, ...detail } }));
  }

  connect() {
    this.stopped = false;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.attempts += 1;
    this.lastAttemptAt = Date.now();
    this.setState('connecting');
    let ws;
    try {
      ws = new WebSocket(this.url());
    } catch {
      this.afterClose(false, false);
      return;
    }
    this.ws = ws;
    let opened = false;

    ws.addEventListener('open', () => {
      if (this.ws !== ws) return;
      opened = true;
      this.failures = 0;
      this.lastPong = Date.now();
      this.setState('open');
      this.sendRaw({ type: 'join' });
      this.startPing();
    });

    ws.addEventListener('message', (ev) => {
      if (this.ws !== ws) return;
      let msg;
      try {
        msg = JSON.parse(typeof ev.data === 'string' ? ev.data : '');
      } catch {
        return;
      }
      if (!msg || typeof msg !== 'object' || typeof msg.type !== 'string') return;
      if (msg.type === 'pong') {
        this.lastPong = Date.now();
        return;
      }
      this.dispatchEvent(new CustomEvent('message', { detail: msg }));
    });

    ws.addEventListener('close', () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.stopPing();
      const wasJoined = this.state === 'joined';
      this.dispatchEvent(new CustomEvent('disconnected'));
      if (this.stopped) {
        this.setState('closed');
        return;
      }
      this.afterClose(opened, wasJoined);
    });
  }

  // The page saw its own join come back: the room knows this connection.
  markJoined() {
    if (!this.ws) return;
    this.joinedAt = Date.now();
    this.attempts = 0;
    this.setState('joined');
  }

  async afterClose(hadOpened, wasJoined) {
    if (wasJoined && Date.now() - this.joinedAt < PUSHED_OUT_WITHIN_MS) {
      this.pushOuts += 1;
    } else if (wasJoined) {
      this.pushOuts = 0;
    }
    if (this.pushOuts >= PUSH_OUTS_TO_STOP) {
      this.pushOuts = 0;
      this.stopped = true;
      this.setState('replaced');
      return;
    }
    if (!hadOpened) {
      // The server could not be reached at all: whatever closed the last
      // connection, it was not another window.
      this.pushOuts = 0;
      this.failures += 1;
      if (this.diagnose) {
        // Ask why the upgrade was refused; a definite answer ends the retries.
        const fatal = await this.diagnose();
        if (this.stopped) return;
        if (fatal) {
          this.stop();
          this.setState('failed', { reason: fatal });
          return;
        }
      }
    }
    this.schedule();
  }

  schedule() {
    // The first retry after a drop comes quickly; a server that stays away is
    // asked again at most every few seconds, never less often than the cap.
    const cap = settings.reconnectMaxDelayMs;
    const base = Math.min(cap, BACKOFF_FIRST_MS * 2 ** Math.max(0, this.failures - 1));
    const delay = Math.min(cap, Math.round(base * (0.8 + Math.random() * 0.4)));
    const retryAt = Date.now() + delay;
    this.setState('waiting', { retryAt });
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  startPing() {
    this.stopPing();
    this.pingTimer = setInterval(() => {
      if (Date.now() - this.lastPong > PONG_TIMEOUT_MS) {
        // Force the close path (and with it the reconnect).
        try { this.ws?.close(); } catch { /* already closing */ }
        return;
      }
      this.sendRaw({ type: 'ping', data: { timestamp: Date.now() } });
    }, PING_INTERVAL_MS);
  }

  stopPing() {
    clearInterval(this.pingTimer);
    this.pingTimer = null;
  }

  sendRaw(obj) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(obj));
    return true;
  }

  // Offer, answer and ICE candidate messages for one other participant.
  sendTo(type, targetId, data) {
    return this.sendRaw({ type, room_id: this.roomId, target_id: targetId, data });
  }

  // Retry at once: the user pressed "Try now", or chose to use this window.
  retryNow() {
    this.pushOuts = 0;
    this.failures = 0;
    if (this.ws) return;
    this.connect();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.stopPing();
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      try { ws.close(1000); } catch { /* already closed */ }
    }
    this.setState('closed');
  }
}
