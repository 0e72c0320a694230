// The test viewer: joins a host through the signalling test server, shows relay frames (WebCodecs)
// and the WebRTC video, sends input and viewer messages, and reports what it saw in
// window.tovrexStats for the tests.
//
// The panels below the picture drive the host's tools as a person would: chat, files, terminal,
// monitors and cursor, and show the host's statistics; they show the host's replies in its own text.
//
// Query string: id, password, owner=<the server's owner secret>, autojoin=1, forceRelay=1,
// as=<viewer id>, ice=<JSON iceServers for this page>, policy=relay, answer=0 (never answer offers),
// rtcok=0 (never send "rtc-ok"), rtcbad=<ms without direct frames before "rtc-bad", 0 = never>,
// ping=<ms, 0 = off>, hello=0.
'use strict';

const query = new URLSearchParams(location.search);
const opt = {
  autojoin: query.get('autojoin') === '1',
  forceRelay: query.get('forceRelay') === '1',
  as: query.get('as') || '',
  ice: parseJson(query.get('ice') || '[]') || [],
  policy: query.get('policy') === 'relay' ? 'relay' : 'all',
  answer: query.get('answer') !== '0',
  rtcok: query.get('rtcok') !== '0',
  rtcbadMs: Number(query.get('rtcbad') || 0),
  pingMs: query.has('ping') ? Number(query.get('ping')) : 1000,
  hello: query.get('hello') !== '0',
};

const stats = {
  state: 'idle', // idle, connecting, joined, closed
  viewerId: '',
  reject: '',
  waiting: false,
  serverErrors: [],
  closeCode: 0,
  endReason: '', // why the connection ended, as the page shows it
  relayStarted: false,
  relayFrames: 0,
  relayKeyFrames: 0,
  relayBytes: 0,
  relayFramesDecoded: 0,
  relayDecodeErrors: 0,
  lastRelayTimestampUs: 0,
  relaySize: null,
  otherBinary: [], // binary payloads that are not relay frames: [kind, size]
  offers: 0,
  offerSdp: '',
  answersSent: 0,
  pcState: '',
  iceState: '',
  rtcTrack: null, // {trackId, streamId}
  rtcFramesReceived: 0,
  rtcFramesDecoded: 0,
  rtcKeyFramesDecoded: 0,
  rtcPliSent: 0,
  rtcFirSent: 0,
  rtcNackSent: 0,
  rtcPacketsLost: 0,
  rtcSize: null,
  rtcPair: null, // {local, remote} candidate types
  rtcOkSent: false,
  rtcBadSent: false,
  dcState: '',
  dcMessages: [],
  pongs: 0,
  lastPong: null,
  monitors: null,
  notices: [],
  bye: false,
  hmsgs: [], // the last 300 host messages ("data" of "hmsg")
  hmsgCount: 0,
  inputsSent: 0,
  cursorShapes: 0, // "cursor-shape" messages
  cursor: null, // the last one: {hidden} or {w, h, hx, hy, scale, decodedW, decodedH, shape}
  cursorErrors: [],
};
window.tovrexStats = stats;

const statusEl = document.getElementById('status');
const endedEl = document.getElementById('ended');
const video = document.getElementById('video');
const canvas = document.getElementById('relay');
const screenEl = document.getElementById('screen');
const ctx2d = canvas.getContext('2d');

let ws = null;
let pc = null;
let channel = null;
let decoder = null;
let decoderWaitsForKey = true;
let pingTimer = null;
let statsTimer = null;
let rtcBadTimer = null;
let helloSent = false;

function parseJson(text) {
  try { return JSON.parse(text); } catch { return undefined; }
}
function show(text) { statusEl.textContent = text; }
function send(obj) {
  if (ws && ws.readyState === WebSocket.OPEN) {
    ws.send(JSON.stringify(obj));
    return true;
  }
  return false;
}
function sendVmsg(data) { return send({ type: 'vmsg', data }); }

// ---- joining

function join(id, password, forceRelay, secret) {
  if (ws) {
    const old = ws;
    ws = null;
    old.onclose = null;
    old.close(1000);
  }
  endSession();
  stats.state = 'connecting';
  stats.endReason = '';
  stats.reject = '';
  stats.bye = false;
  endedEl.textContent = '';
  helloSent = false;
  show('connecting');
  const socket = new WebSocket(`ws://${location.host}/viewer`);
  ws = socket;
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    const msg = { type: 'join', id: String(id), password: String(password) };
    if (forceRelay) msg.forceRelay = true;
    if (opt.as) msg.as = opt.as;
    if (secret) msg.secret = String(secret);
    socket.send(JSON.stringify(msg));
  };
  socket.onmessage = (e) => {
    if (typeof e.data === 'string') onServerText(e.data);
    else onBinary(new Uint8Array(e.data));
  };
  socket.onclose = (e) => {
    if (ws !== socket) return;
    stats.state = 'closed';
    stats.closeCode = e.code;
    show('disconnected');
    ended(`the server closed the connection (${e.code}${e.reason ? ': ' + e.reason : ''})`);
    endSession();
  };
}

// Why the connection ended, kept on the page until the next join: the first reason wins.
function ended(reason) {
  if (stats.endReason) return;
  stats.endReason = reason;
  endedEl.textContent = `connection ended: ${reason}`;
}

// The picture and the session's timers go with the session.
function endSession() {
  if (pingTimer) clearInterval(pingTimer);
  pingTimer = null;
  if (statsTimer) clearInterval(statsTimer);
  statsTimer = null;
  if (rtcBadTimer) clearTimeout(rtcBadTimer);
  rtcBadTimer = null;
  if (pc) pc.close();
  pc = null;
  channel = null;
  if (decoder && decoder.state !== 'closed') decoder.close();
  decoder = null;
  decoderWaitsForKey = true;
  video.srcObject = null;
  ctx2d.clearRect(0, 0, canvas.width, canvas.height);
  screenEl.style.cursor = '';
  if (typeof panelsSessionEnded === 'function') panelsSessionEnded();
}

function onServerText(text) {
  const msg = parseJson(text);
  if (!msg || typeof msg !== 'object') return;
  switch (msg.type) {
    case 'joined':
      stats.state = 'joined';
      stats.viewerId = msg.viewer;
      show(`joined as ${msg.viewer}`);
      break;
    case 'error':
      stats.serverErrors.push(msg);
      show(`server: ${msg.message || msg.code}`);
      ended(`server: ${msg.message || msg.code}`);
      break;
    case 'reject':
      stats.reject = String(msg.reason || '');
      show(`rejected: ${stats.reject}`);
      ended(`rejected: ${stats.reject}`);
      break;
    case 'waiting':
      stats.waiting = true;
      show('waiting for the person at the computer');
      break;
    case 'relay-start':
      stats.relayStarted = true;
      sessionStarted();
      break;
    case 'offer':
      stats.offers++;
      stats.offerSdp = String(msg.sdp || '');
      sessionStarted();
      if (opt.answer) answerOffer(stats.offerSdp).catch((err) => show(`answer failed: ${err}`));
      break;
    case 'hmsg':
      onHostMessage(msg.data);
      break;
    default:
      break;
  }
}

function sessionStarted() {
  if (helloSent) return;
  helloSent = true;
  if (opt.hello) sendVmsg({ t: 'hello' });
  if (opt.pingMs > 0 && !pingTimer) {
    pingTimer = setInterval(() => sendVmsg({ t: 'ping', ts: performance.now() }), opt.pingMs);
  }
}

function onHostMessage(data) {
  if (!data || typeof data !== 'object') return;
  stats.hmsgCount++;
  stats.hmsgs.push(data);
  if (stats.hmsgs.length > 300) stats.hmsgs.shift();
  const panelTook = panelsHostMessage(data);
  if (!panelTook && typeof data.t === 'string' && data.t.startsWith('file')) fileMessages.push(data);
  if (typeof data.t === 'string' && data.t.startsWith('term-')) {
    termMessages.push({ m: data, at: performance.now() });
    if (termMessages.length > 5000) termMessages.shift();
  }
  switch (data.t) {
    case 'pong':
      stats.pongs++;
      stats.lastPong = data;
      break;
    case 'monitors':
      stats.monitors = data;
      break;
    case 'notice':
      stats.notices.push(data.text);
      break;
    case 'bye':
      stats.bye = true;
      ended('the host ended the session ("bye")');
      show('session ended');
      endSession();
      break;
    case 'cursor-shape':
      onCursorShape(data);
      break;
    default:
      break;
  }
}

// ---- the host's cursor, drawn by the page when it asked for that with {t: 'cursor', local: true}

async function onCursorShape(data) {
  const shape = ++stats.cursorShapes;
  if (data.hidden === true) {
    screenEl.style.cursor = 'none';
    stats.cursor = { hidden: true, shape };
    return;
  }
  try {
    const bytes = Uint8Array.from(atob(String(data.png)), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const decodedW = bitmap.width;
    const decodedH = bitmap.height;
    bitmap.close();
    const hx = Number(data.hx) || 0;
    const hy = Number(data.hy) || 0;
    screenEl.style.cursor = `url(data:image/png;base64,${data.png}) ${hx} ${hy}, auto`;
    stats.cursor = { w: data.w, h: data.h, hx, hy, scale: data.scale, decodedW, decodedH, shape };
  } catch (err) {
    stats.cursorErrors.push(String(err));
  }
}

// ---- relay frames: [1][key flag][u64 LE microseconds][Annex-B access unit]

function codecFromSps(au) {
  for (let i = 0; i + 4 < au.length; i++) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1 && (au[i + 3] & 0x1f) === 7 && i + 6 < au.length) {
      const hex = (b) => b.toString(16).padStart(2, '0');
      return `avc1.${hex(au[i + 4])}${hex(au[i + 5])}${hex(au[i + 6])}`;
    }
  }
  return 'avc1.42c01f';
}

function makeDecoder(codec) {
  const d = new VideoDecoder({
    output: (frame) => {
      stats.relayFramesDecoded++;
      stats.relaySize = { w: frame.displayWidth, h: frame.displayHeight };
      if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
        canvas.width = frame.displayWidth;
        canvas.height = frame.displayHeight;
      }
      ctx2d.drawImage(frame, 0, 0);
      frame.close();
    },
    error: () => {
      stats.relayDecodeErrors++;
      decoder = null;
      decoderWaitsForKey = true;
    },
  });
  // No description: the access units stay in Annex-B form.
  d.configure({ codec, optimizeForLatency: true });
  return d;
}

function onBinary(bytes) {
  if (bytes.length < 1) return;
  if (bytes[0] === 2 && bytes.length >= 5) return onFileChunk(bytes);
  if (bytes[0] !== 1 || bytes.length < 11) {
    stats.otherBinary.push([bytes[0], bytes.length]);
    if (stats.otherBinary.length > 100) stats.otherBinary.shift();
    return;
  }
  const key = bytes[1] === 1;
  const view = new DataView(bytes.buffer, bytes.byteOffset + 2, 8);
  const ts = Number(view.getBigUint64(0, true));
  const au = bytes.subarray(10);
  stats.relayFrames++;
  stats.relayBytes += au.length;
  stats.lastRelayTimestampUs = ts;
  if (key) stats.relayKeyFrames++;
  if (!stats.relayStarted) stats.relayStarted = true;
  if (decoderWaitsForKey && !key) return;
  try {
    if (!decoder || decoder.state === 'closed') decoder = makeDecoder(codecFromSps(au));
    decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: ts, data: au }));
    decoderWaitsForKey = false;
  } catch {
    stats.relayDecodeErrors++;
    decoder = null;
    decoderWaitsForKey = true;
  }
}

// ---- WebRTC: answer once our own gathering is complete (the host takes no trickle)

function waitForGathering(peer, ms) {
  if (peer.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    peer.addEventListener('icegatheringstatechange', () => {
      if (peer.iceGatheringState === 'complete') {
        clearTimeout(timer);
        resolve();
      }
    });
  });
}

async function answerOffer(sdp) {
  if (pc) pc.close();
  const peer = new RTCPeerConnection({ iceServers: opt.ice, iceTransportPolicy: opt.policy, bundlePolicy: 'max-bundle' });
  pc = peer;
  peer.onconnectionstatechange = () => { stats.pcState = peer.connectionState; };
  peer.oniceconnectionstatechange = () => { stats.iceState = peer.iceConnectionState; };
  peer.ontrack = (e) => {
    const stream = e.streams[0] || new MediaStream([e.track]);
    stats.rtcTrack = { trackId: e.track.id, streamId: e.streams[0] ? e.streams[0].id : '' };
    video.srcObject = stream;
    video.play().catch(() => {});
    if (opt.rtcbadMs > 0 && !rtcBadTimer) {
      rtcBadTimer = setTimeout(() => {
        if (stats.rtcFramesDecoded === 0 && !stats.rtcOkSent && !stats.rtcBadSent) {
          stats.rtcBadSent = true;
          sendVmsg({ t: 'rtc-bad' });
        }
      }, opt.rtcbadMs);
    }
  };
  peer.ondatachannel = (e) => {
    if (e.channel.label !== 'input') return;
    channel = e.channel;
    stats.dcState = channel.readyState;
    channel.onopen = () => { stats.dcState = 'open'; };
    channel.onclose = () => { stats.dcState = 'closed'; };
    channel.onmessage = (m) => {
      stats.dcMessages.push(typeof m.data === 'string' ? m.data : `[binary ${m.data.byteLength || m.data.size}]`);
    };
  };
  await peer.setRemoteDescription({ type: 'offer', sdp });
  await peer.setLocalDescription(await peer.createAnswer());
  await waitForGathering(peer, 5000);
  if (pc !== peer) return;
  send({ type: 'answer', sdp: peer.localDescription.sdp });
  stats.answersSent++;
  if (!statsTimer) statsTimer = setInterval(readRtcStats, 250);
}

async function readRtcStats() {
  if (!pc) return;
  const report = await pc.getStats();
  const byId = new Map();
  report.forEach((s) => byId.set(s.id, s));
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      stats.rtcFramesReceived = s.framesReceived || 0;
      stats.rtcFramesDecoded = s.framesDecoded || 0;
      stats.rtcKeyFramesDecoded = s.keyFramesDecoded || 0;
      stats.rtcPliSent = s.pliCount || 0;
      stats.rtcFirSent = s.firCount || 0;
      stats.rtcNackSent = s.nackCount || 0;
      stats.rtcPacketsLost = s.packetsLost || 0;
      if (s.frameWidth) stats.rtcSize = { w: s.frameWidth, h: s.frameHeight };
    }
    if (s.type === 'transport' && s.selectedCandidatePairId) {
      const pair = byId.get(s.selectedCandidatePairId);
      const local = pair && byId.get(pair.localCandidateId);
      const remote = pair && byId.get(pair.remoteCandidateId);
      if (local && remote) stats.rtcPair = { local: local.candidateType, remote: remote.candidateType };
    }
  });
  if (stats.rtcFramesDecoded > 0 && opt.rtcok && !stats.rtcOkSent && !stats.rtcBadSent) {
    stats.rtcOkSent = true;
    sendVmsg({ t: 'rtc-ok' });
  }
}

// ---- input: on the data channel when it is open, else through the server

function sendInput(data, via) {
  stats.inputsSent++;
  if (via !== 'ws' && channel && channel.readyState === 'open') {
    channel.send(JSON.stringify(data));
    return 'dc';
  }
  return send({ type: 'input', data }) ? 'ws' : '';
}

function fractions(e) {
  const r = screenEl.getBoundingClientRect();
  const clamp = (v) => Math.min(1, Math.max(0, v));
  return { x: clamp((e.clientX - r.left) / r.width), y: clamp((e.clientY - r.top) / r.height) };
}
screenEl.addEventListener('mousemove', (e) => sendInput(Object.assign({ t: 'mm' }, fractions(e))));
screenEl.addEventListener('mousedown', (e) => {
  screenEl.focus();
  sendInput({ t: 'md', b: e.button });
});
screenEl.addEventListener('mouseup', (e) => sendInput({ t: 'mu', b: e.button }));
screenEl.addEventListener('contextmenu', (e) => e.preventDefault());
screenEl.addEventListener('wheel', (e) => {
  e.preventDefault();
  if (e.deltaY !== 0) sendInput({ t: 'wh', dy: e.deltaY > 0 ? 1 : -1 });
}, { passive: false });
screenEl.addEventListener('keydown', (e) => {
  e.preventDefault();
  sendInput({ t: 'kd', k: e.keyCode });
});
screenEl.addEventListener('keyup', (e) => {
  e.preventDefault();
  sendInput({ t: 'ku', k: e.keyCode });
});
screenEl.addEventListener('paste', (e) => {
  const text = e.clipboardData && e.clipboardData.getData('text');
  if (text) sendInput({ t: 'txt', s: text });
});

// ---- for the tests

// ---- file transfer: binary chunks of kind 2, the transfer id (32-bit little-endian), the bytes

const fileMessages = []; // host messages whose "t" begins with "file", taken by nextFileMessage
const termMessages = []; // {m, at}: host messages whose "t" begins with "term-" and when they came
const fileDownloads = new Map(); // id -> received chunks

function onFileChunk(bytes) {
  const id = new DataView(bytes.buffer, bytes.byteOffset + 1, 4).getUint32(0, true);
  if (panelChunk(id, bytes)) return;
  const parts = fileDownloads.get(id);
  if (parts) parts.push(bytes.slice(5));
}

// The first message of queue that pred accepts, taken out of it; null after timeoutMs.
function nextMessage(queue, pred, timeoutMs = 60000) {
  return new Promise((resolve) => {
    const start = Date.now();
    const poll = () => {
      const i = queue.findIndex(pred);
      if (i >= 0) return resolve(queue.splice(i, 1)[0]);
      if (Date.now() - start > timeoutMs) return resolve(null);
      setTimeout(poll, 2);
    };
    poll();
  });
}

const nextFileMessage = (pred, timeoutMs) => nextMessage(fileMessages, pred, timeoutMs);

async function sha256Hex(bytes) {
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// The same bytes for the same seed (xorshift32), so the test can make them too.
function seededBytes(size, seed) {
  const bytes = new Uint8Array(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    bytes[i] = x & 0xff;
  }
  return bytes;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Uploads size seeded bytes as name (into dir when given); resolves with the host's last reply.
window.tovrexFilePut = async (id, name, size, seed, dir, chunkSize = 65536) => {
  const bytes = seededBytes(size, seed);
  const put = { t: 'file-put', id, name, size };
  if (dir) put.dir = dir;
  const sha256 = await sha256Hex(bytes);
  const began = performance.now();
  sendVmsg(put);
  const isReply = (m) => m.id === id && (m.t === 'file-put-ready' || m.t === 'file-put-done' || m.t === 'file-error');
  const ready = await nextFileMessage(isReply);
  if (!ready || ready.t !== 'file-put-ready') return { reply: ready, sha256 };
  for (let at = 0; at < size; at += chunkSize) {
    while (ws.bufferedAmount > 1 << 20) await sleep(1);
    const part = bytes.subarray(at, at + chunkSize);
    const chunk = new Uint8Array(5 + part.length);
    chunk[0] = 2;
    new DataView(chunk.buffer).setUint32(1, id, true);
    chunk.set(part, 5);
    ws.send(chunk);
  }
  sendVmsg({ t: 'file-put-end', id });
  const done = await nextFileMessage(isReply);
  return { reply: done, sha256, ms: performance.now() - began };
};

// Downloads path; resolves with the start and end replies and what arrived.
window.tovrexFileGet = async (id, path) => {
  fileDownloads.set(id, []);
  const began = performance.now();
  sendVmsg({ t: 'file-get', id, path });
  const start = await nextFileMessage((m) => m.id === id && (m.t === 'file-get-start' || m.t === 'file-error'));
  if (!start || start.t !== 'file-get-start') return { reply: start };
  const end = await nextFileMessage((m) => m.id === id && m.t === 'file-get-end');
  const parts = fileDownloads.get(id);
  fileDownloads.delete(id);
  const size = parts.reduce((n, p) => n + p.length, 0);
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.length; }
  return { start, end, size, chunks: parts.length, maxChunk: Math.max(0, ...parts.map((p) => p.length)),
    sha256: await sha256Hex(all), ms: performance.now() - began };
};

window.tovrexFileLs = async (id, path) => {
  sendVmsg({ t: 'file-ls', id, path });
  return nextFileMessage((m) => m.t === 'file-ls' || (m.t === 'file-error' && m.id === id));
};

// Opens the terminal; resolves with the host's answer (term-opened or term-error) and the time taken.
window.tovrexTermOpen = async (admin) => {
  const began = performance.now();
  sendVmsg({ t: 'term-open', admin: !!admin });
  const got = await nextMessage(termMessages, (e) => e.m.t === 'term-opened' || e.m.t === 'term-error');
  return got ? { reply: got.m, ms: got.at - began } : { reply: null };
};

// Runs one command; resolves with its output (its length only unless keep), its term-done (or the
// term-error) and the time from sending it to that answer's arrival.
window.tovrexTermRun = async (seq, cmd, keep = true) => {
  const began = performance.now();
  sendVmsg({ t: 'term-run', seq, cmd });
  let out = '';
  let bytes = 0;
  for (;;) {
    const got = await nextMessage(termMessages, (e) => e.m.seq === seq || e.m.t === 'term-closed', 300000);
    if (!got) return { out, bytes, reply: null };
    if (got.m.t === 'term-out') {
      bytes += got.m.text.length;
      if (keep) out += got.m.text;
      continue;
    }
    return { out, bytes, reply: got.m, ms: got.at - began };
  }
};

window.tovrexTermClose = async () => {
  sendVmsg({ t: 'term-close' });
  const got = await nextMessage(termMessages, (e) => e.m.t === 'term-closed');
  return got ? got.m : null;
};

window.tovrexJoin = (id, password, forceRelay, secret) => join(id, password, !!forceRelay, secret);
window.tovrexSendVmsg = (data) => sendVmsg(data);
window.tovrexSendInput = (data, via) => sendInput(data, via);
window.tovrexSendText = (text) => (ws && ws.readyState === WebSocket.OPEN ? (ws.send(text), true) : false);
window.tovrexSendBinary = (base64) => {
  if (!ws || ws.readyState !== WebSocket.OPEN) return false;
  ws.send(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
  return true;
};
window.tovrexCloseChannel = () => { if (channel) channel.close(); return !!channel; };
window.tovrexRelayKeyframe = () => send({ type: 'relay-ctl', op: 'keyframe' });
window.tovrexCursorStyle = () => screenEl.style.cursor;
window.tovrexLeave = () => {
  if (ws) {
    ended('you left');
    ws.close(1000);
  }
  if (pc) pc.close();
};
window.tovrexEnded = () => endedEl.textContent;
window.tovrexRtcStats = async () => { await readRtcStats(); return stats; };

// ---- the panels: what a person uses; the host's texts are shown as the host sent them

const $ = (id) => document.getElementById(id);
let panelIds = 0x40000000; // transfer ids of the panels, apart from the ones the tests choose
const panelUploads = new Map(); // id -> {onReply}
const panelDownloads = new Map(); // id -> {name, size, parts, received, row}
let listedPath = null; // the folder the browser shows ("" for the starting points)
const listings = new Set(); // ids of the listings asked for: a refusal names its id
let termSeq = 0;
let termOpen = false;

function element(tag, text, className) {
  const el = document.createElement(tag);
  if (text !== undefined) el.textContent = text;
  if (className) el.className = className;
  return el;
}

function timeText(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Adds node at the end of box, keeping the newest keep children, and shows it.
function appendKept(box, node, keep) {
  box.append(node);
  while (box.childNodes.length > keep) box.firstChild.remove();
  box.scrollTop = box.scrollHeight;
}

function chatLine(who, text, className) {
  const line = element('div', undefined, className);
  line.append(element('b', who ? `${who}: ` : ''), document.createTextNode(text));
  appendKept($('chatLog'), line, 500);
}

// Every host message passes here first; true when a panel took it for itself.
function panelsHostMessage(m) {
  switch (m.t) {
    case 'chat':
      chatLine('them', String(m.text), 'host');
      return false;
    case 'chat-history':
      $('chatLog').textContent = '';
      for (const r of Array.isArray(m.msgs) ? m.msgs : []) {
        const who = r.f === 'viewer' ? 'me' : r.f === 'host' ? 'them' : '';
        chatLine(who, `${timeText(r.ts)}  ${r.t}`, r.f === 'sys' ? 'sys' : r.f === 'viewer' ? 'viewer' : 'host');
      }
      return false;
    case 'notice':
      chatLine('', String(m.text), 'notice');
      return false;
    case 'monitors':
      showMonitors(m);
      return false;
    case 'pong':
      showPong(m);
      return false;
    case 'file-ls':
      listings.clear();
      showListing(m);
      return false;
    default:
      break;
  }
  if (typeof m.t === 'string' && m.t.startsWith('file')) {
    const up = panelUploads.get(m.id);
    if (up) {
      up.onReply(m);
      return true;
    }
    const down = panelDownloads.get(m.id);
    if (down) {
      downloadMessage(m.id, down, m);
      return true;
    }
    if (m.t === 'file-error' && listings.delete(m.id)) {
      $('filePath').textContent = m.message;
      return true;
    }
  }
  if (typeof m.t === 'string' && m.t.startsWith('term-')) terminalMessage(m);
  return false;
}

function panelsSessionEnded() {
  for (const [id, up] of panelUploads) up.onReply({ t: 'file-error', id, message: 'the connection ended' });
  for (const [id, down] of panelDownloads) downloadMessage(id, down, { t: 'file-error', id, message: 'the connection ended' });
  termOpen = false;
  $('termState').textContent = 'closed';
}

// ---- chat

$('chatForm').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = $('chatText').value;
  if (text === '') return;
  if (sendVmsg({ t: 'chat', text })) {
    chatLine('me', text, 'viewer');
    $('chatText').value = '';
  } else {
    chatLine('', 'not connected: not sent', 'error');
  }
});
$('chatClear').addEventListener('click', () => sendVmsg({ t: 'chat-clear' }));

// ---- files: uploads

function transferRow(label) {
  const row = element('div', undefined, 'transfer');
  const bar = element('progress');
  bar.max = 1;
  bar.value = 0;
  const text = element('span', ` ${label}`);
  const result = element('span');
  row.append(bar, text, document.createTextNode(' '), result);
  $('fileTransfers').prepend(row);
  while ($('fileTransfers').childNodes.length > 20) $('fileTransfers').lastChild.remove();
  return { row, bar, result };
}

function nextReply(id) {
  return new Promise((resolve) => {
    panelUploads.set(id, {
      onReply: (m) => {
        panelUploads.delete(id);
        resolve(m);
      },
    });
  });
}

async function uploadFile(file, dir) {
  const id = panelIds++;
  const row = transferRow(`↑ ${file.name} (${file.size} bytes)`);
  const put = { t: 'file-put', id, name: file.name, size: file.size };
  if (dir) put.dir = dir;
  let reply = nextReply(id);
  if (!sendVmsg(put)) {
    panelUploads.delete(id);
    row.result.textContent = 'not connected';
    return;
  }
  let m = await reply;
  if (m.t !== 'file-put-ready') {
    row.result.textContent = m.message || m.t;
    row.result.className = 'error';
    return;
  }
  // A reply now (a failed write) ends the upload early.
  let early = null;
  reply = nextReply(id);
  reply.then((r) => { early = r; });
  let sent = 0;
  for (let at = 0; at < file.size && !early; at += 65536) {
    const part = new Uint8Array(await file.slice(at, at + 65536).arrayBuffer());
    while (ws && ws.bufferedAmount > 1 << 20 && !early) await sleep(2);
    if (!ws || ws.readyState !== WebSocket.OPEN) break;
    const chunk = new Uint8Array(5 + part.length);
    chunk[0] = 2;
    new DataView(chunk.buffer).setUint32(1, id, true);
    chunk.set(part, 5);
    ws.send(chunk);
    sent += part.length;
    row.bar.value = file.size ? sent / file.size : 1;
  }
  if (!early) sendVmsg({ t: 'file-put-end', id });
  m = await reply;
  if (m.t === 'file-put-done') {
    row.bar.value = 1;
    row.result.textContent = `stored as ${m.path}`;
  } else {
    row.result.textContent = m.message || m.t;
    row.result.className = 'error';
  }
}

function uploadAll(files) {
  const dir = $('fileDir').value.trim();
  return Promise.all([...files].map((f) => uploadFile(f, dir)));
}

$('filePick').addEventListener('change', async () => {
  const files = [...$('filePick').files];
  await uploadAll(files);
  $('filePick').value = '';
});
const drop = $('fileDrop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  if (e.dataTransfer && e.dataTransfer.files.length) uploadAll(e.dataTransfer.files);
});

// ---- files: the folder browser

function listFolder(path) {
  const id = panelIds++;
  listings.add(id);
  sendVmsg({ t: 'file-ls', id, path });
}

function joinPath(folder, name) {
  return folder.endsWith('/') || folder.endsWith('\\') ? folder + name : `${folder}/${name}`;
}

function showListing(m) {
  listedPath = typeof m.path === 'string' ? m.path : '';
  const list = $('fileEntries');
  list.textContent = '';
  if (m.error) {
    $('filePath').textContent = `${listedPath}: ${m.error}`;
    return;
  }
  $('filePath').textContent = listedPath === '' ? 'starting points' : listedPath;
  for (const e of Array.isArray(m.entries) ? m.entries : []) {
    const full = listedPath === '' ? String(e.n) : joinPath(listedPath, String(e.n));
    const text = listedPath === '' ? `${e.label}: ${e.n}`
      : e.d ? String(e.n) : `${e.n}  (${e.s} bytes, ${timeText(e.m)})`;
    const row = element('div', text, e.d ? 'dir' : 'file');
    row.dataset.path = full;
    row.title = e.d ? 'open' : 'download';
    row.addEventListener('click', () => (e.d ? listFolder(full) : downloadFile(full)));
    list.append(row);
  }
}

$('fileStart').addEventListener('click', () => listFolder(''));
$('fileUp').addEventListener('click', () => {
  if (!listedPath) return listFolder('');
  const trimmed = listedPath.replace(/[\\/]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  listFolder(cut <= 0 ? (trimmed.startsWith('/') ? '/' : '') : trimmed.slice(0, cut));
});
$('fileHere').addEventListener('click', () => {
  if (listedPath) $('fileDir').value = listedPath;
});

// ---- files: downloads

function downloadFile(path) {
  const id = panelIds++;
  const name = path.split(/[\\/]/).pop() || 'file';
  const row = transferRow(`↓ ${name}`);
  panelDownloads.set(id, { name, size: 0, parts: [], received: 0, row });
  if (!sendVmsg({ t: 'file-get', id, path })) downloadMessage(id, panelDownloads.get(id), { t: 'file-error', id, message: 'not connected' });
}

function panelChunk(id, bytes) {
  const down = panelDownloads.get(id);
  if (!down) return false;
  down.parts.push(bytes.slice(5));
  down.received += bytes.length - 5;
  down.row.bar.value = down.size ? down.received / down.size : 0;
  return true;
}

async function downloadMessage(id, down, m) {
  if (m.t === 'file-get-start') {
    down.name = String(m.name);
    down.size = Number(m.size) || 0;
    down.row.result.textContent = `${down.size} bytes`;
    return;
  }
  panelDownloads.delete(id);
  if (m.t !== 'file-get-end') {
    down.row.result.textContent = m.message || m.t;
    down.row.result.className = 'error';
    return;
  }
  down.row.bar.value = 1;
  const blob = new Blob(down.parts);
  const link = element('a', `save ${down.name}`);
  link.href = URL.createObjectURL(blob);
  link.download = down.name;
  link.className = 'save';
  down.row.result.textContent = `${down.received} bytes, SHA-256 ${await sha256Hex(await blob.arrayBuffer())} `;
  down.row.result.append(link);
}

// ---- the terminal

function termPrint(text, className) {
  appendKept($('termOut'), element('span', text, className), 2000);
}

function terminalMessage(m) {
  switch (m.t) {
    case 'term-opened':
      termOpen = true;
      $('termState').textContent = `open: ${m.user || '(as before)'}${m.admin ? ' (administrator)' : ''} in ${m.cwd}`;
      termPrint(`[opened${m.again ? ' again' : ''}: ${m.user || ''} ${m.cwd}, idle ${m.idle} min, ${m.shell}]\n`, 'sys');
      break;
    case 'term-out':
      termPrint(String(m.text));
      break;
    case 'term-done':
      termPrint(`[#${m.seq} exit ${m.exit}${m.killed ? ', killed' : ''}, ${m.ms} ms, ${m.cwd}]\n`, 'sys');
      $('termState').textContent = `open in ${m.cwd}`;
      break;
    case 'term-closed':
      termOpen = false;
      $('termState').textContent = `closed (${m.reason})`;
      termPrint(`[closed: ${m.reason}]\n`, 'sys');
      break;
    case 'term-error':
      termPrint(`${m.message}\n`, 'error');
      break;
    default:
      break;
  }
}

$('termOpen').addEventListener('click', () => {
  sendVmsg({ t: 'term-open', admin: $('termMode').value === 'admin' });
});
$('termKill').addEventListener('click', () => sendVmsg({ t: 'term-kill' }));
$('termClose').addEventListener('click', () => sendVmsg({ t: 'term-close' }));
$('termForm').addEventListener('submit', (e) => {
  e.preventDefault();
  const cmd = $('termCmd').value;
  const seq = ++termSeq;
  termPrint(`> ${cmd}\n`, 'viewer');
  if (sendVmsg({ t: 'term-run', seq, cmd })) $('termCmd').value = '';
});

// ---- monitors, cursor, statistics

function showMonitors(m) {
  const box = $('monitorList');
  box.textContent = '';
  const list = Array.isArray(m.list) ? m.list : [];
  const choices = [{ i: -1, text: 'all monitors' }].concat(list.map((x) => ({
    i: x.i, text: `monitor ${x.i + 1}: ${x.w}×${x.h}${x.primary ? ', primary' : ''}${x.virtual ? ', virtual' : ''}`,
  })));
  for (const c of choices) {
    const label = element('label');
    const radio = element('input');
    radio.type = 'radio';
    radio.name = 'monitor';
    radio.value = String(c.i);
    radio.checked = c.i === m.cur;
    radio.addEventListener('change', () => sendVmsg({ t: 'mon', i: c.i }));
    label.append(radio, document.createTextNode(` ${c.text}`));
    box.append(label);
  }
}

$('cursorLocal').addEventListener('change', () => {
  const local = $('cursorLocal').checked;
  sendVmsg({ t: 'cursor', local });
  if (!local) screenEl.style.cursor = '';
});
$('sas').addEventListener('click', () => sendVmsg({ t: 'sas' }));

function showPong(m) {
  const rtt = typeof m.ts === 'number' ? (performance.now() - m.ts).toFixed(0) : '?';
  const n = (v, digits) => Number(v).toFixed(digits);
  $('pongStats').textContent =
    `round trip ${rtt} ms   ${m.w}×${m.h}   ${n(m.fps, 1)} fps   ${n(m.kbps, 0)} kbps (target ${m.target})\n` +
    `capture ${n(m.cap, 1)} ms   convert ${n(m.conv, 1)} ms   encode ${n(m.enc, 1)} ms   dropped ${m.drops}\n` +
    `encoder ${m.encoder}   capture by ${m.capture}`;
}

// ---- the join form

document.getElementById('join').addEventListener('submit', (e) => {
  e.preventDefault();
  join(document.getElementById('hostId').value, document.getElementById('password').value,
    document.getElementById('forceRelay').checked, document.getElementById('ownerSecret').value);
});
document.getElementById('disconnect').addEventListener('click', () => {
  if (!ws) return;
  ended('you left');
  ws.close(1000);
});
if (query.has('id')) document.getElementById('hostId').value = query.get('id');
if (query.has('password')) document.getElementById('password').value = query.get('password');
if (query.has('owner')) document.getElementById('ownerSecret').value = query.get('owner');
document.getElementById('forceRelay').checked = opt.forceRelay;
if (opt.autojoin) join(query.get('id') || '', query.get('password') || '', opt.forceRelay, query.get('owner') || '');
