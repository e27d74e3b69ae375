#!/usr/bin/env node
// A plain relay on the `ws` package, as a yardstick for relay-load: rooms
// joined at /ws?room=&did=&label=, "joined" to the joiner and "presence"
// with the whole member list to the others, envelopes with "to" forwarded
// with "from" and "did" set, {"type":"ping"} answered with a pong, and a
// WebSocket ping to every member each --ping-interval, the usual `ws`
// heartbeat: whoever did not answer the previous one is dropped.
// --listen ADDR:PORT is honoured (port 0 picks one); nimbra-relay's other
// flags are accepted and ignored, so relay-load starts either the same way.

import { randomBytes } from 'node:crypto';
import http from 'node:http';
import { WebSocketServer } from 'ws';

function duration_ms(text) {
  const m = /^([0-9.]+)(ms|s|m)?$/.exec(text);
  if (!m) throw new Error(`bad duration ${text}`);
  return Number(m[1]) * { ms: 1, s: 1000, m: 60000 }[m[2] ?? 's'];
}

let listen = '127.0.0.1:8787';
let ping_ms = 20000;
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--listen') listen = args[++i];
  else if (args[i] === '--ping-interval') ping_ms = duration_ms(args[++i]);
  else if (args[i].startsWith('--')) i++;  // another relay's flag and its value
}
const colon = listen.lastIndexOf(':');
const host = listen.slice(0, colon).replace(/^\[(.*)\]$/, '$1');
const port = Number(listen.slice(colon + 1));

const rooms = new Map();  // room id -> Map(cid -> member socket)

const peers = (room) => [...room.values()].map((m) => ({ cid: m.cid, did: m.did, label: m.label, state: 'here' }));

function tell_others(room, except, message) {
  const text = JSON.stringify(message);
  for (const m of room.values()) if (m !== except) m.send(text);
}

function join(ws, room_id, did, label) {
  let room = rooms.get(room_id);
  if (!room) rooms.set(room_id, (room = new Map()));
  for (const m of room.values()) if (m.did === did) m.close(4001);
  ws.cid = randomBytes(16).toString('base64url');
  ws.did = did;
  ws.label = label;
  ws.alive = true;
  room.set(ws.cid, ws);
  const list = peers(room);
  ws.send(JSON.stringify({ type: 'joined', cid: ws.cid, peers: list }));
  tell_others(room, ws, { type: 'presence', peers: list });

  ws.on('pong', () => { ws.alive = true; });
  ws.on('message', (data, binary) => {
    ws.alive = true;
    if (binary) return;
    let msg;
    try { msg = JSON.parse(data); } catch { return; }
    if (msg === null || typeof msg !== 'object') return;
    if (msg.type === 'ping') {
      ws.send('{"type":"pong"}');
    } else if ((msg.type === 'text' || msg.type === 'pake') && typeof msg.to === 'string') {
      const to = room.get(msg.to);
      if (!to) return;
      delete msg.to;
      msg.from = ws.cid;
      msg.did = ws.did;
      to.send(JSON.stringify(msg));
    }
  });
  ws.on('close', () => {
    if (room.get(ws.cid) !== ws) return;
    room.delete(ws.cid);
    if (room.size === 0) rooms.delete(room_id);
    else tell_others(room, null, { type: 'presence', peers: peers(room) });
  });
}

const server = http.createServer((req, res) => res.writeHead(404).end());
const wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://relay');
  const room = url.searchParams.get('room');
  const did = url.searchParams.get('did');
  if (url.pathname !== '/ws' || !room || !did) {
    socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => join(ws, room, did, url.searchParams.get('label') ?? ''));
});

setInterval(() => {
  for (const ws of wss.clients) {
    if (!ws.alive) {
      ws.terminate();
      continue;
    }
    ws.alive = false;
    ws.ping();
  }
}, ping_ms).unref();

server.listen(port, host, () => {
  const a = server.address();
  process.stderr.write(`listening on ${a.family === 'IPv6' ? `[${a.address}]` : a.address}:${a.port}\n`);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    for (const ws of wss.clients) ws.terminate();
    process.exit(0);
  });
}
