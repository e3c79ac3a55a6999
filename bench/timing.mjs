// The timing the Node.js benchmarks share.

// Gives the least of five timings of fn, in milliseconds.
export function least(fn) {
  let best = Infinity;
  for (let i = 0; i < 5; i++) {
    const start = process.hrtime.bigint();
    fn();
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
  }
  return best;
}
