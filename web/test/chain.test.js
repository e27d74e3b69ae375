import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chainStep, hex, messageAad, openMessage, recvChain, sealNext, sendChain } from '../src/protocol/index.js';
import { fromHex, scripted, vectors } from './vectors.js';

test('chain steps and associated data of the host', () => {
  let key = fromHex(vectors.chain.chain_key);
  for (const step of vectors.chain.steps) {
    const { messageKey, nextChainKey } = chainStep(key);
    assert.equal(hex(messageKey), step.message_key);
    assert.equal(hex(nextChainKey), step.next_chain_key);
    key = nextChainKey;
  }
  const a = vectors.aad_example;
  assert.equal(hex(messageAad(a.room, a.did, a.n)), a.aad);
});

test('texts sealed on the peer\'s chain are the host\'s known payloads, byte for byte', () => {
  const t = vectors.texts_from_peer;
  const chain = sendChain(t.room, t.sender_did, fromHex(t.first_chain_key));
  for (const m of t.messages) {
    const sealed = sealNext(chain, m.plaintext, scripted(m.nonce));
    assert.deepEqual(sealed, { n: m.n, blob: m.blob });
  }
});

test('what the page seals opens on the receiving chain once, in any order within the window', () => {
  const key = fromHex(vectors.chain.chain_key);
  const send = sendChain('room', 'did', Uint8Array.from(key));
  const sealed = ['zero', 'one', 'two', 'héllo 🎉'].map((text) => sealNext(send, text));
  const recv = recvChain('room', 'did', Uint8Array.from(key));
  assert.equal(openMessage(recv, 0, sealed[0].blob), 'zero');
  assert.equal(openMessage(recv, 0, sealed[0].blob), null, 'a replay');
  assert.equal(openMessage(recv, 2, sealed[2].blob), 'two');
  assert.equal(openMessage(recv, 1, sealed[1].blob), 'one');
  assert.equal(recv.skipped.size, 0);
  assert.equal(openMessage(recv, 3, sealed[3].blob.slice(0, -2) + 'AA'), null, 'a forged tag');
  assert.equal(openMessage(recv, 3, sealed[3].blob), 'héllo 🎉');

  // Bound to room, sender and counter.
  for (const [room, did] of [['roon', 'did'], ['room', 'dId']]) {
    const other = recvChain(room, did, Uint8Array.from(key));
    assert.equal(openMessage(other, 0, sealed[0].blob), null, `${room} ${did}`);
  }
  const far = recvChain('room', 'did', Uint8Array.from(key));
  assert.equal(openMessage(far, 65, sealed[0].blob), null);
  assert.equal(far.n, 0, 'beyond the window nothing moves');
});

test('an empty text seals to 40 bytes; short payloads open to nothing', () => {
  const send = sendChain('r', 'd', new Uint8Array(32));
  const { blob } = sealNext(send, '');
  assert.equal(blob.length, 54);
  for (const short of ['', 'AAAA', 'A'.repeat(52)]) {
    assert.equal(openMessage(recvChain('r', 'd', new Uint8Array(32)), 0, short), null, short);
  }
  assert.equal(openMessage(recvChain('r', 'd', new Uint8Array(32)), 0, blob), '');
});
