// Screenshots of every overlay, the learn menu and the tour card in both
// themes, kept for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, withPage, pointOn, until, ensureArtifacts, frames } from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test('screenshots of the overlays, the learn menu and the tour card in both themes', async () => {
  const dir = await ensureArtifacts();
  const presets = ['Piano Chords', 'Piano Melody', 'String Section', 'Brass Section', 'Pad'];
  const settings = {
    buffer: 512, buffers: [512], connectedInputs: ['Keystation 61'], enabledInputs: ['Keystation 61', 'Old Keyboard'], engine: 'JACK', light: false,
    midiInputs: ['Keystation 61', 'Pad Controller'], midiOutput: 'Synth Out', midiOutputConnected: true, midiOutputs: ['Synth Out'], output: '', outputs: [],
    rate: 48000, rates: [48000], serverClock: true, status: '',
  };
  const answers = {
    getUpdateInfo: { available: true, url: 'https://example.invalid/get', version: '2.1.0' },
    audioMidiSettings: (r) => (r.cmd === 'activity' ? ['Keystation 61'] : settings),
    getMidiLearnAssignment: 20,
  };
  for (const light of [false, true]) {
    const theme = light ? 'light' : 'dark';
    await withPage(browser, { native: { standalone: true, presets, answers, ui: { themeIsLight: light }, keyswitch: { count: 8, layouts: { 'Live set': {} } } } }, async ({ page, fake, errors }) => {
      // Overlays appear without their fade, so each is ready at once.
      await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; }' });
      const visible = (id) => until(() => page.evaluate((i) => getComputedStyle(document.getElementById(i)).opacity === '1'
        && ['none', 'matrix(1, 0, 0, 1, 0, 0)'].includes(getComputedStyle(document.querySelector('#' + i + ' .overlay-card')).transform), id), 3000, id);
      const shoot = async (name) => { await frames(page, 2); await page.screenshot({ path: path.join(dir, `overlay-${name}-${theme}.png`) }); };
      await page.click('#title-main');
      await visible('overlay-about');
      await shoot('about');
      await page.click('#btn-about-close');
      await page.click('#btn-presets');
      await visible('overlay-presets');
      await page.click('#presets-container .presets-list-item:text-is("Pad")');
      await shoot('presets');
      await page.click('#btn-presets-close');
      await page.click('#btn-ks-edit');
      await visible('overlay-keyswitches');
      await page.click('#ks-piano .ks-key[data-index="2"]');
      await shoot('keyswitches');
      await page.click('#ks-close');
      await page.click('#btn-options');
      await visible('overlay-audio-midi');
      await until(() => page.evaluate(() => document.querySelector('#am-inputs .am-light.on') !== null), 3000, 'a lamp');
      await shoot('audio-midi');
      await page.click('#am-close');
      await until(() => page.evaluate(() => getComputedStyle(document.getElementById('overlay-audio-midi')).visibility === 'hidden'), 3000, 'closed');
      await page.mouse.click(...Object.values(await pointOn(page, '#btn-lock-bottom')), { button: 'right' });
      await fake.waitForCall('getMidiLearnAssignment');
      await fake.settled();
      await shoot('learn-menu');
      await page.mouse.click(5, 5);
      await page.click('#btn-walkthrough');
      for (let i = 0; i < 12; i++) await page.click('#btn-walk-next');
      await shoot('tour');
      await page.click('#btn-walk-close');
      assert.deepEqual(errors, []);
    });
  }
});
