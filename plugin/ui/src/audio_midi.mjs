// The standalone application's Options button and its in-page Audio/MIDI
// settings panel: MIDI inputs with activity lights, the MIDI output and its
// test note, and the engine with the audio device that clocks the MIDI (on a
// JACK server, the server's rate and period, with nothing to choose). A
// chosen port that is not connected says so. Everything goes
// through the native function audioMidiSettings ({cmd: "state" | "apply" |
// "activity" | "testNote"}); outside the standalone application the panel is
// never opened and Options falls back to the native settings window, then to
// the About overlay.
//
//   const panel = createAudioMidiPanel({ juce, overlays, about });
//   panel.open()   -- promise: true when the native side answered and the panel shows

import { byId } from './dom.mjs';
import { finiteOr, isPlainObject } from './values.mjs';

const OVERLAY = 'overlay-audio-midi';
const POLL_MS = 150;
const STATE_EVERY = 7; // about once a second
const NO_INPUTS = 'No MIDI inputs found. Connect a keyboard and reopen this panel.';

const textList = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
const numberList = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'number' && Number.isFinite(x)) : []);
const textOr = (v) => (typeof v === 'string' ? v : '');

// Fills a drop-down with entries and selects current; a current value that is not
// offered is added as the first entry. Port and device names go in as option text only.
function fillSelect(select, entries, current, labelOf) {
  const list = entries.slice();
  if (!list.some((v) => v === current)) list.unshift(current);
  select.replaceChildren(...list.map((v) => new Option(labelOf(v), String(v))));
  select.selectedIndex = list.findIndex((v) => v === current);
}

// "Default" for 0, else the size with its length at the rate (48000 when there is none).
export function bufferLabel(size, rate) {
  const msRate = rate !== 0 ? rate : 48000;
  return size === 0 ? 'Default' : size + ' samples (' + (size / msRate * 1000).toFixed(1) + ' ms)';
}

export function createAudioMidiPanel({ juce, overlays, about }) {
  let shown = null; // the last state drawn
  let timer = null;
  let poll = 0; // the running poll; a reopened or closed panel starts a new one or none

  const apply = (changes) => {
    if (!shown) return undefined;
    const request = {
      cmd: 'apply',
      output: textOr(shown.output),
      rate: finiteOr(shown.rate, 0),
      buffer: finiteOr(shown.buffer, 0),
      midiInputs: textList(shown.enabledInputs),
      midiOutput: textOr(shown.midiOutput),
      ...changes,
    };
    return juce.callNative('audioMidiSettings', request).then((answer) => {
      if (isPlainObject(answer)) draw(answer);
    });
  };

  function draw(state) {
    shown = state;
    const present = textList(state.midiInputs);
    const enabled = textList(state.enabledInputs);
    // An older answer without the list counts the present ports as connected.
    const connected = Array.isArray(state.connectedInputs) ? textList(state.connectedInputs) : present;
    // Chosen ports that are gone stay listed, marked, until unticked.
    const inputs = present.concat(enabled.filter((n) => !present.includes(n)));
    const box = byId('am-inputs');
    if (inputs.length === 0) {
      box.replaceChildren(NO_INPUTS);
    } else {
      box.replaceChildren(...inputs.map((name) => {
        const row = document.createElement('label');
        row.className = 'am-input';
        const tick = document.createElement('input');
        tick.type = 'checkbox';
        tick.checked = enabled.includes(name);
        tick.addEventListener('change', () => {
          const now = textList(shown && shown.enabledInputs).filter((n) => n !== name);
          if (tick.checked) now.push(name);
          apply({ midiInputs: now });
        });
        const label = document.createElement('span');
        label.className = 'name';
        label.textContent = name;
        row.append(tick, label);
        if (tick.checked ? !connected.includes(name) : !present.includes(name)) {
          const absent = document.createElement('span');
          absent.className = 'am-absent';
          absent.textContent = 'not connected';
          row.append(absent);
        }
        const lamp = document.createElement('span');
        lamp.className = 'am-light';
        lamp.dataset.input = name;
        row.append(lamp);
        return row;
      }));
    }
    const midiOutput = textOr(state.midiOutput);
    const outputs = textList(state.midiOutputs);
    const outputConnected = typeof state.midiOutputConnected === 'boolean' ? state.midiOutputConnected : outputs.includes(midiOutput);
    fillSelect(byId('am-midi-out'), [''].concat(outputs), midiOutput, (v) => (v === '' ? 'None' : v));
    byId('am-midi-absent').hidden = midiOutput === '' || outputConnected;
    byId('am-test').disabled = midiOutput === '' || !outputConnected;
    byId('am-engine').textContent = textOr(state.engine);
    byId('am-status').textContent = textOr(state.status);
    fillSelect(byId('am-output'), textList(state.outputs), textOr(state.output), (v) => v);
    const rate = finiteOr(state.rate, 0);
    const buffer = finiteOr(state.buffer, 0);
    fillSelect(byId('am-rate'), numberList(state.rates), rate, (v) => v + ' Hz');
    fillSelect(byId('am-buffer'), numberList(state.buffers), buffer, (v) => bufferLabel(v, rate));
    const server = state.serverClock === true;
    for (const row of byId('overlay-audio-midi').querySelectorAll('.am-choice')) row.hidden = server;
    for (const row of byId('overlay-audio-midi').querySelectorAll('.am-server')) row.hidden = !server;
    byId('am-server-rate').textContent = rate + ' Hz';
    byId('am-server-buffer').textContent = bufferLabel(buffer, rate);
  }

  const stopPoll = () => {
    poll++;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  // One request at a time: the next is scheduled when the answer is in. Every
  // STATE_EVERY-th asks for the state instead, which is drawn when it changed
  // by itself (a server that stopped, a port that came or went).
  const startPoll = () => {
    stopPoll();
    const mine = poll;
    let count = 0;
    const schedule = () => {
      timer = setTimeout(() => {
        timer = null;
        if (mine !== poll) return;
        const ask = ++count % STATE_EVERY === 0 ? 'state' : 'activity';
        juce.callNative('audioMidiSettings', { cmd: ask }).then((answer) => {
          if (mine !== poll) return;
          if (ask === 'state') {
            if (isPlainObject(answer) && JSON.stringify(answer) !== JSON.stringify(shown)) draw(answer);
          } else if (Array.isArray(answer)) {
            const names = new Set(textList(answer));
            for (const lamp of byId('am-inputs').querySelectorAll('.am-light')) lamp.classList.toggle('on', names.has(lamp.dataset.input));
          }
          schedule();
        });
      }, POLL_MS);
    };
    schedule();
  };

  const open = () => {
    if (!juce.functions.includes('audioMidiSettings')) return Promise.resolve(false);
    return juce.callNative('audioMidiSettings', { cmd: 'state' }).then((state) => {
      if (!isPlainObject(state)) return false;
      draw(state);
      overlays.show(OVERLAY);
      startPoll();
      return true;
    });
  };

  const options = byId('btn-options');
  options.style.display = juce.isStandalone ? '' : 'none';
  options.addEventListener('click', () => {
    open().then((opened) => {
      if (opened) return null;
      return juce.callNative('showAudioMidiSettings').then((native) => { if (native !== true) about.open(); });
    });
  });
  byId('am-midi-out').addEventListener('change', () => apply({ midiOutput: byId('am-midi-out').value }));
  byId('am-output').addEventListener('change', () => apply({ output: byId('am-output').value }));
  byId('am-rate').addEventListener('change', () => apply({ rate: Number(byId('am-rate').value) }));
  byId('am-buffer').addEventListener('change', () => apply({ buffer: Number(byId('am-buffer').value) }));
  byId('am-test').addEventListener('click', () => juce.callNative('audioMidiSettings', { cmd: 'testNote' }));
  // However it is closed, the panel stops asking for activity.
  overlays.bind(OVERLAY, 'am-close', stopPoll);

  return Object.freeze({ open });
}
