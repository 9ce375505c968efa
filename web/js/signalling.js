// The room's WebSocket: connects, sends "join" once per connection, keeps the
// connection alive with pings, and reconnects with backoff when it drops.
//
// The server refuses a bad token or an unknown room before the upgrade, and a
// browser WebSocket cannot see that HTTP answer: it only sees a failed
// connection. So when a connection fails before it ever opened, the caller's
// `diagnose` hook asks the REST API what is wrong and may stop retrying.

const PING_INTERVAL_MS = 25_000;
// No pong for this long means the path to the server is dead even if the
// socket has not noticed yet.
const PONG_TIMEOUT_MS = 60_000;
const BACKOFF_FIRST_MS = 1_000;
const BACKOFF_MAX_MS = 30_000;
// A connection that lived this long counts as healthy and resets the backoff.
const STABLE_AFTER_MS = 60_000;
// After this many drops in a row, stop and let the user decide. Two windows
// signed in as the same user in one room push each other out (the server keeps
// one connection per user and room); without a cap they would do so forever.
const MAX_ATTEMPTS = 8;

export class Signalling extends EventTarget {
  constructor({ roomId, token, diagnose }) {
    super();
    this.roomId = roomId;
    this.token = token;
    this.diagnose = diagnose;
    this.ws = null;
    this.state = 'idle';
    this.attempts = 0;
    this.stopped = false;
    this.retryTimer = null;
    this.pingTimer = null;
    this.lastPong = 0;
    this.openedAt = 0;
  }

  url() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return `${scheme}//${location.host}/api/ws/${encodeURIComponent(this.roomId)}`
      + `?access_token=${encodeURIComponent(this.token)}`;
  }

  setState(state, detail = {}) {
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, ...detail } }));
  }

  connect() {
    this.stopped = false;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.setState(this.attempts === 0 ? 'connecting' : 'reconnecting', { attempt: this.attempts });
    let ws;
    try {
      ws = new WebSocket(this.url());
    } catch {
      this.scheduleRetry(false);
      return;
    }
    this.ws = ws;
    let opened = false;

    ws.addEventListener('open', () => {
      if (this.ws !== ws) return;
      opened = true;
      this.openedAt = Date.now();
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
      if (!msg || typeof msg.type !== 'string') return;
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
      if (opened && Date.now() - this.openedAt >= STABLE_AFTER_MS) this.attempts = 0;
      this.dispatchEvent(new CustomEvent('disconnected'));
      if (this.stopped) {
        this.setState('closed');
        return;
      }
      this.scheduleRetry(opened);
    });
  }

  async scheduleRetry(hadOpened) {
    if (!hadOpened && this.diagnose) {
      // Ask why the upgrade was refused; a definite answer ends the retries.
      const fatal = await this.diagnose();
      if (this.stopped) return;
      if (fatal) {
        this.stop();
        this.setState('failed', { reason: fatal });
        return;
      }
    }
    this.attempts += 1;
    if (this.attempts > MAX_ATTEMPTS) {
      this.stopped = true;
      this.setState('gave-up');
      return;
    }
    const base = Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * 2 ** (this.attempts - 1));
    const delay = Math.round(base * (0.75 + Math.random() * 0.5));
    this.setState('waiting', { delay, attempt: this.attempts });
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

  // Retry at once, e.g. after the user pressed "Reconnect now".
  retryNow() {
    this.attempts = 0;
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
