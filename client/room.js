// A room: the signalling socket, the ICE server list, and one Peer per other
// member, behind one EventTarget.
//
// Signalling and media fail independently. A server restart leaves the media
// flowing, so a peer outlives a gap in signalling, and also a member missing
// from a participant list: a working connection is kept until it stops
// working, their side closes it, or they leave while it is not connected.
// After every join, of ours or of theirs, what may have been lost meanwhile is
// repaired (see Peer.repair), and only that.

import { QuillMeshError, apiUrl, getIceServers, getMe, validateRoom, request } from './rest.js';
import { Signalling } from './signalling.js';
import { IceServers } from './ice-servers.js';
import { Peer } from './peer.js';

// Why the server ended the call, as the code of the error a pending join()
// rejects with: the same codes as the refusals of a later attempt.
const ENDED_CODES = {
  'signed-out': 'SIGNED_OUT',
  'room-closed': 'ROOM_CLOSED',
  removed: 'REMOVED_FROM_ROOM',
  'room-full': 'ROOM_FULL',
};

const DEFAULTS = {
  iceTransportPolicy: 'all',
  pingInterval: 25_000,
  pongTimeout: 10_000,
  disconnectedTimeout: 5_000,
  connectTimeout: 20_000,
  maxRestarts: 5,
  politeDelay: 2_500,
};

export class Room extends EventTarget {
  constructor(options = {}) {
    super();
    const { roomId, token } = options;
    if (typeof roomId !== 'string' || !roomId) throw new TypeError('roomId must be a non-empty string');
    if (typeof token !== 'string' || !token) throw new TypeError('token must be a non-empty string');
    const o = { ...DEFAULTS, ...options };
    if (typeof globalThis.WebSocket !== 'function' || typeof (o.RTCPeerConnection ?? globalThis.RTCPeerConnection) !== 'function') {
      throw new TypeError('a Room needs WebSocket and RTCPeerConnection: run it in a browser page');
    }
    this.roomId = roomId;
    this.token = token;
    this.baseUrl = o.baseUrl;
    this.userId = null;
    this.participants = [];
    this.peers = new Map();
    this.connectionState = 'closed';
    this.tracks = { audio: null, video: null };
    this.media = { muted: false, cameraOff: false };
    this.timing = o;
    this.RTCPeerConnection = o.RTCPeerConnection ?? globalThis.RTCPeerConnection;
    this.closed = false;

    const opts = { baseUrl: this.baseUrl };
    this.ice = new IceServers(() => getIceServers(this.token, opts), {
      onChange: (iceServers) => {
        for (const { pc } of this.peers.values()) {
          try {
            pc.setConfiguration({ ...pc.getConfiguration(), iceServers });
          } catch {
            // Closing; its replacement takes the new list.
          }
        }
      },
      onError: (error) => this.emit('error', { error }),
    });

    this.signalling = new Signalling({
      url: () => {
        const url = apiUrl(`api/ws/${encodeURIComponent(roomId)}`, this.baseUrl);
        url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
        url.searchParams.set('access_token', this.token);
        return url.href;
      },
      // After a refused upgrade: is it the token, the room, or an outage? The
      // upgrade's address asked as a plain request answers the same refusal,
      // which is the only place a removal from the room shows.
      diagnose: async () => {
        const [me, room, upgrade] = await Promise.allSettled([
          getMe(this.token, opts),
          validateRoom(roomId, opts),
          request(`api/ws/${encodeURIComponent(roomId)}`, { ...opts, token: this.token }),
        ]);
        if (me.status === 'rejected' && [401, 404].includes(me.reason.status)) return me.reason;
        if (room.status === 'rejected' && room.reason.status === 400) return room.reason;
        if (room.status === 'fulfilled' && room.value?.valid === false) {
          return new QuillMeshError('NOT_FOUND', 'the room does not exist', 404);
        }
        if (upgrade.status === 'rejected' && ['ROOM_CLOSED', 'REMOVED_FROM_ROOM'].includes(upgrade.reason.code)) {
          return upgrade.reason;
        }
        if (room.status === 'fulfilled' && room.value?.room?.status === 'closed') {
          return new QuillMeshError('ROOM_CLOSED', 'the room is closed', 410);
        }
        return null;
      },
      backoff: o.backoff,
      pingInterval: o.pingInterval,
      pongTimeout: o.pongTimeout,
    });
    this.signalling.addEventListener('message', (ev) => this.onMessage(ev.detail));
    this.signalling.addEventListener('state', (ev) => this.onConnection(ev.detail));
  }

  // Resolves once the room has announced us; rejects with a QuillMeshError when
  // the server refuses for good (token, room), or when the room is left first.
  join() {
    if (this.closed) return Promise.reject(new QuillMeshError('CLOSED', 'the room is closed'));
    if (!this.joining) {
      this.joining = new Promise((resolve, reject) => { this.settle = { resolve, reject }; });
      this.joining.catch(() => {});
      const started = (this.started = {});
      // The first connections need the relay list, and a dead token shows here first.
      this.ice.refresh().then((error) => {
        if (this.started !== started) return;
        if (error) this.onConnection({ state: 'failed', attempt: 0, error });
        else this.signalling.start();
      });
    }
    return this.joining;
  }

  // Tells the others (they drop us at once) and ends every connection; the
  // room can be joined again.
  leave() {
    this.stop(true, new QuillMeshError('CLOSED', 'left the room'));
  }

  close() {
    this.leave();
    this.closed = true;
  }

  // While waiting out the back-off: try now (a user who knows the network is
  // back need not wait for the timer).
  reconnect() {
    if (this.signalling.state === 'waiting') this.signalling.connect();
  }

  // A fresh token for the connections to come (a long call outlives one).
  setToken(token) {
    if (typeof token !== 'string' || !token) throw new TypeError('token must be a non-empty string');
    this.token = token;
    if (this.joining && !this.ice.fresh) this.refreshIce();
  }

  setLocalStream(stream) {
    const first = (kind) => stream?.getTracks().find((t) => t.kind === kind) ?? null;
    return this.sendTracks({ audio: first('audio'), video: first('video') });
  }

  replaceTrack(kind, track) {
    if (kind !== 'audio' && kind !== 'video') throw new TypeError('kind must be "audio" or "video"');
    if (track && track.kind !== kind) throw new TypeError(`a ${track.kind} track cannot replace the ${kind} track`);
    return this.sendTracks({ ...this.tracks, [kind]: track ?? null });
  }

  async sendTracks(tracks) {
    this.tracks = tracks;
    this.applyMedia();
    await Promise.all([...this.peers.values()].map((peer) => peer.setTracks(tracks)));
  }

  // Muted sends silence and camera off sends black, on the tracks in place;
  // every peer is told, and sees it as peer.muted and peer.cameraOff.
  setMediaState({ muted = this.media.muted, cameraOff = this.media.cameraOff } = {}) {
    this.media = { muted: !!muted, cameraOff: !!cameraOff };
    this.applyMedia();
    for (const peer of this.peers.values()) peer.sendState();
  }

  applyMedia() {
    const { audio, video } = this.tracks;
    if (audio) audio.enabled = !this.media.muted;
    if (video) video.enabled = !this.media.cameraOff;
  }

  // Sends `data` (anything JSON can carry) over the data channel to one peer
  // (a Peer or a user id), or to every peer when `peer` is null; returns how
  // many it went to.
  send(peer, data) {
    const text = JSON.stringify({ t: 'msg', d: data });
    const to = peer == null ? [...this.peers.values()] : [this.peers.get(peer?.id ?? peer)];
    return to.filter((p) => p?.sendText(text)).length;
  }

  refreshIce() {
    this.ice.refresh().then((error) => error && this.emit('error', { error }));
  }

  // ---- signalling ---------------------------------------------------------------

  onConnection(detail) {
    const { state, error } = detail;
    if (state === this.connectionState && state === 'closed') return;
    this.connectionState = state;
    this.emit('connection', detail);
    if (state === 'connected') {
      this.settle?.resolve();
      if (!this.ice.fresh) this.refreshIce();
    } else if (state === 'failed') {
      this.emit('error', { error });
      this.finish(error);
    } else if (state === 'ended') {
      const error = new QuillMeshError(ENDED_CODES[detail.reason], `the call ended: ${detail.reason}`);
      this.emit('ended', { reason: detail.reason, error });
      this.stop(false, error);
    } else if (state === 'replaced') {
      this.emit('replaced', {});
      // Another tab of ours has the call now: its connections replace these.
      this.stop(false, new QuillMeshError('REPLACED', 'the room was joined from elsewhere'));
    }
  }

  onMessage(msg) {
    if (msg.type === 'pong') {
      this.userId ??= msg.from;
      return;
    }
    if (!this.userId || (msg.from === this.userId && msg.type !== 'join')) return;
    if (msg.type === 'join' || msg.type === 'leave') {
      this.onPresence(msg);
      return;
    }
    let peer = this.peers.get(msg.from);
    if (!peer && msg.type === 'offer') peer = this.addPeer(msg.from);
    peer?.receive(msg);
  }

  onPresence({ type, from, participants }) {
    // The server announces a leave again when the connection closes.
    if (type === 'leave' && !this.participants.some((p) => p.id === from)) return;
    const own = from === this.userId;
    if (own) this.signalling.joined();
    this.participants = participants;
    this.emit('participants', { participants, [type === 'join' ? 'joined' : 'left']: from });
    const listed = new Set();
    for (const { id, username } of participants) {
      listed.add(id);
      if (id === this.userId) continue;
      const peer = this.peers.get(id);
      if (!peer) {
        this.addPeer(id, username);
      } else {
        peer.present = true;
        peer.username = username || peer.username;
        if (type === 'join' && (own || id === from)) peer.repair();
      }
    }
    for (const peer of [...this.peers.values()]) {
      if (listed.has(peer.id)) continue;
      peer.present = false;
      if (peer.state === 'failed' || (peer.id === from && peer.state !== 'connected')) this.removePeer(peer);
    }
  }

  addPeer(id, username) {
    const peer = new Peer(this, id, username);
    this.peers.set(id, peer);
    this.emit('peer', { peer });
    return peer;
  }

  removePeer(peer) {
    if (this.peers.get(peer.id) !== peer) return;
    this.peers.delete(peer.id);
    peer.close();
  }

  // ---- what a Peer asks of its room ---------------------------------------------

  rtcConfig() {
    return { iceServers: this.ice.list, iceTransportPolicy: this.timing.iceTransportPolicy };
  }

  signal(peer, type, data) {
    return this.signalling.send({ type, room_id: this.roomId, target_id: peer.id, data });
  }

  drop(peer) {
    this.removePeer(peer);
  }

  failed(peer) {
    if (!peer.present) this.removePeer(peer);
  }

  fail(peer, err) {
    this.emit('error', { error: new QuillMeshError('NEGOTIATION', err?.message || String(err)), peer });
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  // ---- ending ---------------------------------------------------------------------

  stop(sayLeave, reason) {
    this.started = null;
    this.ice.stop();
    this.signalling.stop(sayLeave);
    for (const peer of [...this.peers.values()]) this.removePeer(peer);
    this.participants = [];
    this.finish(reason);
  }

  finish(reason) {
    this.settle?.reject(reason);
    this.settle = null;
    this.joining = null;
  }
}
