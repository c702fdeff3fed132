// The page opened in an ordinary browser, without the native side: preview mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, pointOn, frames } from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test('without the native side the page shows its preview values and works without errors', async () => {
  await withPage(browser, { native: null }, async ({ page, errors }) => {
    await new Promise((r) => setTimeout(r, 250));
    await frames(page, 2);
    const shown = await page.evaluate(() => Object.fromEntries(
      ['v-insplit', 'v-intrans', 'v-ks', 'v-regsplit', 'v-buf', 'v-maxlow', 'v-maxhigh', 'v-limitlow', 'v-limithigh', 'v-strum',
        'v-strumshape', 'v-strumtilt', 'v-lock', 'btn-presets'].map((id) => [id, document.getElementById(id).textContent])));
    assert.deepEqual(shown, {
      'v-insplit': 'G4', 'v-intrans': '0', 'v-ks': 'C0', 'v-regsplit': 'C3', 'v-buf': '36 ms', 'v-maxlow': '3', 'v-maxhigh': '4',
      'v-limitlow': 'C0', 'v-limithigh': 'C6', 'v-strum': 'Off', 'v-strumshape': 'Even', 'v-strumtilt': 'Flat',
      'v-lock': 'Every chord fresh', 'btn-presets': 'Presets',
    });
    const facts = await page.evaluate(() => ({
      start: document.getElementById('sel-strumstart').value,
      style: document.querySelector('.cs-sel-style .custom-select-trigger').textContent,
      // The preview view settings: dark, keyboards shown, 100 %.
      view: [document.body.classList.contains('light-theme'), document.getElementById('btn-kbd-toggle').classList.contains('active'),
        document.getElementById('app-scale-container').style.zoom],
      grip: getComputedStyle(document.getElementById('window-resizer')).display,
      options: getComputedStyle(document.getElementById('btn-options')).display,
    }));
    assert.deepEqual(facts, { start: '84', style: 'Spread (Cinematic)', view: [false, true, '1'], grip: 'block', options: 'none' });
    await page.click('#btn-presets');
    await frames(page, 2);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#presets-container .presets-list-item')].map((e) => e.textContent)),
      ['Piano Chords', 'Piano Melody', 'String Section', 'Brass Section']);
    await page.click('#btn-presets-close');
    // The controls still answer the player.
    await page.mouse.click(...Object.values(await pointOn(page, '#sl-insplit', 0.5)));
    await page.click('#btn-invert');
    await page.click('#btn-lock-top');
    await page.click('#btn-theme-toggle');
    await page.dblclick('#v-buf');
    await page.fill('.inline-edit', '50');
    await page.press('.inline-edit', 'Enter');
    const after = await page.evaluate(() => [document.getElementById('v-insplit').textContent, document.getElementById('btn-invert').classList.contains('on'),
      document.getElementById('v-lock').textContent, document.body.classList.contains('light-theme'), document.getElementById('v-buf').textContent]);
    assert.deepEqual(after, ['E3', true, 'Top held', true, '50 ms']);
    assert.deepEqual(errors, []);
  });
});
