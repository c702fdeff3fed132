// The markup: the id contract, the starting texts, tooltips and help texts,
// what is hidden at start, and the files the page loads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, shownStates } from './lib/harness.mjs';
import { HOLD } from './lib/fake_native.mjs';
import {
  BINDINGS, MAIN_CONTROLS, OTHER_IDS, STATIC_TEXTS, PANEL_LABELS, TOOLTIPS, HELP_TEXTS, HIDDEN_AT_START,
} from './lib/contract.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });


test('every id of the contract occurs exactly once, with 44 controls in the main view and 37 binding rows', async () => {
  assert.equal(MAIN_CONTROLS.length, 44);
  assert.equal(BINDINGS.length, 37);
  await withPage(browser, { javaScriptEnabled: false, native: null }, async ({ page }) => {
    const ids = [...new Set([...MAIN_CONTROLS, ...BINDINGS.flatMap((b) => b.ids), ...OTHER_IDS])];
    const counts = await page.evaluate((list) => list.map((id) => document.querySelectorAll('[id="' + id + '"]').length), ids);
    const wrong = ids.filter((id, i) => counts[i] !== 1).map((id, i) => id);
    assert.deepEqual(wrong, [], 'ids missing or repeated');
    const duplicates = await page.evaluate(() => {
      const seen = new Map();
      for (const el of document.querySelectorAll('[id]')) seen.set(el.id, (seen.get(el.id) || 0) + 1);
      return [...seen].filter(([, n]) => n > 1).map(([id]) => id);
    });
    assert.deepEqual(duplicates, []);
  });
});

test('the document head, regions and classes follow the layout', async () => {
  await withPage(browser, { javaScriptEnabled: false, native: null }, async ({ page }) => {
    const facts = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const cls = (id) => $(id).className;
      return {
        lang: document.documentElement.lang,
        charset: document.characterSet,
        title: document.title,
        viewport: document.querySelector('meta[name="viewport"]').content,
        styleSheets: document.styleSheets.length,
        externalLinks: document.querySelectorAll('link[href], script[src]').length,
        bodyOrder: [...document.body.children].map((e) => e.id || e.tagName),
        regions: [...$('app-scale-container').children].slice(0, 6).map((e) => e.className),
        cards: [...document.querySelectorAll('.panels-row > .panel')].map((p) => [p.id, p.querySelector('.panel-title').textContent,
          !!p.querySelector('.panel-main'), !!p.querySelector('.panel-bottom')]),
        voicing: [cls('panel-voicing'), $('panel-voicing').getAttribute('aria-label'), cls('strum-controls')],
        columns: [...$('strum-controls').children].map((c) => c.className),
        thumbs: [cls('thumb-intrans'), cls('thumb-limitlow'), cls('thumb-limithigh')],
        knobs: ['knob-buf', 'knob-maxlow', 'knob-maxhigh'].map((id) => [cls(id), $(id).querySelector('.knob-morphic-arc-glow').getAttribute('stroke'),
          $(id).querySelector('circle').getAttribute('r'), $(id).querySelector('svg').getAttribute('viewBox')]),
        strumRanges: ['sl-strum', 'sl-strumshape', 'sl-strumtilt'].map((id) => [$(id).type, $(id).min, $(id).max, $(id).value]),
        presetsRow: [cls('lbl-chord-in'), cls('btn-presets'), cls('lbl-chord-out')],
        strumIgnored: [...document.querySelectorAll('.strum-ignored')].length,
        drag: [cls('btn-midi-drag'), $('btn-midi-drag').getAttribute('draggable')],
        logos: [$('logo-dark').getAttribute('src'), $('logo-dark').alt, $('logo-light').getAttribute('src'), $('logo-light').alt],
        sizes: [...document.querySelectorAll('.win-size-option')].map((b) => [b.dataset.size, b.textContent]),
        ksCard: [cls('overlay-keyswitches'), $('ks-title').closest('[role="dialog"]').className, $('ks-title').closest('[role="dialog"]').getAttribute('aria-labelledby')],
        selectsDark: [cls('sel-quantizeroot'), cls('sel-quantizescale')],
        labels: [...document.querySelectorAll('.ctrl-lbl')].map((l) => l.textContent),
        strumStartLabel: $('sel-strumstart').getAttribute('aria-label'),
        panicDrawing: (() => { const r = $('btn-panic').querySelector('rect'); return [r.getAttribute('width'), r.getAttribute('height'), r.getAttribute('fill'), r.getAttribute('stroke'), $('btn-panic').querySelector('svg').getAttribute('viewBox')]; })(),
      };
    });
    assert.equal(facts.lang, 'en');
    assert.equal(facts.charset, 'UTF-8');
    assert.equal(facts.title, 'Tonwick');
    assert.equal(facts.viewport, 'width=device-width, initial-scale=1.0');
    assert.equal(facts.styleSheets, 1);
    assert.equal(facts.externalLinks, 0);
    assert.deepEqual(facts.bodyOrder, ['app-scale-container', 'window-resizer', 'SCRIPT']);
    assert.deepEqual(facts.regions, ['hdr', 'panels-row', 'voicing-panel play-row', 'presets-row', 'kb-section', 'footer']);
    assert.deepEqual(facts.cards, [['panel-input', 'INPUT', true, true], ['panel-engine', 'ENGINE', true, true], ['panel-output', 'OUTPUT', true, true]]);
    assert.deepEqual(facts.voicing, ['voicing-panel play-row', 'Lock and Strum', 'voicing-controls play-controls strum-hold-off']);
    assert.deepEqual(facts.columns, ['lock-group strum-ignored', 'vc-col', 'vc-col strum-detail', 'vc-col strum-detail', 'vc-col strum-detail', 'strumkeys-group']);
    assert.deepEqual(facts.thumbs, ['sth gray-dot', 'sth blue-dot', 'sth blue-dot']);
    assert.deepEqual(facts.knobs, [
      ['knob-dial knob-morphic', 'url(#knob-grad-glow-buf)', '40', '0 0 100 100'],
      ['knob-dial knob-morphic', 'url(#knob-grad-glow-maxlow)', '40', '0 0 100 100'],
      ['knob-dial knob-morphic', 'url(#knob-grad-glow-maxhigh)', '40', '0 0 100 100'],
    ]);
    assert.deepEqual(facts.strumRanges, [['range', '0', '1000', '0'], ['range', '-100', '100', '0'], ['range', '-50', '50', '0']]);
    assert.deepEqual(facts.presetsRow, ['preset-display in', 'presets-pill', 'preset-display out']);
    assert.equal(facts.strumIgnored, 4, 'Register Split, Max Low, Max High and the Lock group');
    assert.deepEqual(facts.drag, ['drag-btn', 'true']);
    assert.deepEqual(facts.logos, ['favicon-dark.png', 'Logo', 'favicon-light.png', 'Logo']);
    assert.deepEqual(facts.sizes, [['75', '75%'], ['100', '100%'], ['150', '150%'], ['200', '200%']]);
    assert.deepEqual(facts.ksCard, ['overlay', 'overlay-card ks-card', 'ks-title']);
    assert.deepEqual(facts.selectsDark, ['sel sel-dark', 'sel sel-dark']);
    assert.deepEqual(facts.labels, PANEL_LABELS);
    assert.equal(facts.strumStartLabel, 'Strum keys start note');
    assert.deepEqual(facts.panicDrawing, ['13', '13', '#ffffff', '#000000', '0 0 24 24']);
  });
});

test('starting texts, tooltips and hover-help texts are as written', async () => {
  await withPage(browser, { javaScriptEnabled: false, native: null }, async ({ page }) => {
    const texts = await page.evaluate((ids) => ids.map((id) => document.getElementById(id).textContent.trim()), Object.keys(STATIC_TEXTS));
    assert.deepEqual(Object.fromEntries(Object.keys(STATIC_TEXTS).map((id, i) => [id, texts[i]])), STATIC_TEXTS);
    const titles = await page.evaluate((ids) => ids.map((id) => document.getElementById(id).title), Object.keys(TOOLTIPS));
    assert.deepEqual(Object.fromEntries(Object.keys(TOOLTIPS).map((id, i) => [id, titles[i]])), TOOLTIPS);
    const helps = await page.evaluate((ids) => ids.map((id) => document.getElementById(id).closest('[data-help]').dataset.help), HELP_TEXTS.map(([id]) => id));
    assert.deepEqual(helps, HELP_TEXTS.map(([, text]) => text));
    const header = await page.evaluate(() => ({
      options: document.getElementById('btn-options').title,
      branding: document.getElementById('btn-branding').title,
      title: document.getElementById('title-main').title,
      ksEdit: document.getElementById('btn-ks-edit').getAttribute('aria-label'),
      placeholders: [document.getElementById('input-preset-name').placeholder, document.getElementById('ks-name').placeholder],
    }));
    assert.match(header.options, /settings/i);
    // The logo opens the About panel, and its tooltip says so.
    assert.match(header.branding, /About/);
    assert.match(header.title, /About/);
    assert.equal(header.ksEdit, 'Edit keyswitches');
    assert.deepEqual(header.placeholders, ['New Preset Name', 'Layout name']);
  });
});

test('at start the overlays, menus, help box, capture extras, update buttons, Options and the grip are hidden', async () => {
  // Markup and styles alone, and then the running page while the native side has not yet answered.
  await withPage(browser, { javaScriptEnabled: false, native: null }, async ({ page }) => {
    const states = await shownStates(page, HIDDEN_AT_START);
    assert.deepEqual(HIDDEN_AT_START.filter((id, i) => states[i]), []);
  });
  await withPage(browser, {
    native: { answers: { getUIState: HOLD } },
  }, async ({ page }) => {
    const states = await shownStates(page, HIDDEN_AT_START);
    assert.deepEqual(HIDDEN_AT_START.filter((id, i) => states[i]), []);
    assert.deepEqual(await shownStates(page, ['section-keyboard', 'btn-capture-action']), [true, true]);
    assert.equal(await page.evaluate(() => document.getElementById('btn-kbd-toggle').classList.contains('active')), true);
  });
});

test('the page starts with its own fonts, and without them when they fail or are late', async () => {
  // [what happens to the font files, the state of the faces once the page has started]
  // A face still loading shows that the page did not wait for it.
  const cases = [
    [null, 'loaded'],
    [{ files: /^fonts\//, ms: 0 }, 'error'],
    [{ files: /^fonts\//, ms: 20000 }, 'loading'],
  ];
  for (const [held, faces] of cases) {
    await withPage(browser, { held }, async ({ page, fake }) => {
      assert.ok(fake.callsOf('getUIState').length > 0, 'the page started');
      const facts = await page.evaluate(() => ({
        pending: document.documentElement.classList.contains('fonts-pending'),
        shown: getComputedStyle(document.getElementById('app-scale-container')).display,
        faces: [...new Set([...document.fonts].map((f) => f.status))],
      }));
      assert.deepEqual(facts, { pending: false, shown: 'flex', faces: [faces] }, JSON.stringify(String(held && held.ms)));
    });
  }
});

test('Options shows only inside the standalone application; the grip only outside it', async () => {
  for (const standalone of [false, true]) {
    await withPage(browser, { native: { standalone } }, async ({ page }) => {
      const facts = await page.evaluate(() => ({
        options: getComputedStyle(document.getElementById('btn-options')).display !== 'none',
        grip: getComputedStyle(document.getElementById('window-resizer')).display !== 'none',
      }));
      assert.deepEqual(facts, { options: standalone, grip: !standalone });
    });
  }
});

test('the page loads only its own files: both icons and the fonts in use, nothing from elsewhere, no errors', async () => {
  await withPage(browser, {}, async ({ page, requests, errors }) => {
    await page.evaluate(() => document.fonts.ready);
    const fonts = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/'/g, '') + ' ' + f.weight).sort());
    assert.deepEqual(requests.elsewhere, []);
    assert.deepEqual(requests.missing, []);
    assert.ok(requests.served.includes('favicon-dark.png') && requests.served.includes('favicon-light.png'));
    for (const f of ['Inter 400', 'Inter 600', 'Inter 700', 'Inter 800', 'Montserrat 400']) assert.ok(fonts.includes(f), f + ' loaded');
    assert.deepEqual(errors, []);
  });
});

test('the drag handle stays an ancestor of what is pressed on it, and a press there runs beginMidiDrag through the editor\'s drag script', async () => {
  await withPage(browser, {}, async ({ page, fake }) => {
    // A take was captured: the handle shows.
    await fake.emit('midiCaptureChanged', { state: 3, eventCount: 12, lengthSeconds: 3.2 });
    await fake.settled();
    const inner = await page.evaluate(() => {
      const b = document.getElementById('btn-midi-drag');
      return [...b.querySelectorAll('*')].every((e) => e.closest('#btn-midi-drag') === b);
    });
    assert.ok(inner);
    fake.clear();
    const box = await page.locator('#btn-midi-drag').boundingBox();
    await page.mouse.move(box.x + 10, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + 40, { steps: 4 });
    await page.mouse.up();
    await fake.settled();
    assert.deepEqual(fake.messages, [{ eventId: '__twk_midi_drag', payload: null }]);
    assert.deepEqual(fake.calls.map((c) => c.name), ['beginMidiDrag']);
    // A press with another button starts nothing.
    fake.clear();
    await page.mouse.click(box.x + 10, box.y + box.height / 2, { button: 'middle' });
    await fake.settled();
    assert.deepEqual(fake.calls, []);
  });
});
