#!/usr/bin/env node
// Signalling test server for the end-to-end tests and the demo: routes one host and its viewers the
// way the service does, records every host message byte for byte, and takes orders on a control
// port. With --browser it also drives headless Chromium viewer pages (see browser.js).
//
//   node rig.js [--port N] [--control-port N] [--no-control] [--browser] [--host 127.0.0.1]
//               [--exit-with-stdin] [--owner NAME --owner-secret-file FILE]
// Prints one JSON line {"signal":port,"control":port} once both ports listen (control null with
// --no-control).
//
// With --owner the rig plays an account NAME whose password is the first line of FILE: it answers a
// host's "enroll" with that account and password itself, and only a viewer whose join carries that
// secret ("secret") comes in as the account's owner ("authorized", "user"); every other join loses
// those keys, whoever sends them.
'use strict';

const crypto = require('crypto');
const http = require('http');
const fs = require('fs');
const path = require('path');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
function argValue(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const bindHost = argValue('--host', '127.0.0.1');
const wantBrowser = args.includes('--browser');
const withControl = !args.includes('--no-control');
const owner = argValue('--owner', '');
const ownerSecret = owner ? readSecret(argValue('--owner-secret-file', '')) : '';
const issued = { id: '', token: '' }; // what this rig's enrolment gave the host

function readSecret(file) {
  const text = file ? fs.readFileSync(file, 'utf8').split('\n')[0].trim() : '';
  if (text.length < 8) throw new Error('--owner needs --owner-secret-file with a secret of 8 characters or more');
  return text;
}

function sameSecret(given) {
  if (typeof given !== 'string') return false;
  const a = crypto.createHash('sha256').update(given).digest();
  const b = crypto.createHash('sha256').update(ownerSecret).digest();
  return crypto.timingSafeEqual(a, b);
}

// ---- state

const config = {
  // What "registered" says; null sends nothing (the test injects its own answer).
  registered: { type: 'registered', enrolled: false },
  // Added to every "join" forwarded to the host (iceServers, authorized, user, forceRelay...).
  join: { iceServers: [] },
  // Binary host messages are logged in full unless this caps them (bytes kept per message).
  binaryLogLimit: -1,
  // The same for text host messages (characters kept), for tests with a lot of output.
  textLogLimit: -1,
};
let host = null; // { ws, id, token }
const viewers = new Map(); // viewer id -> ws
let nextViewer = 1;
const log = []; // every host message: {i, at, kind, text|base64, size}
const events = []; // server-side happenings: connects, drops, registrations
const started = Date.now();

function now() { return Date.now() - started; }
function event(what, extra) { events.push(Object.assign({ at: now(), what }, extra || {})); }

function record(data, isBinary) {
  const entry = { i: log.length, at: now() };
  if (isBinary) {
    const buf = Buffer.from(data);
    entry.kind = 'binary';
    entry.size = buf.length;
    const keep = config.binaryLogLimit >= 0 ? buf.subarray(0, config.binaryLogLimit) : buf;
    entry.base64 = keep.toString('base64');
  } else {
    entry.kind = 'text';
    const text = Buffer.from(data).toString('utf8');
    entry.size = Buffer.byteLength(text);
    entry.text = config.textLogLimit >= 0 ? text.slice(0, config.textLogLimit) : text;
  }
  log.push(entry);
}

function parseJson(text) {
  try { return JSON.parse(text); } catch { return undefined; }
}
function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
function sendJson(ws, obj) {
  if (ws && ws.readyState === ws.OPEN) ws.send(JSON.stringify(obj));
}

// ---- host side

function onHostMessage(ws, data, isBinary) {
  record(data, isBinary);
  if (isBinary) {
    // [n][viewer id][payload]: the payload goes to that viewer as it is.
    const buf = Buffer.from(data);
    if (buf.length < 2) return;
    const n = buf[0];
    if (buf.length < n + 2) return;
    const target = viewers.get(buf.subarray(1, 1 + n).toString('utf8'));
    if (target && target.readyState === target.OPEN) target.send(buf.subarray(1 + n), { binary: true });
    return;
  }
  const msg = parseJson(Buffer.from(data).toString('utf8'));
  if (!isObject(msg) || typeof msg.type !== 'string') return;
  if (msg.type === 'register') {
    if (msg.role !== 'host' || typeof msg.id !== 'string') return;
    if (host && host.ws !== ws) {
      event('host-replaced', { id: host.id });
      host.ws.terminate();
    }
    host = { ws, id: msg.id, token: typeof msg.token === 'string' ? msg.token : '' };
    event('host-registered', { id: msg.id, token: host.token !== '' });
    if (owner) {
      const enrolled = issued.token !== '' && msg.id === issued.id && host.token === issued.token;
      sendJson(ws, { type: 'registered', enrolled });
    } else if (config.registered) {
      sendJson(ws, config.registered);
    }
    return;
  }
  if (msg.type === 'enroll') {
    event('enroll');
    if (!owner) return; // answered by the test through /control/inject
    if (msg.user !== owner || !sameSecret(msg.password)) {
      sendJson(ws, { type: 'enroll-failed', message: 'wrong account or password' });
      return;
    }
    issued.id = String(crypto.randomInt(100000000, 1000000000));
    issued.token = crypto.randomBytes(24).toString('hex');
    const name = typeof msg.name === 'string' && msg.name !== '' ? msg.name : 'demo-pc';
    sendJson(ws, { type: 'enrolled', id: issued.id, token: issued.token, name });
    return;
  }
  // Everything else names a viewer in "to"; the viewer sees it without "to".
  if (typeof msg.to !== 'string') return;
  const target = viewers.get(msg.to);
  if (!target) return;
  const out = Object.assign({}, msg);
  delete out.to;
  sendJson(target, out);
  if (msg.type === 'reject') setTimeout(() => target.close(4000, 'rejected'), 50);
}

// ---- viewer side

function onViewerMessage(ws, data, isBinary) {
  if (!ws.viewerId) {
    // The first message must be the join: {"type":"join","id":..,"password":..}.
    const msg = isBinary ? undefined : parseJson(Buffer.from(data).toString('utf8'));
    if (!isObject(msg) || msg.type !== 'join') return;
    if (!host || host.id !== msg.id) {
      sendJson(ws, { type: 'error', code: 'offline', message: 'host not online' });
      return;
    }
    if (owner && 'secret' in msg && !sameSecret(msg.secret)) {
      sendJson(ws, { type: 'error', code: 'unauthorized', message: 'wrong owner secret' });
      setTimeout(() => ws.close(4003, 'wrong owner secret'), 50);
      return;
    }
    ws.viewerId = typeof msg.as === 'string' && msg.as !== '' ? msg.as : 'v' + nextViewer++;
    viewers.set(ws.viewerId, ws);
    sendJson(ws, { type: 'joined', viewer: ws.viewerId });
    const join = Object.assign({ type: 'join', from: ws.viewerId, password: String(msg.password || '') },
      config.join);
    for (const k of ['forceRelay', 'iceServers', 'authorized', 'user']) {
      if (k in msg) join[k] = msg[k];
    }
    if (owner) {
      delete join.authorized;
      delete join.user;
      if ('secret' in msg) Object.assign(join, { authorized: true, user: owner });
    }
    event('viewer-join', { viewer: ws.viewerId });
    sendJson(host.ws, join);
    return;
  }
  if (!host) return;
  if (isBinary) {
    const id = Buffer.from(ws.viewerId, 'utf8');
    host.ws.send(Buffer.concat([Buffer.from([id.length]), id, Buffer.from(data)]), { binary: true });
    return;
  }
  const msg = parseJson(Buffer.from(data).toString('utf8'));
  if (!isObject(msg)) return;
  const from = ws.viewerId;
  switch (msg.type) {
    case 'answer': sendJson(host.ws, { type: 'answer', from, sdp: msg.sdp }); break;
    case 'vmsg': sendJson(host.ws, { type: 'vmsg', from, data: msg.data }); break;
    case 'input': sendJson(host.ws, { type: 'input', from, data: msg.data }); break;
    case 'relay-ctl': sendJson(host.ws, { type: 'relay-ctl', from, op: msg.op }); break;
    case 'leave': ws.close(1000, 'leave'); break;
    default: break;
  }
}

function onViewerClose(ws) {
  if (!ws.viewerId || viewers.get(ws.viewerId) !== ws) return;
  viewers.delete(ws.viewerId);
  event('viewer-leave', { viewer: ws.viewerId });
  if (host) sendJson(host.ws, { type: 'leave', from: ws.viewerId });
}

// ---- the signalling port: viewer page over HTTP, WebSockets for host ("/" or any path) and viewers ("/viewer")

const pageFiles = {
  '/': ['viewer.html', 'text/html; charset=utf-8'],
  '/viewer.html': ['viewer.html', 'text/html; charset=utf-8'],
  '/viewer.js': ['viewer.js', 'text/javascript; charset=utf-8'],
};

const signalHttp = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const file = pageFiles[url.pathname];
  if (!file) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': file[1], 'cache-control': 'no-store' });
  res.end(fs.readFileSync(path.join(__dirname, file[0])));
});
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
const sockets = new Set();
signalHttp.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
signalHttp.on('upgrade', (req, socket, head) => {
  wss.handleUpgrade(req, socket, head, (ws) => {
    const isViewer = new URL(req.url, 'http://x').pathname === '/viewer';
    ws.on('error', () => {});
    if (isViewer) {
      ws.on('message', (d, b) => onViewerMessage(ws, d, b));
      ws.on('close', () => onViewerClose(ws));
    } else {
      event('host-connect', { path: req.url });
      ws.on('message', (d, b) => onHostMessage(ws, d, b));
      ws.on('close', (code) => {
        event('host-close', { code });
        if (host && host.ws === ws) {
          host = null;
          for (const v of viewers.values()) v.close(4001, 'host gone');
        }
      });
    }
  });
});

let signalPort = Number(argValue('--port', '0'));
let listening = false;
function listenSignal() {
  return new Promise((resolve, reject) => {
    signalHttp.once('error', reject);
    signalHttp.listen(signalPort, bindHost, () => {
      signalHttp.removeListener('error', reject);
      signalPort = signalHttp.address().port;
      listening = true;
      resolve();
    });
  });
}

// ---- the control port

let browser = null; // browser.js, loaded on demand

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      resolve(text === '' ? {} : parseJson(text));
    });
  });
}

const routes = {
  'GET /control/state': () => ({
    listening,
    signal: signalPort,
    host: host ? { id: host.id, token: host.token !== '' } : null,
    viewers: [...viewers.keys()],
    logged: log.length,
    events,
  }),
  'GET /control/log': (body, url) => {
    const from = Number(url.searchParams.get('from') || 0);
    return { messages: log.slice(from) };
  },
  'POST /control/clear-log': () => { log.length = 0; return {}; },
  'POST /control/config': (body) => {
    for (const k of Object.keys(body)) config[k] = body[k];
    return config;
  },
  'POST /control/inject': (body) => {
    if (!host) return { ok: false, error: 'no host' };
    if (typeof body.text === 'string') host.ws.send(body.text);
    else if (typeof body.base64 === 'string') host.ws.send(Buffer.from(body.base64, 'base64'), { binary: true });
    else return { ok: false, error: 'text or base64' };
    return { ok: true };
  },
  'POST /control/to-viewer': (body) => {
    const v = viewers.get(body.viewer);
    if (!v) return { ok: false };
    v.send(typeof body.text === 'string' ? body.text : JSON.stringify(body.json));
    return { ok: true };
  },
  'POST /control/drop-host': (body) => {
    if (!host) return { ok: false };
    if (body.clean) host.ws.close(1000, 'dropped');
    else host.ws.terminate();
    return { ok: true };
  },
  'POST /control/stop-listening': async (body) => {
    // Refuses new connections; with "drop" the open ones go too.
    if (listening) {
      listening = false;
      const closed = new Promise((r) => signalHttp.close(() => r()));
      if (body.drop) {
        for (const c of wss.clients) c.terminate();
        for (const s of sockets) s.destroy();
      }
      if (body.drop) await closed;
    }
    return { ok: true };
  },
  'POST /control/resume': async () => {
    if (!listening) await listenSignal();
    return { ok: true, signal: signalPort };
  },
  'POST /control/browser/open': async (body) => {
    if (!browser) browser = require('./browser.js');
    const query = typeof body.query === 'string' ? body.query : '';
    // "url": another rig's page on this machine (the demo's).
    let url = `http://127.0.0.1:${signalPort}/?${query}`;
    if (typeof body.url === 'string') {
      if (!/^http:\/\/127\.0\.0\.1:\d+\//.test(body.url)) return { error: 'only http://127.0.0.1 pages' };
      url = body.url;
    }
    return { page: await browser.open(url) };
  },
  'POST /control/browser/act': async (body) => {
    if (!browser) return { error: 'no browser' };
    return { result: await browser.act(body.page, body) };
  },
  'POST /control/browser/eval': async (body) => {
    if (!browser) return { error: 'no browser' };
    return { result: await browser.evaluate(body.page, body.js) };
  },
  'GET /control/browser/stats': async (body, url) => {
    if (!browser) return { error: 'no browser' };
    return { stats: await browser.evaluate(Number(url.searchParams.get('page') || 0), 'window.tovrexStats') };
  },
  'POST /control/browser/close': async (body) => {
    if (browser) await browser.closePage(body.page);
    return { ok: true };
  },
  'POST /control/shutdown': () => {
    setTimeout(shutdown, 10);
    return { ok: true };
  },
};

const control = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  const route = routes[`${req.method} ${url.pathname}`];
  let status = 200;
  let reply;
  try {
    const body = await readBody(req);
    if (!route) { status = 404; reply = { error: 'no such route' }; }
    else if (!isObject(body)) { status = 400; reply = { error: 'body must be a JSON object' }; }
    else reply = await route(body, url);
  } catch (e) {
    status = 500;
    reply = { error: String(e && e.message || e) };
  }
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(reply));
});

async function shutdown() {
  try { if (browser) await browser.shutdown(); } catch {}
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
// --exit-with-stdin: the test that started us holds our stdin; when it goes, so do we.
if (args.includes('--exit-with-stdin')) {
  process.stdin.on('end', shutdown);
  process.stdin.on('error', shutdown);
  process.stdin.resume();
}

(async () => {
  await listenSignal();
  if (withControl) await new Promise((r) => control.listen(Number(argValue('--control-port', '0')), bindHost, r));
  if (wantBrowser) {
    browser = require('./browser.js');
    await browser.start();
  }
  process.stdout.write(JSON.stringify({ signal: signalPort, control: withControl ? control.address().port : null }) + '\n');
})().catch((e) => {
  process.stderr.write(`rig: ${e && e.stack || e}\n`);
  process.exit(1);
});
