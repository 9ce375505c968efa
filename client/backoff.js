// Delays between reconnection attempts: doubling from `base` up to `cap`, each
// drawn at random from its upper half so that a room full of clients that lost
// the server together does not come back in one burst.
//
// A server restarting on purpose closes with 1012 (service restart): the first
// attempt after it goes at once, but only when the lost connection had been
// good, so a server that answers every connection with 1012 is not hammered.

export class Backoff {
  constructor({ base = 1000, cap = 15_000, random = Math.random } = {}) {
    this.base = base;
    this.cap = cap;
    this.random = random;
    this.reset();
  }

  // The delay before the next attempt, after losing a connection with
  // `closeCode` (0 when there was none).
  next(closeCode = 0) {
    if (closeCode === 1012 && this.failures === 0 && !this.quick) {
      this.quick = true;
      return 0;
    }
    const ceiling = Math.min(this.cap, this.base * 2 ** this.failures++);
    return Math.round(ceiling / 2 + (this.random() * ceiling) / 2);
  }

  // A connection got as far as joining the room.
  reset() {
    this.failures = 0;
    this.quick = false;
  }
}
