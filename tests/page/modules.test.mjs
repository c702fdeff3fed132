// The page's pure functions, imported from their modules as they are written
// (no browser): note names, strum keys, the tour card's placement, and the
// resize corner's and size buttons' arithmetic.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { midiToNote, parseInputValue } from '../../plugin/ui/src/values.mjs';
import { strumKeyIndex } from '../../plugin/ui/src/keyboards.mjs';
import { placeTourCard } from '../../plugin/ui/src/tour.mjs';
import { gripPercent, nearestWindowSizeStop } from '../../plugin/ui/src/view.mjs';

test('note names and typed values', () => {
  assert.deepEqual([0, 60, 84, 127, -5, 200, 59.5, NaN].map(midiToNote), ['C-2', 'C3', 'C5', 'G8', 'C-2', 'G8', 'C3', 'C-2']);
  // [typed, value]: numbers, notes with sharps and flats, and what is no value.
  const cases = [['c3', 60], [' Bb2 ', 58], ['F#-1', 18], ['G8', 127], ['12.5', 12.5], ['-3', -3], ['1e1', 10],
    ['E#3', NaN], ['Cb3', NaN], ['C10', NaN], ['', NaN], ['  ', NaN], ['H2', NaN], ['3x', NaN], [null, NaN]];
  for (const [typed, value] of cases) assert.deepEqual(parseInputValue(typed), value, String(typed));
});

test('the eight strum keys run from the start moved down to a white key, over white keys only', () => {
  const on = (start) => ({ on: true, start });
  const keysOf = (strum) => Array.from({ length: 128 }, (_, k) => k).filter((k) => strumKeyIndex(k, strum) >= 0);
  assert.deepEqual(keysOf(on(85)), [84, 86, 88, 89, 91, 93, 95, 96]);
  assert.deepEqual([84, 86, 96].map((k) => strumKeyIndex(k, on(85))), [0, 1, 7]);
  assert.deepEqual(keysOf(on(84)), keysOf(on(85)));
  assert.deepEqual(keysOf({ on: false, start: 84 }), []);
  // Near the top the list simply ends.
  assert.deepEqual(keysOf(on(124)), [124, 125, 127]);
});

test('a tour card goes below a target in the upper part of the layout and above one lower down, inside the layout', () => {
  // [target {x, y, w, h}, measured card height, layout height, expected {left, top, above}]
  const cases = [
    [{ x: 300, y: 100, w: 100, h: 30 }, 120, 740, { left: 210, top: 142, above: false }],
    [{ x: 300, y: 400, w: 100, h: 30 }, 120, 740, { left: 210, top: 268, above: true }],
    [{ x: 0, y: 100, w: 20, h: 20 }, 120, 740, { left: 10, top: 132, above: false }],
    [{ x: 880, y: 100, w: 20, h: 20 }, 120, 740, { left: 610, top: 132, above: false }],
    // Not measured: 130 is assumed; a card that would leave the layout stays inside it.
    [{ x: 300, y: 560, w: 100, h: 20 }, 0, 596, { left: 210, top: 418, above: true }],
    [{ x: 300, y: 250, w: 100, h: 40 }, 120, 300, { left: 210, top: 170, above: false }],
  ];
  for (const [target, height, base, expected] of cases) assert.deepEqual(placeTourCard(target, height, base), expected, JSON.stringify(target));
});

test('the resize corner and the size buttons', () => {
  assert.deepEqual([[1, 90, 0], [1, 0, 74], [1, 30, -74], [1.5, 90, 0], [1, 2000, 0], [1, -500, -100]].map(([f, dx, dy]) => gripPercent(f, dx, dy, 740)),
    [110, 110, 90, 160, 200, 75]);
  assert.deepEqual([50, 87, 88, 120, 125, 175, 176, 400].map(nearestWindowSizeStop), [75, 75, 100, 100, 100, 150, 200, 200]);
});
