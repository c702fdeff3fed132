// The preset browser: the list, selection, the eight buttons, second clicks
// for what deletes or replaces, and answers that come late.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, until } from './lib/harness.mjs';
import { HOLD } from './lib/fake_native.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const listed = (page) => page.evaluate(() => [...document.querySelectorAll('#presets-container .presets-list-item')].map((i) => i.textContent));
const shown = (page) => page.evaluate(() => document.getElementById('overlay-presets').classList.contains('visible'));
const item = (name) => `#presets-container .presets-list-item:text-is("${name}")`;

async function openBrowser(page, fake) {
  await page.click('#btn-presets');
  await fake.waitForCall('getPresets');
  await fake.settled();
  await until(() => page.evaluate(() => getComputedStyle(document.getElementById('overlay-presets')).opacity === '1'), 3000, 'the browser');
}

test('the list: names as text, one selection, double-click loads; saving a new name lists it once', async () => {
  const hostile = '<b onclick="x">Bold</b>';
  await withPage(browser, { native: { presets: ['Pad', hostile, 'Keys'] } }, async ({ page, fake }) => {
    await openBrowser(page, fake);
    assert.deepEqual(await listed(page), ['Pad', hostile, 'Keys']);
    assert.equal(await page.locator('#presets-container b').count(), 0);
    await page.click(item('Keys'));
    await page.click(item('Pad'));
    assert.deepEqual(await page.evaluate(() => [[...document.querySelectorAll('.presets-list-item.selected')].map((i) => i.textContent),
      document.getElementById('input-preset-name').value]), [['Pad'], 'Pad']);

    // Saving sends the name untrimmed; the native side sends a list change and the page also
    // refreshes after the answer: the list still holds each name once.
    fake.clear();
    await page.fill('#input-preset-name', ' Strings ');
    await page.click('#btn-preset-save');
    await until(() => fake.callsOf('getPresets').length >= 2, 5000, 'both refreshes');
    await fake.settled();
    assert.deepEqual(fake.callsOf('savePreset').map((c) => c.params), [[' Strings ']]);
    assert.deepEqual(await listed(page), ['Pad', hostile, 'Keys', ' Strings ']);
    assert.equal(await page.evaluate(() => document.getElementById('btn-presets').textContent), ' Strings ');

    // Double-click loads and closes.
    fake.clear();
    await page.dblclick(item('Keys'));
    await fake.waitForCall('loadPreset');
    assert.deepEqual(fake.callsOf('loadPreset').map((c) => c.params), [['Keys']]);
    assert.equal(await shown(page), false);
    await fake.emit('currentPresetChanged', '');
    await fake.settled();
    assert.equal(await page.evaluate(() => document.getElementById('btn-presets').textContent), 'Factory Default');
  });
});

test('only the latest list answer fills the browser', async () => {
  let n = 0;
  await withPage(browser, { native: { answers: { getPresets: () => (n++ < 2 ? HOLD : ['Late']) } } }, async ({ page, fake }) => {
    await page.click('#btn-presets');
    await fake.emit('presetListChanged', []);
    await until(() => fake.held.length === 2, 5000, 'two list requests');
    await fake.complete(fake.held[1].resultId, ['New A', 'New B']);
    await fake.complete(fake.held[0].resultId, ['Old']);
    await fake.settled();
    assert.deepEqual(await listed(page), ['New A', 'New B']);
  });
});

test('buttons: load, set default, export, bulk export with and without a selection, imports refresh', async () => {
  await withPage(browser, { native: { presets: ['Pad', 'Keys'] } }, async ({ page, fake }) => {
    await openBrowser(page, fake);
    fake.clear();
    // Nothing selected: the buttons that need a selection do nothing; Bulk Export sends every preset.
    for (const id of ['btn-preset-load', 'btn-preset-delete', 'btn-preset-default', 'btn-preset-export', 'btn-preset-bulk-export']) await page.click('#' + id);
    await fake.settled();
    assert.deepEqual(fake.calls.map((c) => [c.name, c.params]), [['exportPresetBundle', [[]]]]);
    fake.clear();
    await page.click(item('Pad'));
    await page.click('#btn-preset-export');
    await page.click('#btn-preset-bulk-export');
    await page.click('#btn-preset-import');
    await page.click('#btn-preset-bulk-import');
    await until(() => fake.callsOf('getPresets').length === 2, 5000, 'the refreshes');
    assert.deepEqual(fake.calls.map((c) => [c.name, c.params]), [
      ['exportPreset', ['Pad']], ['exportPresetBundle', [['Pad']]], ['importPreset', []], ['getPresets', []],
      ['importPresetBundle', []], ['getPresets', []],
    ]);
    await fake.settled();
    fake.clear();
    await page.click(item('Keys'));
    await page.click('#btn-preset-default');
    await fake.settled();
    assert.deepEqual(fake.calls.map((c) => [c.name, c.params]), [['setDefaultPreset', ['Keys']]]);
    assert.equal(await shown(page), false);
    await openBrowser(page, fake);
    fake.clear();
    await page.click(item('Pad'));
    await page.click('#btn-preset-load');
    await fake.settled();
    assert.deepEqual(fake.calls.map((c) => [c.name, c.params]), [['loadPreset', ['Pad']]]);
    assert.equal(await shown(page), false);
  });
});

test('delete, saving over a listed name and factory reset each need a second click within 3 s', async () => {
  await withPage(browser, { native: { presets: ['Pad', 'Keys'] } }, async ({ page, fake }) => {
    await openBrowser(page, fake);
    const look = (id) => page.evaluate((i) => [document.getElementById(i).textContent, document.getElementById(i).style.color], id);
    fake.clear();
    // First clicks arm all three.
    await page.click(item('Pad'));
    await page.click('#btn-preset-delete');
    await page.fill('#input-preset-name', 'Keys');
    await page.click('#btn-preset-save');
    await page.click('#btn-preset-factory');
    assert.deepEqual(await look('btn-preset-delete'), ['Click again to delete', 'rgb(235, 87, 87)']);
    assert.deepEqual(await look('btn-preset-save'), ['Click again to replace', 'rgb(235, 87, 87)']);
    assert.deepEqual(await look('btn-preset-factory'), ['Click again to reset', 'rgb(235, 87, 87)']);
    await fake.settled();
    assert.deepEqual(fake.calls, []);
    // 3.2 s later each has disarmed: the next click only arms again.
    await new Promise((r) => setTimeout(r, 3200));
    assert.deepEqual(await look('btn-preset-delete'), ['Delete', '']);
    assert.deepEqual(await look('btn-preset-save'), ['Save', '']);
    assert.deepEqual(await look('btn-preset-factory'), ['Factory Reset', '']);
    await page.click('#btn-preset-factory');
    await fake.settled();
    assert.deepEqual(fake.calls, []);
    // A second click within 3 s resets, refreshes and closes.
    await page.click('#btn-preset-factory');
    await fake.waitForCall('factoryReset');
    await until(async () => !(await shown(page)), 5000, 'the browser closed');
    assert.deepEqual(await look('btn-preset-factory'), ['Factory Reset', '']);
    assert.equal(await page.evaluate(() => document.getElementById('btn-presets').textContent), 'Factory Default');
    fake.presets = ['Pad', 'Keys'];
    await openBrowser(page, fake);

    // Saving a name that is not listed needs one click.
    await page.fill('#input-preset-name', 'Brass');
    await page.click('#btn-preset-save');
    await fake.waitForCall('savePreset');
    await until(() => fake.callsOf('getPresets').length >= 2, 5000, 'the refresh');
    await fake.settled();
    // Two clicks for a listed name replace it.
    fake.clear();
    await page.fill('#input-preset-name', 'Keys');
    await page.click('#btn-preset-save');
    await page.click('#btn-preset-save');
    await fake.waitForCall('savePreset');
    assert.deepEqual(fake.callsOf('savePreset').map((c) => c.params), [['Keys']]);
    await until(() => fake.callsOf('getPresets').length >= 2, 5000, 'the refresh');
    await fake.settled();
    // Arming Delete for Pad and clicking again after choosing Keys only arms for Keys.
    fake.clear();
    await page.click(item('Pad'));
    await page.click('#btn-preset-delete');
    await page.click(item('Keys'));
    await page.click('#btn-preset-delete');
    await fake.settled();
    assert.deepEqual(fake.callsOf('deletePreset'), []);
    await page.click('#btn-preset-delete');
    await fake.waitForCall('deletePreset');
    await until(() => fake.callsOf('getPresets').length >= 2, 5000, 'the refresh');
    await fake.settled();
    assert.deepEqual(fake.callsOf('deletePreset').map((c) => c.params), [['Keys']]);
    assert.deepEqual(await listed(page), ['Pad', 'Brass']);
    assert.equal(await page.evaluate(() => document.getElementById('input-preset-name').value), '');
  });
});

test('a save, export or import the native side answers false says so in the browser; a success says nothing', async () => {
  // [button, native function, message when it answers false]
  const cases = [
    ['#btn-preset-save', 'savePreset', 'The preset could not be saved.'],
    ['#btn-preset-export', 'exportPreset', 'The preset could not be exported.'],
    ['#btn-preset-bulk-export', 'exportPresetBundle', 'The presets could not be exported.'],
    ['#btn-preset-import', 'importPreset', 'The preset could not be imported.'],
    ['#btn-preset-bulk-import', 'importPresetBundle', 'Not every preset of the bundle could be imported.'],
  ];
  const answers = {};
  for (const [, name] of cases) answers[name] = () => answers.next;
  await withPage(browser, { native: { presets: ['Pad', 'Keys'], answers } }, async ({ page, fake }) => {
    const status = () => page.evaluate(() => {
      const el = document.getElementById('lbl-preset-status');
      return el && getComputedStyle(el).display !== 'none' ? el.textContent : '';
    });
    await openBrowser(page, fake);
    await page.click(item('Pad')); // a selection to export
    await page.fill('#input-preset-name', 'Fresh'); // a name to save under, not listed
    for (const [button, name, message] of cases) {
      for (const [answer, expected] of [[false, message], [true, '']]) {
        answers.next = answer;
        fake.clear();
        await page.click(button);
        await fake.waitForCall(name);
        await fake.settled();
        assert.equal(await status(), expected, `${name} answering ${answer}`);
        // A save or an import lists the folder again, which forgets the selection.
        if (!(await page.evaluate(() => document.querySelector('.presets-list-item.selected')))) await page.click(item('Pad'));
        await page.fill('#input-preset-name', 'Fresh');
      }
    }
    // A message stays until the next action, or the browser opening again.
    answers.next = false;
    await page.click('#btn-preset-export');
    await until(async () => (await status()) !== '', 5000, 'the message');
    await page.click('#btn-presets-close');
    await openBrowser(page, fake);
    assert.equal(await status(), '');
  });
});
