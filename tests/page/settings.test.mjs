// The standalone's Audio/MIDI settings page (standalone/settings_page) in
// Chromium, with a recording fake of the application's side: its texts and
// layout, the state it shows (checked, port names as text), the requests it
// sends (checked types, the current values kept), the input switches and
// activity lights, both palettes, and screenshots of both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser, ensureArtifacts, until, ROOT } from './lib/harness.mjs';

const PAGE_DIR = path.join(ROOT, 'standalone/settings_page');
const ORIGIN = 'http://settings.test';
const SERVED = { '/index.html': 'text/html', '/fonts/inter-500.woff2': 'font/woff2', '/fonts/inter-600.woff2': 'font/woff2',
  '/fonts/inter-700.woff2': 'font/woff2', '/fonts/montserrat-400.woff2': 'font/woff2' };

const STATE = {
  buffer: 512, buffers: [128, 256, 512, 1024], enabledInputs: ['Keys', 'Old Pad'], light: false,
  midiInputs: ['Keys', 'Drum Pads', 'Launch Control XL with a very long port name that needs cutting'],
  midiOutput: 'Synth', midiOutputs: ['Synth', 'Sampler'], output: 'Built-in Audio', outputs: ['Built-in Audio', 'USB Interface'],
  rate: 44100, rates: [44100, 48000, 96000],
};

let browser;
let context;
before(async () => {
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 460, height: 520 }, deviceScaleFactor: 1 });
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const type = url.origin === ORIGIN ? SERVED[url.pathname] : undefined;
    if (!type) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, headers: { 'Content-Type': type }, body: await readFile(path.join(PAGE_DIR, url.pathname)) });
  });
});
after(async () => { await browser.close(); });

// Opens the page with window.ipc recording what it posts, as the window's
// injected script provides it.
// clock: the page's timers run on a clock the test moves.
async function openSettings({ clock = false } = {}) {
  const page = await context.newPage();
  if (clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  const posted = [];
  const errors = [];
  const requested = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => requested.push(r.url()));
  await page.exposeBinding('__post', (_source, text) => posted.push(text));
  await page.addInitScript(() => { window.ipc = { postMessage: (text) => window.__post(String(text)) }; });
  await page.goto(ORIGIN + '/index.html');
  if (!clock) await page.evaluate(() => document.fonts.ready);
  const messages = () => posted.map((t) => JSON.parse(t));
  const sent = (cmd) => messages().filter((m) => m.cmd === cmd);
  const setState = async (state) => {
    const sizes = sent('size').length;
    await page.evaluate((s) => window.setState(s), state);
    await until(() => sent('size').length > sizes, 2000, 'the size report');
  };
  const lastApply = async (count) => {
    await until(() => sent('apply').length >= count, 2000, 'apply ' + count);
    return sent('apply')[count - 1];
  };
  return { page, posted, errors, requested, messages, sent, setState, lastApply, close: () => page.close() };
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const options = (page, id) => page.$eval('#' + id, (s) => ({
  texts: [...s.options].map((o) => o.text), values: [...s.options].map((o) => o.value), selected: s.selectedIndex,
}));
const choose = (page, id, value) => page.selectOption('#' + id, value);

test('init once on load, then activity every 120 ms', async () => {
  const s = await openSettings({ clock: true });
  try {
    await until(() => s.sent('init').length === 1, 2000, 'init');
    assert.deepEqual(s.messages(), [{ cmd: 'init' }]);
    await s.page.clock.runFor(119);
    await s.page.evaluate(() => 0);
    assert.equal(s.sent('activity').length, 0);
    await s.page.clock.runFor(1);
    await until(() => s.sent('activity').length === 1, 2000, 'the first activity request');
    await s.page.clock.runFor(600);
    await until(() => s.sent('activity').length === 6, 2000, 'six activity requests');
    await s.page.evaluate(() => 0);
    assert.equal(s.sent('activity').length, 6);
    assert.deepEqual(s.sent('activity')[0], { cmd: 'activity' });
    assert.equal(s.sent('init').length, 1);
  } finally { await s.close(); }
});

test('texts and layout', async () => {
  const s = await openSettings();
  try {
    const { page } = s;
    assert.equal(await page.title(), 'Audio/MIDI Settings');
    assert.equal(await page.textContent('h1'), 'Audio / MIDI Settings');
    assert.deepEqual(await texts(page, '.card-title > span:first-child'), ['Audio', 'MIDI inputs', 'MIDI output']);
    assert.deepEqual(await texts(page, '.card-title > .hint'), ['', 'Light shows incoming MIDI', 'Where the voiced chords go']);
    assert.deepEqual(await texts(page, '.row:not([hidden]) > label'), ['Engine', 'Output device', 'Sample rate', 'Buffer size']);
    assert.equal(await page.textContent('#test'), 'Send test note');
    assert.equal(await page.textContent('footer'), 'Changes apply immediately and are remembered.');
    // Nothing is applied before a state was shown.
    await page.$eval('#buffer', (e) => e.dispatchEvent(new Event('change')));
    assert.equal(s.sent('apply').length, 0);

    // The geometry the styles ask for; each typeface file is served and loads
    // (weight 700 only when asked for: nothing uses it yet).
    await page.evaluate(() => document.fonts.load('700 12px Inter'));
    const look = await page.evaluate(() => {
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      const b = cs('body');
      return {
        body: [b.fontFamily, b.fontWeight, b.fontSize, b.userSelect || b.webkitUserSelect, cs('html').overflow],
        wrap: cs('#wrap').padding,
        h1: [cs('h1').fontFamily, cs('h1').fontWeight, cs('h1').fontSize, cs('h1').letterSpacing, cs('h1').textTransform, cs('h1').textAlign],
        card: [cs('.card').borderRadius, cs('.card').padding, cs('.card').marginBottom],
        title: [cs('.card-title').fontWeight, cs('.card-title').fontSize, cs('.card-title').letterSpacing, cs('.card-title').textTransform],
        label: cs('.row > label').width,
        select: [cs('select').borderRadius, cs('select').padding],
        inputs: cs('#inputs').maxHeight,
        button: [cs('#test').borderRadius, cs('#test').padding, cs('#test').fontWeight, cs('#test').fontSize],
        footer: cs('footer').fontSize,
        fonts: [document.fonts.check('500 12px Inter'), document.fonts.check('600 10px Inter'), document.fonts.check('700 12px Inter'),
          document.fonts.check('400 15px Montserrat')],
      };
    });
    assert.deepEqual(look, {
      body: ['Inter, sans-serif', '500', '12px', 'none', 'hidden'],
      wrap: '18px 18px 16px',
      h1: ['Montserrat, sans-serif', '400', '15px', '3px', 'uppercase', 'center'],
      card: ['16px', '14px 16px', '14px'],
      title: ['600', '10px', '1.4px', 'uppercase'],
      label: '112px',
      select: ['8px', '7px 28px 7px 10px'],
      inputs: '262px',
      button: ['12px', '6px 14px', '600', '11px'],
      footer: '11px',
      fonts: [true, true, true, true],
    });
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});

test('a state fills the lists and the latency, then the page reports its height', async () => {
  const s = await openSettings();
  try {
    const { page } = s;
    await s.setState(STATE);
    assert.deepEqual(await options(page, 'output'), { texts: ['Built-in Audio', 'USB Interface'], values: ['Built-in Audio', 'USB Interface'], selected: 0 });
    assert.deepEqual(await options(page, 'rate'), { texts: ['44.1 kHz', '48 kHz', '96 kHz'], values: ['44100', '48000', '96000'], selected: 0 });
    assert.deepEqual(await options(page, 'buffer'),
      { texts: ['128 samples', '256 samples', '512 samples', '1024 samples'], values: ['128', '256', '512', '1024'], selected: 2 });
    assert.equal(await page.textContent('#latency'), '11.6 ms per buffer');
    assert.deepEqual(await options(page, 'midi-output'), { texts: ['None', 'Synth', 'Sampler'], values: ['', 'Synth', 'Sampler'], selected: 1 });
    assert.equal(await page.isDisabled('#test'), false);
    const size = s.sent('size').at(-1);
    const height = await page.evaluate(() => Math.ceil(document.getElementById('wrap').getBoundingClientRect().height));
    assert.deepEqual(size, { cmd: 'size', height });
    assert.ok(Number.isInteger(size.height) && height > 300 && height < 700, 'height ' + height);

    // 22.05 kHz has one decimal; a rate of 0 gives no latency.
    await s.setState({ ...STATE, rates: [22050], rate: 22050, midiOutput: '' });
    assert.deepEqual((await options(page, 'rate')).texts, ['22.1 kHz']);
    assert.equal(await page.textContent('#latency'), '23.2 ms per buffer');
    assert.equal(await page.isDisabled('#test'), true);
    assert.deepEqual(await options(page, 'midi-output'), { texts: ['None', 'Synth', 'Sampler'], values: ['', 'Synth', 'Sampler'], selected: 0 });
    await s.setState({ ...STATE, rate: 0, rates: [] });
    assert.equal(await page.textContent('#latency'), '');
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});

test('a buffer of 0 shows as Default, and the next apply keeps what is in force', async () => {
  const s = await openSettings();
  try {
    const { page } = s;
    await s.setState({ ...STATE, buffer: 0 });
    assert.deepEqual(await options(page, 'buffer'), {
      texts: ['Default', '128 samples', '256 samples', '512 samples', '1024 samples'], values: ['0', '128', '256', '512', '1024'], selected: 0,
    });
    assert.equal(await page.textContent('#latency'), '');
    await choose(page, 'rate', '48000');
    assert.deepEqual(await s.lastApply(1), {
      cmd: 'apply', output: 'Built-in Audio', rate: 48000, buffer: 0, midiInputs: ['Keys', 'Old Pad'], midiOutput: 'Synth',
    });
    // The same for a device that went away and a rate of the device's own.
    await s.setState({ ...STATE, output: 'Gone Interface', rate: 0, rates: [] });
    assert.deepEqual(await options(page, 'output'),
      { texts: ['Gone Interface', 'Built-in Audio', 'USB Interface'], values: ['Gone Interface', 'Built-in Audio', 'USB Interface'], selected: 0 });
    assert.deepEqual(await options(page, 'rate'), { texts: ['Default'], values: ['0'], selected: 0 });
    await choose(page, 'buffer', '256');
    const apply = await s.lastApply(2);
    assert.equal(apply.output, 'Gone Interface');
    assert.equal(apply.rate, 0);
    assert.equal(apply.buffer, 256);
  } finally { await s.close(); }
});

test('every list and the test button send their request', async () => {
  const s = await openSettings();
  try {
    const { page } = s;
    await s.setState(STATE);
    await choose(page, 'output', 'USB Interface');
    assert.deepEqual(await s.lastApply(1), {
      cmd: 'apply', output: 'USB Interface', rate: 44100, buffer: 512, midiInputs: ['Keys', 'Old Pad'], midiOutput: 'Synth',
    });
    await choose(page, 'buffer', '1024');
    assert.equal((await s.lastApply(2)).buffer, 1024);
    await choose(page, 'midi-output', '');
    assert.equal((await s.lastApply(3)).midiOutput, '');
    await page.click('#test');
    await until(() => s.sent('testNote').length === 1, 2000, 'the test note');
    assert.deepEqual(s.sent('testNote')[0], { cmd: 'testNote' });
  } finally { await s.close(); }
});

test('inputs: present ones, then enabled ones not connected; switches add at the end and remove', async () => {
  const s = await openSettings();
  try {
    const { page } = s;
    await s.setState({ ...STATE, midiInputs: [], enabledInputs: [] });
    assert.equal(await page.textContent('#inputs'), 'No MIDI inputs found.');
    await s.setState(STATE);
    const rows = () => page.$$eval('#inputs .input-row', (list) => list.map((r) => ({
      name: r.querySelector('.name').textContent,
      absent: r.querySelector('.absent') ? r.querySelector('.absent').textContent : null,
      on: r.querySelector('.switch').getAttribute('aria-checked') === 'true',
      colour: getComputedStyle(r.querySelector('.name')).color,
    })));
    const text = 'rgb(226, 232, 240)';
    const label = 'rgb(148, 163, 184)';
    assert.deepEqual(await rows(), [
      { name: 'Keys', absent: null, on: true, colour: text },
      { name: 'Drum Pads', absent: null, on: false, colour: label },
      { name: STATE.midiInputs[2], absent: null, on: false, colour: label },
      { name: 'Old Pad', absent: 'not connected', on: true, colour: text },
    ]);
    // A long name is cut with an ellipsis inside its row.
    const cut = await page.$eval('#inputs .input-row:nth-child(3) .name', (e) => ({
      ellipsis: getComputedStyle(e).textOverflow, cut: e.scrollWidth > e.clientWidth,
      inside: e.getBoundingClientRect().right <= e.parentElement.getBoundingClientRect().right,
    }));
    assert.deepEqual(cut, { ellipsis: 'ellipsis', cut: true, inside: true });

    await page.click('#inputs .input-row:nth-child(2) .switch');
    assert.deepEqual((await s.lastApply(1)).midiInputs, ['Keys', 'Old Pad', 'Drum Pads']);
    await page.click('#inputs .input-row:nth-child(1) .switch');
    assert.deepEqual((await s.lastApply(2)).midiInputs, ['Old Pad', 'Drum Pads']);
    assert.deepEqual((await rows()).map((r) => r.on), [false, true, false, true]);
  } finally { await s.close(); }
});

test('a state with wrong types is read safely, names stay text, and requests keep their types', async () => {
  const s = await openSettings();
  try {
    const { page } = s;
    const marked = '<img src="x-image" onerror="window.__ran = true">Pad';
    await s.setState({
      buffer: '512', buffers: ['128', 256, 1.5, -64, null, 1e400], enabledInputs: [marked, 7, { name: 'x' }], light: 'yes',
      midiInputs: [marked, null, 3], midiOutput: 5, midiOutputs: ['<b>Out</b>', 2], output: ['Built-in'], outputs: ['A', 1],
      rate: -44100, rates: [44100.5, '48000', 48000],
    });
    assert.deepEqual(await options(page, 'buffer'), { texts: ['Default', '256 samples'], values: ['0', '256'], selected: 0 });
    assert.deepEqual(await options(page, 'rate'), { texts: ['Default', '48 kHz'], values: ['0', '48000'], selected: 0 });
    assert.deepEqual(await options(page, 'output'), { texts: ['Default', 'A'], values: ['', 'A'], selected: 0 });
    assert.deepEqual((await options(page, 'midi-output')).texts, ['None', '<b>Out</b>']);
    assert.deepEqual(await texts(page, '#inputs .name'), [marked]);
    assert.equal(await page.$$eval('#inputs img, #inputs b, select b', (l) => l.length), 0);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), false);
    await page.click('#inputs .switch');
    const apply = await s.lastApply(1);
    assert.deepEqual(apply, { cmd: 'apply', output: '', rate: 0, buffer: 0, midiInputs: [], midiOutput: '' });
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__ran === true), false);
    assert.ok(!s.requested.some((u) => u.includes('x-image')), 'no request for markup in a name');
    // Not a state at all: nothing changes, nothing breaks.
    const sizes = s.sent('size').length;
    await page.evaluate(() => { window.setState(null); window.setState([1]); window.setState('x'); window.setActivity('Keys'); });
    assert.equal(s.sent('size').length, sizes);
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});

test('activity lights: lit at once, dimmed over 0.25 s', async () => {
  const s = await openSettings();
  try {
    const { page } = s;
    await s.setState(STATE);
    const lights = () => page.$$eval('#inputs .lamp', (l) => l.map((e) => e.classList.contains('on')));
    await page.evaluate(() => window.setActivity(['Drum Pads', 'Nobody', 'Old Pad']));
    assert.deepEqual(await lights(), [false, true, false, true]);
    const timing = await page.$eval('#inputs .input-row:nth-child(2) .lamp', (e) => {
      const on = getComputedStyle(e).transitionDuration;
      e.classList.remove('on');
      return { on, off: getComputedStyle(e).transitionDuration, size: [e.offsetWidth, e.offsetHeight] };
    });
    assert.equal(timing.on.split(',')[0].trim(), '0s');
    assert.equal(timing.off.split(',')[0].trim(), '0.25s');
    assert.deepEqual(timing.size, [7, 7]);
    await page.evaluate(() => window.setActivity([]));
    assert.deepEqual(await lights(), [false, false, false, false]);
  } finally { await s.close(); }
});

// [property, dark, light]
const PALETTE = [
  ['--bg-start', '#12141c', '#f8fafc'], ['--bg-end', '#101218', '#f1f5f9'],
  ['--card-start', '#20222a', '#ffffff'], ['--card-end', '#181a20', '#f8fafc'],
  ['--shadow-dark', 'rgba(0,0,0,.65)', 'rgba(148,163,184,.35)'], ['--shadow-light', 'rgba(255,255,255,.05)', '#ffffff'],
  ['--text', '#e2e8f0', '#1e293b'], ['--label', '#94a3b8', '#64748b'],
  ['--border', 'rgba(255,255,255,.1)', 'rgba(0,0,0,.08)'],
  ['--purple', '#0A91B2', '#0A91B2'], ['--blue', '#ff963c', '#0ea5e9'], ['--vivid', '#ff963c', '#ff963c'],
  ['--btn', '#22242c', '#f1f5f9'], ['--well', '#1c1e24', '#eef2f7'],
];

test('both palettes follow the state, with screenshots of each', async () => {
  const s = await openSettings();
  try {
    const { page } = s;
    const dir = await ensureArtifacts();
    const vars = () => page.evaluate((names) => {
      const cs = getComputedStyle(document.documentElement);
      return names.map((n) => cs.getPropertyValue(n).trim());
    }, PALETTE.map(([n]) => n));
    const heights = [];
    for (const [light, column, name] of [[false, 1, 'dark'], [true, 2, 'light']]) {
      await s.setState({ ...STATE, light });
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), light);
      assert.deepEqual(await vars(), PALETTE.map((row) => row[column]));
      await page.evaluate(() => window.setActivity(['Keys']));
      const height = s.sent('size').at(-1).height;
      heights.push(height);
      await page.setViewportSize({ width: 460, height });
      await page.screenshot({ path: path.join(dir, `settings-${name}.png`) });
      await page.setViewportSize({ width: 460, height: 520 });
    }
    // The theme changes colours only.
    assert.equal(heights[1], heights[0]);
    // The switch that is on, in the page's own geometry.
    const sw = await page.$eval('#inputs .switch.on', (e) => {
      const knob = getComputedStyle(e, '::after');
      return [e.offsetWidth, e.offsetHeight, knob.width, knob.transform];
    });
    assert.deepEqual(sw, [34, 19, '13px', 'matrix(1, 0, 0, 1, 15, 0)']);
  } finally { await s.close(); }
});
