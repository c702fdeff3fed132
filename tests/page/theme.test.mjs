// Both themes, the mode classes, overlay hit-testing, and screenshots of both
// themes at three sizes for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, withPage, pointOn, frames, ensureArtifacts } from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// [variable, dark value, light value]
const THEME = [
  ['--bg-start', '#0a0c12', '#f8fafc'], ['--bg-end', '#0f121a', '#edf2f7'],
  ['--card-bg-start', '#161923', '#ffffff'], ['--card-bg-end', '#1b1e2a', '#f8fafc'],
  ['--shadow-dark', 'rgba(0, 0, 0, 0.7)', 'rgba(15, 23, 42, 0.06)'], ['--shadow-light', 'rgba(255, 255, 255, 0.04)', '#ffffff'],
  ['--text-main', '#f1f5f9', '#0f172a'], ['--text-lbl', '#94a3b8', '#64748b'],
  ['--border-color', 'rgba(255, 255, 255, 0.08)', 'rgba(15, 23, 42, 0.08)'],
  ['--accent-purple', '#0A91B2', '#0A91B2'], ['--accent-orange', '#ff963c', '#ea580c'],
  ['--accent-blue', '#ff963c', '#ea580c'], ['--vivid-blue', '#ff963c', '#ff963c'], ['--knob-bg', '#151822', '#f8fafc'],
  ['--knob-outset', '0 4px 10px rgba(0, 0, 0, 0.5), inset 0 1px 0 rgba(255, 255, 255, 0.08)', '0 2px 6px rgba(15, 23, 42, 0.06), -1px -1px 4px #ffffff'],
  ['--knob-inset', 'inset 0 2px 5px rgba(0, 0, 0, 0.8), 0 1px 0 rgba(255, 255, 255, 0.05)', 'inset 0 1.5px 3px rgba(15, 23, 42, 0.06), 0 1px 0 #ffffff'],
  ['--knob-center', '0 2px 6px rgba(0, 0, 0, 0.6), inset 0 1px 0 rgba(255, 255, 255, 0.1)', '0 1px 2px rgba(15, 23, 42, 0.08), inset 0 1px 0 #ffffff'],
  ['--btn-bg', '#1e222f', '#ffffff'], ['--kbd-card-bg', '#131620', '#f1f5f9'],
  ['--kbd-key-sep', 'rgba(0, 0, 0, 0.5)', 'rgba(0, 0, 0, 0.12)'], ['--knob-glow-color', '#ff963c', '#0284c7'],
  ['--knob-glow-dim', 'rgba(56, 189, 248, 0.4)', 'rgba(2, 132, 199, 0.3)'],
  ['--sth-shadow', '0 2px 6px rgba(0, 0, 0, 0.7), inset 0 1px 0 rgba(255, 255, 255, 0.2)', '0 2px 4px rgba(15, 23, 42, 0.12)'],
  ['--color-scheme', 'dark', 'light'], ['--body-bg', '#050608', '#cbd5e1'],
];

const looks = (page) => page.evaluate((names) => {
  const cs = getComputedStyle(document.body);
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  const style = (id, prop) => getComputedStyle(document.getElementById(id))[prop];
  return {
    vars: names.map((n) => cs.getPropertyValue(n).trim()),
    logos: [shown('logo-dark'), shown('logo-light')],
    chordIn: style('lbl-chord-in', 'color'),
    chordOut: style('lbl-chord-out', 'color'),
    chordGlow: style('lbl-chord-in', 'boxShadow'),
    row: style('panel-voicing', 'backgroundImage') + ' ' + style('panel-voicing', 'backgroundColor'),
    body: cs.backgroundColor,
    icon: document.getElementById('btn-theme-toggle').dataset.icon,
  };
}, THEME.map(([n]) => n));

test('each theme sets every variable, its logo, chord displays and the Lock and Strum row', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    const norm = (v) => v.replace(/\s+/g, ' ').toLowerCase();
    let l = await looks(page);
    assert.deepEqual(l.vars.map(norm), THEME.map(([, d]) => norm(d)));
    assert.deepEqual(l.logos, [true, false]);
    assert.equal(l.chordIn, 'rgb(34, 211, 238)');
    assert.equal(l.chordOut, 'rgb(255, 150, 60)');
    assert.notEqual(l.chordGlow, 'none');
    assert.match(l.row, /linear-gradient\(rgb\(19, 21, 31\), rgb\(24, 27, 38\)\)/);
    assert.equal(l.body, 'rgb(5, 6, 8)');
    assert.equal(l.icon, 'moon');
    await fake.emit('uiStateChanged', { themeIsLight: true, keyboardVisible: true, windowSizePercent: 100 });
    await fake.settled();
    l = await looks(page);
    assert.deepEqual(l.vars.map(norm), THEME.map(([, , light]) => norm(light)));
    assert.deepEqual(l.logos, [false, true]);
    assert.equal(l.chordIn, 'rgb(14, 116, 144)');
    assert.equal(l.chordOut, 'rgb(194, 65, 12)');
    assert.equal(l.chordGlow, 'none');
    assert.equal(l.row, 'none rgb(255, 255, 255)');
    assert.equal(l.body, 'rgb(203, 213, 225)');
    assert.equal(l.icon, 'sun');
  });
});

test('mode classes: Strum Keys greys and locks its ignored controls, strum off dims the details, Hold & Strum waits for Strum Keys', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    const state = () => page.evaluate(() => {
      const op = (el) => Number(getComputedStyle(el).opacity);
      const title = document.querySelector('#panel-output .panel-title');
      return {
        ignored: [...document.querySelectorAll('.strum-ignored')].map(op),
        suffix: getComputedStyle(title, '::after').content,
        details: [...document.querySelectorAll('.strum-detail')].map(op),
        hold: op(document.getElementById('btn-strumhold')),
      };
    });
    let s = await state();
    assert.deepEqual(s.ignored, [1, 1, 1, 1]);
    assert.equal(s.suffix, 'none');
    assert.deepEqual(s.details, [0.4, 0.4, 0.4], 'strum time 0: the details are dimmed');
    assert.equal(s.hold, 0.4);
    // Hold & Strum waits for Strum Keys: a click, or a key on it, does nothing.
    fake.clear();
    await page.click('#btn-strumhold');
    await page.focus('#btn-strumhold');
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    await fake.settled();
    assert.deepEqual(fake.messages, []);

    await fake.sendValue('strumkeys', true);
    await fake.sendValue('strum', 40);
    await fake.settled();
    s = await state();
    assert.deepEqual(s.ignored, [0.35, 0.35, 0.35, 0.35]);
    assert.equal(s.suffix, '" · GUITAR MODE"');
    assert.deepEqual(s.details, [1, 1, 1]);
    assert.equal(s.hold, 1);
    // The greyed controls can be neither clicked, dragged nor typed into.
    fake.clear();
    for (const sel of ['#sl-regsplit', '#knob-maxlow', '#knob-maxhigh', '#btn-lock-top', '#btn-lock-bottom']) {
      const p = await pointOn(page, sel);
      await page.mouse.move(p.x, p.y);
      await page.mouse.down();
      await page.mouse.move(p.x + 30, p.y - 30, { steps: 3 });
      await page.mouse.up();
      await page.mouse.dblclick(p.x, p.y);
    }
    for (const sel of ['#v-regsplit', '#v-maxlow', '#v-maxhigh']) await page.dblclick(sel);
    assert.equal(await page.locator('.inline-edit').count(), 0);
    await page.mouse.click(...Object.values(await pointOn(page, '#btn-strumhold')));
    await fake.settled();
    assert.deepEqual(fake.messages.map((m) => m.eventId), ['__juce__togglestrumhold']);
    assert.equal(await page.evaluate(() => document.querySelector('#panel-output .panel-title').textContent + getComputedStyle(document.querySelector('#panel-output .panel-title'), '::after').content.replace(/"/g, '')), 'OUTPUT · GUITAR MODE');
  });
});

test('a hidden overlay neither shows nor catches clicks; a shown one covers the page until closed', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    const overlays = ['overlay-about', 'overlay-audio-midi', 'overlay-presets', 'overlay-keyswitches'];
    const hit = (sel) => page.evaluate(async (s) => {
      const el = document.querySelector(s);
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { self: el === top || el.contains(top), overlay: top && top.closest('.overlay') ? top.closest('.overlay').id : null };
    }, sel);
    for (const id of overlays) {
      assert.deepEqual(await page.evaluate((i) => { const cs = getComputedStyle(document.getElementById(i)); return [cs.opacity, cs.visibility, cs.pointerEvents]; }, id), ['0', 'hidden', 'none']);
    }
    for (const sel of ['#btn-bypass', '#sl-insplit', '#btn-presets', '#btn-capture-action']) assert.deepEqual(await hit(sel), { self: true, overlay: null }, sel);
    fake.clear();
    await page.click('#btn-bypass');
    await fake.settled();
    assert.deepEqual(fake.sentValues('bypass'), [true]);

    // Each overlay, shown, catches what lies under it; its backdrop and its close button hide it.
    for (const id of overlays) {
      await page.evaluate((i) => document.getElementById(i).classList.add('visible'), id);
      await page.waitForFunction((i) => getComputedStyle(document.getElementById(i)).opacity === '1', id);
      assert.deepEqual(await hit('#btn-bypass'), { self: false, overlay: id });
      assert.deepEqual(await hit('#btn-capture-action'), { self: false, overlay: id });
      await page.mouse.click(30, 30);
      assert.equal(await page.evaluate((i) => document.getElementById(i).classList.contains('visible'), id), false, id + ' backdrop');
    }
    await page.click('#title-main');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('overlay-about')).opacity === '1');
    // A click on the card leaves the overlay open.
    await page.click('#lbl-about-title');
    assert.equal(await page.evaluate(() => document.getElementById('overlay-about').classList.contains('visible')), true);
    await page.click('#btn-about-close');
    assert.equal(await page.evaluate(() => document.getElementById('overlay-about').classList.contains('visible')), false);
    await page.click('#btn-branding');
    assert.equal(await page.evaluate(() => document.getElementById('overlay-about').classList.contains('visible')), true);
  });
});

test('screenshots of both themes at 75, 100 and 200 %', async () => {
  const dir = await ensureArtifacts();
  for (const theme of ['dark', 'light']) {
    for (const percent of [75, 100, 200]) {
      await withPage(browser, {
        percent,
        native: {
          ui: { themeIsLight: theme === 'light', windowSizePercent: percent },
          values: { strum: 40, strumshape: -20, strumtilt: -8, lock: 1, style: 7, qscale: 1, qroot: 2, intrans: 0 },
          answers: { getCurrentPreset: 'Piano Chords' },
        },
      }, async ({ page, fake }) => {
        await fake.emit('chordsChanged', { inputChord: 'Cmaj7', outputChord: 'Cmaj7/E' });
        await fake.settled();
        await page.evaluate(() => document.fonts.ready);
        await frames(page, 2);
        const file = path.join(dir, `page-${theme}-${percent}.png`);
        await page.screenshot({ path: file });
        const size = await page.evaluate(() => [innerWidth, innerHeight]);
        assert.deepEqual(size, [Math.round(920 * percent / 100), Math.round(760 * percent / 100)]);
      });
    }
  }
});
