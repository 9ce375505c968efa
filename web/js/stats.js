// What the page shows of a connection besides its state: frames decoded,
// whether they are speaking, how good the link is and which route it takes
// (host, srflx, relay), read from one getStats report. `prev` is the last
// reading, for the loss and the audio energy since then.

const SPEAKING_LEVEL = 0.02;

export function readStats(report, prev) {
  let framesDecoded = 0;
  let level = 0;
  let energy = 0;
  let duration = 0;
  let lost = 0;
  let received = 0;
  let rtt = 0;
  let route = '';
  const byId = new Map();
  report.forEach((r) => byId.set(r.id, r));
  report.forEach((r) => {
    if (r.type === 'inbound-rtp') {
      if (r.kind === 'video') framesDecoded += r.framesDecoded || 0;
      if (r.kind === 'audio') {
        if (typeof r.audioLevel === 'number') level = Math.max(level, r.audioLevel);
        energy += r.totalAudioEnergy || 0;
        duration += r.totalSamplesDuration || 0;
      }
      lost += r.packetsLost || 0;
      received += r.packetsReceived || 0;
    } else if (r.type === 'transport' && r.selectedCandidatePairId) {
      const pair = byId.get(r.selectedCandidatePairId);
      if (pair) {
        rtt = pair.currentRoundTripTime || 0;
        route = byId.get(pair.localCandidateId)?.candidateType || '';
      }
    }
  });
  const dLost = Math.max(0, lost - (prev.lost || 0));
  const dReceived = Math.max(0, received - (prev.received || 0));
  const lossy = dLost + dReceived > 20 && dLost / (dLost + dReceived) > 0.05;
  // audioLevel is the level of the last few milliseconds only: a word that
  // fell between two readings would go unseen. The energy since the last
  // reading gives the level over the whole interval.
  const dEnergy = energy - (prev.energy || 0);
  const dDuration = duration - (prev.duration || 0);
  const average = dEnergy > 0 && dDuration > 0 ? Math.sqrt(dEnergy / dDuration) : 0;
  return {
    framesDecoded,
    speaking: Math.max(level, average) > SPEAKING_LEVEL,
    quality: lossy || rtt > 0.6 ? 'poor' : 'good',
    route,
    lost,
    received,
    energy,
    duration,
  };
}
