// Headless Debian Chromium driven by playwright-core: never a downloaded browser.
'use strict';

const { chromium } = require('playwright-core');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

let browser = null;
let context = null;
let userDataDir = null;
const pages = [];

function chromiumPath() {
  if (process.env.TOVREX_CHROMIUM) return process.env.TOVREX_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error('chromium not found on PATH');
}

function flags() {
  const list = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--autoplay-policy=no-user-gesture-required',
  ];
  if (process.getuid && process.getuid() === 0) list.push('--no-sandbox');
  return list;
}

async function start() {
  if (context) return;
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrex-chromium-'));
  // launchPersistentContext gives the fresh --user-data-dir itself.
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath(),
    headless: true,
    args: flags(),
    viewport: { width: 1280, height: 800 },
    acceptDownloads: true,
  });
  browser = context;
  // The persistent context opens one blank page; use it as page 0.
  for (const p of context.pages()) await p.close();
}

async function open(url) {
  await start();
  const page = await context.newPage();
  page.on('console', (m) => {
    if (process.env.TOVREX_RIG_CONSOLE) process.stderr.write(`[page ${pages.indexOf(page)}] ${m.text()}\n`);
  });
  page.on('pageerror', (e) => process.stderr.write(`[page error] ${e.message}\n`));
  pages.push(page);
  await page.goto(url);
  return pages.length - 1;
}

async function evaluate(index, js) {
  const page = pages[index];
  if (!page || page.isClosed()) throw new Error(`no page ${index}`);
  // The text is an expression, awaited when it is a promise; the result comes back as JSON.
  return page.evaluate(async (code) => {
    const value = await (0, eval)(code);
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  }, js);
}

// What a person does on a page: {do: 'click'|'fill'|'press'|'pick'|'drop'|'download'|'screenshot',
// selector, text (fill, press: the key), files [{name, base64}] (pick, drop), path (screenshot)}.
// 'download' clicks and resolves with the saved file's name, size and SHA-256.
async function act(index, a) {
  const page = pages[index];
  if (!page || page.isClosed()) throw new Error(`no page ${index}`);
  const files = (a.files || []).map((f) => ({
    name: String(f.name), mimeType: 'application/octet-stream', buffer: Buffer.from(String(f.base64 || ''), 'base64'),
  }));
  switch (a.do) {
    case 'click': await page.click(a.selector); return true;
    case 'fill': await page.fill(a.selector, String(a.text)); return true;
    case 'press': await page.press(a.selector, String(a.text)); return true;
    case 'select': await page.selectOption(a.selector, String(a.text)); return true;
    case 'pick': await page.setInputFiles(a.selector, files); return true;
    case 'drop': {
      const data = await page.evaluateHandle((list) => {
        const dt = new DataTransfer();
        for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))], f.name));
        return dt;
      }, (a.files || []).map((f) => ({ name: String(f.name), base64: String(f.base64 || '') })));
      await page.dispatchEvent(a.selector, 'dragover', { dataTransfer: data });
      await page.dispatchEvent(a.selector, 'drop', { dataTransfer: data });
      return true;
    }
    case 'download': {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(a.selector)]);
      const saved = await download.path();
      const bytes = fs.readFileSync(saved);
      return {
        name: download.suggestedFilename(), size: bytes.length,
        sha256: require('crypto').createHash('sha256').update(bytes).digest('hex'),
      };
    }
    case 'screenshot': await page.screenshot({ path: String(a.path), fullPage: true }); return true;
    default: throw new Error(`no such action ${a.do}`);
  }
}

async function closePage(index) {
  const page = pages[index];
  if (page && !page.isClosed()) await page.close();
}

async function shutdown() {
  if (context) await context.close().catch(() => {});
  context = null;
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
}

module.exports = { start, open, evaluate, act, closePage, shutdown };
