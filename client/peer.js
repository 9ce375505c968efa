// One other member of the room: an RTCPeerConnection and its data channel.
//
// Negotiation follows the perfect-negotiation pattern. Both sides offer
// whenever their connection needs it (a new connection, a track added, an ICE
// restart), so two offers can cross. The polite side, the one with the smaller
// user id, then lets its own offer go and answers; the impolite side ignores
// the offer it receives. One exchange wins and both end stable on one
// connection. Messages from the other side are handled one at a time, so each
// sees the state the previous one left.
//
// Crossing offers are rare all the same, because the impolite side leads: the
// polite side waits `politeDelay` before its first offer and before an ICE
// restart, and the impolite side's offer usually arrives first. Besides a
// round trip this saves the polite side from rolling back an offer whose ICE
// gathering has just begun, after which Chromium may gather nothing at all.
//
// Recovery, cheapest first: ICE restarts when the connection fails, and after
// a while when it stays disconnected or never gets connected; after
// `maxRestarts` restarts in a row without success the peer is failed. A
// description from another session of theirs (their page reloaded, or they
// rebuilt their side) means our connection talks to nothing, so it is rebuilt.
//
// The data channel is negotiated (id 0 on both sides), so it exists as soon as
// the connection does and needs no announcement.

const sessionOf = (sdp) => /^o=\S+ (\S+)/m.exec(sdp)?.[1];

export class Peer {
  constructor(host, id, username = '') {
    this.host = host;
    this.id = id;
    this.username = username;
    this.polite = host.userId < id;
    this.state = 'connecting';
    this.everConnected = false;
    this.present = true;
    this.muted = false;
    this.cameraOff = false;
    this.restarts = 0;
    this.stream = typeof MediaStream === 'function' ? new MediaStream() : null;
    this.inbox = Promise.resolve();
    this.build();
  }

  get tracks() {
    return this.stream ? this.stream.getTracks() : [];
  }

  build() {
    const { host } = this;
    const pc = new host.RTCPeerConnection(host.rtcConfig());
    const channel = pc.createDataChannel('quillmesh', { negotiated: true, id: 0 });
    // The polite side holds its first offer back for a while (see above).
    Object.assign(this, { pc, channel, senders: {}, makingOffer: false, waiting: this.polite });
    const on = (target, type, fn) => target.addEventListener(type, (ev) => { if (this.live(pc)) fn(ev); });
    on(pc, 'negotiationneeded', () => this.offer());
    on(pc, 'icecandidate', ({ candidate: c }) => {
      if (c?.candidate) {
        host.signal(this, 'ice-candidate', {
          candidate: { candidate: c.candidate, sdpMid: c.sdpMid ?? '', sdpMLineIndex: c.sdpMLineIndex ?? 0 },
        });
      }
    });
    on(pc, 'track', ({ track }) => this.addRemoteTrack(track));
    on(pc, 'connectionstatechange', () => this.onConnectionState());
    on(channel, 'open', () => this.sendState());
    on(channel, 'message', ({ data }) => this.onData(data));
    // Their side closed this connection: they left, or went on with a new one.
    on(channel, 'close', () => host.drop(this));
    this.setTracks(host.tracks).catch(() => {});
    this.watch(host.timing.connectTimeout);
    if (this.polite) {
      clearTimeout(this.leadTimer);
      this.leadTimer = setTimeout(() => {
        // They have not offered: they may not know of us yet.
        this.waiting = false;
        if (this.live(pc) && !pc.remoteDescription && pc.signalingState === 'stable') this.offer();
      }, host.timing.politeDelay);
    }
  }

  live(pc) {
    return this.pc === pc && this.state !== 'closed';
  }

  async offer() {
    const { pc } = this;
    if (this.waiting) return;
    try {
      this.makingOffer = true;
      await pc.setLocalDescription();
      this.sendDescription(pc);
    } catch (err) {
      if (this.live(pc)) this.host.fail(this, err);
    } finally {
      if (this.pc === pc) this.makingOffer = false;
    }
  }

  sendDescription(pc) {
    if (!this.live(pc) || !pc.localDescription) return;
    const { type, sdp } = pc.localDescription;
    this.host.signal(this, type, { sdp: { type, sdp } });
  }

  // An offer, answer or ICE candidate from them (decoded by signalling.js).
  receive(msg) {
    this.inbox = this.inbox.then(() => this.handle(msg)).catch((err) => {
      if (this.state !== 'closed') this.host.fail(this, err);
    });
  }

  async handle(msg) {
    if (this.state === 'closed') return;
    let { pc } = this;
    if (msg.type === 'ice-candidate') {
      try {
        await pc.addIceCandidate(msg.candidate);
      } catch {
        // A candidate of an offer we ignored, or of a session that is gone.
      }
      return;
    }
    const desc = msg.description;
    const theirs = pc.remoteDescription && sessionOf(pc.remoteDescription.sdp);
    if (theirs && sessionOf(desc.sdp) !== theirs) {
      this.rebuild();
      // Our new connection makes its own offer.
      if (desc.type === 'answer') return;
      ({ pc } = this);
    }
    const collision = desc.type === 'offer' && (this.makingOffer || pc.signalingState !== 'stable');
    // The impolite side keeps its own offer and lets theirs go.
    if (collision && !this.polite) return;
    // An answer to an offer of ours that was since rolled back or answered.
    if (desc.type === 'answer' && pc.signalingState !== 'have-local-offer') return;
    // On the polite side this rolls our own offer back.
    await pc.setRemoteDescription(desc);
    this.waiting = false;
    if (desc.type === 'offer') {
      await pc.setLocalDescription();
      this.sendDescription(pc);
    }
  }

  onConnectionState() {
    const state = this.pc.connectionState;
    const { timing } = this.host;
    if (state === 'connected') {
      clearTimeout(this.timer);
      this.restarts = 0;
      this.setState('connected');
    } else if (state === 'failed') {
      this.recover();
    } else if (state === 'disconnected') {
      this.setState('reconnecting');
      this.watch(timing.disconnectedTimeout);
    } else if (state !== 'closed' && this.state === 'connected') {
      this.setState('reconnecting');
      this.watch(timing.connectTimeout);
    }
  }

  // Restarts ICE after `ms`; the polite side gives the impolite one a head start.
  watch(ms) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.restart(), ms + (this.polite ? this.host.timing.politeDelay : 0));
  }

  recover() {
    this.setState('reconnecting');
    if (this.polite) this.watch(0);
    else this.restart();
  }

  async restart() {
    const { pc } = this;
    if (!this.live(pc)) return;
    if (this.restarts >= this.host.timing.maxRestarts) {
      clearTimeout(this.timer);
      this.setState('failed');
      this.host.failed(this);
      return;
    }
    this.restarts += 1;
    this.setState('reconnecting');
    this.watch(this.host.timing.connectTimeout);
    try {
      // An offer of ours still waiting for its answer carries the old ICE
      // credentials: take it back, so that the restart makes a new one.
      if (pc.signalingState === 'have-local-offer') await pc.setLocalDescription({ type: 'rollback' });
      pc.restartIce();
    } catch {
      // Closed meanwhile, or a negotiation of theirs is under way: the watch
      // tries again.
    }
  }

  // They joined again, or we did: whatever either side sent while the other
  // was away is lost.
  repair() {
    if (this.state === 'failed') {
      this.rebuild();
    } else if (this.pc.signalingState === 'have-local-offer') {
      this.sendDescription(this.pc);
    } else if (this.state !== 'connected') {
      this.restarts = 0;
      this.recover();
    }
  }

  rebuild() {
    const old = this.pc;
    for (const track of this.tracks) this.stream.removeTrack(track);
    this.restarts = 0;
    this.build();
    old.close();
    this.setState(this.everConnected ? 'reconnecting' : 'connecting');
  }

  addRemoteTrack(track) {
    if (this.stream && !this.stream.getTracks().includes(track)) {
      this.stream.addTrack(track);
      track.addEventListener('ended', () => this.stream.removeTrack(track));
    }
    this.host.emit('track', { peer: this, track });
  }

  // What we send: replaced in place where a sender exists, so that swapping a
  // camera for a screen needs no negotiation; added (and negotiated) otherwise.
  setTracks(tracks) {
    const done = [];
    for (const kind of ['audio', 'video']) {
      const track = tracks[kind] ?? null;
      const sender = this.senders[kind];
      if (sender) done.push(sender.replaceTrack(track));
      else if (track) this.senders[kind] = this.pc.addTrack(track);
    }
    return Promise.all(done);
  }

  sendText(text) {
    if (this.channel.readyState !== 'open') return false;
    this.channel.send(text);
    return true;
  }

  sendState() {
    const { muted, cameraOff } = this.host.media;
    this.sendText(JSON.stringify({ t: 'state', muted, cameraOff }));
  }

  onData(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (m?.t === 'msg') {
      this.host.emit('message', { peer: this, data: m.d });
    } else if (m?.t === 'state') {
      const muted = m.muted === true;
      const cameraOff = m.cameraOff === true;
      if (muted === this.muted && cameraOff === this.cameraOff) return;
      Object.assign(this, { muted, cameraOff });
      this.host.emit('peer-state', { peer: this, state: this.state });
    }
  }

  setState(state) {
    if (this.state === state) return;
    this.state = state;
    if (state === 'connected') this.everConnected = true;
    this.host.emit('peer-state', { peer: this, state });
  }

  close() {
    clearTimeout(this.timer);
    clearTimeout(this.leadTimer);
    this.setState('closed');
    this.pc.close();
  }
}
