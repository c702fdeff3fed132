// The on-screen controls and their relays: horizontal sliders, knobs, the
// two-thumb output range, toggle buttons, drop-downs drawn by the page, and
// the inline value entry that a double-click on a value opens.
//
//   const kit = createControlKit({ juce, geometry, drags, container });
//   kit.slider(trackId, relay, displayId, { isNote, centreFill, extra })
//   kit.knob(knobId, relay, displayId, format)
//   kit.dualSlider(), kit.toggle(buttonId, relay, extra)
//   kit.comboBox(selectId, relay, extra), kit.customSelect(select)
//   kit.editValue(display, text, parse, accept)  -- accept(number) for an entry that parses
//   bindPanelControls(kit)  -- the INPUT, ENGINE and OUTPUT cards

import { byId } from './dom.mjs';
import {
  STYLE_NAMES, clamp, midiToNote, parseInputValue, rangeFraction, round, signedText, sliderRange, snapSliderValue,
} from './values.mjs';

// A knob's arc: the circumference of its circle (radius 40) and the lit part at full value (270 degrees).
const KNOB_CIRCUMFERENCE = 251.327;
const KNOB_SWEEP = 188.496;
const KNOB_DRAG_PER_POINT = 0.008;

export function isPrimaryPress(e) {
  return e.button === 0 && e.isPrimary !== false;
}

export function createControlKit({ juce, geometry, drags, container }) {
  // Puts a text field over a value display. Enter or leaving the field gives
  // callback(text), Escape gives callback(null); whichever comes first settles
  // the entry, so an entry is answered exactly once and Escape never commits.
  const inlineEdit = (display, text, callback) => {
    if (display.dataset.editing === '1') return null;
    display.dataset.editing = '1';
    const cs = getComputedStyle(display);
    const pos = geometry.offsetWithin(display);
    const w = Math.max(50, display.offsetWidth + 12);
    const h = Math.max(22, display.offsetHeight + 4);
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'inline-edit';
    input.value = text;
    input.setAttribute('aria-label', 'Value');
    input.style.left = pos.x + display.offsetWidth / 2 - w / 2 + 'px';
    input.style.top = pos.y - 2 + 'px';
    input.style.width = w + 'px';
    input.style.height = h + 'px';
    input.style.fontFamily = cs.fontFamily;
    input.style.fontSize = cs.fontSize;
    input.style.fontWeight = cs.fontWeight;
    input.style.textAlign = display.style.textAlign || 'center';
    display.style.visibility = 'hidden';

    let settled = false;
    const settle = (result) => {
      if (settled) return;
      settled = true;
      input.remove();
      display.style.visibility = '';
      delete display.dataset.editing;
      callback(result);
    };
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') { e.preventDefault(); settle(input.value); }
      else if (e.key === 'Escape') { e.preventDefault(); settle(null); }
    });
    input.addEventListener('keyup', (e) => e.stopPropagation());
    input.addEventListener('keypress', (e) => e.stopPropagation());
    input.addEventListener('blur', () => settle(input.value));
    input.addEventListener('pointerdown', (e) => e.stopPropagation());
    container.appendChild(input);
    input.focus();
    input.select();
    return input;
  };
  // An entry of a value: accept gets the number an accepted text reads as; an
  // entry that is cancelled or does not parse changes nothing.
  const editValue = (display, text, parse, accept) => inlineEdit(display, text, (entry) => {
    if (entry === null) return;
    const n = parse(entry);
    if (Number.isFinite(n)) accept(n);
  });

  // Horizontal slider bound to a slider relay.
  const slider = (trackId, relayName, displayId, { isNote = false, centreFill = false, extra = null } = {}) => {
    const track = byId(trackId);
    const fill = track.querySelector('.sf');
    const thumb = track.querySelector('.sth');
    const display = byId(displayId);
    let state = null;

    const show = (v) => {
      const { start, end } = sliderRange(state.properties);
      const pct = rangeFraction(v, state.properties);
      thumb.style.left = pct * 100 + '%';
      if (centreFill && start <= 0 && end >= 0 && end > start) {
        const zero = (0 - start) / (end - start);
        fill.style.left = Math.min(zero, pct) * 100 + '%';
        fill.style.width = Math.abs(pct - zero) * 100 + '%';
      } else {
        fill.style.left = '0%';
        fill.style.width = pct * 100 + '%';
      }
      display.textContent = isNote ? midiToNote(v) : signedText(v);
      if (extra) extra(v);
    };
    state = juce.slider(relayName, show);
    state.onProperties(() => show(state.value));

    const moveTo = (clientX) => {
      const { start, end } = sliderRange(state.properties);
      const v = snapSliderValue(start + (end - start) * geometry.pointerFraction(track, clientX), state.properties);
      show(v);
      state.setValue(v);
    };
    track.addEventListener('pointerdown', (e) => {
      if (!isPrimaryPress(e)) return;
      e.preventDefault();
      drags.start(track, e, {
        begin: () => state.sliderDragStarted(),
        move: (ev) => moveTo(ev.clientX),
        end: () => state.sliderDragEnded(),
      });
      moveTo(e.clientX);
    });
    const edit = () => {
      const text = isNote ? midiToNote(state.value) : String(round(state.value));
      editValue(display, text, parseInputValue, (n) => {
        const { start, end } = sliderRange(state.properties);
        const v = snapSliderValue(clamp(n, start, end), state.properties);
        state.setValue(v);
        show(v);
      });
    };
    track.addEventListener('dblclick', edit);
    display.addEventListener('dblclick', edit);
    show(state.value);
    return state;
  };

  // Knob bound to a slider relay: dragged up and down.
  const knob = (knobId, relayName, displayId, format) => {
    const el = byId(knobId);
    const arc = el.querySelector('.knob-morphic-arc-glow');
    const centre = el.querySelector('.knob-center');
    const display = byId(displayId);
    let state = null;

    const normalised = () => (state.hasProperties ? rangeFraction(state.value, state.properties) : 0.5);
    const draw = () => {
      const n = normalised();
      arc.setAttribute('stroke-dasharray', n * KNOB_SWEEP + ' ' + KNOB_CIRCUMFERENCE);
      arc.style.strokeDasharray = n * KNOB_SWEEP + ' ' + KNOB_CIRCUMFERENCE;
      centre.style.transform = 'rotate(' + (-135 + 270 * n) + 'deg)';
      display.textContent = format ? format(state.value) : String(round(state.value));
    };
    state = juce.slider(relayName, () => draw());
    state.onProperties(draw);

    let dragNorm = 0;
    let lastY = 0;
    el.addEventListener('pointerdown', (e) => {
      if (!isPrimaryPress(e)) return;
      e.preventDefault();
      lastY = e.clientY;
      dragNorm = normalised();
      drags.start(el, e, {
        begin: () => state.sliderDragStarted(),
        move: (ev) => {
          dragNorm = clamp(dragNorm + (lastY - ev.clientY) * KNOB_DRAG_PER_POINT, 0, 1);
          lastY = ev.clientY;
          const { start, end } = sliderRange(state.properties);
          const v = snapSliderValue(start + (end - start) * dragNorm, state.properties);
          state.setValue(v);
          draw();
        },
        end: () => state.sliderDragEnded(),
      });
    });
    const edit = () => {
      editValue(display, String(round(state.value)), parseInputValue, (n) => {
        const { start, end } = sliderRange(state.properties);
        state.setValue(snapSliderValue(clamp(n, start, end), state.properties));
        draw();
      });
    };
    el.addEventListener('dblclick', edit);
    display.addEventListener('dblclick', edit);
    draw();
    return state;
  };

  // The output range: two thumbs (lowlimit, highlimit) on one track.
  const dualSlider = () => {
    const track = byId('sl-limitrange');
    const fill = byId('fill-limitrange');
    const thumbs = { low: byId('thumb-limitlow'), high: byId('thumb-limithigh') };
    const displays = { low: byId('v-limitlow'), high: byId('v-limithigh') };
    const states = {};
    const pctOf = (which) => rangeFraction(states[which].value, states[which].properties);
    const show = () => {
      if (!states.low || !states.high) return;
      const lo = pctOf('low');
      const hi = pctOf('high');
      thumbs.low.style.left = lo * 100 + '%';
      thumbs.high.style.left = hi * 100 + '%';
      fill.style.left = Math.min(lo, hi) * 100 + '%';
      fill.style.width = Math.abs(hi - lo) * 100 + '%';
      displays.low.textContent = midiToNote(states.low.value);
      displays.high.textContent = midiToNote(states.high.value);
    };
    states.low = juce.slider('lowlimit', show);
    states.high = juce.slider('highlimit', show);
    states.low.onProperties(show);
    states.high.onProperties(show);

    const moveTo = (which, clientX) => {
      const s = states[which];
      let pct = geometry.pointerFraction(track, clientX);
      if (which === 'low') pct = Math.min(pct, pctOf('high') - 0.01);
      else pct = Math.max(pct, pctOf('low') + 0.01);
      pct = clamp(pct, 0, 1);
      const { start, end } = sliderRange(s.properties);
      s.setValue(start + (end - start) * pct);
      show();
    };
    track.addEventListener('pointerdown', (e) => {
      if (!isPrimaryPress(e)) return;
      e.preventDefault();
      const pct = geometry.pointerFraction(track, e.clientX);
      const which = Math.abs(pct - pctOf('high')) < Math.abs(pct - pctOf('low')) ? 'high' : 'low';
      drags.start(track, e, {
        begin: () => states[which].sliderDragStarted(),
        move: (ev) => moveTo(which, ev.clientX),
        end: () => states[which].sliderDragEnded(),
      });
      moveTo(which, e.clientX);
    });
    const edit = (which) => {
      const s = states[which];
      editValue(displays[which], midiToNote(s.value), parseInputValue, (n) => {
        const { start, end } = sliderRange(s.properties);
        const v = which === 'low'
          ? clamp(n, start, states.high.value - 1)
          : clamp(n, states.low.value + 1, end);
        s.setValue(snapSliderValue(v, s.properties));
        show();
      });
    };
    for (const which of ['low', 'high']) {
      thumbs[which].addEventListener('dblclick', (e) => { e.stopPropagation(); edit(which); });
      displays[which].addEventListener('dblclick', () => edit(which));
    }
    show();
    return states;
  };

  // Toggle button bound to a toggle relay.
  const toggle = (buttonId, relayName, extra) => {
    const btn = byId(buttonId);
    const show = (v) => {
      btn.classList.toggle('on', v);
      btn.setAttribute('aria-pressed', String(v));
    };
    const state = juce.toggle(relayName, (v) => { show(v === true); if (extra) extra(v === true); });
    btn.addEventListener('click', () => {
      const v = !btn.classList.contains('on');
      show(v);
      state.setValue(v);
      if (extra) extra(v);
    });
    show(state.value === true);
    return state;
  };

  // Drop-down bound to a combo box relay. Choices from the native side refill it
  // (as option text only); the page keeps its own style names.
  const comboBox = (selectId, relayName, extra) => {
    const select = byId(selectId);
    const apply = (v) => {
      const n = select.options.length;
      if (n > 0) {
        const index = clamp(round(v * (n - 1)), 0, n - 1);
        if (select.selectedIndex !== index) {
          select.selectedIndex = index;
          select.dispatchEvent(new Event('bridge-value-changed'));
        }
      }
      if (extra) extra(select.selectedIndex);
    };
    const state = juce.comboBox(relayName, apply);
    state.onProperties((properties) => {
      const choices = Array.isArray(properties.choices) ? properties.choices : [];
      const texts = choices.map((c) => String(c));
      if (relayName === 'style') {
        for (let i = 0; i < texts.length && i < STYLE_NAMES.length; i++) texts[i] = STYLE_NAMES[i];
      }
      select.replaceChildren(...texts.map((t, i) => new Option(t, String(i))));
      const n = select.options.length;
      if (n > 0) select.selectedIndex = clamp(round(state.value * (n - 1)), 0, n - 1);
      select.dispatchEvent(new Event('choices-changed'));
    });
    select.addEventListener('change', () => {
      const n = select.options.length;
      state.setValue(n > 1 ? select.selectedIndex / (n - 1) : 0);
      if (extra) extra(select.selectedIndex);
    });
    apply(state.value);
    return state;
  };

  return Object.freeze({ editValue, slider, knob, dualSlider, toggle, comboBox, customSelect });
}

// Draws a drop-down of the page's own over a native select, which stays hidden inside it.
function customSelect(select) {
  const wrap = document.createElement('div');
  wrap.className = 'custom-select cs-' + select.id;
  select.parentNode.insertBefore(wrap, select);
  wrap.appendChild(select);
  const trigger = document.createElement('button');
  trigger.type = 'button';
  trigger.className = select.className + ' custom-select-trigger';
  trigger.setAttribute('aria-haspopup', 'listbox');
  if (select.getAttribute('aria-label')) trigger.setAttribute('aria-label', select.getAttribute('aria-label'));
  const menu = document.createElement('div');
  menu.className = 'custom-select-options';
  menu.setAttribute('role', 'listbox');
  wrap.append(trigger, menu);

  const sync = () => {
    const option = select.options[select.selectedIndex];
    trigger.textContent = option ? option.text : '';
    Array.from(menu.children).forEach((item, i) => item.classList.toggle('selected', i === select.selectedIndex));
  };
  const rebuild = () => {
    menu.replaceChildren(...Array.from(select.options).map((option, i) => {
      const item = document.createElement('div');
      item.className = 'custom-select-option';
      item.setAttribute('role', 'option');
      item.textContent = option.text;
      item.addEventListener('click', (e) => {
        e.stopPropagation();
        select.selectedIndex = i;
        select.dispatchEvent(new Event('change'));
        menu.classList.remove('open');
      });
      return item;
    }));
    sync();
  };
  trigger.addEventListener('click', (e) => {
    e.stopPropagation();
    const opening = !menu.classList.contains('open');
    closeCustomMenus();
    if (opening) {
      menu.classList.add('open');
      const selected = menu.children[select.selectedIndex];
      if (selected) menu.scrollTop = selected.offsetTop - menu.clientHeight / 2;
    }
  });
  select.addEventListener('change', sync);
  select.addEventListener('bridge-value-changed', sync);
  select.addEventListener('choices-changed', rebuild);
  rebuild();
}

function closeCustomMenus() {
  for (const m of document.querySelectorAll('.custom-select-options.open')) m.classList.remove('open');
}

// The controls of the INPUT, ENGINE and OUTPUT cards.
export function bindPanelControls(kit) {
  kit.slider('sl-insplit', 'insplit', 'v-insplit', { isNote: true });
  kit.slider('sl-intrans', 'intrans', 'v-intrans', { centreFill: true });
  kit.slider('sl-ks', 'ksstart', 'v-ks', { isNote: true });
  kit.slider('sl-regsplit', 'regsplit', 'v-regsplit', { isNote: true });
  kit.knob('knob-buf', 'buffer', 'v-buf', (v) => round(v) + ' ms');
  kit.knob('knob-maxlow', 'maxlow', 'v-maxlow');
  kit.knob('knob-maxhigh', 'maxhigh', 'v-maxhigh');
  kit.dualSlider();
  kit.toggle('btn-invert', 'ininvert');
  kit.toggle('btn-expand', 'expand');
  kit.toggle('btn-bypass', 'bypass');

  const styleSelect = byId('sel-style');
  if (styleSelect.options.length === 0) styleSelect.replaceChildren(...STYLE_NAMES.map((n, i) => new Option(n, String(i))));
  kit.comboBox('sel-style', 'style');
  kit.comboBox('sel-mode', 'mode', (index) => { byId('ctrl-buffer').style.display = index === 0 ? '' : 'none'; });
  kit.comboBox('sel-quantizeroot', 'quantizeroot');
  kit.comboBox('sel-quantizescale', 'quantizescale');
  for (const id of ['sel-style', 'sel-mode', 'sel-quantizeroot', 'sel-quantizescale']) kit.customSelect(byId(id));
  document.addEventListener('click', closeCustomMenus);
}
