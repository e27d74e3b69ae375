// The two chain keys of a link, bound to the room, both devices and both
// pairing messages.
import { blake3 } from '@noble/hashes/blake3.js';
import { expand, extract } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { compareBytes, u32be, utf8, wipe } from './bytes.js';

export function linkTranscriptHash(room, ownDid, peerDid, ownMsg, peerMsg) {
  const ownLow = compareBytes(utf8(ownDid), utf8(peerDid)) < 0;
  const [lowDid, lowMsg, highDid, highMsg] = ownLow
    ? [ownDid, ownMsg, peerDid, peerMsg]
    : [peerDid, peerMsg, ownDid, ownMsg];
  const h = blake3.create();
  for (const item of [room, lowDid, highDid, lowMsg, highMsg]) {
    const bytes = utf8(item);
    h.update(u32be(bytes.length));
    h.update(bytes);
  }
  return h.digest();
}

// { sendKey, recvKey } for the own side; the side with the strictly smaller
// device id sends on a2b.
export function deriveLinkKeys(spake2Key, room, ownDid, peerDid, ownMsg, peerMsg) {
  const salt = linkTranscriptHash(room, ownDid, peerDid, ownMsg, peerMsg);
  const prk = extract(sha256, spake2Key, salt);
  const a2b = expand(sha256, prk, utf8('nimbra.v2.a2b'), 32);
  const b2a = expand(sha256, prk, utf8('nimbra.v2.b2a'), 32);
  wipe(prk);
  const ownIsA = compareBytes(utf8(ownDid), utf8(peerDid)) < 0;
  return ownIsA ? { sendKey: a2b, recvKey: b2a } : { sendKey: b2a, recvKey: a2b };
}
