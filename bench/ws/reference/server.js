'use strict';
// Reference relay for bench/ws: the same room messages (join, leave, ping,
// offer, answer, ice-candidate) on Node's http server and the ws package,
// one process, one thread. Tokens are checked (HS256 with the shared secret);
// room ids are not looked up in any database.
//
//   JWT_SECRET=... node server.js PORT
const http = require('http');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] || 8090);
const secret = process.env.JWT_SECRET || '';
const QUEUE_LIMIT = 16 * 4096; // bytes waiting per connection before messages are dropped

function userFromToken(token) {
  if (!token) return '';
  const parts = token.split('.');
  if (parts.length !== 3) return '';
  const mac = crypto.createHmac('sha256', secret).update(parts[0] + '.' + parts[1]).digest('base64url');
  if (mac.length !== parts[2].length || !crypto.timingSafeEqual(Buffer.from(mac), Buffer.from(parts[2]))) return '';
  try {
    const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString());
    if (typeof claims.exp === 'number' && claims.exp * 1000 < Date.now()) return '';
    return typeof claims.sub === 'string' ? claims.sub : '';
  } catch {
    return '';
  }
}

const rooms = new Map(); // room id -> Map(user id -> { ws, username })

function participants(hub) {
  const out = [];
  for (const [id, c] of hub) out.push({ user_id: id, username: c.username });
  return out;
}

function send(ws, text) {
  if (ws.readyState === ws.OPEN && ws.bufferedAmount < QUEUE_LIMIT) ws.send(text);
}

function broadcast(hub, text) {
  for (const c of hub.values()) send(c.ws, text);
}

function session(ws, roomId, userId) {
  let hub = rooms.get(roomId);
  if (!hub) {
    hub = new Map();
    rooms.set(roomId, hub);
  }
  const username = '';
  const presence = (type) =>
    JSON.stringify({ type, room_id: roomId, user_id: userId, data: { username, participants: participants(hub) } });

  ws.on('message', (data) => {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (msg === null || typeof msg !== 'object') return;
    switch (msg.type) {
      case 'join': {
        const old = hub.get(userId);
        if (old) old.ws.terminate();
        hub.set(userId, { ws, username });
        broadcast(hub, presence('join'));
        break;
      }
      case 'leave':
        hub.delete(userId);
        broadcast(hub, presence('leave'));
        break;
      case 'ping': {
        const ts = msg.data && Number.isInteger(msg.data.timestamp) ? msg.data.timestamp : 0;
        send(ws, JSON.stringify({ type: 'pong', room_id: roomId, user_id: userId, data: { timestamp: ts } }));
        break;
      }
      case 'offer':
      case 'answer':
      case 'ice-candidate': {
        const target = hub.get(msg.target_id);
        if (!target) return;
        const out = { type: msg.type, room_id: msg.room_id || '', user_id: userId };
        if (msg.target_id) out.target_id = msg.target_id;
        out.data = msg.data;
        send(target.ws, JSON.stringify(out));
        break;
      }
      default:
    }
  });
  ws.on('close', () => {
    hub.delete(userId);
    broadcast(hub, presence('leave'));
  });
  ws.on('error', () => {});
}

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 1 << 20 });
const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://localhost');
  const m = /^\/api\/ws\/([^/]+)$/.exec(url.pathname);
  const userId = userFromToken(url.searchParams.get('access_token') || url.searchParams.get('token'));
  if (!m || !userId) {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => session(ws, m[1], userId));
});
server.listen(port, '127.0.0.1', () => console.error('reference relay listening on ' + port));
