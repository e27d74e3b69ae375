// The page: shows the code, keeps one relay connection, pairs with every
// computer in the room and sends what is typed or shared. The code stays in
// this browser; only the room it names and sealed texts reach the relay.
import { CloseReasons, connectUrl, freshCode, newDeviceId, normalizeCode, PeerSession } from '../protocol/index.js';

const CodeKey = 'nimbra.code';
const DidKey = 'nimbra.did';
const Label = 'Nimbra page';
// The host's back-off: 0.5 s doubling to 10 s, then a short pause.
const FirstBackoffMs = 500;
const MaxBackoffMs = 10000;
const ReconnectPauseMs = 150;
// A relay that stays silent this long past our ping is taken as gone.
const PingEveryMs = 20000;
const SilenceMs = 45000;
// The relay's default frame limit.
const MaxEnvelopeBytes = 1048576;

const $ = (id) => document.getElementById(id);
const ui = {
  status: $('status'), code: $('code'), pairing: $('pairing'), form: $('compose'), text: $('text'),
  send: $('send'), hint: $('hint'), sent: $('sent'), forget: $('forget'),
};

function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function store(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // Private modes may refuse storage; the page still works for this visit.
  }
}

function loadIdentity() {
  let code = stored(CodeKey);
  if (!code || normalizeCode(code).length !== 8) {
    code = freshCode();
    store(CodeKey, code);
  }
  let did = stored(DidKey);
  if (!did || !/^[A-Za-z0-9_-]{22}$/.test(did)) {
    did = newDeviceId();
    store(DidKey, did);
  }
  return { code, did };
}

// The relay of the page's own origin, unless the address names another
// (a page hosted elsewhere: ...?relay=wss://relay.example/ws).
function relayUrl() {
  const named = new URLSearchParams(location.search).get('relay');
  if (named && /^wss?:\/\//.test(named)) return named;
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
}

// What a share from another app brought (the manifest's share target opens
// /share?title=&text=&url=), once: the address is put back to /, so a reload
// does not send it again.
function takeShared() {
  if (location.pathname !== '/share') return null;
  const params = new URLSearchParams(location.search);
  const parts = ['title', 'text', 'url'].map((k) => params.get(k)).filter((v) => v && v.trim());
  for (const k of ['title', 'text', 'url']) params.delete(k);
  const rest = params.toString();
  history.replaceState(null, '', '/' + (rest ? `?${rest}` : ''));
  return parts.length > 0 ? parts.join('\n') : null;
}

class Link {
  constructor() {
    this.identity = loadIdentity();
    this.relay = relayUrl();
    this.socket = null;
    this.session = null;
    this.backoff = FirstBackoffMs;
    this.timers = [];
    this.ended = false;
    this.shared = null;
  }

  start() {
    ui.code.textContent = this.identity.code;
    this.connect();
  }

  connect() {
    this.clearTimers();
    this.session = new PeerSession({ code: this.identity.code, did: this.identity.did });
    const url = connectUrl(this.relay, this.session.room, this.identity.did, Label);
    this.show('connecting…');
    let socket;
    try {
      socket = new WebSocket(url);
    } catch {
      this.retry();
      return;
    }
    this.socket = socket;
    let heard = Date.now();
    socket.onmessage = (event) => {
      if (socket !== this.socket || typeof event.data !== 'string') return;
      heard = Date.now();
      this.receive(event.data);
    };
    socket.onclose = (event) => {
      if (socket !== this.socket) return;
      this.socket = null;
      const reason = CloseReasons.get(event.code);
      if (reason) this.end(reason);
      else this.retry();
    };
    this.timers.push(setInterval(() => {
      if (socket.readyState !== WebSocket.OPEN) return;
      if (Date.now() - heard > SilenceMs) socket.close();
      else socket.send('{"type":"ping"}');
    }, PingEveryMs));
  }

  receive(frame) {
    const { sends, events } = this.session.handle(frame);
    for (const envelope of sends) this.socket?.send(envelope);
    for (const event of events) {
      if (event.kind === 'joined') this.backoff = FirstBackoffMs;
      if (event.kind === 'terminal') {
        this.end(event.reason);
        return;
      }
      if (event.kind === 'status') this.show(event.text, 'bad');
      if (event.kind === 'refused') this.show('a computer answered with a bad pairing message', 'bad');
    }
    if (!events.some((e) => e.kind === 'status' || e.kind === 'refused')) this.showLinks();
    if (this.shared !== null && this.session.links.size > 0) {
      const text = this.shared;
      this.shared = null;
      if (this.send(text) && ui.text.value === text) ui.text.value = '';
    }
  }

  showLinks() {
    const labels = this.session.linkedLabels();
    if (labels.length > 0) this.show(`paired with ${labels.join(' · ')}`, 'ok');
    else if (this.session.pairing()) this.show('pairing…');
    else this.show('waiting for your computer');
    this.refreshControls();
  }

  refreshControls() {
    const linked = this.session !== null && this.session.links.size > 0 && this.socket?.readyState === WebSocket.OPEN;
    ui.send.disabled = !linked;
    ui.hint.textContent = linked ? '' : 'no computer linked — nothing can be sent yet';
  }

  // Seals for every linked computer and reports where the text went.
  send(text) {
    if (text.length === 0) return false;
    const labels = this.session?.linkedLabels() ?? [];
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN || labels.length === 0) {
      this.show('no computer linked — the text was not sent', 'bad');
      return false;
    }
    // The relay closes a connection that sends a larger frame; better to
    // say so than to lose the text and the connection with it. The blob is
    // base64url of nonce, sealed plaintext and tag; the other members of the
    // envelope take less than 200 bytes.
    const plainBytes = new TextEncoder().encode(JSON.stringify({ mid: 'A'.repeat(16), text })).length;
    if (Math.ceil(((plainBytes + 40) * 4) / 3) + 200 > MaxEnvelopeBytes) {
      this.show('the text is too long to send in one piece', 'bad');
      return false;
    }
    for (const envelope of this.session.seal(text)) this.socket.send(envelope);
    const item = document.createElement('li');
    item.textContent = text;
    const note = document.createElement('small');
    note.textContent = `sent to ${labels.join(' · ')} at ${new Date().toLocaleTimeString()}`;
    item.append(note);
    ui.sent.prepend(item);
    return true;
  }

  // A phone that wakes or comes back online tries at once instead of
  // sitting out the rest of a long back-off.
  wake() {
    if (this.ended || this.socket) return;
    this.backoff = FirstBackoffMs;
    this.connect();
  }

  retry() {
    this.clearTimers();
    this.session = null;
    this.show('relay unreachable — retrying', 'bad');
    this.refreshControls();
    const delay = this.backoff;
    this.backoff = Math.min(this.backoff * 2, MaxBackoffMs);
    this.timers.push(setTimeout(() => this.connect(), delay + ReconnectPauseMs));
  }

  end(reason) {
    this.clearTimers();
    this.ended = true;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    this.show(`${reason} — reload the page to try again`, 'bad');
    this.refreshControls();
  }

  // A new code is a new room: the old computer is left behind for good.
  forget() {
    store(CodeKey, null);
    store(DidKey, null);
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    this.identity = loadIdentity();
    this.backoff = FirstBackoffMs;
    this.ended = false;
    ui.sent.replaceChildren();
    this.start();
  }

  clearTimers() {
    for (const t of this.timers) {
      clearTimeout(t);
      clearInterval(t);
    }
    this.timers = [];
  }

  show(text, tone = '') {
    ui.status.textContent = text;
    ui.status.className = tone;
  }
}

const link = new Link();
link.shared = takeShared();
if (link.shared !== null) ui.text.value = link.shared;

ui.form.addEventListener('submit', (event) => {
  event.preventDefault();
  if (link.send(ui.text.value)) {
    ui.text.value = '';
    link.shared = null;
  }
  ui.text.focus();
});
ui.text.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    ui.form.requestSubmit();
  }
});
ui.forget.addEventListener('click', () => {
  if (confirm('Forget this computer? The page makes a new code; pair again with it.')) link.forget();
});
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') link.wake();
});
addEventListener('online', () => link.wake());
link.start();
