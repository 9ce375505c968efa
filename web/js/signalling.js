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
// The server keeps one registered connection per user and room. A second
// connection of the same user (another tab, or our own new connection while
// the server still holds the old one) takes the registration, and when the
// connection it displaced is torn down, the registration is removed
// altogether. Either way this connection stays open but hears nothing. The
// server does not say so (the displaced connection is closed without a close
// frame, exactly as when the server goes away), so the page checks: the
// server relays a message addressed to our own user id back to us only while
// we are registered. A probe that does not come back means we were displaced;
// the first time the page joins again on the same connection (our own old
// connection was the culprit), a second time soon after means another tab is
// using the call, and this page stops competing and lets the user choose.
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
// The first probe waits for the teardown of a connection we displaced.
const FIRST_PROBE_MS = 2_000;
const PROBE_TIMEOUT_MS = 5_000;
// Displaced twice within this time: another tab of ours holds the call.
const DISPLACED_AGAIN_MS = 30_000;

export class Signalling extends EventTarget {
  constructor({ roomId, token, myId, diagnose }) {
    super();
    this.roomId = roomId;
    this.myId = myId;
    this.probeTimer = null;
    this.probeDeadline = null;
    this.probeSeq = 0;
    this.displacedAt = 0;
    this.token = token;
    this.diagnose = diagnose;
    this.ws = null;
    this.state = 'idle';
    this.failures = 0; // connection attempts in a row that did not open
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
      // Our own join broadcast does not reach us when another connection of
      // ours displaced us first; no answer counts as a failed probe.
      this.probeDeadline = setTimeout(() => { if (this.state === 'open') this.displaced(); }, PROBE_TIMEOUT_MS);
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
      if (msg.type === 'ice-candidate' && msg.user_id === this.myId) {
        this.onProbeEcho(msg);
        return;
      }
      this.dispatchEvent(new CustomEvent('message', { detail: msg }));
    });

    ws.addEventListener('close', (event) => {
      if (this.ws !== ws) return;
      this.ws = null;
      // 1012: the server is restarting or draining and asks us to come back
      // at once (to another instance behind the balancer).
      this.restartAsked = event.code === 1012;
      this.stopPing();
      this.stopProbe();
      this.dispatchEvent(new CustomEvent('disconnected'));
      if (event.code === 4001 && !this.stopped) {
        // Another window or tab of this user took the room over: coming
        // back would only take it back, and the two would compete.
        this.stop();
        this.setState('replaced');
        return;
      }
      if (this.stopped) {
        this.setState('closed');
        return;
      }
      this.afterClose(opened);
    });
  }

  // The page saw its own join come back: the room knows this connection.
  markJoined() {
    if (!this.ws) return;
    this.joinedAt = Date.now();
    this.attempts = 0;
    clearTimeout(this.probeDeadline);
    this.probeDeadline = null;
    this.setState('joined');
    this.scheduleProbe(FIRST_PROBE_MS);
  }

  // ---- are we still registered? ----------------------------------------------

  scheduleProbe(ms) {
    clearTimeout(this.probeTimer);
    this.probeTimer = setTimeout(() => this.probe(), ms);
  }

  probe() {
    if (!this.ws || this.state !== 'joined') return;
    this.probeSeq += 1;
    const tag = `probe-${this.probeSeq}`;
    this.expectedProbe = tag;
    this.sendTo('ice-candidate', this.myId, { candidate: { candidate: tag, sdpMLineIndex: 0, sdpMid: '' } });
    clearTimeout(this.probeDeadline);
    this.probeDeadline = setTimeout(() => this.displaced(), PROBE_TIMEOUT_MS);
  }

  onProbeEcho(msg) {
    if (msg.data?.candidate?.candidate !== this.expectedProbe) return;
    clearTimeout(this.probeDeadline);
    this.probeDeadline = null;
    this.scheduleProbe(PING_INTERVAL_MS);
  }

  displaced() {
    if (!this.ws || this.stopped) return;
    const again = this.displacedAt && Date.now() - this.displacedAt < DISPLACED_AGAIN_MS;
    this.displacedAt = Date.now();
    if (!again) {
      // Not registered, so this join displaces nobody on this connection.
      this.sendRaw({ type: 'join' });
      return;
    }
    this.stop();
    this.setState('replaced');
  }

  stopProbe() {
    clearTimeout(this.probeTimer);
    clearTimeout(this.probeDeadline);
    this.probeTimer = null;
    this.probeDeadline = null;
  }

  async afterClose(hadOpened) {
    if (!hadOpened) {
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
    const asked = this.restartAsked && this.failures === 0;
    this.restartAsked = false;
    const delay = asked ? 0 : Math.min(cap, Math.round(base * (0.8 + Math.random() * 0.4)));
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
    this.failures = 0;
    this.displacedAt = 0;
    if (this.ws) return;
    this.connect();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.stopPing();
    this.stopProbe();
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      try { ws.close(1000); } catch { /* already closed */ }
    }
    this.setState('closed');
  }
}
