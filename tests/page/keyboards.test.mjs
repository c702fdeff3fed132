// The two page keyboards: geometry, zones, playing by mouse, scrolling, lit
// keys and chord names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, frames, until } from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const BLACK = [1, 3, 6, 8, 10];
const isBlack = (k) => BLACK.includes(((k % 12) + 12) % 12);
const CANVAS = { input: 'canvas-kbd-input', output: 'canvas-kbd-output' };

// Where a key lies on a keyboard whose lowest visible key is given, worked out from the
// drawn geometry (41 white keys across the canvas; black keys on the boundary after a white
// key, in the top 60 %), in viewport pixels.
async function keyPoint(page, which, lowest, key) {
  const box = await page.locator('#' + CANVAS[which]).boundingBox();
  let first = lowest;
  while (isBlack(first)) first--;
  let whiteIndex = 0;
  for (let k = first; k < key; k++) if (!isBlack(k)) whiteIndex++;
  const fx = isBlack(key) ? whiteIndex / 41 : (whiteIndex + 0.5) / 41;
  const fy = isBlack(key) ? 0.3 : 0.85;
  return { x: box.x + box.width * fx, y: box.y + box.height * fy };
}

const noteCalls = (fake) => fake.calls.filter((c) => c.name === 'noteOn' || c.name === 'noteOff').map((c) => [c.name, ...c.params]);

async function settleCalls(fake, page) {
  await new Promise((r) => setTimeout(r, 30));
  await fake.settled();
}

test('playing by mouse: presses, glides, gaps, black keys and every way of losing the mouse', async () => {
  // [what happens, steps, the note calls expected]. Steps: ['down', key] / ['move', key] / ['up'] /
  // ['out'] (pointer off the canvas) / ['missed'] (a move arriving with no button down) / an event name.
  const cases = [
    ['holding C4 and gliding to D4', 'input', [['down', 72], ['move', 74], ['up']],
      [['noteOn', true, 72, 0.8], ['noteOff', true, 72], ['noteOn', true, 74, 0.8], ['noteOff', true, 74]]],
    ['moving within one key sends nothing more', 'output', [['down', 60], ['move', 60], ['up']],
      [['noteOn', false, 60, 0.8], ['noteOff', false, 60]]],
    ['a black key is hit in its top part, the white key below it', 'input', [['down', 61], ['move', 62], ['up']],
      [['noteOn', true, 61, 0.8], ['noteOff', true, 61], ['noteOn', true, 62, 0.8], ['noteOff', true, 62]]],
    ['leaving the canvas ends the note, coming back plays again', 'input', [['down', 60], ['out'], ['move', 64], ['up']],
      [['noteOn', true, 60, 0.8], ['noteOff', true, 60], ['noteOn', true, 64, 0.8], ['noteOff', true, 64]]],
    ['a release missed over another window sends one noteOff and no further notes', 'input', [['down', 60], ['missed'], ['move', 62]],
      [['noteOn', true, 60, 0.8], ['noteOff', true, 60]]],
    ['the window losing focus', 'output', [['down', 55], ['blur'], ['move', 57]], [['noteOn', false, 55, 0.8], ['noteOff', false, 55]]],
    ['the page being hidden', 'input', [['down', 55], ['hidden']], [['noteOn', true, 55, 0.8], ['noteOff', true, 55]]],
    ['the page hidden for navigation', 'input', [['down', 55], ['pagehide']], [['noteOn', true, 55, 0.8], ['noteOff', true, 55]]],
  ];
  await withPage(browser, {}, async ({ page, fake }) => {
    for (const [what, which, steps, expected] of cases) {
      fake.clear();
      for (const [step, key] of steps) {
        if (step === 'down' || step === 'move') {
          const p = await keyPoint(page, which, 48, key);
          await page.mouse.move(p.x, p.y, { steps: 2 });
          if (step === 'down') await page.mouse.down();
        } else if (step === 'up') {
          await page.mouse.up();
        } else if (step === 'out') {
          await page.mouse.move(450, 200, { steps: 2 });
        } else if (step === 'missed') {
          await page.evaluate(() => window.dispatchEvent(new MouseEvent('mousemove', { buttons: 0, clientX: 10, clientY: 10 })));
        } else if (step === 'blur') {
          await page.evaluate(() => window.dispatchEvent(new Event('blur')));
        } else if (step === 'pagehide') {
          await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
        } else if (step === 'hidden') {
          await page.evaluate(() => {
            Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
            document.dispatchEvent(new Event('visibilitychange'));
            delete document.visibilityState;
          });
        }
      }
      await page.mouse.up();
      await settleCalls(fake, page);
      assert.deepEqual(noteCalls(fake), expected, what);
    }
    // The 2 px gap between two white keys plays nothing.
    fake.clear();
    const box = await page.locator('#canvas-kbd-input').boundingBox();
    await page.mouse.move(box.x + box.width * (3 / 41), box.y + box.height * 0.85);
    await page.mouse.down();
    await page.mouse.up();
    await settleCalls(fake, page);
    assert.deepEqual(noteCalls(fake), []);
  });
});

test('zones: the keyswitch keys, the chord side and, with Strum Keys on, the eight strum keys', async () => {
  await withPage(browser, { native: { values: { strumkeys: 1, strumstart: 85, ksstart: 48, insplit: 70 } } }, async ({ page }) => {
    // The rails along the top of the white keys: green keyswitch keys (48 + 12), cyan chord side
    // up to the split (70), amber strum keys: strumstart 85 goes down to 84, and the eighth
    // strum key is 96; a key of no zone has none.
    const rails = async (keys) => {
      const found = {};
      for (const key of keys) found[key] = railKind(await railColour(page, key));
      return found;
    };
    assert.deepEqual(await rails([50, 60, 72, 83, 84, 86, 96, 98]),
      { 50: 'green', 60: 'cyan', 72: 'none', 83: 'none', 84: 'amber', 86: 'amber', 96: 'amber', 98: 'none' });
    // With Strum Keys off no key is a strum key.
    await page.click('#btn-strumkeys');
    await frames(page, 2);
    assert.deepEqual(await rails([84, 86, 96]), { 84: 'none', 86: 'none', 96: 'none' });
  });
});

test('a Strum Keys start or a Strum Keys switch sent by the native side moves the strum keys drawn', async () => {
  // No keyswitch or chord-side key in view, so only the strum keys carry rails.
  await withPage(browser, { native: { values: { strumkeys: 1, strumstart: 84, ksstart: 0, insplit: 0 } } }, async ({ page, fake }) => {
    const rails = async (keys) => {
      await fake.settled();
      await frames(page, 2);
      const found = {};
      for (const key of keys) found[key] = railKind(await railColour(page, key));
      return found;
    };
    assert.deepEqual(await rails([62, 74, 84]), { 62: 'none', 74: 'none', 84: 'amber' });
    // A preset load, automation or a learned controller: the start moves to 63, a black key, so
    // the strum keys run from 62 to 74.
    await fake.sendValue('strumstart', 63);
    assert.deepEqual(await rails([59, 62, 74, 76, 84]), { 59: 'none', 62: 'amber', 74: 'amber', 76: 'none', 84: 'none' });
    await fake.sendValue('strumkeys', false);
    assert.deepEqual(await rails([62, 74]), { 62: 'none', 74: 'none' });
  });
});

// The colour of a white key of the input keyboard 3 CSS pixels below the top edge, where the zone rails are.
async function railColour(page, key) {
  const p = await keyPoint(page, 'input', 48, key);
  return page.evaluate(([x]) => {
    const canvas = document.getElementById('canvas-kbd-input');
    const r = canvas.getBoundingClientRect();
    const px = Math.floor((x - r.left) / r.width * canvas.width);
    const py = Math.floor(3 / canvas.clientHeight * canvas.height);
    return Array.from(canvas.getContext('2d').getImageData(px, py, 1, 1).data);
  }, [p.x]);
}

function railKind([r, g, b]) {
  if (r > 200 && g > 200 && b > 200) return 'none';
  if (r > 200 && g > 130 && b < 80) return 'amber';
  if (g > 150 && b > 200 && r < 100) return 'cyan';
  if (g > 150 && r < 100 && b < 180) return 'green';
  return `other ${r},${g},${b}`;
}

// The colour of the drawn input or output keyboard at a key (the lower half of a white key).
async function keyColour(page, which, key, lowest = 48) {
  const p = await keyPoint(page, which, lowest, key);
  return page.evaluate(([id, x, y]) => {
    const canvas = document.getElementById(id);
    const r = canvas.getBoundingClientRect();
    const px = Math.floor((x - r.left) / r.width * canvas.width);
    const py = Math.floor((y - r.top) / r.height * canvas.height);
    return Array.from(canvas.getContext('2d').getImageData(px, py, 1, 1).data);
  }, [CANVAS[which], p.x, p.y]);
}

test('lit keys follow keyboardStateChanged, and redraws are merged into one per frame', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    const before = await keyColour(page, 'input', 60);
    await fake.emit('keyboardStateChanged', { inputNotes: [60], outputNotes: [62] });
    await fake.settled();
    await frames(page, 2);
    const litIn = await keyColour(page, 'input', 60);
    const litOut = await keyColour(page, 'output', 62);
    assert.ok(before[0] > 200 && before[2] > 200, 'an unlit white key is white: ' + before);
    assert.ok(litIn[0] < 150 && litIn[2] > 150, 'the lit input key is blue: ' + litIn);
    assert.ok(litOut[0] < 150 && litOut[2] > 150, 'the lit output key is blue: ' + litOut);
    // Many events in one turn draw each keyboard once (each draw starts by clearing its canvas).
    const renders = await page.evaluate(async () => {
      const proto = CanvasRenderingContext2D.prototype;
      const original = proto.clearRect;
      const counts = new Map();
      proto.clearRect = function (...a) { counts.set(this.canvas.id, (counts.get(this.canvas.id) || 0) + 1); return original.apply(this, a); };
      for (let i = 0; i < 10; i++) window.__JUCE__.backend.emitByBackend('keyboardStateChanged', JSON.stringify({ inputNotes: [60 + i], outputNotes: [] }));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      proto.clearRect = original;
      return Object.fromEntries(counts);
    });
    assert.deepEqual(renders, { 'canvas-kbd-input': 1, 'canvas-kbd-output': 1 });
  });
});

test('chord names: each display shows its chord, "--" when empty or missing', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    const shown = () => page.evaluate(() => [document.getElementById('lbl-chord-in').textContent, document.getElementById('lbl-chord-out').textContent]);
    assert.deepEqual(await shown(), ['--', '--'], 'nothing held at start');
    await fake.emit('chordsChanged', { inputChord: 'Cmaj7', outputChord: 'C6/9' });
    await fake.settled();
    assert.deepEqual(await shown(), ['Cmaj7', 'C6/9']);
    await fake.emit('chordsChanged', { inputChord: '', outputChord: 'G' });
    await fake.settled();
    assert.deepEqual(await shown(), ['--', 'G']);
    await fake.emit('chordsChanged', { inputChord: '<b>x</b>' });
    await fake.settled();
    assert.deepEqual(await shown(), ['<b>x</b>', '--']);
  });
});

test('scroll buttons move by an octave within 12..96 and save each move; stored keys are clamped to that range', async () => {
  await withPage(browser, { native: { ui: { lowestVisibleKey: 0, outputLowestVisibleKey: 120 } } }, async ({ page, fake }) => {
    // Keys from the UI state outside the range the buttons allow come in clamped: the first
    // white keys drawn are 12 and 96.
    fake.clear();
    for (const which of ['input', 'output']) {
      const box = await page.locator('#' + CANVAS[which]).boundingBox();
      await page.mouse.click(box.x + box.width * (0.5 / 41), box.y + box.height * 0.85);
    }
    await settleCalls(fake, page);
    assert.deepEqual(fake.callsOf('noteOn').map((c) => c.params.slice(0, 2)), [[true, 12], [false, 96]]);
    fake.clear();
    await page.click('#btn-scroll-in-left');
    await page.click('#btn-scroll-in-right');
    await page.click('#btn-scroll-in-right');
    await page.click('#btn-scroll-out-right');
    await page.click('#btn-scroll-out-left');
    await fake.settled();
    assert.deepEqual(fake.calls.map((c) => [c.name, ...c.params]), [
      ['saveScrollInput', 12], ['saveScrollInput', 24], ['saveScrollInput', 36], ['saveScrollOutput', 96], ['saveScrollOutput', 84],
    ]);
  });
});

test('keys above 127 are neither drawn as playable nor labelled, and a lowest key 49 starts the keyboard at 48', async () => {
  await withPage(browser, { native: { ui: { lowestVisibleKey: 49, outputLowestVisibleKey: 96 }, values: { highnote: 127 } } }, async ({ page, fake }) => {
    // The first keys drawn: 48 on the input keyboard, 96 on the output keyboard; the first white
    // key drawn beyond 127 plays nothing, 127 itself plays.
    fake.clear();
    for (const [which, lowest, key] of [['input', 49, 48], ['output', 96, 96], ['output', 96, 127], ['output', 96, 128], ['output', 96, 131], ['output', 96, 140]]) {
      const p = await keyPoint(page, which, lowest, key);
      await page.mouse.click(p.x, p.y);
    }
    await settleCalls(fake, page);
    assert.deepEqual(noteCalls(fake), [['noteOn', true, 48, 0.8], ['noteOff', true, 48], ['noteOn', false, 96, 0.8], ['noteOff', false, 96],
      ['noteOn', false, 127, 0.8], ['noteOff', false, 127]]);
    // No C label is drawn on the keys above 127 (C9 would be 132): the key is dimmed all over.
    const c132 = await keyColour(page, 'output', 132, 96);
    const c120 = await keyColour(page, 'output', 120, 96);
    assert.ok(c132[0] < c120[0] - 60, `a key above 127 is dimmed: ${c132} against ${c120}`);
  });
});

test('the backing store follows the pixel ratio times the zoom', async () => {
  await withPage(browser, { percent: 150, native: { ui: { windowSizePercent: 150 } } }, async ({ page }) => {
    const sizes = await page.evaluate(async () => {
      // A window moved to a screen of pixel ratio 2: the page hears a resize.
      Object.defineProperty(window, 'devicePixelRatio', { get: () => 2, configurable: true });
      window.dispatchEvent(new Event('resize'));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r))));
      const c = document.getElementById('canvas-kbd-input');
      return { css: [c.clientWidth, c.clientHeight], store: [c.width, c.height], factor: Number(document.getElementById('app-scale-container').style.zoom) };
    });
    assert.equal(sizes.factor, 1.5);
    // clientWidth and clientHeight are rounded to whole CSS pixels.
    for (const i of [0, 1]) assert.ok(Math.abs(sizes.store[i] - sizes.css[i] * 3) <= 3, `${sizes.store} is three times ${sizes.css}`);
  });
});

test('at 150 % a keyboard press lands on the key under the pointer', async () => {
  await withPage(browser, { percent: 150, native: { ui: { windowSizePercent: 150 } } }, async ({ page, fake }) => {
    fake.clear();
    for (const key of [48, 61, 79, 100]) {
      const p = await keyPoint(page, 'input', 48, key);
      await page.mouse.click(p.x, p.y);
    }
    await until(() => fake.callsOf('noteOff').length === 4, 5000, 'four notes');
    assert.deepEqual(fake.callsOf('noteOn').map((c) => c.params[1]), [48, 61, 79, 100]);
  });
});
