// MIDI capture, the update section and About links, the audio/MIDI panel of
// the standalone application, and hover help.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, until, shownStates } from './lib/harness.mjs';
import { HOLD } from './lib/fake_native.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test('capture: the four states, and what a press on the capture button asks for in each', async () => {
  // [payload, button text and classes, status, drag and refresh shown, the call a press makes]
  const cases = [
    [{ state: 1, eventCount: 0, lengthSeconds: 0 }, ['Armed...', 'capture-btn recording'], 'Waiting for MIDI input notes...', false, 'stopMidiCapture'],
    [{ state: 2, eventCount: 12, lengthSeconds: 3.24 }, ['Stop Capture', 'capture-btn recording'], 'Recording: 12 events (3.2s)', false, 'stopMidiCapture'],
    [{ state: 3, eventCount: 12, lengthSeconds: 3.3 }, null, 'Captured 12 events.', true, null],
    [{ state: 0, eventCount: 0, lengthSeconds: 0 }, ['Capture MIDI', 'capture-btn'], 'MIDI capture ready', false, 'startMidiCapture'],
  ];
  await withPage(browser, {}, async ({ page, fake }) => {
    for (const [payload, button, status, extras, call] of cases) {
      await fake.emit('midiCaptureChanged', payload);
      await fake.settled();
      const [actionShown, dragShown, refreshShown] = await shownStates(page, ['btn-capture-action', 'btn-midi-drag', 'btn-capture-refresh']);
      assert.equal(await text(page, 'lbl-capture-status'), status);
      assert.deepEqual([dragShown, refreshShown], [extras, extras], status);
      assert.equal(actionShown, button !== null, status);
      if (button) {
        assert.deepEqual(await page.evaluate(() => [document.getElementById('btn-capture-action').textContent, document.getElementById('btn-capture-action').className]), button);
        fake.clear();
        await page.click('#btn-capture-action');
        await fake.settled();
        assert.deepEqual(fake.calls.map((c) => c.name), [call], status);
      } else {
        fake.clear();
        await page.click('#btn-capture-refresh');
        await fake.settled();
        assert.deepEqual(fake.calls.map((c) => c.name), ['resetMidiCapture']);
      }
    }
    // A payload that is not a capture state changes nothing.
    await fake.emit('midiCaptureChanged', { state: 7 });
    await fake.emit('midiCaptureChanged', null);
    await fake.settled();
    assert.equal(await text(page, 'lbl-capture-status'), 'MIDI capture ready');
  });
});

const updateFacts = (page) => page.evaluate(() => {
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  const check = document.getElementById('btn-check-updates');
  const status = document.getElementById('lbl-update-status');
  return {
    status: status.textContent, highlighted: status.classList.contains('update-available-text'),
    check: shown('btn-check-updates') ? [check.textContent, check.disabled] : null,
    install: shown('btn-install-update') ? document.getElementById('btn-install-update').classList.contains('flash-glow') : null,
    skip: shown('btn-skip-update'),
  };
});

test('update texts: a stored update, each answer of a manual check, skip, download and the event', async () => {
  let info = { available: true, url: 'https://example.invalid/get', version: '2.1.0' };
  await withPage(browser, { native: { answers: { getUpdateInfo: () => info, checkForUpdatesManual: HOLD } } }, async ({ page, fake }) => {
    // At start-up the stored update is shown.
    await fake.waitForCall('getUpdateInfo');
    await fake.settled();
    assert.deepEqual(await updateFacts(page), { status: 'Update Available! Version 2.1.0 is available.', highlighted: true, check: null, install: true, skip: true });
    fake.clear();
    await page.click('#title-main');
    await page.click('#btn-install-update');
    await page.click('#btn-skip-update');
    await fake.waitForCall('skipUpdate');
    await fake.settled();
    assert.deepEqual(fake.calls.map((c) => c.name), ['getUpdateInfo', 'downloadUpdate', 'skipUpdate']);
    assert.deepEqual(await updateFacts(page), { status: '', highlighted: false, check: ['Check for Updates', false], install: null, skip: false });

    // Manual checks: [answer, status shown]
    info = { available: false, url: '', version: '' };
    const cases = [
      [{ success: true, available: false, version: '', url: '' }, 'You are up to date! Version 2.0.1 is the latest version.'],
      [{ success: true, available: false, version: '2.0.5', url: '' }, 'You are up to date! Version 2.0.5 is the latest version.'],
      [{ success: false, available: false, version: '', url: '' }, 'Failed to check for updates. Please check your internet connection.'],
      [null, 'Failed to check for updates. Please check your internet connection.'],
      [{ success: true, available: true, version: '<i>3.0</i>', url: 'https://example.invalid/3' }, 'Update Available! Version <i>3.0</i> is available.'],
    ];
    for (const [answer, status] of cases) {
      fake.held.length = 0;
      await page.click('#btn-check-updates');
      await until(() => fake.held.length === 1, 5000, 'the check');
      assert.deepEqual(await updateFacts(page), { status: 'Checking for updates...', highlighted: false, check: ['Checking...', true], install: null, skip: false });
      // Opening About again while the check runs keeps it running: still disabled, still checking.
      await page.click('#btn-about-close');
      await page.click('#btn-branding');
      await until(() => fake.callsOf('getUpdateInfo').length > 0, 5000, 'the refresh');
      await fake.settled();
      fake.clear();
      assert.deepEqual((await updateFacts(page)).check, ['Checking...', true]);
      await fake.complete(fake.held[0].resultId, answer);
      await fake.settled();
      const f = await updateFacts(page);
      assert.equal(f.status, status);
      if (answer && answer.available) assert.deepEqual([f.check, f.install, f.skip, f.highlighted], [null, true, true, true]);
      else assert.deepEqual(f.check, ['Check for Updates', false]);
    }
    assert.equal(await page.locator('#overlay-about i').count(), 0);

    // An update found by the automatic check.
    await page.click('#btn-skip-update');
    await fake.waitForCall('skipUpdate');
    await fake.settled();
    await fake.emit('updateStateChanged', { available: true, version: '2.2.0', url: 'https://example.invalid/2' });
    await fake.settled();
    assert.equal((await updateFacts(page)).status, 'Update Available! Version 2.2.0 is available.');
  });
});

test('About: opened by the title and the logo; its four links open the maker\'s pages', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    await page.click('#btn-branding');
    assert.equal(await page.evaluate(() => document.getElementById('overlay-about').classList.contains('visible')), true);
    fake.clear();
    for (const id of ['link-manual', 'link-tutorials', 'link-resources', 'link-website']) await page.click('#' + id);
    await fake.settled();
    const links = fake.callsOf('openLink').map((c) => c.params[0]);
    assert.equal(links.length, 4);
    assert.equal(new Set(links).size, 4);
    for (const address of links) assert.match(address, /^https:\/\/orrevin\.com\//);
    // The backdrop closes it.
    await page.mouse.click(20, 300);
    assert.equal(await page.evaluate(() => document.getElementById('overlay-about').classList.contains('visible')), false);
  });
});

// A settings state as the standalone application answers it.
function settingsState(over = {}) {
  return {
    buffer: 256, buffers: [0, 128, 256, 512], enabledInputs: ['Keys "A"'], light: false,
    midiInputs: ['Keys "A"', '<b>Pads</b>', 'Gone\'] , *'], midiOutput: '', midiOutputs: ['Synth Out'],
    output: 'Default Output', outputs: ['Default Output', 'USB Audio'], rate: 44100, rates: [44100, 48000], ...over,
  };
}

test('Options in the standalone: the panel draws the state, applies changes, lights lamps by name and polls one at a time', async () => {
  let activity = 0;
  const held = [];
  const answers = {
    audioMidiSettings: (request) => {
      if (request.cmd === 'state') return settingsState({ buffer: 100, output: 'Missing Device' });
      if (request.cmd === 'apply') return settingsState({ midiOutput: request.midiOutput, enabledInputs: request.midiInputs });
      if (request.cmd === 'activity') {
        activity++;
        if (activity === 2) return 'not a list';
        if (activity === 4) return HOLD;
        return ['<b>Pads</b>', 'Gone\'] , *'];
      }
      return null;
    },
  };
  await withPage(browser, { native: { standalone: true, answers } }, async ({ page, fake }) => {
    fake.clear();
    await page.click('#btn-options');
    await until(() => page.evaluate(() => document.getElementById('overlay-audio-midi').classList.contains('visible')), 5000, 'the panel');
    const panel = () => page.evaluate(() => ({
      inputs: [...document.querySelectorAll('#am-inputs .am-input')].map((r) => [r.querySelector('.name').textContent, r.querySelector('input').checked]),
      lamps: [...document.querySelectorAll('#am-inputs .am-light.on')].map((l) => l.dataset.input),
      out: [...document.getElementById('am-midi-out').options].map((o) => [o.text, o.selected]),
      test: document.getElementById('am-test').disabled,
      output: [...document.getElementById('am-output').options].map((o) => [o.text, o.selected]),
      rate: [...document.getElementById('am-rate').options].map((o) => o.text),
      buffer: [...document.getElementById('am-buffer').options].map((o) => [o.text, o.selected]),
      injected: document.querySelectorAll('#overlay-audio-midi b').length,
    }));
    let p = await panel();
    assert.deepEqual(p.inputs, [['Keys "A"', true], ['<b>Pads</b>', false], ['Gone\'] , *', false]]);
    assert.deepEqual(p.out, [['None', true], ['Synth Out', false]]);
    assert.equal(p.test, true);
    assert.deepEqual(p.output, [['Missing Device', true], ['Default Output', false], ['USB Audio', false]]);
    assert.deepEqual(p.rate, ['44100 Hz', '48000 Hz']);
    assert.deepEqual(p.buffer, [['100 samples (2.3 ms)', true], ['Default', false], ['128 samples (2.9 ms)', false], ['256 samples (5.8 ms)', false], ['512 samples (11.6 ms)', false]]);
    assert.equal(p.injected, 0);

    // Lamps light by comparing names, also for names that no selector could hold; a poll
    // answer that is not a list changes nothing; one request at a time.
    await until(async () => (await panel()).lamps.length === 2, 3000, 'the lamps');
    assert.deepEqual((await panel()).lamps, ['<b>Pads</b>', 'Gone\'] , *']);
    await until(() => activity >= 4, 3000, 'the fourth poll');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(activity, 4, 'no poll while one is unanswered');
    assert.deepEqual((await panel()).lamps, ['<b>Pads</b>', 'Gone\'] , *']);

    // Changes apply the whole setup with the change.
    fake.clear();
    await page.click('#am-inputs .am-input:nth-child(2) input');
    await fake.settled();
    await page.selectOption('#am-midi-out', 'Synth Out');
    await fake.settled();
    await page.click('#am-test');
    await fake.settled();
    const applies = fake.callsOf('audioMidiSettings').map((c) => c.params[0]).filter((r) => r.cmd !== 'activity');
    assert.deepEqual(applies, [
      { cmd: 'apply', output: 'Missing Device', rate: 44100, buffer: 100, midiInputs: ['Keys "A"', '<b>Pads</b>'], midiOutput: '' },
      { cmd: 'apply', output: 'Default Output', rate: 44100, buffer: 256, midiInputs: ['Keys "A"', '<b>Pads</b>'], midiOutput: 'Synth Out' },
      { cmd: 'testNote' },
    ]);
    p = await panel();
    assert.equal(p.test, false);

    // Closing stops the poll, by its button or its backdrop; reopening starts one poll again.
    for (const close of [() => page.click('#am-close'), () => page.mouse.click(30, 30)]) {
      await close();
      await until(async () => !(await page.evaluate(() => document.getElementById('overlay-audio-midi').classList.contains('visible'))), 3000, 'the panel closed');
      fake.clear();
      await new Promise((r) => setTimeout(r, 400));
      assert.deepEqual(fake.callsOf('audioMidiSettings'), []);
      await page.click('#btn-options');
      await until(() => fake.callsOf('audioMidiSettings').some((c) => c.params[0].cmd === 'activity'), 3000, 'a poll');
    }
  });
});

test('Options on a JACK server: the engine and what is wrong are shown, the server\'s rate and period in place of choices, and chosen ports that are not connected say so', async () => {
  const jack = settingsState({
    engine: 'JACK', status: 'JACK server stopped — waiting for it', serverClock: true, rate: 48000, rates: [48000], buffer: 512, buffers: [512],
    output: '', outputs: [], enabledInputs: ['Keys "A"', 'Unplugged'], connectedInputs: [], midiOutput: 'Synth Out', midiOutputConnected: false,
  });
  let state = jack;
  const answers = { audioMidiSettings: (request) => (request.cmd === 'activity' ? [] : state) };
  await withPage(browser, { native: { standalone: true, answers } }, async ({ page }) => {
    await page.click('#btn-options');
    await until(() => page.evaluate(() => document.getElementById('overlay-audio-midi').classList.contains('visible')), 5000, 'the panel');
    const panel = () => page.evaluate(() => {
      const shown = (el) => el.getClientRects().length > 0;
      return {
        engine: document.getElementById('am-engine').textContent,
        status: shown(document.getElementById('am-status')) ? document.getElementById('am-status').textContent : null,
        choices: ['am-output', 'am-rate', 'am-buffer'].map((id) => shown(document.getElementById(id))),
        server: shown(document.getElementById('am-server-rate'))
          ? [document.getElementById('am-server-rate').textContent, document.getElementById('am-server-buffer').textContent] : null,
        inputs: [...document.querySelectorAll('#am-inputs .am-input')].map((r) => [r.querySelector('.name').textContent, r.querySelector('input').checked, !!r.querySelector('.am-absent')]),
        outputMarked: shown(document.getElementById('am-midi-absent')),
        test: document.getElementById('am-test').disabled,
      };
    });
    assert.deepEqual(await panel(), {
      engine: 'JACK', status: 'JACK server stopped — waiting for it', choices: [false, false, false], server: ['48000 Hz', '512 samples (10.7 ms)'],
      inputs: [['Keys "A"', true, true], ['<b>Pads</b>', false, false], ['Gone\'] , *', false, false], ['Unplugged', true, true]],
      outputMarked: true, test: true,
    });
    // What changes by itself reaches the open panel: here a device's clock
    // with everything connected, so choices and no marks.
    state = settingsState({ engine: 'internal clock — no audio device', status: '', serverClock: false, connectedInputs: ['Keys "A"'], midiOutput: 'Synth Out', midiOutputConnected: true });
    await until(async () => (await panel()).engine === 'internal clock — no audio device', 5000, 'the new state');
    const p = await panel();
    assert.deepEqual([p.status, p.choices, p.server, p.outputMarked, p.test], [null, [true, true, true], null, false, false]);
    assert.deepEqual(p.inputs.map((r) => r[2]), [false, false, false]);
  });
});

test('Options falls back to the native settings window, then to About', async () => {
  for (const [shows, about] of [[true, false], [false, true]]) {
    await withPage(browser, { native: { standalone: true, answers: { audioMidiSettings: () => [1, 2], showAudioMidiSettings: shows } } }, async ({ page, fake }) => {
      fake.clear();
      await page.click('#btn-options');
      await fake.waitForCall('showAudioMidiSettings');
      await fake.settled();
      assert.deepEqual(fake.calls.map((c) => c.name).filter((n) => n !== 'getUpdateInfo'), ['audioMidiSettings', 'showAudioMidiSettings']);
      const open = await page.evaluate(() => ['overlay-audio-midi', 'overlay-about'].map((id) => document.getElementById(id).classList.contains('visible')));
      assert.deepEqual(open, [false, about]);
    });
  }
});

test('hover help: off at load, shows the text of what the pointer is over; learn messages hide by themselves while help is off', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    const box = () => page.evaluate(() => [getComputedStyle(document.getElementById('help-text-display')).display, document.getElementById('help-text-display').textContent,
      document.getElementById('btn-help-toggle').classList.contains('on')]);
    assert.deepEqual(await box(), ['none', 'Hover over controls to learn how they work.', false]);
    await page.click('#btn-help-toggle');
    await page.hover('#btn-expand');
    assert.deepEqual(await box(), ['flex', "Expand: On adds the style's doublings (octave copies). Off places each played note where the style puts it, without doublings.", true]);
    await page.hover('#lbl-capture-status');
    assert.deepEqual(await box(), ['flex', 'Hover over controls to learn how they work.', true]);
    // With help on, a learn message stays.
    await fake.emit('midiLearnFinished', { paramId: 'strum', cc: 20 });
    await fake.settled();
    await page.click('#btn-help-toggle');
    assert.equal((await box())[0], 'none');
    // With help off, it shows and hides after a few seconds, timed from the latest message.
    await fake.emit('midiLearnFinished', { paramId: 'strum', cc: 21 });
    await fake.settled();
    await new Promise((r) => setTimeout(r, 2500));
    await fake.emit('midiLearnFinished', { paramId: 'strum', cc: 22 });
    await fake.settled();
    await new Promise((r) => setTimeout(r, 2500));
    assert.deepEqual(await box(), ['flex', 'Mapped CC #22 to strum.', false]);
    await until(async () => (await box())[0] === 'none', 4000, 'the message hidden');
  });
});
