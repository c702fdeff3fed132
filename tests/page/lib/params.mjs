// The engine's parameters as the editor's relays present them to the page:
// the parameter table (id, display name, default, kind), the choice names,
// and the 25 relays in the order the native side lists them. The fake native
// side answers the page's relay requests from these, as the editor does.

const f32 = Math.fround;

export const PARAMS = [
  { id: 'bypass', name: 'Global Bypass', def: 0, kind: 'bool' },
  { id: 'panic', name: 'Panic (Kill All)', def: 0, kind: 'bool' },
  { id: 'insplit', name: 'Input Split (Pass-Thru)', def: 79, kind: 'int', min: 0, max: 127 },
  { id: 'intrans', name: 'Input Transpose (Oct)', def: 1, kind: 'int', min: -3, max: 3 },
  { id: 'ininvert', name: 'Invert Input Split', def: 0, kind: 'bool' },
  { id: 'ksstart', name: 'KS Start Note', def: 24, kind: 'int', min: 0, max: 116 },
  { id: 'mode', name: 'Engine Mode', def: 0, kind: 'choice', count: 2 },
  { id: 'style', name: 'Voicing Style', def: 0, kind: 'choice', count: 16 },
  { id: 'expand', name: 'Expand Voicing', def: 1, kind: 'bool' },
  { id: 'buffer', name: 'Buffer Window (ms)', def: 30, kind: 'float', min: 5, max: 100 },
  { id: 'regsplit', name: 'Register Split Point', def: 60, kind: 'int', min: 0, max: 127 },
  { id: 'maxhigh', name: 'Max Voices ABOVE', def: 4, kind: 'int', min: 0, max: 5 },
  { id: 'maxlow', name: 'Max Voices BELOW', def: 3, kind: 'int', min: 0, max: 5 },
  { id: 'limrange', name: 'Limit Output Range', def: 1, kind: 'bool' },
  { id: 'lownote', name: 'Lowest Note', def: 21, kind: 'int', min: 0, max: 127 },
  { id: 'highnote', name: 'Highest Note', def: 108, kind: 'int', min: 0, max: 127 },
  { id: 'qroot', name: 'Quantize Root', def: 0, kind: 'choice', count: 12 },
  { id: 'qscale', name: 'Quantize Scale', def: 0, kind: 'choice', count: 16 },
  { id: 'strum', name: 'Strum/Roll Time (ms)', def: 0, kind: 'int', min: 0, max: 1000 },
  { id: 'strumdir', name: 'Strum Direction', def: 0, kind: 'choice', count: 4 },
  { id: 'strumshape', name: 'Strum Shape', def: 0, kind: 'int', min: -100, max: 100 },
  { id: 'strumtilt', name: 'Strum Velocity Tilt', def: 0, kind: 'int', min: -50, max: 50 },
  { id: 'lock', name: 'Lock', def: 0, kind: 'choice', count: 3 },
  { id: 'strumkeys', name: 'Strum Keys', def: 0, kind: 'bool' },
  { id: 'strumstart', name: 'Strum Keys Start', def: 84, kind: 'int', min: 0, max: 115 },
  { id: 'strumhold', name: 'Strum Keys Silent Hold', def: 0, kind: 'bool' },
];

export const STYLE_NAMES = [
  'Spread (Cinematic)', 'Wide Spread', 'Cluster', 'Octave Stack', 'Bass Foundation', 'Mid Cut Wide',
  'Top Octave Sheen', 'Drop 2 (Thick)', 'Drop 3 (Open)', 'Power Chord', 'Power Strict', 'Rootless 9th',
  'Guitar', 'Piano Ballad (Tenths)', 'Natural Spacing', 'Locked Hands',
];

export const CHOICES = {
  mode: ['Buffered (Sorted)', 'Stream (Immediate)'],
  style: STYLE_NAMES,
  qroot: ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'],
  qscale: [
    'Chromatic', 'Major', 'Minor', 'Harmonic Minor', 'Melodic Minor', 'Pentatonic Major', 'Pentatonic Minor',
    'Blues', 'Dorian', 'Phrygian', 'Lydian', 'Mixolydian', 'Locrian', 'Whole Tone', 'Diminished (Whole-Half)',
    'Diminished (Half-Whole)',
  ],
  strumdir: ['Low to High', 'High to Low', 'Alternate', 'Random'],
  lock: ['Off', 'Lock Top', 'Lock Bottom'],
};

// [relay name, kind, parameter id], in the native side's order.
export const RELAYS = [
  ['lock', 'comboBox', 'lock'], ['strumkeys', 'toggle', 'strumkeys'], ['strumstart', 'slider', 'strumstart'],
  ['strumhold', 'toggle', 'strumhold'], ['strum', 'slider', 'strum'], ['strumdir', 'comboBox', 'strumdir'],
  ['strumshape', 'slider', 'strumshape'], ['strumtilt', 'slider', 'strumtilt'], ['insplit', 'slider', 'insplit'],
  ['intrans', 'slider', 'intrans'], ['ksstart', 'slider', 'ksstart'], ['regsplit', 'slider', 'regsplit'],
  ['ininvert', 'toggle', 'ininvert'], ['style', 'comboBox', 'style'], ['mode', 'comboBox', 'mode'],
  ['buffer', 'slider', 'buffer'], ['expand', 'toggle', 'expand'], ['bypass', 'toggle', 'bypass'],
  ['maxlow', 'slider', 'maxlow'], ['maxhigh', 'slider', 'maxhigh'], ['lowlimit', 'slider', 'lownote'],
  ['highlimit', 'slider', 'highnote'], ['limitrange', 'toggle', 'limrange'], ['quantizeroot', 'comboBox', 'qroot'],
  ['quantizescale', 'comboBox', 'qscale'],
].map(([name, kind, param]) => ({ name, kind, param }));

export const PREFIX = { slider: '__juce__slider', toggle: '__juce__toggle', comboBox: '__juce__comboBox' };
export const relayEventId = (relay) => PREFIX[relay.kind] + relay.name;

export const NATIVE_FUNCTIONS = [
  'getKeyswitchLayout', 'setKeyswitchLayout', 'saveKeyswitchLayout', 'loadKeyswitchLayout', 'deleteKeyswitchLayout',
  'saveKeyswitchDefault', 'resetKeyswitchLayout', 'audioMidiSettings', 'getPresets', 'loadPreset', 'savePreset',
  'deletePreset', 'setDefaultPreset', 'factoryReset', 'importPreset', 'exportPreset', 'importPresetBundle',
  'exportPresetBundle', 'getCurrentPreset', 'panic', 'setWindowSize', 'getUpdateInfo', 'checkForUpdatesManual',
  'getUIState', 'getMidiLearnAssignment', 'startMidiLearn', 'unlearnMidi', 'showAudioMidiSettings', 'saveTheme',
  'saveScrollInput', 'noteOn', 'noteOff', 'saveScrollOutput', 'saveKeyboardVisible', 'skipUpdate', 'downloadUpdate',
  'openLink', 'startMidiCapture', 'stopMidiCapture', 'resetMidiCapture', 'beginMidiDrag',
];

export const paramById = (id) => PARAMS.find((p) => p.id === id);

// The propertiesChanged payload of a relay (without its eventType).
export function relayProperties(relay) {
  const p = paramById(relay.param);
  const index = PARAMS.indexOf(p);
  if (relay.kind === 'toggle') return { name: p.name, parameterIndex: index };
  if (relay.kind === 'comboBox') return { name: p.name, parameterIndex: index, choices: CHOICES[p.id] || [] };
  let start = 0;
  let end = 1;
  let interval = 0;
  let numSteps = 2147483647;
  if (p.kind === 'int') {
    start = p.min; end = p.max; interval = 1; numSteps = Math.trunc(p.max - p.min) + 1;
  } else if (p.kind === 'float') {
    start = p.min; end = p.max; interval = f32(0.01); numSteps = Math.trunc(f32(f32(p.max - p.min) / f32(0.01))) + 1;
  }
  return { start, end, skew: 1.0, name: p.name, label: '', numSteps, interval, parameterIndex: index };
}

// The relay value of a plain parameter value: booleans for toggles, normalised
// choices for combo boxes, plain values for sliders.
export function relayValue(relay, plain) {
  const p = paramById(relay.param);
  if (relay.kind === 'toggle') return plain >= 0.5;
  if (relay.kind === 'comboBox') return f32(Math.round(plain) / (p.count - 1));
  return plain;
}

// A value the page sent on a relay, turned into the plain parameter value the engine keeps.
export function plainFromPage(relay, value) {
  const p = paramById(relay.param);
  if (relay.kind === 'toggle') return value === true || (typeof value === 'number' && value !== 0) ? 1 : 0;
  if (typeof value !== 'number') return undefined;
  if (relay.kind === 'comboBox') return Math.round(Math.min(Math.max(value, 0), 1) * (p.count - 1));
  const clamped = Math.min(Math.max(value, p.min), p.max);
  return p.kind === 'int' ? Math.round(clamped) : clamped;
}
