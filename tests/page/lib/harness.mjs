// Opens the editor page in Debian's Chromium (headless), served under the
// address the web view uses: the page the build assembled (build/page, or
// $TONWICK_PAGE_BUILD) with the icons and fonts of plugin/ui, with a recording
// fake of the native side or, for preview mode, with none.
import { readFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { FakeNative } from './fake_native.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../../..');
export const UI_DIR = path.join(ROOT, 'plugin/ui');
export const PAGE_BUILD = process.env.TONWICK_PAGE_BUILD || path.join(ROOT, 'build/page');
export const ARTIFACTS = process.env.TONWICK_PAGE_ARTIFACTS || path.join(ROOT, 'build/page-artifacts');
export const PAGE_URL = 'http://juce.backend/';

// Design sizes: the layout and the native window (20 points larger both ways).
export const WINDOW_WIDTH = 920;
export const WINDOW_HEIGHT = 760;
export const WINDOW_HEIGHT_NO_KEYBOARD = 616;

const CONTENT_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2' };
// The files the page is served with: the document, its two icons and its fonts.
const SERVED = /^(index\.html|favicon-(dark|light)\.png|fonts\/[a-z]+-[0-9]+\.woff2)$/;

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', '--hide-scrollbars', '--font-render-hinting=none'],
  });
}

export function windowSize(percent, keyboardVisible = true) {
  const p = percent / 100;
  return {
    width: Math.round(WINDOW_WIDTH * p),
    height: Math.round((keyboardVisible ? WINDOW_HEIGHT : WINDOW_HEIGHT_NO_KEYBOARD) * p),
  };
}

// One page per browser and script setting, navigated afresh for every test: a new
// page costs a renderer process, a navigation only a document.
const hosts = new Map();

async function pageHost(browser, javaScriptEnabled) {
  const key = javaScriptEnabled ? 'js' : 'nojs';
  let byBrowser = hosts.get(browser);
  if (!byBrowser) { byBrowser = new Map(); hosts.set(browser, byBrowser); }
  if (byBrowser.has(key)) return byBrowser.get(key);
  const context = await browser.newContext({ viewport: windowSize(100), deviceScaleFactor: 1, javaScriptEnabled });
  const page = await context.newPage();
  const host = { page, session: null };
  await context.route('**/*', async (route) => {
    const requests = host.session ? host.session.requests : { served: [], missing: [], elsewhere: [] };
    const url = new URL(route.request().url());
    if (url.origin !== new URL(PAGE_URL).origin) {
      requests.elsewhere.push(url.href);
      return route.abort();
    }
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const held = host.session && host.session.held;
    if (held && held.files.test(name)) {
      // Answered late or not at all: a 404 once the test's wait is over.
      requests.missing.push(name);
      await new Promise((r) => setTimeout(r, held.ms));
      return route.fulfill({ status: 404, body: '' }).catch(() => {});
    }
    try {
      if (!SERVED.test(name)) throw new Error('not a page file');
      const body = await readFile(name === 'index.html' ? path.join(PAGE_BUILD, name) : path.join(UI_DIR, name));
      requests.served.push(name);
      return route.fulfill({ status: 200, headers: { 'Content-Type': CONTENT_TYPES[path.extname(name)] || 'text/plain' }, body });
    } catch (err) {
      requests.missing.push(name);
      return route.fulfill({ status: 404, body: '' });
    }
  });
  page.on('pageerror', (err) => { if (host.session) host.session.errors.push(String(err)); });
  page.on('console', (msg) => { if (msg.type() === 'error' && host.session) host.session.errors.push(msg.text()); });
  if (javaScriptEnabled) {
    // The web view's part: what the page posts reaches the native side of the test under way.
    await page.exposeBinding('__twkNative', (_source, text) => { if (host.session && host.session.fake) host.session.fake.receive(text); });
    // The scripts the native side injects at document start, each on its own as the web view
    // runs them; each test's own come with its address.
    await page.addInitScript(() => {
      const scripts = new URLSearchParams(location.search).get('native-scripts');
      if (scripts === null) return;
      for (const script of JSON.parse(scripts)) {
        try { (0, eval)(script); } catch (err) { console.error(err); }
      }
    });
  }
  byBrowser.set(key, host);
  return host;
}

// Opens the page. native: options of the fake native side, or null for preview mode
// (an ordinary browser). Without a query part the page sees no native side at all.
// held: { files: a pattern of served names, ms } answers those files with a 404
// only after ms; the browser's load event waits for them, so the page is then
// taken as open once its document is parsed.
export async function openPage(browser, { percent = 100, viewport, native = {}, javaScriptEnabled = true, held = null } = {}) {
  const host = await pageHost(browser, javaScriptEnabled);
  const { page } = host;
  if (host.session && host.session.fake) host.session.fake.detach();
  const fake = native && javaScriptEnabled ? new FakeNative({ pageBuild: PAGE_BUILD, ...native }) : null;
  const session = { fake, held, errors: [], requests: { served: [], missing: [], elsewhere: [] } };
  host.session = session;
  const keyboardVisible = !(native && native.ui && native.ui.keyboardVisible === false);
  await page.setViewportSize(viewport || windowSize(percent, keyboardVisible));
  await page.mouse.move(0, 0);
  let url = PAGE_URL;
  if (fake) {
    fake.page = page;
    url += '?native-scripts=' + encodeURIComponent(JSON.stringify(fake.injectedScripts()));
  }
  await page.goto(url, { waitUntil: held ? 'domcontentloaded' : 'load' });
  if (javaScriptEnabled) {
    if (fake) {
      await fake.waitForCall('getUIState');
      await fake.settled();
    }
    await frames(page, 2);
  }
  return { page, fake, errors: session.errors, requests: session.requests, close: async () => {} };
}

// Lets the page run a few animation frames (coalesced redraws and resizes happen there).
export async function frames(page, n = 1) {
  for (let i = 0; i < n; i++) await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
}

// Runs a test body with a page that is closed afterwards, whatever happens.
export async function withPage(browser, options, body) {
  const opened = await openPage(browser, options);
  try {
    return await body(opened);
  } finally {
    await opened.close();
  }
}

// The centre of an element in viewport pixels (what the mouse needs), or a point a fraction along it.
export async function pointOn(page, selector, fx = 0.5, fy = 0.5) {
  const box = await page.locator(selector).boundingBox();
  if (!box) throw new Error(selector + ' is not shown');
  return { x: box.x + box.width * fx, y: box.y + box.height * fy };
}

export async function clickAt(page, point, options) {
  await page.mouse.click(point.x, point.y, options);
}

export async function ensureArtifacts() {
  await mkdir(ARTIFACTS, { recursive: true });
  return ARTIFACTS;
}

export async function until(predicate, timeout = 5000, what = 'the condition') {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Whether each element takes up room and can be seen (with every ancestor shown, not
// transparent and not hidden).
export async function shownStates(page, ids) {
  return page.evaluate((list) => {
    const shown = (el) => {
      if (!el) return false;
      for (let e = el; e; e = e.parentElement) {
        const cs = getComputedStyle(e);
        if (cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) === 0) return false;
      }
      return el.getClientRects().length > 0;
    };
    return list.map((id) => shown(document.getElementById(id)));
  }, ids);
}
