// The page's reading of a getStats report: who is speaking, the link's
// quality and route.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readStats } from '../../web/js/stats.js';

const NONE = { lost: 0, received: 0, energy: 0, duration: 0 };
const report = (...entries) => new Map(entries.map((e, i) => [e.id || `r${i}`, e]));
const audio = (fields) => ({ type: 'inbound-rtp', kind: 'audio', packetsLost: 0, packetsReceived: 0, ...fields });

test('speaking: the level now, or the level over the interval since the last reading', () => {
  const cases = [
    { name: 'silence', now: { audioLevel: 0, totalAudioEnergy: 0, totalSamplesDuration: 1 }, speaking: false },
    { name: 'talking at this instant', now: { audioLevel: 0.3, totalAudioEnergy: 0, totalSamplesDuration: 1 }, speaking: true },
    // A beep of 0.1 s at level 0.5 between two readings a second apart, quiet at both.
    { name: 'a burst between readings', now: { audioLevel: 0, totalAudioEnergy: 0.025, totalSamplesDuration: 1 }, speaking: true },
    { name: 'faint noise all along', now: { audioLevel: 0.01, totalAudioEnergy: 0.0001, totalSamplesDuration: 1 }, speaking: false },
  ];
  for (const c of cases) {
    assert.equal(readStats(report(audio(c.now)), NONE).speaking, c.speaking, c.name);
  }
});

test('speaking: only the energy since the last reading counts, and a rebuilt connection starts afresh', () => {
  const first = readStats(report(audio({ audioLevel: 0, totalAudioEnergy: 0.5, totalSamplesDuration: 10 })), NONE);
  const quietSince = readStats(report(audio({ audioLevel: 0, totalAudioEnergy: 0.5, totalSamplesDuration: 11 })), first);
  assert.equal(quietSince.speaking, false, 'loud long ago, quiet since');
  // A new peer connection's totals start again below the last reading's.
  const rebuilt = readStats(report(audio({ audioLevel: 0, totalAudioEnergy: 0.0001, totalSamplesDuration: 1 })), quietSince);
  assert.equal(rebuilt.speaking, false);
});

test('quality and route', () => {
  const pair = { id: 'p', type: 'candidate-pair', localCandidateId: 'l', currentRoundTripTime: 0.05 };
  const local = { id: 'l', type: 'local-candidate', candidateType: 'relay' };
  const transport = { id: 't', type: 'transport', selectedCandidatePairId: 'p' };
  const good = readStats(report(pair, local, transport, audio({ packetsReceived: 100 })), NONE);
  assert.deepEqual([good.quality, good.route], ['good', 'relay']);
  const lossy = readStats(report(pair, local, transport, audio({ packetsLost: 20, packetsReceived: 200 })), good);
  assert.equal(lossy.quality, 'poor', '20 lost of 120 since the last reading');
  const slow = readStats(report({ ...pair, currentRoundTripTime: 0.8 }, local, transport), NONE);
  assert.equal(slow.quality, 'poor');
});
