// The MIDI-learn context menu: a right-click on a control that a controller
// can be linked to offers "MIDI Learn", or "Unlearn" when it is linked.
//
//   bindLearnMenu({ juce, geometry, container, help })

import { byId } from './dom.mjs';
import { clamp } from './values.mjs';

const LEARN_IDS = Object.freeze({
  'sl-insplit': 'insplit', 'sl-intrans': 'intrans', 'sl-ks': 'ksstart',
  'btn-lock-top': 'locktop', 'btn-lock-bottom': 'lockbottom',
  'btn-strumkeys': 'strumkeys', 'btn-strumhold': 'strumhold',
  'sl-strum': 'strum', 'btn-strumdir': 'strumdir', 'sl-strumshape': 'strumshape',
  'knob-maxlow': 'maxlow', 'knob-maxhigh': 'maxhigh',
  'sel-strumstart': 'strumstart', 'sl-strumtilt': 'strumtilt', 'btn-invert': 'ininvert',
  'sel-style': 'style', 'sel-mode': 'mode', 'knob-buf': 'buffer',
  'btn-expand': 'expand', 'btn-bypass': 'bypass', 'btn-panic': 'panic',
  'sl-regsplit': 'regsplit', 'sel-quantizeroot': 'qroot', 'sel-quantizescale': 'qscale',
});
const LEARN_TARGETS = '.sw, input[type="range"], #btn-lock-top, .tog-btn, .knob-dial, .custom-select-trigger, .dsw, #btn-panic, #sel-strumstart';

// The learn id of the control an element belongs to, or null.
function learnIdFor(target) {
  const el = target instanceof Element ? target.closest(LEARN_TARGETS) : null;
  if (!el) return null;
  if (el.id === 'sl-limitrange') {
    if (target.closest('#thumb-limitlow')) return 'lownote';
    if (target.closest('#thumb-limithigh')) return 'highnote';
    return 'limrange';
  }
  let key = el.id;
  if (el.classList.contains('custom-select-trigger')) {
    const select = el.parentElement ? el.parentElement.querySelector('select') : null;
    key = select ? select.id : '';
  }
  return Object.prototype.hasOwnProperty.call(LEARN_IDS, key) ? LEARN_IDS[key] : null;
}

export function bindLearnMenu({ juce, geometry, container, help }) {
  const menu = byId('midi-ctx-menu');
  const learn = byId('ctx-learn');
  const unlearn = byId('ctx-unlearn');
  let activeId = null;

  const hide = () => {
    menu.style.display = 'none';
    activeId = null;
  };

  document.addEventListener('contextmenu', (e) => {
    const id = learnIdFor(e.target);
    if (!id) return;
    e.preventDefault();
    activeId = id;
    learn.style.display = '';
    unlearn.style.display = 'none';
    unlearn.textContent = 'Unlearn';
    menu.style.display = 'flex';
    const p = geometry.containerPoint(e.clientX, e.clientY);
    const maxX = container.clientWidth - menu.offsetWidth - 4;
    const maxY = container.clientHeight - menu.offsetHeight - 4;
    menu.style.left = clamp(p.x, 4, Math.max(4, maxX)) + 'px';
    menu.style.top = clamp(p.y, 4, Math.max(4, maxY)) + 'px';
    juce.callNative('getMidiLearnAssignment', id).then((cc) => {
      if (activeId !== id) return;
      const linked = typeof cc === 'number' && cc >= 0;
      learn.style.display = linked ? 'none' : '';
      unlearn.style.display = linked ? '' : 'none';
      unlearn.textContent = linked ? 'Assigned to CC #' + cc + ' (Unlearn)' : 'Unlearn';
    });
  });
  window.addEventListener('click', hide);
  window.addEventListener('keydown', (e) => { if (e.key === 'Escape') hide(); });
  learn.addEventListener('click', () => {
    const id = activeId;
    if (!id) return;
    juce.callNative('startMidiLearn', id).then((ok) => {
      if (ok === true) help.showMessage('MIDI Learn: move a controller for ' + id + '.');
    });
  });
  unlearn.addEventListener('click', () => {
    const id = activeId;
    if (!id) return;
    juce.callNative('unlearnMidi', id).then((ok) => {
      if (ok === true) help.showMessage('MIDI assignment removed for ' + id + '.');
    });
  });
  juce.addEventListener('midiLearnFinished', (payload) => {
    if (!payload || typeof payload !== 'object') return;
    help.showMessage('Mapped CC #' + payload.cc + ' to ' + payload.paramId + '.');
  });
}
