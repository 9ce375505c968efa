import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Backoff } from '../backoff.js';

const run = (backoff, codes) => codes.map((c) => backoff.next(c));

test('delays double up to the cap, each in the upper half of its step', () => {
  const cases = [
    { random: 0, want: [500, 1000, 2000, 4000, 4000, 4000] },
    { random: 0.5, want: [750, 1500, 3000, 6000, 6000, 6000] },
    { random: 1 - 2 ** -53, want: [1000, 2000, 4000, 8000, 8000, 8000] },
  ];
  for (const { random, want } of cases) {
    const b = new Backoff({ base: 1000, cap: 8000, random: () => random });
    assert.deepEqual(run(b, [0, 1006, 0, 1006, 0, 0]), want, `random ${random}`);
  }
});

test('no delay leaves its bounds, however long the outage', () => {
  let i = 0;
  const draws = [0, 0.999999, 0.3, 0.7];
  const b = new Backoff({ base: 700, cap: 15_000, random: () => draws[i++ % draws.length] });
  for (let n = 0; n < 200; n++) {
    const ceiling = Math.min(15_000, 700 * 2 ** n);
    const d = b.next(1006);
    assert.ok(d >= Math.floor(ceiling / 2) && d <= ceiling, `attempt ${n}: ${d} outside [${ceiling / 2}, ${ceiling}]`);
  }
});

test('a good connection starts the sequence again', () => {
  const b = new Backoff({ base: 1000, cap: 8000, random: () => 0 });
  run(b, [0, 0, 0, 0]);
  b.reset();
  assert.deepEqual(run(b, [0, 0]), [500, 1000]);
});

test('1012 (service restart) retries at once only after a good connection', () => {
  const cases = [
    { name: 'first loss of a good connection', before: [], codes: [1012], want: [0] },
    { name: 'the immediate retry failed too', before: [], codes: [1012, 0, 0], want: [0, 500, 1000] },
    { name: 'two 1012 in a row without joining in between', before: [], codes: [1012, 1012], want: [0, 500] },
    { name: 'after failed attempts', before: [0, 0], codes: [1012], want: [2000] },
    { name: 'again after a good connection', before: [1012, 0], reset: true, codes: [1012], want: [0] },
    { name: 'other codes wait', before: [], codes: [1001], want: [500] },
  ];
  for (const c of cases) {
    const b = new Backoff({ base: 1000, cap: 8000, random: () => 0 });
    run(b, c.before);
    if (c.reset) b.reset();
    assert.deepEqual(run(b, c.codes), c.want, c.name);
  }
});
