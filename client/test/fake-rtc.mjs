// A stand-in for RTCPeerConnection that follows the signalling state machine
// of the WebRTC standard closely enough to exercise negotiation: the
// operations chain, offers and answers made by a parameterless
// setLocalDescription, explicit and implicit rollback, negotiationneeded fired
// only in the stable state, and restartIce giving the next offer new ICE
// credentials. Connection states are set by the test (or by `autoConnect`,
// once both descriptions are in place).
//
// Events are queued as tasks (setImmediate), never as timers, so tests may
// mock timers without stalling negotiation.

let nextSession = 1000;

export const settle = async (rounds = 50) => {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
};

class FakeChannel extends EventTarget {
  readyState = 'connecting';
  sent = [];
  send(text) { this.sent.push(text); }
  close() { this.readyState = 'closed'; }
}

export class FakePC extends EventTarget {
  static autoConnect = true;
  static all = [];

  constructor(config) {
    super();
    FakePC.all.push(this);
    this.config = config;
    this.session = nextSession++;
    this.version = 0;
    this.generation = 0;
    this.signalingState = 'stable';
    this.connectionState = 'new';
    this.localDescription = null;
    this.remoteDescription = null;
    this.stableLocal = null;
    this.log = [];
    this.changes = 0; // local changes that need negotiating
    this.settledChanges = 0; // of those, how many an exchange has carried
    this.offeredChanges = 0;
    this.senders = [];
    this.chain = Promise.resolve();
    this.channels = [];
  }

  get ufrag() { return `u${this.session}g${this.generation}`; }

  sdp(type) {
    return `v=0\r\no=- ${this.session} ${++this.version} IN IP4 127.0.0.1\r\na=ice-ufrag:${this.ufrag}\r\na=x-type:${type}\r\n`;
  }

  op(fn) {
    const p = this.chain.then(() => {
      if (this.signalingState === 'closed') throw new Error('InvalidStateError: closed');
      return fn();
    });
    this.chain = p.catch(() => {});
    return p;
  }

  needNegotiation() {
    this.changes += 1;
    this.checkNegotiation();
  }

  checkNegotiation() {
    setImmediate(() => {
      if (this.signalingState === 'stable' && this.changes > this.settledChanges && !this.firing) {
        this.firing = true;
        this.dispatchEvent(new Event('negotiationneeded'));
        this.firing = false;
      }
    });
  }

  createDataChannel(label, options) {
    const ch = new FakeChannel();
    ch.label = label;
    ch.options = options;
    this.channels.push(ch);
    this.needNegotiation();
    return ch;
  }

  addTrack(track) {
    const sender = { track, replaceTrack: async (t) => { sender.track = t; } };
    this.senders.push(sender);
    this.needNegotiation();
    return sender;
  }

  getSenders() { return this.senders; }
  getConfiguration() { return this.config; }
  setConfiguration(config) { this.config = config; }

  restartIce() {
    this.log.push('restartIce');
    this.pendingRestart = true;
    this.needNegotiation();
  }

  setLocalDescription(desc) {
    return this.op(async () => {
      if (desc?.type === 'rollback') {
        if (this.signalingState !== 'have-local-offer') throw new Error(`InvalidStateError: rollback in ${this.signalingState}`);
        this.rollback();
        return;
      }
      if (this.signalingState === 'stable' || this.signalingState === 'have-local-offer') {
        if (this.pendingRestart) {
          this.pendingRestart = false;
          this.generation += 1;
        }
        this.offeredChanges = this.changes;
        this.localDescription = { type: 'offer', sdp: this.sdp('offer') };
        this.signalingState = 'have-local-offer';
      } else if (this.signalingState === 'have-remote-offer') {
        this.localDescription = { type: 'answer', sdp: this.sdp('answer') };
        this.becomeStable();
      } else {
        throw new Error(`InvalidStateError: setLocalDescription in ${this.signalingState}`);
      }
    });
  }

  setRemoteDescription(desc) {
    return this.op(async () => {
      if (desc.type === 'offer') {
        if (this.signalingState === 'have-local-offer') this.rollback();
        if (this.signalingState !== 'stable') throw new Error(`InvalidStateError: remote offer in ${this.signalingState}`);
        // A remote ICE restart restarts ours too.
        if (this.remoteDescription && ufragOf(desc.sdp) !== ufragOf(this.remoteDescription.sdp)) this.generation += 1;
        this.remoteDescription = desc;
        this.signalingState = 'have-remote-offer';
      } else {
        if (this.signalingState !== 'have-local-offer') throw new Error(`InvalidStateError: remote answer in ${this.signalingState}`);
        this.remoteDescription = desc;
        this.settledChanges = this.offeredChanges;
        this.becomeStable();
      }
    });
  }

  rollback() {
    this.log.push('rollback');
    this.localDescription = this.stableLocal;
    this.signalingState = 'stable';
  }

  becomeStable() {
    this.signalingState = 'stable';
    this.stableLocal = this.localDescription;
    this.checkNegotiation();
    if (FakePC.autoConnect && this.connectionState !== 'connected') {
      setImmediate(() => this.setConnectionState('connected'));
    }
  }

  async addIceCandidate() {
    return this.op(() => {
      if (!this.remoteDescription) throw new Error('InvalidStateError: no remote description');
    });
  }

  setConnectionState(state) {
    if (this.signalingState === 'closed' || this.connectionState === state) return;
    this.connectionState = state;
    this.dispatchEvent(new Event('connectionstatechange'));
  }

  close() {
    this.signalingState = 'closed';
    this.connectionState = 'closed';
    for (const ch of this.channels) ch.readyState = 'closed';
  }
}

export const ufragOf = (sdp) => /a=ice-ufrag:(\S+)/.exec(sdp)?.[1];
export const sessionOf = (sdp) => /^o=\S+ (\S+)/m.exec(sdp)?.[1];

// Two or more peers' hosts joined by a message queue that the test drains
// when it wants: holding messages back is how offers are made to cross.
export class Wire {
  queue = [];
  delivered = [];
  peers = new Map(); // user id -> Peer that receives for it

  host(userId, timing = {}) {
    const wire = this;
    return {
      userId,
      RTCPeerConnection: FakePC,
      rtcConfig: () => ({ iceServers: [] }),
      tracks: { audio: null, video: null },
      media: { muted: false, cameraOff: false },
      timing: { connectTimeout: 20_000, disconnectedTimeout: 5_000, maxRestarts: 3, politeDelay: 2_500, ...timing },
      states: [],
      errors: [],
      dropped: [],
      failedPeers: [],
      signal(peer, type, data) {
        wire.queue.push({ from: userId, to: peer.id, type, data });
        return true;
      },
      emit(type, detail) {
        if (type === 'peer-state') this.states.push(detail.state);
      },
      drop(peer) { this.dropped.push(peer.id); },
      failed(peer) { this.failedPeers.push(peer.id); },
      fail(peer, err) { this.errors.push(err); },
    };
  }

  // Delivers everything queued, and what that provokes, until all is quiet.
  async deliver() {
    await settle();
    while (this.queue.length) {
      const m = this.queue.shift();
      this.delivered.push(m);
      const { from, to, type, data } = m;
      const msg = type === 'ice-candidate'
        ? { type, from, candidate: data.candidate }
        : { type, from, description: data.sdp };
      this.peers.get(`${to}<-${from}`)?.receive(msg);
      await settle();
    }
  }
}
