// The page's value rules: note names, typed values, slider snapping and the
// small arithmetic every control shares. Pure functions, no page access.

export const NOTES = Object.freeze(['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B']);
// The style names in style order, as the page shows them.
export const STYLE_NAMES = Object.freeze([
  'Spread (Cinematic)', 'Wide Spread', 'Cluster', 'Octave Stack', 'Bass Foundation', 'Mid Cut Wide',
  'Top Octave Sheen', 'Drop 2 (Thick)', 'Drop 3 (Open)', 'Power Chord', 'Power Strict', 'Rootless 9th',
  'Guitar', 'Piano Ballad (Tenths)', 'Natural Spacing', 'Locked Hands',
]);
export const WHITE_PCS = Object.freeze([0, 2, 4, 5, 7, 9, 11]);
const BLACK_PCS = Object.freeze([1, 3, 6, 8, 10]);

// Halves go towards positive infinity, as Math.round does (round(-2.5) is -2).
export const round = Math.round;
export function clamp(x, a, b) {
  return Math.min(Math.max(x, a), b);
}

export function finiteOr(x, fallback) {
  return typeof x === 'number' && Number.isFinite(x) ? x : fallback;
}

export function isPlainObject(v) {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

// The pitch class 0..11, also of negative keys.
export function pitchClass(key) {
  return ((key % 12) + 12) % 12;
}

export function isBlackKey(key) {
  return BLACK_PCS.includes(pitchClass(key));
}

// 60 is C3, 0 is C-2, 127 is G8; anything else is rounded and clamped into 0..127.
export function midiToNote(m) {
  let n = round(Number(m));
  if (!Number.isFinite(n)) n = 0;
  n = clamp(n, 0, 127);
  return NOTES[n % 12] + (Math.floor(n / 12) - 2);
}

const NOTE_SEMITONES = Object.freeze({
  C: 0, 'C#': 1, DB: 1, D: 2, 'D#': 3, EB: 3, E: 4, F: 5, 'F#': 6, GB: 6,
  G: 7, 'G#': 8, AB: 8, A: 9, 'A#': 10, BB: 10, B: 11,
});
const DECIMAL_TEXT = /^[+-]?(\d+\.?\d*|\.\d+)(E[+-]?\d+)?$/;

// A typed value: a plain decimal number or a note name such as C3, F#-1 or Bb2;
// NaN for anything else. Text that is empty after trimming is no number
// (Number('') would read it as 0).
export function parseInputValue(text) {
  if (text === null || text === undefined) return NaN;
  const t = String(text).trim().toUpperCase();
  if (t === '') return NaN;
  if (DECIMAL_TEXT.test(t)) {
    const n = Number(t);
    return Number.isFinite(n) ? n : NaN;
  }
  const m = /^([A-G])(#|B)?(-?\d)$/.exec(t);
  if (!m) return NaN;
  const name = m[1] + (m[2] || '');
  if (!Object.prototype.hasOwnProperty.call(NOTE_SEMITONES, name)) return NaN;
  return (parseInt(m[3], 10) + 2) * 12 + NOTE_SEMITONES[name];
}

// A plain decimal number only (the strum row takes no note names).
export function parsePlainNumber(text) {
  if (text === null || text === undefined) return NaN;
  const t = String(text).trim().toUpperCase();
  if (t === '' || !DECIMAL_TEXT.test(t)) return NaN;
  return Number(t);
}

// The range of a slider relay's properties, with the defaults standing in for anything unusable.
export function sliderRange(properties) {
  const p = properties || {};
  return { start: finiteOr(p.start, 0), end: finiteOr(p.end, 127), interval: finiteOr(p.interval, 1) };
}

// A value clamped into the range and moved to its nearest step.
export function snapSliderValue(value, properties) {
  const { start, end, interval } = sliderRange(properties);
  const clamped = clamp(value, start, end);
  if (interval <= 0) return clamped;
  return clamp(start + interval * round((clamped - start) / interval), start, end);
}

// Where a value lies in its range, 0..1 (0 for an empty range).
export function rangeFraction(value, properties) {
  const { start, end } = sliderRange(properties);
  return end > start ? clamp((value - start) / (end - start), 0, 1) : 0;
}

// The rounded value with "+" before positive values.
export function signedText(v) {
  const r = round(v);
  return r > 0 ? '+' + r : String(r);
}
