// Per-message keys from one-way chains, and the sealed payload format.
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { kdf } from './codes.js';
import { b64urlDecode, b64urlEncode, concat, defaultRandom, fromUtf8, u32be, utf8, wipe } from './bytes.js';

export const SkipWindow = 64;
export const NonceBytes = 24;
export const TagBytes = 16;

export function chainStep(chainKey) {
  return { messageKey: kdf('nimbra.v2.msg', chainKey), nextChainKey: kdf('nimbra.v2.chain', chainKey) };
}

export function messageAad(room, did, n) {
  return concat(utf8(room), Uint8Array.of(0xff), utf8(did), Uint8Array.of(0xff), u32be(n));
}

export function sendChain(room, ownDid, sendKey) {
  return { room, did: ownDid, chainKey: sendKey, n: 0 };
}

export function recvChain(room, peerDid, recvKey) {
  return { room, did: peerDid, chainKey: recvKey, n: 0, skipped: new Map() };
}

// Seals `plaintext` (a string or bytes) on the chain and advances it.
export function sealNext(chain, plaintext, random = defaultRandom) {
  const data = typeof plaintext === 'string' ? utf8(plaintext) : plaintext;
  const { messageKey, nextChainKey } = chainStep(chain.chainKey);
  const n = chain.n;
  const nonce = random(NonceBytes);
  const sealed = xchacha20poly1305(messageKey, nonce, messageAad(chain.room, chain.did, n)).encrypt(data);
  wipe(messageKey, chain.chainKey);
  chain.chainKey = nextChainKey;
  chain.n = (n + 1) >>> 0;
  return { n, blob: b64urlEncode(concat(nonce, sealed)) };
}

function openWith(key, aad, blob) {
  const bytes = b64urlDecode(blob);
  if (bytes === null || bytes.length < NonceBytes + TagBytes) return null;
  try {
    return xchacha20poly1305(key, bytes.subarray(0, NonceBytes), aad).decrypt(bytes.subarray(NonceBytes));
  } catch {
    return null;
  }
}

// The text of a message sealed on the peer's chain at counter `m`, or null.
export function openMessage(chain, m, blob) {
  const aad = messageAad(chain.room, chain.did, m);
  let opened;
  if (chain.skipped.has(m)) {
    const key = chain.skipped.get(m);
    chain.skipped.delete(m);
    opened = openWith(key, aad, blob);
    wipe(key);
  } else {
    if (m < chain.n || m - chain.n > SkipWindow) return null;
    while (chain.n < m) {
      const { messageKey, nextChainKey } = chainStep(chain.chainKey);
      chain.skipped.set(chain.n, messageKey);
      wipe(chain.chainKey);
      chain.chainKey = nextChainKey;
      chain.n += 1;
    }
    const { messageKey, nextChainKey } = chainStep(chain.chainKey);
    opened = openWith(messageKey, aad, blob);
    wipe(messageKey);
    if (opened) {
      wipe(chain.chainKey);
      chain.chainKey = nextChainKey;
      chain.n += 1;
    } else {
      wipe(nextChainKey);
    }
  }
  return opened ? fromUtf8(opened) : null;
}
