import { test } from 'node:test';
import assert from 'node:assert/strict';
import { decodeMessage } from '../signalling.js';

const J = JSON.stringify;
const SDP = 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n';

test('server messages decode to flat records', () => {
  const cases = [
    [
      { type: 'pong', room_id: 'r', user_id: 'u1', data: { timestamp: 5 } },
      { type: 'pong', from: 'u1' },
    ],
    [
      { type: 'join', room_id: 'r', user_id: 'u2', data: { username: 'bo', participants: [{ user_id: 'u1', username: 'al' }, { user_id: 'u2', username: 'bo' }] } },
      { type: 'join', from: 'u2', participants: [{ id: 'u1', username: 'al' }, { id: 'u2', username: 'bo' }] },
    ],
    [
      { type: 'leave', room_id: 'r', user_id: 'u2', data: { participants: [] } },
      { type: 'leave', from: 'u2', participants: [] },
    ],
    [
      { type: 'offer', room_id: 'r', user_id: 'u1', target_id: 'u2', data: { sdp: { type: 'offer', sdp: SDP } } },
      { type: 'offer', from: 'u1', description: { type: 'offer', sdp: SDP } },
    ],
    [
      { type: 'answer', user_id: 'u2', target_id: 'u1', data: { sdp: { type: 'answer', sdp: SDP } } },
      { type: 'answer', from: 'u2', description: { type: 'answer', sdp: SDP } },
    ],
    [
      { type: 'ice-candidate', user_id: 'u1', data: { candidate: { candidate: 'candidate:1', sdpMLineIndex: 1, sdpMid: '1' } } },
      { type: 'ice-candidate', from: 'u1', candidate: { candidate: 'candidate:1', sdpMid: '1', sdpMLineIndex: 1 } },
    ],
    // The server's last word on a session names no sender.
    [{ type: 'room-closed', room_id: 'r' }, { type: 'ended', reason: 'room-closed' }],
    [{ type: 'removed', room_id: 'r' }, { type: 'ended', reason: 'removed' }],
    [{ type: 'error', data: { code: 'ROOM_FULL', message: 'full' } }, { type: 'ended', reason: 'room-full' }],
    // The relay's stand-ins for a missing mid and index.
    [
      { type: 'ice-candidate', user_id: 'u1', data: { candidate: { candidate: 'candidate:1', sdpMLineIndex: 0, sdpMid: '' } } },
      { type: 'ice-candidate', from: 'u1', candidate: { candidate: 'candidate:1', sdpMid: null, sdpMLineIndex: 0 } },
    ],
  ];
  for (const [input, want] of cases) assert.deepEqual(decodeMessage(J(input)), want, J(input));
});

test('bad entries of a participant list are left out, the rest kept', () => {
  const msg = decodeMessage(J({
    type: 'join',
    user_id: 'u1',
    data: { participants: [null, 7, { user_id: '' }, { username: 'x' }, { user_id: 'u1', username: 5 }, { user_id: 'u3', username: 'cy' }] },
  }));
  assert.deepEqual(msg.participants, [{ id: 'u1', username: '' }, { id: 'u3', username: 'cy' }]);
});

test('malformed or unknown input is ignored', () => {
  const cases = [
    '',
    'not json',
    '{"type":"join"',
    J(null),
    J([{ type: 'join' }]),
    J('join'),
    J({ type: 'join', user_id: 'u1' }),
    J({ type: 'join', user_id: 'u1', data: { participants: {} } }),
    J({ type: 'join', data: { participants: [] } }),
    J({ type: 'leave', user_id: 7, data: { participants: [] } }),
    J({ type: 'pong', data: { timestamp: 1 } }),
    J({ type: 'offer', user_id: 'u1', data: {} }),
    J({ type: 'offer', user_id: 'u1', data: { sdp: 'v=0' } }),
    J({ type: 'offer', user_id: 'u1', data: { sdp: { type: 'answer', sdp: SDP } } }),
    J({ type: 'answer', user_id: 'u1', data: { sdp: { type: 'answer', sdp: '' } } }),
    J({ type: 'ice-candidate', user_id: 'u1', data: { candidate: 'candidate:1' } }),
    J({ type: 'ice-candidate', user_id: 'u1', data: { candidate: { candidate: '' } } }),
    J({ type: 'ice-candidate', user_id: 'u1', data: { candidate: { candidate: null } } }),
    J({ type: 'JOIN', user_id: 'u1', data: { participants: [] } }),
    J({ type: 'chat', user_id: 'u1', data: {} }),
    J({ user_id: 'u1', data: { participants: [] } }),
    // Errors this client does not act on, and ones without a code.
    J({ type: 'error', data: { code: 'INVALID_MESSAGE' } }),
    J({ type: 'error', data: 'ROOM_FULL' }),
    J({ type: 'error', code: 'ROOM_FULL' }),
    J({ type: 'ROOM-CLOSED', room_id: 'r' }),
  ];
  for (const text of cases) assert.equal(decodeMessage(text), null, text);
  // Not text at all (a binary frame).
  assert.equal(decodeMessage(new ArrayBuffer(4)), null);
});
