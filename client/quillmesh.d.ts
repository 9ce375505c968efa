// Type declarations of the QuillMesh client library (quillmesh.js).

/** Where the API is; in a page the default is the page's own origin. */
export interface ApiOptions {
  baseUrl?: string | URL;
}

/**
 * Every failure of the library: `code` is the server's error code
 * ("UNAUTHORIZED", "NOT_FOUND", "INVALID_ROOM_ID", "INVALID_CREDENTIALS", …)
 * or one of the library's own: "NETWORK" (no answer, or a proxy whose server is
 * away), "HTTP_<status>" (an answer without the API's envelope), "CLOSED"
 * (the room was left or closed before joining), "REPLACED" (the room was
 * joined from another tab), "NEGOTIATION" (a WebRTC step failed),
 * "SIGNED_OUT" (the server ended the call because the token was revoked).
 * An end of the call and a later attempt's refusal share the server's codes
 * "ROOM_CLOSED", "REMOVED_FROM_ROOM" and "ROOM_FULL".
 * `status` is the HTTP status, 0 when there was none.
 */
export class QuillMeshError extends Error {
  constructor(code: string, message?: string, status?: number);
  readonly name: 'QuillMeshError';
  readonly code: string;
  readonly status: number;
}

export interface User {
  id: string;
  username: string;
  created_at?: string;
}

export interface SignUpResult {
  message: string;
  user_id: string;
  created_at?: string;
}

export interface SignInResult {
  token: string;
  /** Seconds until the token expires. */
  expires_in: number;
  user: User;
}

export interface RoomRecord {
  id: string;
  creator_id: string;
  /** "active", or "closed" once its creator ended it. */
  status: string;
  created_at: string;
  /** Only on a closed room. */
  closed_at?: string;
}

export interface PasswordChangeResult {
  /** Every earlier token of the user is refused from now on: keep this one. */
  token: string;
  expires_in: number;
}

export interface RemovalResult {
  room_id: string;
  user_id: string;
  /** Until when the user is kept out of the room. */
  until: string;
}

export interface RoomValidation {
  valid: boolean;
  room?: RoomRecord;
}

export interface IceServerList {
  ice_servers: RTCIceServer[];
  /** Seconds the TURN credentials stay valid. */
  ttl: number;
}

/** POST /api/auth/register. */
export function signUp(username: string, password: string, options?: ApiOptions): Promise<SignUpResult>;
/** POST /api/auth/login. */
export function signIn(username: string, password: string, options?: ApiOptions): Promise<SignInResult>;
/** GET /api/auth/me: the token's user. */
export function getMe(token: string, options?: ApiOptions): Promise<User>;
/** POST /api/rooms/create: a new room, whose `id` the others join. */
export function createRoom(token: string, options?: ApiOptions): Promise<RoomRecord>;
/** GET /api/rooms/:roomId/validate. */
export function validateRoom(roomId: string, options?: ApiOptions): Promise<RoomValidation>;
/** GET /api/ice-servers (a Room fetches and refreshes these by itself). */
export function getIceServers(token: string, options?: ApiOptions): Promise<IceServerList>;
/** POST /api/auth/logout: the token is refused from now on, and its open calls end ("signed-out"). */
export function logout(token: string, options?: ApiOptions): Promise<Record<string, never>>;
/** POST /api/auth/password: rejects with "INVALID_CREDENTIALS" (wrong current password) or "INVALID_PASSWORD". */
export function changePassword(token: string, currentPassword: string, newPassword: string, options?: ApiOptions): Promise<PasswordChangeResult>;
/** POST /api/rooms/:roomId/close (its creator only, else "FORBIDDEN"): ends the call for every member. Closing again answers the same. */
export function closeRoom(token: string, roomId: string, options?: ApiOptions): Promise<RoomRecord>;
/** POST /api/rooms/:roomId/remove (its creator only): ends that member's call and keeps them out for a while. */
export function removeMember(token: string, roomId: string, userId: string, options?: ApiOptions): Promise<RemovalResult>;

/**
 * The room's signalling connection: connecting (an attempt is under way),
 * connected (the room has announced us), waiting (`retryAt` says when the next
 * attempt goes), failed (refused for good: `error` says why), replaced (the
 * room was joined from another tab), ended (the server ended the call:
 * `reason` says why), closed.
 */
export type ConnectionState = 'connecting' | 'connected' | 'waiting' | 'failed' | 'replaced' | 'ended' | 'closed';

/**
 * Why the server ended the call: the token was revoked (sign-out, password
 * change), the creator closed the room, the creator removed us, or the room
 * was full when we joined.
 */
export type EndReason = 'signed-out' | 'room-closed' | 'removed' | 'room-full';

/**
 * A peer connection: connecting (the first time), connected, reconnecting
 * (lost, or an ICE restart under way), failed (restarts gave up; rebuilt when
 * either side joins again), closed (gone; the peer is no longer in `peers`).
 */
export type PeerState = 'connecting' | 'connected' | 'reconnecting' | 'failed' | 'closed';

export interface Participant {
  id: string;
  username: string;
}

/** One other member of the room and the connection to them. */
export interface Peer {
  /** Their user id. */
  readonly id: string;
  readonly username: string;
  readonly state: PeerState;
  /** Their tracks, in one stream that fills as tracks arrive: a video element's srcObject. */
  readonly stream: MediaStream;
  readonly tracks: MediaStreamTrack[];
  /** What they told us over the data channel. */
  readonly muted: boolean;
  readonly cameraOff: boolean;
  /** Whether the last participant list named them. */
  readonly present: boolean;
  /** The current connection, for getStats(); replaced when rebuilt. */
  readonly pc: RTCPeerConnection;
}

export interface RoomOptions extends ApiOptions {
  roomId: string;
  token: string;
  /** "relay" sends everything through the TURN server. Default "all". */
  iceTransportPolicy?: RTCIceTransportPolicy;
  /** Milliseconds between pings (default 25000). */
  pingInterval?: number;
  /** A socket silent this long after a ping is given up (default 10000). */
  pongTimeout?: number;
  /** Reconnection delays: doubling from `base` to `cap`, drawn from the upper half of each step (default 1000, 15000). */
  backoff?: { base?: number; cap?: number };
  /** A connection disconnected this long restarts ICE (default 5000). */
  disconnectedTimeout?: number;
  /** A connection not connected this long after it began or restarted restarts ICE (default 20000). */
  connectTimeout?: number;
  /** ICE restarts in a row without success before a peer is failed (default 5). */
  maxRestarts?: number;
  /** How long the polite side waits for the other's offer before making its own (default 2500). */
  politeDelay?: number;
}

export interface ConnectionDetail {
  state: ConnectionState;
  /** Attempts since the room was last connected, this one included. */
  attempt: number;
  /** With "waiting": when the next attempt goes (milliseconds since the epoch). */
  retryAt?: number;
  /** With "waiting": the close code of the lost connection, 0 when there was none. */
  closeCode?: number;
  /** With "failed". */
  error?: QuillMeshError;
  /** With "ended". */
  reason?: EndReason;
}

export interface RoomEventMap {
  /** The room's member list changed; `joined` or `left` names who. It includes us. */
  participants: CustomEvent<{ participants: Participant[]; joined?: string; left?: string }>;
  /** A new peer; its connection is being made. */
  peer: CustomEvent<{ peer: Peer }>;
  /** A peer's connection state, or its muted or camera-off flag, changed. */
  'peer-state': CustomEvent<{ peer: Peer; state: PeerState }>;
  /** A track of theirs arrived (it is in peer.stream too). */
  track: CustomEvent<{ peer: Peer; track: MediaStreamTrack }>;
  /** Data a peer sent with send(). */
  message: CustomEvent<{ peer: Peer; data: unknown }>;
  connection: CustomEvent<ConnectionDetail>;
  /** Another tab joined the room as the same user; this room is closed. */
  replaced: CustomEvent<Record<string, never>>;
  /**
   * The server ended the call; no attempt follows. `error.code` is
   * "SIGNED_OUT", "ROOM_CLOSED", "REMOVED_FROM_ROOM" or "ROOM_FULL", what a
   * pending join() rejects with.
   */
  ended: CustomEvent<{ reason: EndReason; error: QuillMeshError }>;
  error: CustomEvent<{ error: QuillMeshError; peer?: Peer }>;
}

export class Room extends EventTarget {
  constructor(options: RoomOptions);
  readonly roomId: string;
  readonly token: string;
  /** Our user id, once the server has named it. */
  readonly userId: string | null;
  readonly participants: Participant[];
  /** Peers by user id. */
  readonly peers: ReadonlyMap<string, Peer>;
  readonly connectionState: ConnectionState;

  /**
   * Resolves once the room has announced us; rejects with a QuillMeshError when
   * the server refuses for good (a dead token, a room that does not exist, is
   * closed or is full, a user removed from it) or when the room is left first. Outages are retried for as long as the room
   * is open. Calling it again while joining or joined returns the same promise.
   */
  join(): Promise<void>;
  /** Ends every connection and tells the others; the room can be joined again. */
  leave(): void;
  /** leave(), and the room is done with: join() rejects with "CLOSED". */
  close(): void;
  /** While waiting between reconnection attempts: the next attempt now. Otherwise nothing. */
  reconnect(): void;
  /** A fresh token for the connections to come. */
  setToken(token: string): void;
  /** What we send to every peer: the stream's first audio and first video track (null: nothing). */
  setLocalStream(stream: MediaStream | null): Promise<void>;
  /** Swaps one of the tracks we send (a camera for a screen, say), in place where possible. */
  replaceTrack(kind: 'audio' | 'video', track: MediaStreamTrack | null): Promise<void>;
  /** Mutes or turns off our tracks in place and tells every peer. */
  setMediaState(state: { muted?: boolean; cameraOff?: boolean }): void;
  /**
   * Sends anything JSON can carry over the data channel to one peer (a Peer
   * or a user id), or to every peer when `peer` is null. Returns how many it
   * went to; throws what JSON.stringify throws.
   */
  send(peer: Peer | string | null, data: unknown): number;

  addEventListener<K extends keyof RoomEventMap>(
    type: K, listener: (this: Room, ev: RoomEventMap[K]) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof RoomEventMap>(
    type: K, listener: (this: Room, ev: RoomEventMap[K]) => void, options?: boolean | EventListenerOptions): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | EventListenerOptions): void;
}
