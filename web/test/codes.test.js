import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  b64urlDecode, b64urlEncode, CodeAlphabet, codeStrengthBits, connectUrl, deriveRoomId, encodeLabel, freshCode,
  hex, newDeviceId, normalizeCode,
} from '../src/protocol/index.js';
import { fromHex, scripted, vectors } from './vectors.js';

test('codes normalise, name their room and have the strength of the host', () => {
  for (const c of vectors.codes) {
    assert.equal(normalizeCode(c.input), c.canonical, c.input);
    assert.equal(deriveRoomId(c.input), c.room, c.input);
    assert.ok(Math.abs(codeStrengthBits(c.canonical) - c.strength_bits) < 1e-9, c.input);
  }
});

test('base64url: the host\'s texts both ways; padding, other alphabets and 4k+1 lengths refused', () => {
  for (const v of vectors.b64url_valid) {
    assert.equal(b64urlEncode(fromHex(v.hex)), v.text);
    assert.equal(hex(b64urlDecode(v.text)), v.hex);
  }
  for (const text of vectors.b64url_invalid) assert.equal(b64urlDecode(text), null, JSON.stringify(text));
  for (const v of vectors.b64url_ignored_low_bits) assert.equal(hex(b64urlDecode(v.text)), v.hex);
  assert.equal(b64urlDecode('AAé'), null);
});

test('fresh codes: XXXX-XXXX over the 31-character alphabet, no character favoured', () => {
  for (let i = 0; i < 200; ++i) {
    const code = freshCode();
    assert.match(code, /^[23456789ABCDEFGHJKMNPQRSTUVWXYZ]{4}-[23456789ABCDEFGHJKMNPQRSTUVWXYZ]{4}$/);
    assert.equal(normalizeCode(code).length, 8);
  }
  // Bytes 248 and above would skew the alphabet's first eight characters if
  // they were reduced; they are drawn again instead.
  const skewed = new Uint8Array(16).fill(255);
  const chosen = Uint8Array.from({ length: 16 }, (_, i) => i);
  assert.equal(freshCode(scripted(skewed, chosen)), '2345-6789');
  assert.equal(CodeAlphabet[30], 'Z');
  assert.equal(freshCode(scripted(Uint8Array.from({ length: 16 }, (_, i) => 30 + 31 * (i % 7)))), 'ZZZZ-ZZZZ');
});

test('device ids are 22 characters of 16 random bytes', () => {
  const did = newDeviceId(scripted('7cd3d11e87661adf84934319da9273c5'));
  assert.equal(did, 'fNPRHodmGt-Ek0MZ2pJzxQ');
  assert.equal(newDeviceId().length, 22);
  assert.notEqual(newDeviceId(), newDeviceId());
});

test('connect URL: room and did as they are, the label percent-encoded byte by byte', () => {
  assert.equal(encodeLabel('Nimbra Helper — PC (Windows)'), 'Nimbra%20Helper%20%E2%80%94%20PC%20%28Windows%29');
  assert.equal(encodeLabel('a-Z.0_~'), 'a-Z.0_~');
  assert.equal(encodeLabel('a+b'), 'a%2Bb');
  assert.equal(connectUrl('ws://h:1/ws', 'R', 'D', ''), 'ws://h:1/ws?room=R&did=D&label=');
});
