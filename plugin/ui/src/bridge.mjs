// The page side of the native bridge: native function calls answered by
// promise id, backend events, and one state object per parameter relay
// (slider, toggle or combo box) shared by every control that asks for it.
// Without the native side (the page opened in an ordinary browser) it runs in
// a preview mode with fixed values. No page access: the controls draw.
//
//   const juce = createBridge(window.__JUCE__);
//   juce.callNative(name, ...args) -> promise of the answer
//   juce.addEventListener(eventId, fn)
//   juce.slider(name, onValue?) / juce.toggle(...) / juce.comboBox(...) -> relay
//   relay: value, properties, hasProperties, setValue(v), sliderDragStarted(),
//          sliderDragEnded(), onValue(fn), onProperties(fn), onChange(fn)
//
// onValue listeners hear values from the native side; onChange listeners hear
// every change of the value, whichever side made it (what is drawn from a
// relay, such as the keyboards, follows it there).

import { isPlainObject } from './values.mjs';

// Values and ranges shown when the page is opened without the native side.
const PREVIEW_SLIDERS = Object.freeze({
  strum: { value: 0, start: 0, end: 1000, interval: 1 },
  strumshape: { value: 0, start: -100, end: 100, interval: 1 },
  strumtilt: { value: 0, start: -50, end: 50, interval: 1 },
  strumstart: { value: 84, start: 0, end: 115, interval: 1 },
  buffer: { value: 36, start: 5, end: 100, numSteps: 0, interval: 0 },
  maxlow: { value: 3, start: 0, end: 5, numSteps: 6, interval: 1 },
  maxhigh: { value: 4, start: 0, end: 5, numSteps: 6, interval: 1 },
  intrans: { value: 0, start: -3, end: 3, numSteps: 7, interval: 1 },
  insplit: { value: 79 },
  ksstart: { value: 24 },
  regsplit: { value: 60 },
  lowlimit: { value: 24 },
  highlimit: { value: 96 },
});
const PREVIEW_ANSWERS = Object.freeze({
  getPresets: () => ['Piano Chords', 'Piano Melody', 'String Section', 'Brass Section'],
  getUIState: () => ({ themeIsLight: false, keyboardVisible: true, lowestVisibleKey: 48, outputLowestVisibleKey: 48, windowSizePercent: 100 }),
});

const RELAY_PREFIX = Object.freeze({ slider: '__juce__slider', toggle: '__juce__toggle', comboBox: '__juce__comboBox' });

function makeRelay(backend, kind, name) {
  const eventId = RELAY_PREFIX[kind] + name;
  const valueListeners = [];
  const propertyListeners = [];
  const changeListeners = [];
  const relay = {
    name,
    kind,
    value: kind === 'toggle' ? false : 0,
    properties: kind === 'slider' ? { start: 0, end: 127, numSteps: 128, interval: 1 } : kind === 'comboBox' ? { choices: [] } : {},
    hasProperties: false,
    setValue(v) {
      relay.value = v;
      if (backend) backend.emitEvent(eventId, { eventType: 'valueChanged', value: v });
      for (const f of changeListeners.slice()) f(v);
    },
    sliderDragStarted() { if (backend && kind === 'slider') backend.emitEvent(eventId, { eventType: 'sliderDragStarted' }); },
    sliderDragEnded() { if (backend && kind === 'slider') backend.emitEvent(eventId, { eventType: 'sliderDragEnded' }); },
    onValue(fn) { valueListeners.push(fn); },
    // Called after each propertiesChanged, so that a value that came before its range is shown again.
    onProperties(fn) { propertyListeners.push(fn); },
    onChange(fn) { changeListeners.push(fn); },
  };
  const notify = () => {
    for (const f of valueListeners.slice()) f(relay.value);
    for (const f of changeListeners.slice()) f(relay.value);
  };

  if (backend) {
    backend.addEventListener(eventId, (payload) => {
      if (!isPlainObject(payload)) return;
      if (payload.eventType === 'valueChanged') {
        let v = payload.value;
        if (kind === 'toggle') {
          if (typeof v === 'number') v = v !== 0;
          if (typeof v !== 'boolean') return;
        } else if (typeof v !== 'number' || !Number.isFinite(v)) {
          return;
        }
        relay.value = v;
        notify();
      } else if (payload.eventType === 'propertiesChanged' && kind !== 'toggle') {
        const props = Object.assign({}, payload);
        delete props.eventType;
        relay.properties = props;
        relay.hasProperties = true;
        for (const f of propertyListeners.slice()) f(props);
        if (kind === 'comboBox') notify();
      }
    });
    backend.emitEvent(eventId, { eventType: 'requestInitialUpdate' });
  } else if (kind === 'slider' && PREVIEW_SLIDERS[name]) {
    const p = PREVIEW_SLIDERS[name];
    relay.value = p.value;
    if (p.start !== undefined) {
      relay.properties = {
        start: p.start, end: p.end, interval: p.interval,
        numSteps: p.numSteps !== undefined ? p.numSteps : p.end - p.start + 1,
      };
    }
    relay.hasProperties = true;
  }
  return relay;
}

export function createBridge(juceGlobal) {
  const backend = juceGlobal && juceGlobal.backend ? juceGlobal.backend : null;
  const initData = (juceGlobal && juceGlobal.initialisationData) || {};
  const promises = new Map();
  const relays = { slider: new Map(), toggle: new Map(), comboBox: new Map() };
  let lastPromiseId = 0;

  if (backend) {
    backend.addEventListener('__juce__complete', (payload) => {
      if (!isPlainObject(payload)) return;
      const resolve = promises.get(payload.promiseId);
      if (!resolve) return;
      promises.delete(payload.promiseId);
      resolve(payload.result);
    });
  }

  const relay = (kind, name, onValue) => {
    const map = relays[kind];
    let state = map.get(name);
    if (!state) {
      state = makeRelay(backend, kind, name);
      map.set(name, state);
    }
    if (onValue) {
      state.onValue(onValue);
      // Preview values are there at once; they are shown as the native side's would be.
      if (!backend && kind === 'slider') setTimeout(() => onValue(state.value), 0);
    }
    return state;
  };

  return Object.freeze({
    hasBackend: backend !== null,
    // The native functions the editor offers, and whether it runs in the standalone application.
    functions: Object.freeze(Array.isArray(initData.__juce__functions) ? initData.__juce__functions.slice() : []),
    isStandalone: Array.isArray(initData.isStandalone) && initData.isStandalone[0] === true,

    callNative(name, ...args) {
      if (!backend) {
        console.warn('Tonwick page preview: no native side for ' + name);
        const answer = PREVIEW_ANSWERS[name];
        return Promise.resolve(answer ? answer() : true);
      }
      const promiseId = lastPromiseId++;
      return new Promise((resolve) => {
        promises.set(promiseId, resolve);
        backend.emitEvent('__juce__invoke', { name, params: args, resultId: promiseId });
      });
    },

    addEventListener(eventId, fn) {
      if (backend) backend.addEventListener(eventId, fn);
    },

    slider: (name, onValue) => relay('slider', name, onValue),
    toggle: (name, onValue) => relay('toggle', name, onValue),
    comboBox: (name, onValue) => relay('comboBox', name, onValue),
  });
}
