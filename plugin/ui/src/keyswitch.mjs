// The keyswitch editor overlay: which style each keyswitch key selects and
// how many keys there are, the saved layouts and the default layout. The
// layout itself lives on the native side; the page keeps the last one it
// was told and redraws from it.
//
//   const keyswitch = createKeyswitchEditor({ juce, overlays });
//   keyswitch.count()       -- the number of keyswitch keys, 1..12
//   keyswitch.onChange(fn)  -- told after a layout is adopted
//   keyswitch.load()        -- asks the native side for the layout in force

import { byId } from './dom.mjs';
import { confirmingButton } from './overlays.mjs';
import { STYLE_NAMES, clamp, isBlackKey, midiToNote, round } from './values.mjs';

export const KS_SHORT = Object.freeze(['SPR', 'WIDE', 'CLU', 'OCT', 'BASS', 'MID', 'SHN', 'D2', 'D3', 'PWR', 'PWS', 'RL9', 'GTR', 'BAL', 'NAT', 'LCK']);
const DEFAULT_LABEL_MS = 1500;

export function createKeyswitchEditor({ juce, overlays }) {
  // The layout as the page knows it; the native side overwrites it with every answer and event.
  const layout = { count: 12, styles: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], shortNames: KS_SHORT, names: STYLE_NAMES, layouts: [] };
  const changeListeners = [];
  let selectedKey = -1;
  let drag = null; // { key } or { style } while a drag runs
  let request = 0; // the latest keyswitch request; older answers are dropped
  let defaultTimer = null;
  const ksStart = juce.slider('ksstart');

  const count = () => {
    const n = round(Number(layout.count));
    return Number.isFinite(n) ? clamp(n, 1, 12) : 12;
  };
  const names = () => (Array.isArray(layout.names) && layout.names.length > 0 ? layout.names : STYLE_NAMES);
  const shortNames = () => (Array.isArray(layout.shortNames) && layout.shortNames.length > 0 ? layout.shortNames : KS_SHORT);
  const styles = () => (Array.isArray(layout.styles) ? layout.styles.slice() : []);
  const styleIndex = (v) => {
    const s = round(Number(v));
    return Number.isFinite(s) ? s : 0;
  };

  const apply = (value) => {
    if (!value || typeof value !== 'object' || !Array.isArray(value.styles)) return;
    Object.assign(layout, value);
    draw();
    for (const f of changeListeners) f();
  };

  // Asks the native side for something that answers with a keyswitch object; only the
  // answer to the latest such request is applied, so a slow answer never undoes a newer edit.
  const ask = (name, ...args) => {
    const ticket = ++request;
    return juce.callNative(name, ...args).then((answer) => {
      if (ticket === request) apply(answer);
      return ticket === request;
    });
  };
  // Asks for the layout again after a file operation and applies it.
  const reload = () => ask('getKeyswitchLayout');

  const send = (n, list) => {
    const sent = ask('setKeyswitchLayout', n, list);
    apply({ count: n, styles: list });
    return sent;
  };
  const assign = (key, style) => {
    if (!(key >= 0 && key < count())) return;
    const list = styles();
    list[key] = style;
    send(count(), list);
  };
  const swap = (a, b) => {
    const n = count();
    if (a === b || !(a >= 0 && a < n) || !(b >= 0 && b < n)) return;
    const list = styles();
    const t = list[a];
    list[a] = list[b];
    list[b] = t;
    send(n, list);
  };

  const bindKey = (el, index) => {
    el.draggable = true;
    el.addEventListener('click', () => {
      selectedKey = selectedKey === index ? -1 : index;
      draw();
    });
    el.addEventListener('dragstart', (e) => {
      drag = { key: index };
      if (e.dataTransfer) { e.dataTransfer.setData('text/plain', 'key:' + index); e.dataTransfer.effectAllowed = 'move'; }
    });
    el.addEventListener('dragend', () => { drag = null; });
    el.addEventListener('dragover', (e) => {
      if (!drag) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = drag.key !== undefined ? 'move' : 'copy';
      el.classList.add('drop');
    });
    el.addEventListener('dragleave', () => el.classList.remove('drop'));
    el.addEventListener('drop', (e) => {
      el.classList.remove('drop');
      const d = drag;
      drag = null;
      if (!d) return;
      e.preventDefault();
      if (d.key !== undefined) swap(d.key, index);
      else if (d.style !== undefined) assign(index, d.style);
    });
  };

  function draw() {
    const styleNames = names();
    const shorts = shortNames();
    const n = count();
    const start = Number.isFinite(Number(ksStart.value)) ? round(Number(ksStart.value)) : 0;
    const list = styles();
    if (selectedKey >= n) selectedKey = -1;

    const countSelect = byId('ks-count');
    if (countSelect.options.length !== 12) {
      countSelect.replaceChildren(...Array.from({ length: 12 }, (_, i) => new Option(String(i + 1), String(i + 1))));
    }
    countSelect.value = String(n);
    byId('ks-range-note').textContent = 'from ' + midiToNote(start) + ' to ' + midiToNote(start + n - 1);

    // The strip: twelve keys from the zone's first key, white keys sharing the width.
    const keys = Array.from({ length: 12 }, (_, i) => start + i);
    const whiteCount = keys.filter((k) => !isBlackKey(k)).length;
    const ww = 100 / Math.max(1, whiteCount);
    const bw = 0.64 * ww;
    let whitesBefore = 0;
    const elements = keys.map((k, i) => {
      const black = isBlackKey(k);
      const el = document.createElement('div');
      el.className = 'ks-key ' + (black ? 'black' : 'white');
      el.dataset.index = String(i);
      if (black) {
        el.style.left = clamp(whitesBefore * ww - bw / 2, 0, 100 - bw) + '%';
        el.style.width = bw + '%';
      } else {
        el.style.left = whitesBefore * ww + '%';
        el.style.width = ww + '%';
        whitesBefore++;
      }
      const noteName = midiToNote(k);
      if (i < n) {
        const style = styleIndex(list[i]);
        el.classList.add('zone');
        if (i === selectedKey) el.classList.add('sel');
        el.title = noteName + ': ' + String(styleNames[style] !== undefined ? styleNames[style] : '');
        const short = document.createElement('span');
        short.className = 'ks-short';
        short.textContent = String(shorts[style] !== undefined ? shorts[style] : '');
        el.append(short);
        bindKey(el, i);
      } else {
        el.classList.add('off');
        el.title = noteName + ': plays as a note';
      }
      const note = document.createElement('span');
      note.className = 'ks-note';
      note.textContent = noteName;
      el.append(note);
      return el;
    });
    byId('ks-piano').replaceChildren(...elements);

    byId('ks-palette').replaceChildren(...styleNames.map((name, s) => {
      const chip = document.createElement('div');
      chip.className = 'ks-chip';
      chip.draggable = true;
      chip.dataset.style = String(s);
      const b = document.createElement('b');
      b.textContent = String(shorts[s] !== undefined ? shorts[s] : '');
      chip.append(b, String(name));
      chip.addEventListener('dragstart', (e) => {
        drag = { style: s };
        if (e.dataTransfer) { e.dataTransfer.setData('text/plain', 'style:' + s); e.dataTransfer.effectAllowed = 'copyMove'; }
      });
      chip.addEventListener('dragend', () => { drag = null; });
      chip.addEventListener('click', () => { if (selectedKey >= 0) assign(selectedKey, s); });
      return chip;
    }));

    // Saved layouts, keeping the chosen one while it is still listed. Names come from files: text only.
    const chooser = byId('ks-layouts');
    const chosen = chooser.value;
    const saved = Array.isArray(layout.layouts) ? layout.layouts.filter((x) => typeof x === 'string') : [];
    if (saved.length === 0) {
      chooser.replaceChildren(new Option('No saved layouts', ''));
    } else {
      chooser.replaceChildren(...saved.map((x) => new Option(x, x)));
      if (saved.includes(chosen)) chooser.value = chosen;
    }
    byId('ks-load').disabled = saved.length === 0;
    byId('ks-delete').disabled = saved.length === 0;
  }

  overlays.bind('overlay-keyswitches', 'ks-close');
  byId('ks-count').addEventListener('change', () => {
    const n = Number(byId('ks-count').value);
    if (Number.isFinite(n)) send(clamp(round(n), 1, 12), styles());
  });
  byId('btn-ks-edit').addEventListener('click', () => {
    reload();
    draw();
    overlays.show('overlay-keyswitches');
  });
  byId('ks-save').addEventListener('click', () => {
    const field = byId('ks-name');
    const name = field.value.trim();
    if (name === '') return;
    field.value = '';
    // The data folder may clean the name ("a<b" is written as "a_b"): the answer names
    // the layout written, and that one is chosen, so that Load and Delete act on it.
    juce.callNative('saveKeyswitchLayout', name).then((answer) => reload().then((applied) => {
      const written = typeof answer === 'string' ? answer : name;
      const chooser = byId('ks-layouts');
      if (applied && Array.from(chooser.options).some((o) => o.value === written)) chooser.value = written;
    }));
  });
  byId('ks-load').addEventListener('click', () => {
    const name = byId('ks-layouts').value;
    if (name === '') return;
    juce.callNative('loadKeyswitchLayout', name).then(() => reload());
  });
  const deleteButton = confirmingButton(byId('ks-delete'), 'Click again to delete');
  byId('ks-delete').addEventListener('click', () => {
    const name = byId('ks-layouts').value;
    if (name === '') return;
    deleteButton.click(name, () => juce.callNative('deleteKeyswitchLayout', name).then(() => reload()));
  });
  byId('ks-default').addEventListener('click', () => {
    juce.callNative('saveKeyswitchDefault');
    const b = byId('ks-default');
    b.textContent = 'Saved as Default';
    if (defaultTimer !== null) clearTimeout(defaultTimer);
    defaultTimer = setTimeout(() => { defaultTimer = null; b.textContent = 'Save as My Default'; }, DEFAULT_LABEL_MS);
  });
  byId('ks-reset').addEventListener('click', () => ask('resetKeyswitchLayout'));
  // The strip follows the zone's first key.
  juce.slider('ksstart', () => { if (overlays.isShown('overlay-keyswitches')) draw(); });
  juce.addEventListener('keyswitchLayoutChanged', apply);
  draw();

  return Object.freeze({
    count,
    onChange(fn) { changeListeners.push(fn); },
    load() { return juce.callNative('getKeyswitchLayout').then(apply); },
  });
}
