// The bridge client: native calls and their promise ids, relay state objects,
// the start-up sequence, and events sent as the native emit's script text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, frames, until } from './lib/harness.mjs';
import { HOLD, emitScript } from './lib/fake_native.mjs';
import { RELAYS, STYLE_NAMES } from './lib/params.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test('start-up asks each relay with a control for its state once, then the view settings and the preset name', async () => {
  await withPage(browser, { native: { answers: { getCurrentPreset: 'Warm Pad' } } }, async ({ page, fake }) => {
    const requested = fake.messages
      .filter((m) => m.payload && m.payload.eventType === 'requestInitialUpdate')
      .map((m) => m.eventId);
    const expected = RELAYS.filter((r) => r.name !== 'limitrange').map((r) => ({ slider: '__juce__slider', toggle: '__juce__toggle', comboBox: '__juce__comboBox' }[r.kind] + r.name));
    assert.deepEqual([...requested].sort(), [...expected].sort());
    assert.equal(new Set(requested).size, requested.length, 'one request per relay');
    const names = fake.calls.map((c) => c.name);
    assert.deepEqual(names.filter((n) => n === 'getUIState' || n === 'getCurrentPreset'), ['getUIState', 'getCurrentPreset']);
    assert.deepEqual(fake.calls.map((c) => c.resultId), fake.calls.map((c, i) => i), 'promise ids count up from 0');
    await until(async () => (await text(page, 'btn-presets')) === 'Warm Pad', 5000, 'the preset name');
  });
});

test('the engine values reach every control', async () => {
  await withPage(browser, {}, async ({ page }) => {
    // The engine's defaults, as the native side answers the initial requests.
    const shown = await page.evaluate(() => Object.fromEntries(
      ['v-insplit', 'v-intrans', 'v-ks', 'v-regsplit', 'v-buf', 'v-maxlow', 'v-maxhigh', 'v-limitlow', 'v-limithigh',
        'v-lock', 'v-strum', 'v-strumshape', 'v-strumtilt', 'v-strumkeys'].map((id) => [id, document.getElementById(id).textContent])));
    assert.deepEqual(shown, {
      'v-insplit': 'G4', 'v-intrans': '+1', 'v-ks': 'C0', 'v-regsplit': 'C3', 'v-buf': '30 ms', 'v-maxlow': '3', 'v-maxhigh': '4',
      'v-limitlow': 'A-1', 'v-limithigh': 'C7', 'v-lock': 'Every chord fresh', 'v-strum': 'Off', 'v-strumshape': 'Even',
      'v-strumtilt': 'Flat', 'v-strumkeys': 'Up \u00B7 Down \u00B7 6 strings',
    });
    assert.equal(await page.evaluate(() => document.getElementById('btn-expand').classList.contains('on')), true);
  });
});

test('values sent by the native side are shown by their controls', async () => {
  const cases = [
    ['insplit', 60, () => [document.getElementById('v-insplit').textContent, pct(document.getElementById('thumb-insplit').style.left)], ['C3', 47.24]],
    ['intrans', -2, () => [document.getElementById('v-intrans').textContent, pct(document.getElementById('fill-intrans').style.left), pct(document.getElementById('fill-intrans').style.width)], ['-2', 16.67, 33.33]],
    ['intrans', 2, () => document.getElementById('v-intrans').textContent, '+2'],
    ['ksstart', 0, () => document.getElementById('v-ks').textContent, 'C-2'],
    ['regsplit', 127, () => document.getElementById('v-regsplit').textContent, 'G8'],
    ['buffer', 55.5, () => [document.getElementById('v-buf').textContent, document.querySelector('#knob-buf .knob-morphic-arc-glow').getAttribute('stroke-dasharray')], ['56 ms', (50.5 / 95 * 188.496) + ' 251.327']],
    ['maxlow', 0, () => [document.getElementById('v-maxlow').textContent, document.querySelector('#knob-maxlow .knob-morphic-arc-glow').getAttribute('stroke-dasharray')], ['0', '0 251.327']],
    ['maxhigh', 5, () => document.getElementById('v-maxhigh').textContent, '5'],
    ['lowlimit', 40, () => [document.getElementById('v-limitlow').textContent, pct(document.getElementById('thumb-limitlow').style.left)], ['E1', 31.5]],
    ['highlimit', 90, () => [document.getElementById('v-limithigh').textContent, pct(document.getElementById('fill-limitrange').style.width)], ['F#5', 39.37]],
    ['strum', 250, () => [document.getElementById('v-strum').textContent, document.getElementById('sl-strum').value, document.getElementById('sl-strum').getAttribute('aria-valuetext')], ['250 ms', '500', '250 ms']],
    ['strumshape', -30, () => document.getElementById('v-strumshape').textContent, 'Rushes \u00B7 30'],
    ['strumshape', 45, () => document.getElementById('v-strumshape').textContent, 'Slows \u00B7 45'],
    ['strumtilt', -12, () => document.getElementById('v-strumtilt').textContent, '\u221212% \u00B7 falling'],
    ['strumtilt', 7, () => document.getElementById('v-strumtilt').textContent, '+7% \u00B7 rising'],
    ['strumstart', 60, () => document.getElementById('sel-strumstart').value, '60'],
    ['strumstart', 61, () => document.getElementById('sel-strumstart').value, '60'],
    ['lock', 0.5, () => [document.getElementById('btn-lock-top').className, document.getElementById('btn-lock-top').getAttribute('aria-pressed'), document.getElementById('v-lock').textContent], ['tog-btn lock-btn on', 'true', 'Top held']],
    ['lock', 1, () => [document.getElementById('btn-lock-top').classList.contains('on'), document.getElementById('btn-lock-bottom').classList.contains('on'), document.getElementById('v-lock').textContent], [false, true, 'Bottom held']],
    ['strumdir', 1 / 3, () => [document.getElementById('btn-strumdir').textContent, document.getElementById('btn-strumdir').title], ['\u2191', 'Up: high to low (click to change)']],
    ['strumdir', 1, () => [!!document.querySelector('#btn-strumdir svg'), document.getElementById('btn-strumdir').getAttribute('aria-label')], [true, 'Strum direction: Random order']],
    ['ininvert', true, () => document.getElementById('btn-invert').getAttribute('aria-pressed'), 'true'],
    ['expand', false, () => document.getElementById('btn-expand').classList.contains('on'), false],
    ['bypass', true, () => document.getElementById('btn-bypass').classList.contains('on'), true],
    ['style', 5 / 15, () => [document.getElementById('sel-style').selectedIndex, document.querySelector('.cs-sel-style .custom-select-trigger').textContent], [5, 'Mid Cut Wide']],
    ['mode', 1, () => [document.querySelector('.cs-sel-mode .custom-select-trigger').textContent, getComputedStyle(document.getElementById('ctrl-buffer')).display], ['Stream (Immediate)', 'none']],
    ['quantizeroot', 9 / 11, () => document.querySelector('.cs-sel-quantizeroot .custom-select-trigger').textContent, 'A'],
    ['quantizescale', 2 / 15, () => document.querySelector('.cs-sel-quantizescale .custom-select-trigger').textContent, 'Minor'],
  ];
  await withPage(browser, {}, async ({ page, fake }) => {
    // A style percentage to two places.
    await page.evaluate(() => { window.pct = (s) => Math.round(parseFloat(s) * 100) / 100; });
    for (const [relay, value, read, expected] of cases) {
      await fake.sendValue(relay, value);
      await fake.settled();
      assert.deepEqual(await page.evaluate(read), expected, relay + ' = ' + value);
    }
    // Strum Keys: the mode class, the hint and Hold & Strum follow both toggles.
    const strumKeys = () => ({
      text: document.getElementById('btn-strumkeys').textContent,
      mode: document.getElementById('app-scale-container').classList.contains('strum-mode'),
      holdOff: document.getElementById('strum-controls').classList.contains('strum-hold-off'),
      hint: document.getElementById('v-strumkeys').textContent,
    });
    await fake.sendValue('strumkeys', true);
    await fake.settled();
    assert.deepEqual(await page.evaluate(strumKeys), { text: 'On', mode: true, holdOff: false, hint: 'Guitar mode \u00B7 6 strings' });
    await fake.sendValue('strumhold', true);
    await fake.settled();
    assert.equal((await page.evaluate(strumKeys)).hint, 'Chord waits for a strum');
    await fake.sendValue('strumkeys', false);
    await fake.settled();
    assert.deepEqual(await page.evaluate(strumKeys), { text: 'Off', mode: false, holdOff: true, hint: 'Up \u00B7 Down \u00B7 6 strings' });
  });
});

test('answers find their calls by promise id in any order; an id nobody waits for is ignored', async () => {
  await withPage(browser, { native: { answers: { getPresets: HOLD, getUpdateInfo: HOLD } } }, async ({ page, fake }) => {
    fake.clear();
    fake.held.length = 0;
    await page.click('#btn-presets');
    // The About overlay's title lies under the presets overlay: clicked as the page would be.
    await page.evaluate(() => document.getElementById('title-main').click());
    const [presets, update] = await Promise.all([fake.waitForCall('getPresets'), fake.waitForCall('getUpdateInfo')]);
    assert.equal(update.resultId, presets.resultId + 1);
    assert.deepEqual(presets.params, []);
    await fake.complete(update.resultId, { available: true, version: '9.9' });
    await fake.complete(999, 'nobody');
    await fake.complete(presets.resultId, ['A', 'B']);
    await fake.complete(presets.resultId, ['again']);
    await fake.settled();
    const shown = await page.evaluate(() => [
      [...document.querySelectorAll('#presets-container .presets-list-item')].map((e) => e.textContent),
      document.getElementById('lbl-update-status').textContent,
    ]);
    assert.deepEqual(shown, [['A', 'B'], 'Update Available! Version 9.9 is available.']);
  });
});

test('choices from the native side refill the relay drop-downs, the style names staying the page\'s own', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    const styleTexts = () => [...document.getElementById('sel-style').options].map((o) => o.text);
    assert.deepEqual(await page.evaluate(styleTexts), STYLE_NAMES);
    // Each custom menu is built anew once per choices update.
    await page.evaluate(() => {
      window.menuBuilds = {};
      for (const id of ['sel-style', 'sel-mode']) {
        window.menuBuilds[id] = 0;
        new MutationObserver((records) => { window.menuBuilds[id] += records.length; })
          .observe(document.querySelector('.cs-' + id + ' .custom-select-options'), { childList: true });
      }
    });
    await fake.sendValue('style', 1);
    await fake.sendProperties('style', { choices: STYLE_NAMES.map((n) => n.toUpperCase()) });
    await fake.sendValue('mode', 1);
    await fake.sendProperties('mode', { choices: ['One', 'Two', 'Three'] });
    await fake.settled();
    const facts = await page.evaluate(() => ({
      style: [...document.getElementById('sel-style').options].map((o) => o.text),
      styleIndex: document.getElementById('sel-style').selectedIndex,
      mode: [...document.getElementById('sel-mode').options].map((o) => [o.value, o.text]),
      modeIndex: document.getElementById('sel-mode').selectedIndex,
      menu: [...document.querySelectorAll('.cs-sel-mode .custom-select-option')].map((o) => [o.textContent, o.classList.contains('selected')]),
      trigger: document.querySelector('.cs-sel-mode .custom-select-trigger').textContent,
    }));
    assert.deepEqual(facts.style, STYLE_NAMES);
    assert.equal(facts.styleIndex, 15);
    assert.deepEqual(facts.mode, [['0', 'One'], ['1', 'Two'], ['2', 'Three']]);
    assert.equal(facts.modeIndex, 2, 'value 1 of three choices');
    assert.deepEqual(facts.menu, [['One', false], ['Two', false], ['Three', true]]);
    assert.equal(facts.trigger, 'Three');
    assert.deepEqual(await page.evaluate(() => window.menuBuilds), { 'sel-style': 1, 'sel-mode': 1 });
  });
});

test('events arrive through the emit script text: apostrophes and backslashes survive', async () => {
  const name = "Dan's \\ Pad \"1\"";
  const script = emitScript('currentPresetChanged', name);
  // The apostrophe travels as \' and the JSON escape of the backslash (\\) as four backslashes.
  assert.equal(script, 'window.__JUCE__.backend.emitByBackend("currentPresetChanged", \'"Dan\\\'s \\\\\\\\ Pad \\\\"1\\\\""\');');
  await withPage(browser, {}, async ({ page, fake }) => {
    await fake.emit('currentPresetChanged', name);
    await fake.settled();
    assert.equal(await text(page, 'btn-presets'), name);
    await fake.emit('currentPresetChanged', '');
    await fake.settled();
    assert.equal(await text(page, 'btn-presets'), 'Factory Default');
    await fake.emit('uiStateChanged', { themeIsLight: true, keyboardVisible: true, windowSizePercent: 100, lowestVisibleKey: 36, outputLowestVisibleKey: 60, showResizeHandle: true });
    await fake.settled();
    assert.equal(await page.evaluate(() => document.body.classList.contains('light-theme')), true);
    // The keyboards start at the keys of the state: one octave up and down from there.
    fake.clear();
    await page.click('#btn-scroll-in-right');
    await page.click('#btn-scroll-out-left');
    await fake.settled();
    assert.deepEqual(fake.calls.map((c) => [c.name, ...c.params]), [['saveScrollInput', 48], ['saveScrollOutput', 48]]);
    // A missing or malformed state changes nothing.
    await fake.emit('uiStateChanged', null);
    await fake.settled();
    assert.equal(await page.evaluate(() => document.body.classList.contains('light-theme')), true);
  });
});

test('text from the native side is shown as text, never run as markup', async () => {
  const hostile = '<img src=x onerror="window.pwned=1"><b>Bold</b>';
  await withPage(browser, {}, async ({ page, fake }) => {
    await fake.sendProperties('quantizescale', { choices: [hostile, 'Major'] });
    await fake.emit('currentPresetChanged', hostile);
    await fake.emit('midiLearnFinished', { paramId: hostile, cc: 7 });
    await fake.settled();
    await frames(page, 2);
    const facts = await page.evaluate(() => ({
      option: document.getElementById('sel-quantizescale').options[0].text,
      item: document.querySelector('.cs-sel-quantizescale .custom-select-option').textContent,
      preset: document.getElementById('btn-presets').textContent,
      help: document.getElementById('help-text-display').textContent,
      injected: document.querySelectorAll('img:not(#logo-dark):not(#logo-light), b:not(#ks-palette b)').length,
      pwned: window.pwned === 1,
    }));
    assert.deepEqual(facts, {
      option: hostile, item: hostile, preset: hostile, help: 'Mapped CC #7 to ' + hostile + '.', injected: 0, pwned: false,
    });
  });
});

test('a value that comes before its range is shown once the range arrives, without polling', async () => {
  await withPage(browser, { native: { autoRelays: false, answers: { getUIState: HOLD } } }, async ({ page, fake }) => {
    // Count the page's timers while it waits for the ranges.
    await page.evaluate(() => {
      window.timerCalls = 0;
      const original = window.setTimeout;
      window.setTimeout = (...a) => { window.timerCalls++; return original(...a); };
    });
    await fake.sendValue('buffer', 50);
    await fake.sendValue('strumstart', 5);
    await fake.sendValue('insplit', 100);
    await fake.settled();
    await new Promise((r) => setTimeout(r, 300));
    // Before the range: the knob shows its middle; the slider uses the default 0..127.
    assert.equal(await page.evaluate(() => document.querySelector('#knob-buf .knob-morphic-arc-glow').getAttribute('stroke-dasharray')), 94.248 + ' 251.327');
    assert.equal(await page.evaluate(() => window.timerCalls), 0, 'nothing polls for the range');
    await fake.sendProperties('buffer');
    await fake.sendProperties('insplit', { start: 50, end: 150 });
    await fake.settled();
    const facts = await page.evaluate(() => ({
      arc: document.querySelector('#knob-buf .knob-morphic-arc-glow').getAttribute('stroke-dasharray'),
      buf: document.getElementById('v-buf').textContent,
      thumb: document.getElementById('thumb-insplit').style.left,
      // A start below the list's first key shows its nearest entry.
      start: [document.getElementById('sel-strumstart').value, document.getElementById('sel-strumstart').selectedIndex],
    }));
    assert.deepEqual(facts, { arc: (45 / 95 * 188.496) + ' 251.327', buf: '50 ms', thumb: '50%', start: ['12', 0] });
    await fake.sendValue('strumstart', 115);
    await fake.settled();
    assert.equal(await page.evaluate(() => document.getElementById('sel-strumstart').value), '108');
  });
});
