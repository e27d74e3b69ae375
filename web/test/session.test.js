import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fromUtf8, openMessage, PeerSession, recvChain } from '../src/protocol/index.js';
import { fromHex, scripted, vectors } from './vectors.js';

const v = vectors.exchange;
const HostCid = 'hostConnection';
const OwnCid = 'pageConnection';
const host = (extra = {}) => ({ cid: HostCid, did: v.host_did, label: 'Nimbra Helper — PC', state: 'here', ...extra });
const frame = (object) => JSON.stringify(object);

// The page with the known device id and randomness, so its messages are the
// known ones.
function page(...moreRandom) {
  return new PeerSession({ code: 'ab12-cd', did: v.peer_did, random: scripted(v.peer_random_64, ...moreRandom) });
}

function openOnHost(envelope) {
  const e = JSON.parse(envelope);
  const chain = recvChain(v.room, v.peer_did, fromHex(v.host_recv_key));
  return { envelope: e, plaintext: openMessage(chain, e.n, e.blob) };
}

test('joins, pairs with the host in the room and seals texts the host opens', () => {
  const s = page('000000000000000000000000', '11'.repeat(24));
  assert.equal(s.room, v.room);
  const joined = s.handle(frame({ type: 'joined', cid: OwnCid, peers: [{ cid: OwnCid, did: v.peer_did, state: 'here' }, host()] }));
  assert.deepEqual(joined.sends, [`{"msg":"${v.peer_msg}","to":"${HostCid}","type":"pake"}`]);
  assert.deepEqual(s.seal('nobody yet'), [], 'nothing is sealed before a link');
  assert.ok(s.pairing());

  const linked = s.handle(frame({ type: 'pake', from: HostCid, did: v.host_did, msg: v.host_msg }));
  assert.deepEqual(linked.sends, []);
  assert.deepEqual(linked.events, [{ kind: 'linked', cid: HostCid, label: 'Nimbra Helper — PC' }]);
  assert.deepEqual(s.linkedLabels(), ['Nimbra Helper — PC']);

  const [envelope] = s.seal('héllo\nwörld 🎉');
  const { envelope: e, plaintext } = openOnHost(envelope);
  assert.deepEqual(Object.keys(e), ['blob', 'n', 'to', 'type']);
  assert.equal(e.n, 0);
  assert.equal(e.to, HostCid);
  assert.equal(plaintext, '{"mid":"AAAAAAAAAAAAAAAA","text":"héllo\\nwörld 🎉"}');
  assert.equal(fromUtf8(new TextEncoder().encode(plaintext)), plaintext);

  // A repeated pake after the link changes nothing.
  assert.deepEqual(s.handle(frame({ type: 'pake', from: HostCid, did: v.host_did, msg: v.host_msg })), { sends: [], events: [] });
  assert.equal(s.links.size, 1);
});

test('a host that speaks first is answered, then linked at once', () => {
  const s = page();
  s.handle(frame({ type: 'joined', cid: OwnCid, peers: [] }));
  const out = s.handle(frame({ type: 'pake', from: HostCid, did: v.host_did, msg: v.host_msg }));
  assert.deepEqual(out.sends, [`{"msg":"${v.peer_msg}","to":"${HostCid}","type":"pake"}`]);
  assert.deepEqual(out.events, [{ kind: 'linked', cid: HostCid, label: 'device' }]);
  // A later listing brings the label.
  s.handle(frame({ type: 'presence', peers: [host()] }));
  assert.deepEqual(s.linkedLabels(), ['Nimbra Helper — PC']);
});

test('pairs with every host in the room; one that leaves is forgotten', () => {
  const s = new PeerSession({ code: 'AB12CD' });
  const out = s.handle(frame({ type: 'joined', cid: OwnCid, peers: [host(), host({ cid: 'second', did: 'otherHost' }), host({ cid: 'gone', state: 'left' })] }));
  assert.deepEqual(out.sends.map((e) => JSON.parse(e).to), [HostCid, 'second']);
  s.handle(frame({ type: 'presence', peers: [host({ cid: 'second', did: 'otherHost' })] }));
  assert.deepEqual([...s.pending.keys()], ['second']);
  assert.equal(s.peers.has(HostCid), false);
  // Back with a new connection, it is paired afresh.
  const back = s.handle(frame({ type: 'presence', peers: [host({ cid: 'third' })] }));
  assert.deepEqual(back.sends.map((e) => JSON.parse(e).to), ['third']);
});

test('a refused pairing message links nothing and is not retried on that connection', () => {
  const s = page();
  s.handle(frame({ type: 'joined', cid: OwnCid, peers: [host()] }));
  const bad = s.handle(frame({ type: 'pake', from: HostCid, did: v.host_did, msg: v.host_msg.slice(0, 43) }));
  assert.deepEqual(bad.events, [{ kind: 'refused', cid: HostCid }]);
  assert.deepEqual(s.handle(frame({ type: 'presence', peers: [host()] })).sends, []);
  assert.deepEqual(s.handle(frame({ type: 'pake', from: HostCid, did: v.host_did, msg: v.host_msg })).events, []);
  assert.equal(s.links.size, 0);
});

test('malformed frames and envelopes are ignored; the relay\'s error codes', () => {
  const s = new PeerSession({ code: 'AB12CD' });
  const none = { sends: [], events: [] };
  for (const f of ['not json', '[]', 'null', '{"type":"pake","from":"x","did":"","msg":"m"}', '{"type":7}',
    '{"type":"joined","cid":"c","peers":[1,{"cid":"x","state":"here"}]}'.replace('joined', 'presence')]) {
    const out = s.handle(f);
    assert.deepEqual(out.sends, none.sends, f);
  }
  assert.deepEqual(s.handle('{"type":"error","code":"expired","message":"m"}').events, [{ kind: 'terminal', reason: 'code expired' }]);
  assert.deepEqual(s.handle('{"type":"error","code":"tookover"}').events, [{ kind: 'terminal', reason: 'this device connected elsewhere' }]);
  assert.deepEqual(s.handle('{"type":"error","code":"4002","message":"slow down"}').events, [{ kind: 'status', text: 'slow down' }]);
  assert.deepEqual(s.handle('{"type":"error","code":"x"}').events, [{ kind: 'status', text: 'error' }]);
});
