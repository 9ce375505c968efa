// QuillMesh client: sign-in helpers over the REST API, and Room, which joins a
// room's signalling and keeps a mesh of WebRTC connections to its members.

export { Room } from './room.js';
export {
  QuillMeshError, signUp, signIn, getMe, createRoom, validateRoom, getIceServers,
  logout, changePassword, closeRoom, removeMember,
} from './rest.js';
