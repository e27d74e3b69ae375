// Pairing codes, the room they name and the device's own identifier.
import { blake3 } from '@noble/hashes/blake3.js';
import { b64urlEncode, defaultRandom, utf8 } from './bytes.js';

// The alphabet of fresh codes: no 0/O, 1/I/L, so a code read off a phone
// is typed right the first time.
export const CodeAlphabet = '23456789ABCDEFGHJKMNPQRSTUVWXYZ';
export const ShortCodeBits = 25;

export function normalizeCode(code) {
  let out = '';
  for (const ch of String(code)) {
    if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z')) out += ch;
    else if (ch >= 'a' && ch <= 'z') out += ch.toUpperCase();
  }
  return out;
}

export function codeStrengthBits(canonical) {
  return canonical.length * Math.log2(31);
}

// A fresh code in the form XXXX-XXXX, each character uniform over the
// alphabet (bytes of 248 and above are drawn again so none is favoured).
export function freshCode(random = defaultRandom) {
  let code = '';
  while (code.length < 9) {
    for (const b of random(16)) {
      if (b >= 248 || code.length >= 9) continue;
      if (code.length === 4) code += '-';
      code += CodeAlphabet[b % 31];
    }
  }
  return code;
}

export function kdf(context, keyMaterial) {
  return blake3(keyMaterial, { context: utf8(context), dkLen: 32 });
}

export function deriveRoomId(code) {
  return b64urlEncode(kdf('nimbra.room.v2', utf8(normalizeCode(code))));
}

export function newDeviceId(random = defaultRandom) {
  return b64urlEncode(random(16));
}
