// The Lock and Strum row: the two lock buttons, the strum sliders (native
// range inputs under drawn tracks), the direction button, Strum Keys with
// Hold & Strum and the start note, and the controls a mode sets aside.
//
//   bindStrumRow(kit, { juce, drags, container })

import { byId, steadyLabel } from './dom.mjs';
import { isPrimaryPress } from './controls.mjs';
import { WHITE_PCS, clamp, midiToNote, parsePlainNumber, round } from './values.mjs';

const LOCK_HINTS = Object.freeze(['Every chord fresh', 'Top held', 'Bottom held']);
// The lowest and highest keys the Strum Keys start list offers.
const STRUM_START_LOWEST = 12;
const STRUM_START_HIGHEST = 108;

// The strum row's sliders are native range inputs under drawn tracks; a curve maps value and position.
export const LINEAR_CURVE = Object.freeze({ toValue: (p) => p, toPos: (v) => v });
export const SQUARED_CURVE = Object.freeze({
  toValue: (p) => 1000 * (p / 1000) * (p / 1000),
  toPos: (v) => 1000 * Math.sqrt(Math.max(0, v) / 1000),
});

const STRUM_DIRECTIONS = Object.freeze([
  { label: '\u2193', description: 'Down: low to high' },
  { label: '\u2191', description: 'Up: high to low' },
  { label: '\u2193\u2191', description: 'Alternate down and up' },
  { label: '\u{1F500}', description: 'Random order' },
]);

// Controls set aside by a mode (Register Split, the voice counts and Lock while
// Strum Keys is on; Hold & Strum while it is off) refuse presses, clicks and
// entries, but a right-click still reaches them, so that they can be learned.
// (A key that activates a button arrives as a click, so keys need no guard of their own.)
const SET_ASIDE = '#app-scale-container.strum-mode .strum-ignored, .strum-hold-off #btn-strumhold';

function guardSetAsideControls() {
  for (const type of ['pointerdown', 'mousedown', 'click', 'dblclick']) {
    window.addEventListener(type, (e) => {
      if (e.button !== 0) return;
      if (!(e.target instanceof Element) || !e.target.closest(SET_ASIDE)) return;
      e.preventDefault();
      e.stopPropagation();
    }, true);
  }
}

// Lock Top and Lock Bottom: two exclusive buttons on the lock relay (choices Off, Top, Bottom).
function bindLock(juce) {
  const buttons = { 1: byId('btn-lock-top'), 2: byId('btn-lock-bottom') };
  const hint = byId('v-lock');
  const indexOf = (v) => clamp(round(v * 2), 0, 2);
  const show = (index) => {
    for (const k of [1, 2]) {
      buttons[k].classList.toggle('on', index === k);
      buttons[k].setAttribute('aria-pressed', String(index === k));
    }
    hint.textContent = LOCK_HINTS[index];
  };
  const state = juce.comboBox('lock', (v) => show(indexOf(v)));
  for (const k of [1, 2]) {
    buttons[k].addEventListener('click', () => {
      const index = indexOf(state.value) === k ? 0 : k;
      state.setValue(index / 2);
      show(index);
    });
  }
  show(indexOf(state.value));
}

function bindVoicingRange(kit, { juce, drags }, inputId, relayName, outputId, format, curve, onValue) {
  const input = byId(inputId);
  const output = byId(outputId);
  const frame = input.closest('.voicing-slider');
  const fill = frame.querySelector('.sf');
  const thumb = frame.querySelector('.sth');
  const min = Number(input.min);
  const max = Number(input.max);

  const show = (v) => {
    const value = round(v);
    const pos = clamp(round(curve.toPos(value)), min, max);
    input.value = String(pos);
    const frac = max > min ? (pos - min) / (max - min) : 0;
    thumb.style.left = 'calc(11px + (100% - 22px) * ' + frac + ')';
    const zero = min < 0 && max > 0 ? (0 - min) / (max - min) : 0;
    fill.style.left = 'calc(11px + (100% - 22px) * ' + Math.min(zero, frac) + ')';
    fill.style.width = 'calc((100% - 22px) * ' + Math.abs(frac - zero) + ')';
    const text = format(value);
    output.textContent = text;
    input.setAttribute('aria-valuetext', text);
    if (onValue) onValue(value);
  };
  const state = juce.slider(relayName, show);

  input.addEventListener('pointerdown', (e) => {
    if (!isPrimaryPress(e)) return;
    drags.start(input, e, {
      capture: false,
      begin: () => state.sliderDragStarted(),
      end: () => state.sliderDragEnded(),
    });
  });
  input.addEventListener('input', () => {
    const v = round(curve.toValue(Number(input.value)));
    const ownGesture = !drags.isDragging(input);
    if (ownGesture) state.sliderDragStarted();
    state.setValue(v);
    if (ownGesture) state.sliderDragEnded();
    show(v);
  });
  const edit = () => {
    kit.editValue(output, String(round(state.value)), parsePlainNumber, (n) => {
      const v = clamp(round(n), round(curve.toValue(min)), round(curve.toValue(max)));
      state.sliderDragStarted();
      state.setValue(v);
      state.sliderDragEnded();
      show(v);
    });
  };
  input.addEventListener('dblclick', edit);
  output.addEventListener('dblclick', edit);
  show(state.value);
}

// Direction: one button cycling the four directions of the strumdir relay. Like Strum
// Keys, it changes its label in place (a quick second click must not be lost).
function bindDirection(juce) {
  const button = byId('btn-strumdir');
  const label = steadyLabel(button);
  const indexOf = (v) => clamp(round(v * 3), 0, 3);
  const show = (index) => {
    const d = STRUM_DIRECTIONS[index];
    label(d.label);
    button.dataset.direction = String(index);
    button.title = d.description + ' (click to change)';
    button.setAttribute('aria-label', 'Strum direction: ' + d.description);
  };
  const state = juce.comboBox('strumdir', (v) => show(indexOf(v)));
  button.addEventListener('click', () => {
    const next = (indexOf(state.value) + 1) % 4;
    state.setValue(next / 3);
    show(next);
  });
  show(indexOf(state.value));
}

// Strum Keys (guitar mode) and Hold & Strum.
function bindStrumKeys(kit, container, strumControls) {
  const label = steadyLabel(byId('btn-strumkeys'));
  const hint = byId('v-strumkeys');
  let keys = null;
  let hold = null;
  const show = () => {
    const on = !!(keys && keys.value === true);
    const holding = !!(hold && hold.value === true);
    label(on ? 'On' : 'Off');
    container.classList.toggle('strum-mode', on);
    strumControls.classList.toggle('strum-hold-off', !on);
    hint.textContent = !on ? 'Up \u00B7 Down \u00B7 6 strings' : holding ? 'Chord waits for a strum' : 'Guitar mode \u00B7 6 strings';
  };
  keys = kit.toggle('btn-strumkeys', 'strumkeys', show);
  hold = kit.toggle('btn-strumhold', 'strumhold', show);
  show();
}

// The Strum Keys start note: the white keys of the list, by name.
function bindStrumStart(juce) {
  const select = byId('sel-strumstart');
  const keys = [];
  for (let k = STRUM_START_LOWEST; k <= STRUM_START_HIGHEST; k++) if (WHITE_PCS.includes(k % 12)) keys.push(k);
  select.replaceChildren(...keys.map((k) => new Option(midiToNote(k), String(k))));
  select.value = '84';
  const show = (v) => {
    let k = round(v);
    if (!Number.isFinite(k)) return;
    while (!WHITE_PCS.includes(((k % 12) + 12) % 12)) k--;
    // A start outside the list shows the nearest entry rather than a blank.
    select.value = String(clamp(k, STRUM_START_LOWEST, STRUM_START_HIGHEST));
  };
  const state = juce.slider('strumstart', show);
  select.addEventListener('change', () => {
    const key = Number(select.value);
    state.sliderDragStarted();
    state.setValue(key);
    state.sliderDragEnded();
  });
  show(state.value);
}

export function bindStrumRow(kit, { juce, drags, container }) {
  guardSetAsideControls();
  bindLock(juce);
  const strumControls = byId('strum-controls');
  bindVoicingRange(kit, { juce, drags }, 'sl-strum', 'strum', 'v-strum', (v) => (v === 0 ? 'Off' : v + ' ms'), SQUARED_CURVE,
    (v) => strumControls.classList.toggle('strum-off', v === 0));
  bindVoicingRange(kit, { juce, drags }, 'sl-strumshape', 'strumshape', 'v-strumshape',
    (v) => (v === 0 ? 'Even' : v > 0 ? 'Slows \u00B7 ' + v : 'Rushes \u00B7 ' + Math.abs(v)), LINEAR_CURVE);
  bindVoicingRange(kit, { juce, drags }, 'sl-strumtilt', 'strumtilt', 'v-strumtilt',
    (v) => (v === 0 ? 'Flat' : v > 0 ? '+' + v + '% \u00B7 rising' : '\u2212' + Math.abs(v) + '% \u00B7 falling'), LINEAR_CURVE);
  bindDirection(juce);
  bindStrumKeys(kit, container, strumControls);
  bindStrumStart(juce);
}
