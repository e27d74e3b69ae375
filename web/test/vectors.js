// The repository's known-answer file, the same one the C++ core's tests read.
import { readFileSync } from 'node:fs';

export const vectors = JSON.parse(
  readFileSync(new URL('../../core/tests/data/nimbra-vectors.json', import.meta.url), 'utf8'),
);

export function fromHex(text) {
  return Uint8Array.from(text.match(/../g) ?? [], (h) => parseInt(h, 16));
}

// A random source that hands out the given byte strings in order, each to a
// request of its own length, and fails loudly on any other request.
export function scripted(...chunks) {
  const queue = chunks.map((c) => (typeof c === 'string' ? fromHex(c) : c));
  return (n) => {
    const next = queue.shift();
    if (!next || next.length !== n) throw new Error(`unexpected random request of ${n} bytes`);
    return Uint8Array.from(next);
  };
}
