// The STUN and TURN servers for every RTCPeerConnection. TURN credentials
// expire after the answer's `ttl`, and a live connection refreshes its relay
// allocation with the credentials it holds, so the list is fetched again well
// before then and handed to every connection.

const REFRESH_SHARE = 0.8;
const MIN_REFRESH_MS = 1000;
const RETRY_MS = 30_000;
const NO_TTL_MS = 10 * 60_000;
const MAX_TIMER_MS = 2 ** 31 - 1;

// An entry the RTCPeerConnection constructor would throw on is left out.
const isServer = (s) => {
  const urls = [s?.urls].flat();
  return urls.length > 0 && urls.every((u) => typeof u === 'string' && /^(stuns?|turns?):/.test(u))
    && ['username', 'credential'].every((k) => s[k] === undefined || typeof s[k] === 'string');
};

export class IceServers {
  constructor(load, { onChange, onError }) {
    // onError hears of a refused token found by a scheduled refresh; a
    // refresh called directly resolves to that error instead.
    this.load = load;
    this.onChange = onChange;
    this.onError = onError;
    this.list = [];
    this.fresh = false;
    this.run = 0;
  }

  // Resolves once this fetch has an answer: to the error when the token was
  // refused, otherwise to nothing.
  async refresh() {
    clearTimeout(this.timer);
    const run = ++this.run;
    let next = RETRY_MS;
    try {
      const data = await this.load();
      if (run !== this.run) return;
      this.list = Array.isArray(data?.ice_servers) ? data.ice_servers.filter(isServer) : [];
      this.fresh = true;
      const ttl = Number(data?.ttl);
      next = ttl > 0 ? Math.max(MIN_REFRESH_MS, ttl * 1000 * REFRESH_SHARE) : NO_TTL_MS;
      this.onChange(this.list);
    } catch (err) {
      if (run !== this.run) return;
      this.fresh = false;
      // A refused token stays refused until the room is given a new one.
      if (err.status === 401) return err;
    }
    this.timer = setTimeout(() => this.refresh().then((err) => err && this.onError(err)), Math.min(next, MAX_TIMER_MS));
    return undefined;
  }

  stop() {
    this.run += 1;
    clearTimeout(this.timer);
  }
}
