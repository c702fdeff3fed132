// The controls as a player uses them: what each sends to its relay or native
// function, and the typed entries with their edge cases.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, pointOn, frames } from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const near = (a, b, eps = 1e-6) => Math.abs(a - b) <= eps;

// Types into the inline entry of a display and ends it with 'Enter', 'Escape' or 'blur'.
// 'Enter+blur' and 'Escape+blur' also send the field a blur after the key, as WebKit does
// when the focused field is removed.
async function typeEntry(page, displayId, text, end) {
  await page.dblclick('#' + displayId);
  const field = await page.waitForSelector('.inline-edit');
  await field.fill(text);
  if (end === 'blur') {
    await field.evaluate((el) => el.blur());
  } else {
    await field.press(end.split('+')[0]);
    if (end.endsWith('+blur')) await field.evaluate((el) => el.dispatchEvent(new FocusEvent('blur')));
  }
  await frames(page, 1);
}

test('typed entries: note names, numbers, blank, Escape, and one answer per entry', async () => {
  // [display, relay, text, how the entry ends, values sent]
  const cases = [
    ['v-insplit', 'insplit', 'c3', 'Enter', [60]],
    ['v-insplit', 'insplit', 'Bb2', 'Enter', [58]],
    ['v-insplit', 'insplit', 'F#-1', 'Enter', [18]],
    ['v-insplit', 'insplit', '  61 ', 'Enter', [61]],
    ['v-insplit', 'insplit', '200', 'Enter', [127]],
    ['v-insplit', 'insplit', 'E#3', 'Enter', []],
    ['v-insplit', 'insplit', 'C10', 'Enter', []],
    ['v-insplit', 'insplit', 'Cb3', 'Enter', []],
    ['v-insplit', 'insplit', '0x20', 'Enter', []],
    ['v-insplit', 'insplit', '', 'Enter', []],
    ['v-insplit', 'insplit', '   ', 'Enter', []],
    ['v-insplit', 'insplit', 'c3', 'Escape', []],
    ['v-insplit', 'insplit', 'c3', 'Escape+blur', []],
    ['v-insplit', 'insplit', 'd3', 'Enter+blur', [62]],
    ['v-insplit', 'insplit', 'e3', 'blur', [64]],
    ['v-intrans', 'intrans', '-5', 'Enter', [-3]],
    ['v-intrans', 'intrans', '1.6', 'Enter', [2]],
    ['v-intrans', 'intrans', ' ', 'Enter', []],
    ['v-ks', 'ksstart', 'C1', 'Enter', [36]],
    ['v-regsplit', 'regsplit', 'G8', 'Enter', [127]],
    ['v-maxlow', 'maxlow', '4', 'Enter', [4]],
    ['v-maxhigh', 'maxhigh', '9', 'Enter', [5]],
    ['v-maxhigh', 'maxhigh', '', 'Enter', []],
    // The low limit above the high one (C7, 108) stops one below it; then the high one
    // below the low one (now 107) stops one above it.
    ['v-limitlow', 'lowlimit', 'C8', 'Enter', [107]],
    ['v-limithigh', 'highlimit', 'C-2', 'Enter', [108]],
    ['v-strum', 'strum', '250', 'Enter', [250]],
    ['v-strum', 'strum', '5000', 'Enter', [1000]],
    ['v-strum', 'strum', '-4', 'Enter', [0]],
    ['v-strum', 'strum', 'c3', 'Enter', []],
    ['v-strum', 'strum', '  ', 'Enter', []],
    ['v-strum', 'strum', '90', 'Escape+blur', []],
    ['v-strumshape', 'strumshape', '-40.4', 'Enter', [-40]],
    ['v-strumtilt', 'strumtilt', '-60', 'Enter', [-50]],
  ];
  await withPage(browser, {}, async ({ page, fake }) => {
    await page.evaluate(() => { window.pageKeys = 0; window.addEventListener('keydown', () => window.pageKeys++); });
    for (const [display, relay, typed, end, expected] of cases) {
      fake.clear();
      await typeEntry(page, display, typed, end);
      await fake.settled();
      const label = display + ' ' + JSON.stringify(typed) + ' ' + end;
      assert.deepEqual(fake.sentValues(relay), expected, label);
      // The strum row's entries are one gesture of their own; the others send a plain value.
      const types = fake.sentTypes(relay);
      if (expected.length && relay.startsWith('strum')) assert.deepEqual(types, ['sliderDragStarted', 'valueChanged', 'sliderDragEnded'], label);
      else assert.deepEqual(types, expected.map(() => 'valueChanged'), label);
      assert.equal(await page.locator('.inline-edit').count(), 0, 'the field is gone: ' + label);
      assert.equal(await page.evaluate((id) => document.getElementById(id).style.visibility, display), '', label);
    }
    assert.equal(await page.evaluate(() => window.pageKeys), 0, 'keys typed into a field do not reach the page');
    assert.equal(await page.evaluate(() => document.getElementById('v-insplit').textContent), 'E3');
  });
});

test('the inline field sits on its display, in the display\'s font, above everything', async () => {
  await withPage(browser, {}, async ({ page }) => {
    await page.dblclick('#v-buf');
    const facts = await page.evaluate(() => {
      const f = document.querySelector('.inline-edit');
      const d = document.getElementById('v-buf');
      const fr = f.getBoundingClientRect();
      const dr = d.getBoundingClientRect();
      const cs = getComputedStyle(f);
      return {
        value: f.value, selected: [f.selectionStart, f.selectionEnd], focused: document.activeElement === f,
        centreOffset: Math.abs((fr.left + fr.right) / 2 - (dr.left + dr.right) / 2),
        top: dr.top - fr.top, width: fr.width, font: [cs.fontSize, cs.fontWeight], z: cs.zIndex,
      };
    });
    assert.equal(facts.value, '30');
    assert.deepEqual(facts.selected, [0, 2]);
    assert.ok(facts.focused);
    assert.ok(facts.centreOffset < 1, 'centred on the display');
    assert.ok(Math.abs(facts.top - 2) < 1, '2 px higher than the display');
    assert.ok(facts.width >= 50);
    assert.deepEqual(facts.font, ['13px', '700']);
    assert.equal(facts.z, '1000');
    await page.keyboard.press('Escape');
  });
});

test('slider clicks and drags send snapped values inside one gesture', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    fake.clear();
    const a = await pointOn(page, '#sl-insplit', 0.25);
    const b = await pointOn(page, '#sl-insplit', 0.75);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(b.x, b.y, { steps: 4 });
    await page.mouse.up();
    await fake.settled();
    const types = fake.sentTypes('insplit');
    assert.equal(types[0], 'sliderDragStarted');
    assert.equal(types[types.length - 1], 'sliderDragEnded');
    assert.equal(types.filter((t) => t === 'sliderDragEnded').length, 1);
    const values = fake.sentValues('insplit');
    assert.equal(values[0], Math.round(127 * 0.25));
    assert.equal(values[values.length - 1], Math.round(127 * 0.75));
    assert.ok(values.every(Number.isInteger));
    // The transpose slider fills from its zero point.
    fake.clear();
    await page.mouse.click(...Object.values(await pointOn(page, '#sl-intrans', 0.05)));
    await fake.settled();
    assert.deepEqual(fake.sentValues('intrans'), [-3]);
    assert.equal(await page.evaluate(() => document.getElementById('v-intrans').textContent), '-3');
  });
});

test('knobs follow vertical drags and send snapped values', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    // Max Low starts at 3 of 0..5 (0.6): 25 points up adds 0.2.
    const k = await pointOn(page, '#knob-maxlow');
    fake.clear();
    await page.mouse.move(k.x, k.y);
    await page.mouse.down();
    await page.mouse.move(k.x, k.y - 25, { steps: 5 });
    await page.mouse.up();
    await fake.settled();
    let types = fake.sentTypes('maxlow');
    assert.equal(types[0], 'sliderDragStarted');
    assert.equal(types[types.length - 1], 'sliderDragEnded');
    assert.equal(fake.sentValues('maxlow').at(-1), 4);
    assert.equal(await page.evaluate(() => document.getElementById('v-maxlow').textContent), '4');
    // Far beyond the end it stays at the end; coming back counts from there.
    fake.clear();
    await page.mouse.move(k.x, k.y);
    await page.mouse.down();
    await page.mouse.move(k.x, k.y - 400, { steps: 4 });
    await page.mouse.move(k.x, k.y - 375, { steps: 2 });
    await page.mouse.up();
    await fake.settled();
    assert.deepEqual(fake.sentValues('maxlow').slice(-2), [5, 4]);
    // Buffer: a range of 95 ms with 0.01 steps; 25 points down from 30 ms takes 0.2 of it.
    const buf = await pointOn(page, '#knob-buf');
    fake.clear();
    await page.mouse.move(buf.x, buf.y);
    await page.mouse.down();
    await page.mouse.move(buf.x, buf.y + 25, { steps: 5 });
    await page.mouse.up();
    await fake.settled();
    const last = fake.sentValues('buffer').at(-1);
    assert.ok(near(last, 11, 1e-4), 'buffer ' + last);
    assert.equal(await page.evaluate(() => document.getElementById('v-buf').textContent), '11 ms');
    types = fake.sentTypes('buffer');
    assert.deepEqual([types[0], types.at(-1)], ['sliderDragStarted', 'sliderDragEnded']);
    // A double-click on the knob opens its entry.
    fake.clear();
    await page.dblclick('#knob-maxhigh');
    await page.fill('.inline-edit', '1');
    await page.press('.inline-edit', 'Enter');
    await fake.settled();
    assert.deepEqual(fake.sentValues('maxhigh').slice(-1), [1]);
  });
});

test('the range pair moves the nearer thumb, keeps the thumbs apart and sends unsnapped values', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    // Low 21 and high 108 of 0..127.
    fake.clear();
    await page.mouse.click(...Object.values(await pointOn(page, '#sl-limitrange', 0.3)));
    await fake.settled();
    assert.ok(near(fake.sentValues('lowlimit')[0], 127 * 0.3, 0.01));
    assert.deepEqual(fake.sentValues('highlimit'), []);
    assert.deepEqual(fake.sentTypes('lowlimit'), ['sliderDragStarted', 'valueChanged', 'sliderDragEnded']);
    fake.clear();
    await page.mouse.click(...Object.values(await pointOn(page, '#sl-limitrange', 0.95)));
    await fake.settled();
    assert.ok(near(fake.sentValues('highlimit')[0], 127 * 0.95, 0.01));
    assert.deepEqual(fake.sentValues('lowlimit'), []);
    const highValue = fake.sentValues('highlimit')[0];
    // Dragging the low thumb past the high one stops 0.01 below it.
    fake.clear();
    const low = await pointOn(page, '#thumb-limitlow');
    const end = await pointOn(page, '#sl-limitrange', 1);
    await page.mouse.move(low.x, low.y);
    await page.mouse.down();
    await page.mouse.move(end.x + 30, end.y, { steps: 3 });
    await page.mouse.up();
    await fake.settled();
    assert.ok(near(fake.sentValues('lowlimit').at(-1), 127 * (highValue / 127 - 0.01), 1e-9));
    assert.deepEqual(fake.sentValues('highlimit'), []);
  });
});

test('toggles, drop-downs and Lock send what they show', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    fake.clear();
    await page.click('#btn-invert');
    await page.click('#btn-invert');
    await page.click('#btn-expand');
    await page.click('#btn-bypass');
    await fake.settled();
    assert.deepEqual(fake.sentValues('ininvert'), [true, false]);
    assert.deepEqual(fake.sentValues('expand'), [false]);
    assert.deepEqual(fake.sentValues('bypass'), [true]);
    assert.equal(await page.evaluate(() => document.getElementById('btn-bypass').getAttribute('aria-pressed')), 'true');

    // The drop-downs send index / (count - 1).
    const pick = async (selectId, text) => {
      await page.click(`.cs-${selectId} .custom-select-trigger`);
      await page.click(`.cs-${selectId} .custom-select-options.open .custom-select-option:text-is("${text}")`);
    };
    await pick('sel-style', 'Octave Stack');
    await pick('sel-mode', 'Stream (Immediate)');
    await pick('sel-quantizeroot', 'B');
    await pick('sel-quantizescale', 'Chromatic');
    await fake.settled();
    assert.deepEqual(fake.sentValues('style'), [3 / 15]);
    assert.deepEqual(fake.sentValues('mode'), [1]);
    assert.deepEqual(fake.sentValues('quantizeroot'), [1]);
    assert.deepEqual(fake.sentValues('quantizescale'), [0]);
    const facts = await page.evaluate(() => ({
      buffer: getComputedStyle(document.getElementById('ctrl-buffer')).display,
      style: document.querySelector('.cs-sel-style .custom-select-trigger').textContent,
      open: document.querySelectorAll('.custom-select-options.open').length,
    }));
    assert.deepEqual(facts, { buffer: 'none', style: 'Octave Stack', open: 0 });
    // One menu at a time; a click elsewhere closes it.
    await page.click('.cs-sel-style .custom-select-trigger');
    await page.click('.cs-sel-quantizeroot .custom-select-trigger');
    assert.equal(await page.locator('.custom-select-options.open').count(), 1);
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('.custom-select-options.open').count(), 0);

    // Lock Top twice: on, then off; Lock Bottom while Top is lit switches to Bottom.
    fake.clear();
    await page.click('#btn-lock-top');
    await page.click('#btn-lock-top');
    await page.click('#btn-lock-top');
    await page.click('#btn-lock-bottom');
    await fake.settled();
    assert.deepEqual(fake.sentValues('lock'), [0.5, 0, 0.5, 1]);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('btn-lock-top').getAttribute('aria-pressed'),
      document.getElementById('btn-lock-bottom').getAttribute('aria-pressed'), document.getElementById('v-lock').textContent]), ['false', 'true', 'Bottom held']);
  });
});

test('the strum row: direction cycle, the squared strum curve, shape, tilt and Strum Keys', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    fake.clear();
    for (let i = 0; i < 4; i++) await page.click('#btn-strumdir');
    await fake.settled();
    assert.deepEqual(fake.sentValues('strumdir'), [1 / 3, 2 / 3, 1, 0]);
    assert.equal(await page.evaluate(() => document.getElementById('btn-strumdir').title), 'Down: low to high (click to change)');

    // Position 333 is 111 ms; 110 ms sits at position 332.
    fake.clear();
    await page.evaluate(() => { const s = document.getElementById('sl-strum'); s.value = '333'; s.dispatchEvent(new Event('input')); });
    await fake.settled();
    assert.deepEqual(fake.relayPayloads('strum'), [
      { eventType: 'sliderDragStarted' }, { eventType: 'valueChanged', value: 111 }, { eventType: 'sliderDragEnded' }]);
    await fake.sendValue('strum', 110);
    await fake.settled();
    assert.deepEqual(await page.evaluate(() => [document.getElementById('sl-strum').value, document.getElementById('v-strum').textContent,
      document.getElementById('strum-controls').classList.contains('strum-off')]), ['332', '110 ms', false]);
    await fake.sendValue('strum', 0);
    await fake.settled();
    assert.equal(await page.evaluate(() => document.getElementById('strum-controls').classList.contains('strum-off')), true);

    // A pointer drag on the native input is one gesture; an arrow key is one of its own.
    fake.clear();
    const a = await pointOn(page, '#sl-strumshape', 0.5);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(a.x + 20, a.y, { steps: 4 });
    await page.mouse.up();
    await fake.settled();
    let types = fake.sentTypes('strumshape');
    assert.equal(types[0], 'sliderDragStarted');
    assert.equal(types.at(-1), 'sliderDragEnded');
    assert.equal(types.filter((t) => t === 'sliderDragStarted').length, 1);
    assert.ok(fake.sentValues('strumshape').at(-1) > 0);
    assert.match(await page.evaluate(() => document.getElementById('v-strumshape').textContent), /^Slows \u00B7 \d+$/);
    fake.clear();
    await page.focus('#sl-strumtilt');
    await page.keyboard.press('ArrowLeft');
    await fake.settled();
    assert.deepEqual(fake.relayPayloads('strumtilt'), [
      { eventType: 'sliderDragStarted' }, { eventType: 'valueChanged', value: -1 }, { eventType: 'sliderDragEnded' }]);

    // Strum Keys, Hold & Strum and the start note.
    fake.clear();
    await page.click('#btn-strumkeys');
    await page.click('#btn-strumhold');
    await page.selectOption('#sel-strumstart', '60');
    await fake.settled();
    assert.deepEqual(fake.sentValues('strumkeys'), [true]);
    assert.deepEqual(fake.sentValues('strumhold'), [true]);
    assert.deepEqual(fake.relayPayloads('strumstart'), [
      { eventType: 'sliderDragStarted' }, { eventType: 'valueChanged', value: 60 }, { eventType: 'sliderDragEnded' }]);
    const start = await page.evaluate(() => [...document.getElementById('sel-strumstart').options].map((o) => [o.value, o.text]));
    assert.equal(start.length, 57);
    assert.deepEqual([start[0], start[1], start.at(-1)], [['12', 'C-1'], ['14', 'D-1'], ['108', 'C7']]);
    assert.equal(await page.evaluate(() => document.getElementById('v-strumkeys').textContent), 'Chord waits for a strum');
  });
});

test('a quick second click on Strum Keys or Direction is never lost, whenever the native echo of the first arrives', async () => {
  // [button, relay, starting value, the values two clicks send]
  const cases = [
    ['#btn-strumkeys', 'strumkeys', false, [true, false]],
    ['#btn-strumdir', 'strumdir', 0, [1 / 3, 2 / 3]],
    ['#btn-strumdir', 'strumdir', 1, [0, 1 / 3]], // from Random, whose label is an icon
  ];
  for (const [button, relay, start, sent] of cases) {
    // The echo of the first click arrives while the second is pressed: the page changes the
    // label under the pointer between press and release. The nodes pressed stay in the page
    // (a web view drops the click of a press whose node was removed), and the click counts.
    await withPage(browser, {}, async ({ page, fake }) => {
      await fake.sendValue(relay, start);
      await fake.settled();
      const p = await pointOn(page, button);
      await page.mouse.click(p.x, p.y);
      await fake.settled();
      fake.clear();
      await page.evaluate((sel) => {
        window.pressed = [];
        window.addEventListener('mousedown', () => { window.pressed = [...document.querySelector(sel).childNodes]; }, { capture: true, once: true });
      }, button);
      await page.mouse.move(p.x, p.y);
      await page.mouse.down();
      await fake.sendValue(relay, sent[0]);
      await fake.settled();
      await page.mouse.up();
      await fake.settled();
      assert.deepEqual(fake.sentValues(relay), [sent[1]], `${button} from ${start}: the second click`);
      assert.equal(await page.evaluate(() => window.pressed.every((n) => n.isConnected)), true, `${button} from ${start}: the pressed label stays`);
    });
    // A real double click, the native side echoing each value at once.
    await withPage(browser, { native: { echo: true } }, async ({ page, fake }) => {
      await fake.sendValue(relay, start);
      await fake.settled();
      fake.clear();
      await page.dblclick(button);
      await fake.settled();
      assert.deepEqual(fake.sentValues(relay), sent, `${button} from ${start}: a double click`);
    });
  }
});

test('theme, keyboards, panic and the window-size buttons call their native functions', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    fake.clear();
    await page.click('#btn-theme-toggle');
    assert.deepEqual(await page.evaluate(() => [document.body.classList.contains('light-theme'), document.getElementById('btn-theme-toggle').dataset.icon]), [true, 'sun']);
    await page.click('#btn-theme-toggle');
    await page.click('#btn-kbd-toggle');
    const hidden = await page.evaluate(() => [getComputedStyle(document.getElementById('section-keyboard')).display,
      document.getElementById('app-scale-container').style.height, document.getElementById('btn-kbd-toggle').classList.contains('active')]);
    assert.deepEqual(hidden, ['none', '596px', false]);
    await page.click('#btn-kbd-toggle');
    assert.equal(await page.evaluate(() => document.getElementById('app-scale-container').style.height), '740px');
    await page.click('#btn-panic');
    await page.click('#title-main');
    await page.click('.win-size-option[data-size="150"]');
    await fake.settled();
    assert.deepEqual(fake.calls.map((c) => [c.name, c.params]), [
      ['saveTheme', [true]], ['saveTheme', [false]], ['saveKeyboardVisible', [false]], ['saveKeyboardVisible', [true]],
      ['panic', []], ['getUpdateInfo', []], ['setWindowSize', [150]],
    ]);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.win-size-option.active')].map((b) => b.dataset.size)), ['150']);
  });
});
