// Drags never leave a parameter touched, and the page never opens a dropped
// file nor navigates away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import { writeFile } from 'node:fs/promises';
import { launchBrowser, withPage, pointOn, PAGE_URL } from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Starts a drag on a control and leaves the button down.
async function pressOn(page, selector) {
  const p = await pointOn(page, selector);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  return p;
}

const ended = (fake, relay) => fake.sentTypes(relay).filter((t) => t === 'sliderDragEnded').length;
const started = (fake, relay) => fake.sentTypes(relay).filter((t) => t === 'sliderDragStarted').length;

test('a drag ends once wherever the pointer is released, even outside the window', async () => {
  // [control, relay, where the release happens]
  const cases = [
    ['#sl-regsplit', 'regsplit', { x: 450, y: 700 }],
    ['#sl-regsplit', 'regsplit', { x: 2000, y: -50 }],
    ['#knob-buf', 'buffer', { x: 5, y: 5 }],
    ['#thumb-limithigh', 'highlimit', { x: 880, y: 200 }],
    ['#sl-strum', 'strum', { x: 100, y: 740 }],
  ];
  await withPage(browser, {}, async ({ page, fake }) => {
    for (const [selector, relay, release] of cases) {
      fake.clear();
      await pressOn(page, selector);
      await page.mouse.move(release.x, release.y, { steps: 3 });
      await page.mouse.up();
      await fake.settled();
      assert.deepEqual([started(fake, relay), ended(fake, relay)], [1, 1], selector);
      assert.equal(fake.sentTypes(relay).at(-1), 'sliderDragEnded', selector);
    }
    // After the release the pointer moves freely without sending anything.
    fake.clear();
    await page.mouse.move(300, 150, { steps: 3 });
    await fake.settled();
    assert.deepEqual(fake.messages, []);
  });
});

// Ways a drag ends before its button comes up over the page.
const endings = {
  blur: (page) => page.evaluate(() => window.dispatchEvent(new Event('blur'))),
  hidden: (page) => page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    delete document.visibilityState;
  }),
  pagehide: (page) => page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide'))),
  // The button came up over another window: the next move arrives with no button down.
  'missed release': (page) => page.evaluate(() => window.dispatchEvent(new PointerEvent('pointermove', { pointerId: 1, pointerType: 'mouse', buttons: 0, clientX: 10, clientY: 10 }))),
};

test('a drag also ends when the window loses focus, when the page is hidden, and when a release was missed', async () => {
  for (const [name, end] of Object.entries(endings)) {
    for (const [selector, relay] of [['#sl-insplit', 'insplit'], ['#knob-maxhigh', 'maxhigh'], ['#sl-strumtilt', 'strumtilt']]) {
      await withPage(browser, {}, async ({ page, fake }) => {
        fake.clear();
        await pressOn(page, selector);
        await end(page);
        await fake.settled();
        assert.deepEqual([started(fake, relay), ended(fake, relay)], [1, 1], `${selector} ${name}`);
        // The button comes up later: nothing more is sent.
        await page.mouse.up();
        await fake.settled();
        assert.equal(ended(fake, relay), 1, `${selector} ${name}: one end only`);
      });
    }
  }
});

test('the resize corner resizes only on release or cancel: a drag given up any other way resizes nothing', async () => {
  const cases = { ...endings, cancel: (page) => page.evaluate(() => window.dispatchEvent(new PointerEvent('pointercancel', { pointerId: 1, pointerType: 'mouse' }))) };
  for (const [name, end] of Object.entries(cases)) {
    await withPage(browser, {}, async ({ page, fake }) => {
      const grip = await pressOn(page, '#window-resizer');
      await page.mouse.move(grip.x + 45, grip.y, { steps: 2 });
      await page.mouse.move(grip.x + 90, grip.y, { steps: 2 });
      fake.clear();
      await end(page);
      await fake.settled();
      const asked = name === 'cancel' ? [[110]] : [];
      assert.deepEqual(fake.callsOf('setWindowSize').map((c) => c.params), asked, name);
      // The button comes up later, or the pointer moves on: nothing more is asked.
      await page.mouse.move(grip.x + 150, grip.y, { steps: 2 });
      await page.mouse.up();
      await fake.settled();
      assert.deepEqual(fake.callsOf('setWindowSize').map((c) => c.params), asked, name + ', then the release');
    });
  }
});

// Drags a file over the page through the browser's own drag handling, as the
// desktop would, and returns what the page's listeners saw.
async function dragFileOver(page, points, file) {
  await page.evaluate(() => {
    window.dragsSeen = [];
    for (const type of ['dragenter', 'dragover', 'drop']) {
      window.addEventListener(type, (e) => window.dragsSeen.push([type, e.defaultPrevented, e.dataTransfer ? e.dataTransfer.dropEffect : null]));
    }
  });
  const cdp = await page.context().newCDPSession(page);
  const data = { items: [], files: [file], dragOperationsMask: 1 };
  try {
    for (const p of points) {
      await cdp.send('Input.dispatchDragEvent', { type: 'dragEnter', x: p.x, y: p.y, data });
      await cdp.send('Input.dispatchDragEvent', { type: 'dragOver', x: p.x, y: p.y, data });
    }
    const last = points[points.length - 1];
    await cdp.send('Input.dispatchDragEvent', { type: 'drop', x: last.x, y: last.y, data });
  } finally {
    await cdp.detach();
  }
  return page.evaluate(() => window.dragsSeen);
}

test('dragged files are refused everywhere, and a drop opens nothing', async () => {
  const file = path.join(os.tmpdir(), 'tonwick-page-test.mid');
  await writeFile(file, 'MThd');
  await withPage(browser, {}, async ({ page }) => {
    const points = [];
    for (const sel of ['#sl-insplit', '#canvas-kbd-input', '#lbl-chord-in', '#btn-presets', '.footer']) points.push(await pointOn(page, sel));
    const seen = await dragFileOver(page, points, file);
    assert.ok(seen.length >= points.length, 'the drag reached the page');
    for (const [type, prevented, effect] of seen) {
      assert.notEqual(type, 'drop', 'no drop is accepted');
      assert.equal(prevented, true, type + ' cancelled');
      if (type === 'dragover') assert.equal(effect, 'none', 'the pointer shows no drop');
    }
    assert.equal(page.url().split('?')[0], PAGE_URL);
  });
  // Where the keyswitch editor takes a drop itself, its answer stands and the drop reaches it.
  await withPage(browser, {}, async ({ page }) => {
    await page.evaluate(() => {
      document.getElementById('overlay-keyswitches').classList.add('visible');
      const key = document.createElement('div');
      key.id = 'test-key';
      key.style.cssText = 'position:absolute;left:0;top:0;width:60px;height:100px;z-index:10';
      document.getElementById('ks-piano').appendChild(key);
      window.keyDrops = 0;
      key.addEventListener('dragover', (e) => { e.preventDefault(); e.dataTransfer.dropEffect = 'copy'; });
      key.addEventListener('drop', (e) => { e.preventDefault(); window.keyDrops++; });
    });
    await new Promise((r) => setTimeout(r, 300));
    const seen = await dragFileOver(page, [await pointOn(page, '#test-key')], file);
    assert.deepEqual(seen.filter(([t]) => t === 'dragover').map(([, , e]) => e), ['copy', 'copy']);
    assert.equal(await page.evaluate(() => window.keyDrops), 1);
  });
});

test('nothing on the page can navigate: no links, no forms, every button is a plain button', async () => {
  await withPage(browser, {}, async ({ page }) => {
    const facts = await page.evaluate(() => ({
      links: document.querySelectorAll('a[href], area[href], form, base, iframe').length,
      submitters: [...document.querySelectorAll('button')].filter((b) => b.type !== 'button').map((b) => b.id || b.className),
    }));
    assert.deepEqual(facts, { links: 0, submitters: [] });
    // Enter in the page's text fields changes no address.
    for (const id of ['input-preset-name', 'ks-name']) {
      await page.evaluate((i) => document.getElementById(i).closest('.overlay').classList.add('visible'), id);
      await page.fill('#' + id, 'Pad');
      await page.press('#' + id, 'Enter');
    }
    assert.equal(page.url().split('?')[0], PAGE_URL);
  });
});
