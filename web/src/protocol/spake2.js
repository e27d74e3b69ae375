// SPAKE2, symmetric role, over Ed25519: the code is the password, the room
// the identity. Nothing here ever leaves the device except the message.
import { ed25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { normalizeCode } from './codes.js';
import { b64urlDecode, b64urlEncode, compareBytes, concat, defaultRandom, utf8, wipe } from './bytes.js';

const Point = ed25519.Point;
const L = Point.Fn.ORDER;
const RoleSymmetric = 0x53;
const S = Point.fromHex('6f00dae87c1be1a73b5922ef431cd8f57879569c222d22b1cd71e8546ab8e6f1');

function bigFromBytesBE(bytes) {
  let v = 0n;
  for (const b of bytes) v = (v << 8n) | BigInt(b);
  return v;
}

function bigFromBytesLE(bytes) {
  let v = 0n;
  for (let i = bytes.length - 1; i >= 0; --i) v = (v << 8n) | BigInt(bytes[i]);
  return v;
}

export function scalarToBytesLE(s) {
  const out = new Uint8Array(32);
  for (let i = 0; i < 32; ++i) {
    out[i] = Number(s & 0xffn);
    s >>= 8n;
  }
  return out;
}

// The scalar form of zero is refused by the library's multiply; the
// identity is the right answer for it.
function times(point, scalar) {
  return scalar === 0n ? Point.ZERO : point.multiply(scalar);
}

export function passwordScalar(code) {
  const okm = hkdf(sha256, utf8(normalizeCode(code)), undefined, utf8('SPAKE2 pw'), 48);
  const w = bigFromBytesBE(okm) % L;
  wipe(okm);
  return w;
}

// Begins an exchange: { message, pending }. `pending` goes to finishExchange
// with the peer's answer.
export function startExchange(code, room, random = defaultRandom) {
  const password = utf8(normalizeCode(code));
  const w = passwordScalar(code);
  const seed = random(64);
  const x = bigFromBytesLE(seed) % L;
  wipe(seed);
  const X = times(Point.BASE, x).add(times(S, w)).toBytes();
  const message = b64urlEncode(concat(Uint8Array.of(RoleSymmetric), X));
  return { message, pending: { x, w, password, identity: utf8(room), X, message } };
}

// The element a pairing message carries, or null when the message is not a
// well-formed symmetric-role message.
export function decodePairingMessage(text) {
  const bytes = b64urlDecode(text);
  if (bytes === null || bytes.length !== 33 || bytes[0] !== RoleSymmetric) return null;
  const encoding = bytes.slice(1);
  let point;
  try {
    point = Point.fromBytes(encoding);
  } catch {
    return null;
  }
  // Small-order points and points outside the prime-order subgroup never
  // come from an honest peer, and each would let an attacker steer K.
  if (point.isSmallOrder() || !point.isTorsionFree()) return null;
  return { point, encoding };
}

// The 32-byte SPAKE2 key, or null when the peer's message is refused.
export function finishExchange(pending, peerMessage) {
  const Y = decodePairingMessage(peerMessage);
  if (Y === null) return null;
  const unblinded = times(Y.point.subtract(times(S, pending.w)), pending.x);
  // Y = w·S would make K the identity whatever x is.
  if (unblinded.is0()) return null;
  const K = unblinded.toBytes();
  const [first, second] = compareBytes(pending.X, Y.encoding) < 0 ? [pending.X, Y.encoding] : [Y.encoding, pending.X];
  const transcript = concat(sha256(pending.password), sha256(pending.identity), first, second, K);
  const key = sha256(transcript);
  wipe(K, transcript);
  pending.x = 0n;
  return key;
}
