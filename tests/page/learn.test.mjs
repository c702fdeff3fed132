// Right-clicking a control offers MIDI learn for that control's learn id.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, pointOn } from './lib/harness.mjs';
import { LEARN_IDS } from './lib/contract.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Where a player right-clicks each learn binding: the drop-downs show the page's own trigger.
function targets() {
  const list = Object.entries(LEARN_IDS).map(([id, learnId]) => {
    const selector = ['sel-style', 'sel-mode', 'sel-quantizeroot', 'sel-quantizescale'].includes(id)
      ? `.cs-${id} .custom-select-trigger` : '#' + id;
    return { selector, learnId };
  });
  list.push({ selector: '#thumb-limitlow', learnId: 'lownote' });
  list.push({ selector: '#thumb-limithigh', learnId: 'highnote' });
  list.push({ selector: '#sl-limitrange', fx: 0.5, learnId: 'limrange' });
  return list;
}

const menuFacts = (page) => page.evaluate(() => {
  const menu = document.getElementById('midi-ctx-menu');
  const r = menu.getBoundingClientRect();
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  const c = document.getElementById('app-scale-container').getBoundingClientRect();
  return {
    shown: getComputedStyle(menu).display !== 'none', left: r.left, top: r.top, right: r.right, room: c.right,
    learn: shown('ctx-learn'), unlearn: shown('ctx-unlearn'), unlearnText: document.getElementById('ctx-unlearn').textContent,
  };
});

for (const percent of [100, 150]) {
  test(`at ${percent} % right-clicking each of the 27 learn bindings opens the menu for its control, at the pointer`, async () => {
    const list = targets();
    assert.equal(list.length, 27);
    await withPage(browser, {
      percent,
      native: { ui: { windowSizePercent: percent }, answers: { getMidiLearnAssignment: (id) => (id === 'bypass' ? 12 : -1) } },
    }, async ({ page, fake }) => {
      for (const { selector, fx = 0.5, learnId } of list) {
        fake.clear();
        const p = await pointOn(page, selector, fx);
        await page.mouse.click(p.x, p.y, { button: 'right' });
        await fake.waitForCall('getMidiLearnAssignment');
        await fake.settled();
        assert.deepEqual(fake.calls.map((c) => [c.name, c.params]), [['getMidiLearnAssignment', [learnId]]], selector);
        const m = await menuFacts(page);
        assert.ok(m.shown, selector);
        // At the pointer, or moved left just enough to stay inside the page.
        const atPointer = Math.abs(m.left - p.x) <= 2 || (m.left < p.x && m.room - m.right < 8 * percent / 100);
        assert.ok(atPointer && Math.abs(m.top - p.y) <= 2, `${selector}: menu at ${m.left},${m.top}, pointer at ${p.x},${p.y}`);
        assert.ok(m.right <= m.room, 'the menu stays inside the page');
        if (learnId === 'bypass') assert.deepEqual([m.learn, m.unlearn, m.unlearnText], [false, true, 'Assigned to CC #12 (Unlearn)']);
        else assert.deepEqual([m.learn, m.unlearn], [true, false], selector);
        await page.mouse.click(5, 5);
        assert.equal((await menuFacts(page)).shown, false, 'a click anywhere hides the menu');
      }
      // Elsewhere the page's right-click asks for nothing.
      fake.clear();
      for (const sel of ['#title-main', '#lbl-chord-in', '#btn-kbd-toggle', '#v-insplit']) {
        await page.mouse.click(...Object.values(await pointOn(page, sel)), { button: 'right' });
      }
      await fake.settled();
      assert.deepEqual(fake.calls, []);
    });
  });
}

test('controls set aside by a mode still offer MIDI learn', async () => {
  // Hold & Strum while Strum Keys is off, and the controls Strum Keys sets aside while it is on.
  const cases = [
    [false, [['#btn-strumhold', 'strumhold']]],
    [true, [['#sl-regsplit', 'regsplit'], ['#knob-maxlow', 'maxlow'], ['#knob-maxhigh', 'maxhigh'], ['#btn-lock-top', 'locktop'], ['#btn-lock-bottom', 'lockbottom']]],
  ];
  for (const [strumKeys, controls] of cases) {
    await withPage(browser, { native: { values: { strumkeys: strumKeys ? 1 : 0 } } }, async ({ page, fake }) => {
      for (const [selector, learnId] of controls) {
        fake.clear();
        await page.mouse.click(...Object.values(await pointOn(page, selector)), { button: 'right' });
        await fake.waitForCall('getMidiLearnAssignment');
        assert.deepEqual(fake.calls.map((c) => c.params), [[learnId]], selector);
        await page.mouse.click(5, 5);
      }
    });
  }
});

test('the menu starts and removes a learn, and says so in the help box', async () => {
  await withPage(browser, { native: { answers: { getMidiLearnAssignment: (id) => (id === 'strum' ? 20 : -1) } } }, async ({ page, fake }) => {
    await page.mouse.click(...Object.values(await pointOn(page, '#btn-lock-bottom')), { button: 'right' });
    await fake.waitForCall('getMidiLearnAssignment');
    await fake.settled();
    await page.click('#ctx-learn');
    await fake.waitForCall('startMidiLearn');
    await fake.settled();
    assert.deepEqual(fake.callsOf('startMidiLearn').map((c) => c.params), [['lockbottom']]);
    assert.equal(await page.evaluate(() => document.getElementById('help-text-display').textContent), 'MIDI Learn: move a controller for lockbottom.');
    await page.mouse.click(...Object.values(await pointOn(page, '#sl-strum')), { button: 'right' });
    await waitForCalls(fake, 'getMidiLearnAssignment', 2);
    await fake.settled();
    await page.click('#ctx-unlearn');
    await fake.waitForCall('unlearnMidi');
    await fake.settled();
    assert.deepEqual(fake.callsOf('unlearnMidi').map((c) => c.params), [['strum']]);
    assert.equal(await page.evaluate(() => document.getElementById('help-text-display').textContent), 'MIDI assignment removed for strum.');
  });
});

// Waits until the page has made a native call so many times.
async function waitForCalls(fake, name, count) {
  const end = Date.now() + 10000;
  while (fake.callsOf(name).length < count && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
}
