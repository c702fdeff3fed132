// Page scale: pointer positions at every size, the stored size against the
// window's real size, the window-size buttons and the resize corner.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, pointOn, frames, windowSize, until } from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const scaleFacts = (page) => page.evaluate(() => {
  const c = document.getElementById('app-scale-container');
  const r = c.getBoundingClientRect();
  return {
    zoom: Number(c.style.zoom), height: c.style.height,
    right: r.right, bottom: r.bottom, rectWidth: r.width, rectHeight: r.height, width: innerWidth, innerHeight,
    marked: [...document.querySelectorAll('.win-size-option.active')].map((b) => Number(b.dataset.size)),
  };
});

for (const percent of [75, 100, 150, 200]) {
  test(`at ${percent} % the layout fits its window and pointer presses land where the pointer is`, async () => {
    await withPage(browser, { percent, native: { ui: { windowSizePercent: percent } } }, async ({ page, fake }) => {
      const facts = await scaleFacts(page);
      assert.equal(facts.zoom, percent / 100);
      assert.deepEqual(facts.marked, [percent]);
      assert.ok(facts.right <= facts.width && facts.bottom <= facts.innerHeight, 'the layout fits the window');
      assert.deepEqual([facts.rectWidth, facts.rectHeight], [900 * percent / 100, 740 * percent / 100]);

      for (const f of [0.1, 0.5, 0.9]) {
        fake.clear();
        const p = await pointOn(page, '#sl-insplit', f);
        await page.mouse.click(p.x, p.y);
        await fake.settled();
        assert.deepEqual(fake.sentValues('insplit'), [Math.round(127 * f)], `insplit at ${f}`);
        // The thumb is drawn under the pointer.
        const thumb = await pointOn(page, '#thumb-insplit');
        assert.ok(Math.abs(thumb.x - p.x) <= 1.5 * (percent / 100) + 1, `thumb at ${thumb.x}, pointer at ${p.x}`);
      }
      // The two-thumb track: the nearer thumb goes where the pointer is.
      fake.clear();
      const p = await pointOn(page, '#sl-limitrange', 0.4);
      await page.mouse.click(p.x, p.y);
      await fake.settled();
      assert.ok(Math.abs(fake.sentValues('lowlimit')[0] - 127 * 0.4) < 0.01);
      const low = await pointOn(page, '#thumb-limitlow');
      assert.ok(Math.abs(low.x - p.x) <= 1);
    });
  });
}

test('a stored size of 120 % zooms a 120 % window to 1.2 and marks the nearest stop, 100 %', async () => {
  await withPage(browser, { viewport: { width: 1104, height: 912 } }, async ({ page, fake }) => {
    await fake.emit('uiStateChanged', { themeIsLight: false, keyboardVisible: true, windowSizePercent: 120, lowestVisibleKey: 48, outputLowestVisibleKey: 48 });
    await fake.settled();
    const facts = await scaleFacts(page);
    assert.equal(facts.zoom, 1.2);
    assert.deepEqual(facts.marked, [100]);
  });
});

test('the window\'s real size wins over the stored percent, and a later resize is followed', async () => {
  // The host kept the window at 100 % while the stored size says 150 %.
  await withPage(browser, { percent: 100, native: { ui: { windowSizePercent: 150 } } }, async ({ page }) => {
    let facts = await scaleFacts(page);
    assert.equal(facts.zoom, 1);
    assert.ok(facts.right <= facts.width);
    await page.setViewportSize(windowSize(150));
    await until(async () => (await scaleFacts(page)).zoom === 1.5, 5000, 'the zoom to follow the window');
    facts = await scaleFacts(page);
    assert.deepEqual(facts.marked, [150]);
    // Hiding the keyboards: the window still has its old height, so the width decides.
    await page.click('#btn-kbd-toggle');
    facts = await scaleFacts(page);
    assert.deepEqual([facts.zoom, facts.height], [1.5, '596px']);
    // The native side then shrinks the window to the new height.
    await page.setViewportSize(windowSize(150, false));
    await frames(page, 2);
    assert.equal((await scaleFacts(page)).zoom, 1.5);
  });
  // A window smaller than 75 % keeps the smallest scale.
  await withPage(browser, { viewport: { width: 500, height: 400 } }, async ({ page }) => {
    assert.equal((await scaleFacts(page)).zoom, 0.75);
  });
});

test('the resize corner asks for one new size, on release', async () => {
  // [starting percent, dx, dy, the size asked for (none when unchanged)]
  const cases = [
    [100, 90, 0, 110],
    [100, 0, 74, 110],
    [100, 30, -74, 90],
    [100, 2, 1, null],
    [150, 90, 0, 160],
    [100, 2000, 0, 200],
    [100, -500, -100, 75],
  ];
  for (const [percent, dx, dy, asked] of cases) {
    await withPage(browser, { percent, native: { ui: { windowSizePercent: percent } } }, async ({ page, fake }) => {
      const grip = await pointOn(page, '#window-resizer');
      fake.clear();
      await page.mouse.move(grip.x, grip.y);
      await page.mouse.down();
      await page.mouse.move(grip.x + dx / 2, grip.y + dy / 2);
      await page.mouse.move(grip.x + dx, grip.y + dy);
      await fake.settled();
      assert.deepEqual(fake.callsOf('setWindowSize'), [], 'nothing during the drag');
      await page.mouse.up();
      await fake.settled();
      assert.deepEqual(fake.callsOf('setWindowSize').map((c) => c.params), asked === null ? [] : [[asked]], `${percent} % by ${dx}, ${dy}`);
    });
  }
});
