// The guided tour: 21 steps, each placed at its control.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, pointOn } from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const TITLES = [
  'Your notes, your voicing', 'Input Split', 'Input Transpose', 'Keyswitch Zone', 'Keyswitch Editor', 'Voicing Style',
  'Buffered or Stream', 'Buffer Delay', 'Expand', 'Register Split and Voice Limits', 'Output Range', 'Scale Quantizer',
  'Lock Top and Lock Bottom', 'Strum', 'Shaping the Strum', 'Strum Keys (Guitar Mode)', 'Presets', 'Preset Files and Defaults',
  'MIDI Learn', 'MIDI Capture', 'Help and Comparison',
];

// The card's state and where it sits against the container, in the container's own units.
const card = (page) => page.evaluate(() => {
  const popup = document.getElementById('walk-popup');
  return {
    shown: getComputedStyle(popup).display !== 'none', title: document.getElementById('walk-title').textContent,
    body: document.getElementById('walk-body').textContent, left: parseFloat(popup.style.left), top: parseFloat(popup.style.top),
    width: popup.offsetWidth, height: popup.offsetHeight, above: popup.classList.contains('arrow-above'), below: popup.classList.contains('arrow-below'),
    prev: getComputedStyle(document.getElementById('btn-walk-prev')).visibility, next: document.getElementById('btn-walk-next').textContent,
    base: parseFloat(document.getElementById('app-scale-container').style.height),
  };
});

// At 150 % in Stream mode, where the Buffer step's knob is hidden.
test('the tour walks all 21 steps, changing nothing and logging no error', async () => {
  await withPage(browser, { percent: 150, native: { ui: { windowSizePercent: 150 }, values: { mode: 1 } } }, async ({ page, fake, errors }) => {
    fake.clear();
    await page.click('#btn-walkthrough');
    const bodies = new Set();
    const places = [];
    for (let i = 0; i < 21; i++) {
      const c = await card(page);
      assert.ok(c.shown);
      assert.equal(c.title, `${i + 1}/21 \u00B7 ${TITLES[i]}`);
      assert.ok(c.body.length > 60, c.title);
      bodies.add(c.body);
      assert.equal(c.width, 280);
      assert.ok(c.left >= 10 && c.left <= 610 && c.top >= 10 && c.top + c.height <= c.base - 10 + 0.5, `${c.title} inside the page`);
      assert.ok(c.above !== c.below);
      places.push([c.left, c.top]);
      assert.equal(c.prev, i === 0 ? 'hidden' : 'visible');
      assert.equal(c.next, i === 20 ? 'Finish' : 'Next \u203A');
      // The card points at its target: centred on it unless held inside the page.
      if (i === 1) {
        const target = await pointOn(page, '#sl-insplit');
        const box = await page.locator('#walk-popup').boundingBox();
        assert.ok(box.y > target.y, 'a target near the top gets the card below it');
      }
      if (i === 19) {
        const target = await pointOn(page, '#btn-capture-action');
        const box = await page.locator('#walk-popup').boundingBox();
        assert.ok(box.y + box.height < target.y && c.above, 'a target low on the page gets the card above it');
      }
      await page.click('#btn-walk-next');
    }
    assert.equal(bodies.size, 21);
    // The hidden Buffer knob (step 8) gives way to the Style drop-down (steps 1 and 6).
    assert.deepEqual(places[7], places[5]);
    assert.deepEqual(places[0], places[5]);
    assert.notDeepEqual(places[6], places[5]);
    assert.equal((await card(page)).shown, false, 'Finish closes the tour');
    // Back goes one step back; Close closes.
    await page.click('#btn-walkthrough');
    await page.click('#btn-walk-next');
    await page.click('#btn-walk-next');
    await page.click('#btn-walk-prev');
    assert.match((await card(page)).title, /^2\/21 /);
    await page.click('#btn-walk-close');
    assert.equal((await card(page)).shown, false);
    await fake.settled();
    assert.deepEqual(fake.messages, [], 'the tour sends nothing');
    assert.deepEqual(errors, []);
  });
});
