// The MIDI capture row of the footer: the capture button, the drag handle
// of the captured file and its refresh button, and the status text. The
// drag itself is the injected drag script's: a press on the handle reaches
// the native side before this script sees it; here the handle is only shown
// and hidden.
//
//   bindMidiCapture(juce)

import { byId } from './dom.mjs';
import { finiteOr } from './values.mjs';

// 0 idle, 1 armed, 2 recording, 3 stopped with a take.
const CAPTURE_STATES = Object.freeze([0, 1, 2, 3]);

export function bindMidiCapture(juce) {
  let state = 0;

  const show = (payload) => {
    if (!payload || typeof payload !== 'object') return;
    if (!CAPTURE_STATES.includes(payload.state)) return;
    state = payload.state;
    const action = byId('btn-capture-action');
    const drag = byId('btn-midi-drag');
    const refresh = byId('btn-capture-refresh');
    const status = byId('lbl-capture-status');
    const count = finiteOr(payload.eventCount, 0);
    action.style.display = 'inline-flex';
    action.className = 'capture-btn';
    drag.style.display = 'none';
    refresh.style.display = 'none';
    if (state === 0) {
      action.textContent = 'Capture MIDI';
      status.textContent = 'MIDI capture ready';
    } else if (state === 1) {
      action.textContent = 'Armed...';
      action.classList.add('recording');
      status.textContent = 'Waiting for MIDI input notes...';
    } else if (state === 2) {
      action.textContent = 'Stop Capture';
      action.classList.add('recording');
      status.textContent = 'Recording: ' + count + ' events (' + finiteOr(payload.lengthSeconds, 0).toFixed(1) + 's)';
    } else {
      action.style.display = 'none';
      status.textContent = 'Captured ' + count + ' events.';
      drag.style.display = 'inline-flex';
      refresh.style.display = 'inline-flex';
    }
  };

  byId('btn-capture-action').addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    if (state === 0) juce.callNative('startMidiCapture');
    else if (state === 1 || state === 2) juce.callNative('stopMidiCapture');
  });
  byId('btn-capture-refresh').addEventListener('click', () => juce.callNative('resetMidiCapture'));
  juce.addEventListener('midiCaptureChanged', show);
}
