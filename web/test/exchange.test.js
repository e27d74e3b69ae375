import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  b64urlDecode, b64urlEncode, deriveLinkKeys, finishExchange, hex, linkTranscriptHash, passwordScalar,
  scalarToBytesLE, startExchange,
} from '../src/protocol/index.js';
import { ED25519_TORSION_SUBGROUP, ed25519 } from '@noble/curves/ed25519.js';
import { scripted, vectors } from './vectors.js';

const v = vectors.exchange;

test('password scalar of the known code', () => {
  const p = vectors.password_scalar;
  assert.equal(hex(scalarToBytesLE(passwordScalar(p.code))), p.w_little_endian);
  assert.equal(passwordScalar('ab-12 cd'), passwordScalar(p.code));
});

test('the page, as the peer, sends the known message and reaches the host\'s key and link keys', () => {
  const peer = startExchange(v.code, v.room, scripted(v.peer_random_64));
  assert.equal(peer.message, v.peer_msg);
  const key = finishExchange(peer.pending, v.host_msg);
  assert.equal(hex(key), v.spake2_key);

  // The peer's view of the transcript is the host's: the order follows the
  // device ids, not who computes it.
  assert.equal(hex(linkTranscriptHash(v.room, v.peer_did, v.host_did, v.peer_msg, v.host_msg)),
    v.transcript_hash_host_view);
  const keys = deriveLinkKeys(key, v.room, v.peer_did, v.host_did, v.peer_msg, v.host_msg);
  assert.equal(hex(keys.sendKey), v.host_recv_key);
  assert.equal(hex(keys.recvKey), v.host_send_key);
});

test('either side may answer first: both reach one key; another code reaches another', () => {
  const host = startExchange(v.code, v.room, scripted(v.host_random_64));
  assert.equal(host.message, v.host_msg);
  assert.equal(hex(finishExchange(host.pending, v.peer_msg)), v.spake2_key);

  const a = startExchange('K7M2-QX9P', 'room');
  const b = startExchange('k7m2qx9p', 'room');
  const c = startExchange('K7M2-QX9Q', 'room');
  const ka = hex(finishExchange(a.pending, b.message));
  assert.equal(ka, hex(finishExchange(b.pending, a.message)));
  assert.notEqual(hex(finishExchange(c.pending, a.message)), ka);
});

test('malformed pairing messages are refused', () => {
  const good = b64urlDecode(v.host_msg);
  const withFirst = (first) => b64urlEncode(Uint8Array.of(first, ...good.subarray(1)));
  const withElement = (bytes) => b64urlEncode(Uint8Array.of(0x53, ...bytes));
  const element = (first, fill, last) => {
    const e = new Uint8Array(32).fill(fill);
    e[0] = first;
    e[31] = last;
    return e;
  };
  // A point of order 8 added to a valid element leaves the prime-order
  // subgroup: an honest peer never sends one.
  const cases = {
    padding: v.host_msg + '=',
    'too short': v.host_msg.slice(0, 43),
    'too long': b64urlEncode(Uint8Array.of(...good, 0)),
    'role A': withFirst(0x41),
    'role B': withFirst(0x42),
    'not base64url': v.host_msg.replace('U', '+'),
    'not on the curve': withElement(element(2, 0, 0)),
    'not canonical': withElement(element(0xff, 0xff, 0x7f)),
    'the neutral element': withElement(element(1, 0, 0)),
    'small order': withElement(element(0xec, 0xff, 0x7f)),
    'outside the subgroup': withElement(
      ed25519.Point.fromBytes(good.subarray(1)).add(ed25519.Point.fromHex(ED25519_TORSION_SUBGROUP[1])).toBytes()),
    // Y = w·S unblinds to the identity, which would fix K whatever x is.
    'the blinded identity': withElement(ed25519.Point.fromHex(
      '6f00dae87c1be1a73b5922ef431cd8f57879569c222d22b1cd71e8546ab8e6f1').multiply(passwordScalar(v.code)).toBytes()),
    empty: '',
  };
  for (const [name, text] of Object.entries(cases)) {
    const host = startExchange(v.code, v.room, scripted(v.host_random_64));
    assert.equal(finishExchange(host.pending, text), null, name);
  }
  const host = startExchange(v.code, v.room, scripted(v.host_random_64));
  assert.equal(hex(finishExchange(host.pending, v.peer_msg)), v.spake2_key);
});
