// The keyswitch editor: the strip, the chips, assigning and swapping by click
// and by drag, the key count, saved layouts and stale answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, until } from './lib/harness.mjs';
import { HOLD } from './lib/fake_native.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const strip = (page) => page.evaluate(() => [...document.querySelectorAll('#ks-piano .ks-key')].map((k) => ({
  zone: k.classList.contains('zone'), off: k.classList.contains('off'), sel: k.classList.contains('sel'),
  short: k.querySelector('.ks-short') ? k.querySelector('.ks-short').textContent : null,
  note: k.querySelector('.ks-note').textContent, title: k.title, black: k.classList.contains('black'),
})));

const sets = (fake) => fake.callsOf('setKeyswitchLayout').map((c) => c.params);

async function openEditor(page, fake) {
  await page.click('#btn-ks-edit');
  await fake.waitForCall('getKeyswitchLayout');
  await fake.settled();
  await until(() => page.evaluate(() => getComputedStyle(document.getElementById('overlay-keyswitches')).opacity === '1'), 3000, 'the editor');
}

test('the strip shows twelve keys from the zone start, styled and titled by the layout', async () => {
  await withPage(browser, { native: { values: { ksstart: 25 }, keyswitch: { count: 4, styles: [3, 12, 0, 15, 4, 5, 6, 7, 8, 9, 10, 11] } } }, async ({ page, fake }) => {
    await openEditor(page, fake);
    const keys = await strip(page);
    assert.equal(keys.length, 12);
    assert.deepEqual(keys.slice(0, 5).map((k) => [k.note, k.zone, k.short, k.black]), [
      ['C#0', true, 'OCT', true], ['D0', true, 'GTR', false], ['D#0', true, 'SPR', true], ['E0', true, 'LCK', false], ['F0', false, null, false],
    ]);
    assert.equal(keys[1].title, 'D0: Guitar');
    assert.equal(keys[4].title, 'F0: plays as a note');
    assert.ok(keys.slice(4).every((k) => k.off && !k.zone));
    const head = await page.evaluate(() => ({
      count: document.getElementById('ks-count').value, options: document.getElementById('ks-count').options.length,
      range: document.getElementById('ks-range-note').textContent,
      chips: [...document.querySelectorAll('#ks-palette .ks-chip')].map((c) => c.textContent),
      layouts: [...document.getElementById('ks-layouts').options].map((o) => o.text),
      load: document.getElementById('ks-load').disabled, del: document.getElementById('ks-delete').disabled,
    }));
    assert.deepEqual(head.count, '4');
    assert.equal(head.options, 12);
    assert.equal(head.range, 'from C#0 to E0');
    assert.equal(head.chips.length, 16);
    assert.equal(head.chips[13], 'BALPiano Ballad (Tenths)');
    assert.deepEqual([head.layouts, head.load, head.del], [['No saved layouts'], true, true]);
    // The white keys share the strip; a black key sits on the boundary after the white keys before it.
    const geometry = await page.evaluate(() => [...document.querySelectorAll('#ks-piano .ks-key')].map((k) => [k.style.left, k.style.width]));
    assert.deepEqual(geometry[1].map((v) => parseFloat(v).toFixed(3)), ['0.000', (100 / 7).toFixed(3)]);
    assert.equal(parseFloat(geometry[2][0]).toFixed(3), (100 / 7 - 0.32 * 100 / 7).toFixed(3));
  });
});

test('editing rules: click a key then a chip, swap and assign by drag, change the count; keys past the count take nothing', async () => {
  await withPage(browser, { native: { keyswitch: { count: 4 } } }, async ({ page, fake }) => {
    await openEditor(page, fake);
    const key = (i) => `#ks-piano .ks-key[data-index="${i}"]`;
    const chip = (s) => `#ks-palette .ks-chip[data-style="${s}"]`;
    const base = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11];
    const expect = (changes) => { const s = base.slice(); for (const [i, v] of Object.entries(changes)) s[i] = v; return s; };
    // [what, action, the setKeyswitchLayout calls it makes]
    const cases = [
      ['click key 1, then a chip', async () => { await page.click(key(1)); await page.click(chip(13)); }, [[4, expect({ 1: 13 })]]],
      ['a chip with no key selected', async () => { await page.click(key(1)); await page.click(chip(9)); }, []],
      ['drag key 2 onto key 0 swaps them', () => page.dragAndDrop(key(2), key(0)), [[4, expect({ 1: 13, 0: 2, 2: 0 })]]],
      ['drag a chip onto key 3', () => page.dragAndDrop(chip(7), key(3)), [[4, expect({ 1: 13, 0: 2, 2: 0, 3: 7 })]]],
      ['drop key 2 on key 5, which is no keyswitch', () => page.dragAndDrop(key(2), key(5)), []],
      ['drop a chip on key 6', () => page.dragAndDrop(chip(1), key(6)), []],
      ['click key 7, then a chip', async () => { await page.click(key(7)); await page.click(chip(1)); }, []],
      ['a key dropped on itself', () => page.dragAndDrop(key(1), key(1)), []],
      ['the count becomes 6', () => page.selectOption('#ks-count', '6'), [[6, expect({ 1: 13, 0: 2, 2: 0, 3: 7 })]]],
    ];
    for (const [what, action, calls] of cases) {
      fake.clear();
      await action();
      await fake.settled();
      assert.deepEqual(sets(fake), calls, what);
    }
    // The page shows what the native side answered.
    const keys = await strip(page);
    assert.deepEqual(keys.slice(0, 7).map((k) => k.short), ['CLU', 'BAL', 'SPR', 'D2', 'BASS', 'MID', null]);
    assert.equal(await page.evaluate(() => document.getElementById('ks-range-note').textContent), 'from C0 to F0');
    // A selected key is marked (ringed, in both themes, and shaped like the other keys); a second click clears it.
    await page.click(key(0));
    assert.deepEqual((await strip(page)).map((k) => k.sel).indexOf(true), 0);
    for (const light of [false, true]) {
      await page.evaluate((l) => document.body.classList.toggle('light-theme', l), light);
      const look = await page.evaluate(() => [0, 1].map((i) => {
        const cs = getComputedStyle(document.querySelector(`#ks-piano .ks-key[data-index="${i}"]`));
        return { ring: cs.boxShadow, padding: cs.paddingLeft, font: cs.fontSize };
      }));
      assert.match(look[0].ring, /0px 0px 0px 2px/, 'ringed');
      assert.deepEqual([look[0].padding, look[0].font], [look[1].padding, look[1].font]);
    }
    await page.click(key(0));
    assert.deepEqual((await strip(page)).map((k) => k.sel).indexOf(true), -1);
  });
});

test('only the answer of the latest send is applied; a layout without styles is ignored', async () => {
  let held = 0;
  const answers = { setKeyswitchLayout: () => (held++ < 2 ? HOLD : undefined) };
  await withPage(browser, { native: { answers, keyswitch: { count: 4 } } }, async ({ page, fake }) => {
    await openEditor(page, fake);
    await page.selectOption('#ks-count', '2');
    await page.selectOption('#ks-count', '3');
    await until(() => fake.held.length === 2, 5000, 'two sends');
    const value = (count) => ({ ...fake.keyswitchValue(), count });
    // The latest answer first, then the older one: the older one is dropped.
    await fake.complete(fake.held[1].resultId, value(3));
    await fake.complete(fake.held[0].resultId, value(2));
    await fake.settled();
    assert.equal(await page.evaluate(() => document.getElementById('ks-count').value), '3');
    assert.equal((await strip(page)).filter((k) => k.zone).length, 3);
    await fake.emit('keyswitchLayoutChanged', { count: 1, names: [] });
    await fake.emit('keyswitchLayoutChanged', null);
    await fake.settled();
    assert.equal(await page.evaluate(() => document.getElementById('ks-count').value), '3');
    // Events carry the native side's layout and are applied.
    await fake.emit('keyswitchLayoutChanged', value(5));
    await fake.settled();
    assert.equal((await strip(page)).filter((k) => k.zone).length, 5);
  });
});

test('saved layouts: save, load, delete with a second click, reset, and names shown as text', async () => {
  const hostile = '<img src=x onerror="window.pwned=1">';
  await withPage(browser, { native: { keyswitch: { layouts: { [hostile]: { count: 2, styles: [5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0] } } } } }, async ({ page, fake }) => {
    await openEditor(page, fake);
    const facts = () => page.evaluate(() => ({
      options: [...document.getElementById('ks-layouts').options].map((o) => o.text),
      chosen: document.getElementById('ks-layouts').value, name: document.getElementById('ks-name').value,
      del: document.getElementById('ks-delete').textContent, load: document.getElementById('ks-load').disabled,
    }));
    // A blank name saves nothing; a name is trimmed and becomes the chosen entry.
    fake.clear();
    await page.fill('#ks-name', '   ');
    await page.click('#ks-save');
    await page.fill('#ks-name', '  Live set  ');
    await page.click('#ks-save');
    await until(async () => (await facts()).chosen === 'Live set', 5000, 'the saved name chosen');
    assert.deepEqual(fake.calls.map((c) => [c.name, ...c.params]).filter((c) => c[0] !== 'getKeyswitchLayout'), [['saveKeyswitchLayout', 'Live set']]);
    let f = await facts();
    assert.deepEqual([f.options, f.name, f.load], [[hostile, 'Live set'], '', false]);
    assert.equal(await page.evaluate(() => window.pwned === 1 || document.querySelector('#overlay-keyswitches img') !== null), false);

    // Load the other one.
    fake.clear();
    await page.selectOption('#ks-layouts', hostile);
    await page.click('#ks-load');
    await until(() => fake.callsOf('getKeyswitchLayout').length > 0, 5000, 'the reload');
    await fake.settled();
    assert.deepEqual(fake.callsOf('loadKeyswitchLayout').map((c) => c.params), [[hostile]]);
    assert.equal((await strip(page)).filter((k) => k.zone).length, 2);

    // Delete asks for a second click for the same name.
    fake.clear();
    await page.click('#ks-delete');
    await fake.settled();
    f = await facts();
    assert.equal(f.del, 'Click again to delete');
    assert.deepEqual(fake.callsOf('deleteKeyswitchLayout'), []);
    await page.click('#ks-delete');
    await until(() => fake.callsOf('getKeyswitchLayout').length > 0, 5000, 'the reload');
    await fake.settled();
    assert.deepEqual(fake.callsOf('deleteKeyswitchLayout').map((c) => c.params), [[hostile]]);
    f = await facts();
    assert.deepEqual([f.options, f.del], [['Live set'], 'Delete']);

    // Reset applies its answer.
    fake.clear();
    await page.click('#ks-reset');
    await fake.waitForCall('resetKeyswitchLayout');
    await fake.settled();
    assert.equal((await strip(page)).filter((k) => k.zone).length, 12);

    // Save as My Default: the confirmation shows 1500 ms from the latest click.
    const label = () => page.evaluate(() => document.getElementById('ks-default').textContent);
    await page.click('#ks-default');
    assert.equal(await label(), 'Saved as Default');
    await new Promise((r) => setTimeout(r, 1000));
    await page.click('#ks-default');
    await new Promise((r) => setTimeout(r, 900));
    assert.equal(await label(), 'Saved as Default', 'the second click restarted the timer');
    await until(async () => (await label()) === 'Save as My Default', 2000, 'the label back');
    assert.equal(fake.callsOf('saveKeyswitchDefault').length, 2);

    // Close, and the backdrop.
    await page.click('#ks-close');
    assert.equal(await page.evaluate(() => document.getElementById('overlay-keyswitches').classList.contains('visible')), false);
  });
});

test('a layout saved under a name the data folder cleans is the one chosen after the save, and the one Delete removes', async () => {
  const earlier = { count: 3, styles: [5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0] };
  await withPage(browser, { native: { keyswitch: { layouts: { Earlier: earlier } } } }, async ({ page, fake }) => {
    await openEditor(page, fake);
    const chosen = () => page.evaluate(() => document.getElementById('ks-layouts').value);
    assert.equal(await chosen(), 'Earlier');
    // Saved again under a name already written in its cleaned form, it is chosen again.
    for (const name of ['<>:|?*', 'a<b', 'a<b']) {
      await page.selectOption('#ks-layouts', 'Earlier');
      await page.fill('#ks-name', name);
      await page.click('#ks-save');
      const written = name.replace(/[<>:|?*]/g, '_');
      await until(async () => (await chosen()) === written, 5000, written + ' chosen');
    }
    fake.clear();
    await page.click('#ks-delete');
    await page.click('#ks-delete');
    await fake.waitForCall('deleteKeyswitchLayout');
    await fake.settled();
    assert.deepEqual(fake.callsOf('deleteKeyswitchLayout').map((c) => c.params), [['a_b']]);
    assert.deepEqual(Object.keys(fake.ks.layouts).sort(), ['Earlier', '______']);
  });
});
