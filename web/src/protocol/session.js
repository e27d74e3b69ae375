// The page's side of one relay connection: follows the room's members, pairs
// with every computer in it and seals texts for each linked one. Pure: it
// takes frames and gives envelopes to send, so Node runs it as the page does.
import { b64urlEncode, defaultRandom } from './bytes.js';
import { recvChain, sendChain, sealNext } from './chain.js';
import { deriveRoomId, newDeviceId } from './codes.js';
import { deriveLinkKeys } from './keys.js';
import { finishExchange, startExchange } from './spake2.js';

// Limits the host keeps too: a room never holds more members, and longer
// identifiers are not the relay's.
const MaxPeers = 64;
const MaxIdBytes = 256;
const MaxLabelChars = 128;
const MidBytes = 12;

// Close codes and "error" codes with which the relay ends a membership for
// good; reconnecting would only be refused again.
export const CloseReasons = new Map([
  [4001, 'this device connected elsewhere'],
  [4002, 'removed from the room'],
  [4003, 'code expired'],
]);
export const ErrorReasons = new Map([
  ['tookover', 'this device connected elsewhere'],
  ['removed', 'removed from the room'],
  ['expired', 'code expired'],
]);

// Each byte outside A-Z a-z 0-9 - . _ ~ as %XX, upper-case hex.
export function encodeLabel(label) {
  let out = '';
  for (const b of new TextEncoder().encode(label)) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-._~]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

export function connectUrl(relay, room, did, label) {
  return `${relay}?room=${room}&did=${did}&label=${encodeLabel(label)}`;
}

export function pakeEnvelope(msg, to) {
  return JSON.stringify({ msg, to, type: 'pake' });
}

export function textEnvelope(blob, n, to) {
  return JSON.stringify({ blob, n, to, type: 'text' });
}

function str(object, name) {
  const v = object?.[name];
  return typeof v === 'string' ? v : null;
}

function parse(frame) {
  try {
    const v = JSON.parse(frame);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

export class PeerSession {
  // One per connection: a reconnect starts a new one, so every pairing is
  // fresh, as on the host.
  constructor({ code, did = newDeviceId(), random = defaultRandom }) {
    this.code = code;
    this.did = did;
    this.room = deriveRoomId(code);
    this.random = random;
    this.joined = false;
    this.ownCid = null;
    this.peers = new Map(); // cid -> { did, label }
    this.started = new Set();
    this.pending = new Map(); // cid -> SPAKE2 state
    this.links = new Map(); // cid -> { send, recv }
  }

  // What one frame from the relay asks for: { sends, events }. Events are
  // { kind: 'joined' | 'linked' | 'refused' | 'status' | 'terminal', ... }.
  handle(frame) {
    const out = { sends: [], events: [] };
    const envelope = parse(frame);
    if (envelope === null) return out;
    switch (str(envelope, 'type')) {
      case 'joined':
        this.joined = true;
        this.ownCid = str(envelope, 'cid');
        for (const peer of this.#listed(envelope)) {
          if (peer.did !== null) this.#start(peer.cid, peer.did, peer.label, out);
        }
        out.events.push({ kind: 'joined' });
        break;
      case 'presence': {
        const listed = this.#listed(envelope);
        const here = new Set(listed.map((p) => p.cid));
        for (const cid of new Set([...this.started, ...this.peers.keys(), ...this.links.keys()])) {
          if (!here.has(cid)) this.#forget(cid);
        }
        for (const peer of listed) {
          if (peer.did === null || peer.label === null) continue;
          if (!this.#start(peer.cid, peer.did, peer.label, out)) {
            const known = this.peers.get(peer.cid);
            if (known) known.label = peer.label.slice(0, MaxLabelChars);
          }
        }
        out.events.push({ kind: 'presence' });
        break;
      }
      case 'pake': {
        const from = str(envelope, 'from') ?? '';
        const did = str(envelope, 'did') ?? '';
        const msg = str(envelope, 'msg') ?? '';
        if (!from || !did || !msg || from.length > MaxIdBytes || did.length > MaxIdBytes) break;
        this.#start(from, did, null, out);
        this.#finish(from, did, msg, out);
        break;
      }
      case 'error': {
        const code = str(envelope, 'code') ?? '';
        if (ErrorReasons.has(code)) {
          out.events.push({ kind: 'terminal', reason: ErrorReasons.get(code) });
        } else {
          out.events.push({ kind: 'status', text: str(envelope, 'message') ?? 'error' });
        }
        break;
      }
      default:
        break;
    }
    return out;
  }

  // Labels of the computers a text would reach now.
  linkedLabels() {
    return [...this.links.keys()].map((cid) => this.peers.get(cid)?.label ?? 'device');
  }

  // Whether an exchange is under way with someone who has not answered yet.
  pairing() {
    return this.pending.size > 0;
  }

  // One "text" envelope for each linked computer; none when nobody is linked.
  seal(text) {
    if (this.links.size === 0) return [];
    const plaintext = JSON.stringify({ mid: b64urlEncode(this.random(MidBytes)), text });
    const sends = [];
    for (const [cid, link] of this.links) {
      const { n, blob } = sealNext(link.send, plaintext, this.random);
      sends.push(textEnvelope(blob, n, cid));
    }
    return sends;
  }

  #listed(envelope) {
    const peers = Array.isArray(envelope.peers) ? envelope.peers : [];
    const out = [];
    for (const record of peers) {
      if (out.length >= MaxPeers) break;
      if (str(record, 'state') !== 'here') continue;
      const cid = str(record, 'cid');
      if (cid === null || cid.length > MaxIdBytes) continue;
      out.push({ cid, did: str(record, 'did'), label: str(record, 'label') });
    }
    return out;
  }

  #start(cid, did, label, out) {
    if (this.ownCid !== null && cid === this.ownCid) return false;
    const known = this.peers.get(cid);
    if (!known) this.peers.set(cid, { did, label: label === null ? 'device' : label.slice(0, MaxLabelChars) });
    else if (label !== null) known.label = label.slice(0, MaxLabelChars);
    if (this.started.has(cid)) return false;
    this.started.add(cid);
    const { message, pending } = startExchange(this.code, this.room, this.random);
    this.pending.set(cid, pending);
    out.sends.push(pakeEnvelope(message, cid));
    return true;
  }

  #finish(cid, did, msg, out) {
    const pending = this.pending.get(cid);
    if (!pending) return;
    this.pending.delete(cid);
    const key = finishExchange(pending, msg);
    if (key === null) {
      out.events.push({ kind: 'refused', cid });
      return;
    }
    const { sendKey, recvKey } = deriveLinkKeys(key, this.room, this.did, did, pending.message, msg);
    key.fill(0);
    this.links.set(cid, { send: sendChain(this.room, this.did, sendKey), recv: recvChain(this.room, did, recvKey) });
    out.events.push({ kind: 'linked', cid, label: this.peers.get(cid)?.label ?? 'device' });
  }

  #forget(cid) {
    this.peers.delete(cid);
    this.started.delete(cid);
    this.pending.delete(cid);
    this.links.delete(cid);
  }
}
