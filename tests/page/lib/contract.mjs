// The page's contract: the element ids that the script, the injected drag
// script and the native side rely on, the texts the page starts with, its
// tooltips and its hover-help texts.

// The controls of the main view and what each is bound to, one row per binding.
export const BINDINGS = [
  { ids: ['sl-insplit', 'fill-insplit', 'thumb-insplit', 'v-insplit'], control: 'sl-insplit', relay: 'insplit' },
  { ids: ['btn-invert'], control: 'btn-invert', relay: 'ininvert' },
  { ids: ['sl-intrans', 'fill-intrans', 'thumb-intrans', 'v-intrans'], control: 'sl-intrans', relay: 'intrans' },
  { ids: ['sl-ks', 'fill-ks', 'thumb-ks', 'v-ks'], control: 'sl-ks', relay: 'ksstart' },
  { ids: ['btn-ks-edit'], control: 'btn-ks-edit', opens: 'overlay-keyswitches' },
  { ids: ['btn-kbd-toggle'], control: 'btn-kbd-toggle', native: 'saveKeyboardVisible' },
  { ids: ['btn-panic'], control: 'btn-panic', native: 'panic' },
  { ids: ['sel-style'], control: 'sel-style', relay: 'style' },
  { ids: ['sel-mode'], control: 'sel-mode', relay: 'mode' },
  { ids: ['knob-buf', 'v-buf', 'ctrl-buffer'], control: 'knob-buf', relay: 'buffer' },
  { ids: ['btn-theme-toggle'], control: 'btn-theme-toggle', native: 'saveTheme' },
  { ids: ['btn-expand'], control: 'btn-expand', relay: 'expand' },
  { ids: ['btn-bypass'], control: 'btn-bypass', relay: 'bypass' },
  { ids: ['sl-regsplit', 'fill-regsplit', 'thumb-regsplit', 'v-regsplit'], control: 'sl-regsplit', relay: 'regsplit' },
  { ids: ['knob-maxlow', 'v-maxlow'], control: 'knob-maxlow', relay: 'maxlow' },
  { ids: ['knob-maxhigh', 'v-maxhigh'], control: 'knob-maxhigh', relay: 'maxhigh' },
  { ids: ['sl-limitrange', 'fill-limitrange', 'thumb-limitlow', 'thumb-limithigh', 'v-limitlow', 'v-limithigh'], control: 'sl-limitrange', relay: 'lowlimit' },
  { ids: ['sel-quantizeroot', 'sel-quantizescale'], control: 'sel-quantizeroot', relay: 'quantizeroot' },
  { ids: ['btn-lock-top', 'btn-lock-bottom', 'lbl-lock', 'v-lock'], control: 'btn-lock-top', relay: 'lock' },
  { ids: ['sl-strum', 'v-strum'], control: 'sl-strum', relay: 'strum' },
  { ids: ['btn-strumdir'], control: 'btn-strumdir', relay: 'strumdir' },
  { ids: ['sl-strumshape', 'v-strumshape'], control: 'sl-strumshape', relay: 'strumshape' },
  { ids: ['sl-strumtilt', 'v-strumtilt'], control: 'sl-strumtilt', relay: 'strumtilt' },
  { ids: ['btn-strumkeys'], control: 'btn-strumkeys', relay: 'strumkeys' },
  { ids: ['sel-strumstart'], control: 'sel-strumstart', relay: 'strumstart' },
  { ids: ['btn-strumhold'], control: 'btn-strumhold', relay: 'strumhold' },
  { ids: ['btn-presets'], control: 'btn-presets', opens: 'overlay-presets' },
  { ids: ['lbl-chord-in', 'lbl-chord-out'], control: 'lbl-chord-in', event: 'chordsChanged' },
  { ids: ['canvas-kbd-input', 'canvas-kbd-output'], control: 'canvas-kbd-input', native: 'noteOn' },
  { ids: ['btn-scroll-in-left', 'btn-scroll-in-right', 'btn-scroll-out-left', 'btn-scroll-out-right'], control: 'btn-scroll-in-left', native: 'saveScrollInput' },
  { ids: ['btn-capture-action'], control: 'btn-capture-action', native: 'startMidiCapture' },
  { ids: ['btn-midi-drag'], control: 'btn-midi-drag', native: 'beginMidiDrag' },
  { ids: ['btn-capture-refresh'], control: 'btn-capture-refresh', native: 'resetMidiCapture' },
  { ids: ['btn-walkthrough', 'btn-help-toggle'], control: 'btn-walkthrough' },
  { ids: ['btn-options'], control: 'btn-options', native: 'audioMidiSettings' },
  { ids: ['title-main', 'btn-branding'], control: 'title-main', opens: 'overlay-about' },
  { ids: ['window-resizer'], control: 'window-resizer', native: 'setWindowSize' },
];

// The controls a player operates in the main view (the chord displays only show).
export const MAIN_CONTROLS = [
  'sl-insplit', 'btn-invert', 'sl-intrans', 'sl-ks', 'btn-ks-edit', 'btn-kbd-toggle', 'btn-panic',
  'sel-style', 'sel-mode', 'knob-buf', 'btn-theme-toggle', 'btn-expand', 'btn-bypass',
  'sl-regsplit', 'knob-maxlow', 'knob-maxhigh', 'sl-limitrange', 'sel-quantizeroot', 'sel-quantizescale',
  'btn-lock-top', 'btn-lock-bottom', 'sl-strum', 'btn-strumdir', 'sl-strumshape', 'sl-strumtilt',
  'btn-strumkeys', 'sel-strumstart', 'btn-strumhold', 'btn-presets',
  'canvas-kbd-input', 'canvas-kbd-output', 'btn-scroll-in-left', 'btn-scroll-in-right', 'btn-scroll-out-left',
  'btn-scroll-out-right', 'btn-capture-action', 'btn-midi-drag', 'btn-capture-refresh', 'btn-walkthrough',
  'btn-help-toggle', 'btn-options', 'title-main', 'btn-branding', 'window-resizer',
];

// Regions, overlays and their fixed controls, and the floating elements.
export const OTHER_IDS = [
  'app-scale-container', 'logo-dark', 'logo-light', 'panel-input', 'panel-engine', 'panel-output', 'panel-voicing',
  'strum-controls', 'section-keyboard', 'lbl-capture-status', 'help-text-display',
  'overlay-about', 'lbl-about-title', 'link-manual', 'link-tutorials', 'link-resources', 'link-website',
  'window-size-options', 'lbl-update-status', 'btn-check-updates', 'btn-install-update', 'btn-skip-update', 'btn-about-close',
  'overlay-audio-midi', 'am-inputs', 'am-midi-out', 'am-test', 'am-output', 'am-rate', 'am-buffer', 'am-close',
  'overlay-presets', 'presets-container', 'input-preset-name', 'btn-preset-save', 'btn-preset-load', 'btn-preset-delete',
  'btn-preset-default', 'btn-preset-factory', 'btn-preset-import', 'btn-preset-export', 'btn-preset-bulk-import',
  'btn-preset-bulk-export', 'btn-presets-close',
  'overlay-keyswitches', 'ks-title', 'ks-count', 'ks-range-note', 'ks-piano', 'ks-palette', 'ks-layouts', 'ks-load',
  'ks-delete', 'ks-name', 'ks-save', 'ks-default', 'ks-reset', 'ks-close',
  'midi-ctx-menu', 'ctx-learn', 'ctx-unlearn', 'walk-popup', 'walk-title', 'walk-body', 'btn-walk-prev', 'btn-walk-next',
  'btn-walk-close',
];

// Texts as the markup writes them (the script replaces the value texts at once).
export const STATIC_TEXTS = {
  'v-insplit': 'A5', 'v-intrans': '0', 'v-ks': 'C0', 'v-buf': '36 ms', 'v-regsplit': 'C3', 'v-maxlow': '2',
  'v-maxhigh': '4', 'v-limitlow': 'C-1', 'v-limithigh': 'F5', 'v-lock': 'Every chord fresh', 'v-strum': 'Off',
  'btn-strumdir': '\u2193', 'v-strumshape': 'Even', 'v-strumtilt': 'Flat', 'v-strumkeys': 'Up \u00B7 Down \u00B7 6 strings',
  'lbl-chord-in': 'Csus2', 'lbl-chord-out': 'D',
  'btn-options': 'Options', 'title-main': 'Tonwick', 'btn-invert': 'Invert', 'btn-expand': 'Expand', 'btn-bypass': 'Bypass',
  'btn-lock-top': 'Top', 'btn-lock-bottom': 'Bottom', 'lbl-lock': 'Lock', 'btn-strumkeys': 'Off',
  'btn-strumhold': 'Hold & Strum', 'btn-presets': 'Presets', 'btn-scroll-in-left': '\u2039', 'btn-scroll-in-right': '\u203A',
  'btn-scroll-out-left': '\u2039', 'btn-scroll-out-right': '\u203A', 'btn-capture-action': 'Capture MIDI',
  'btn-midi-drag': 'Drag & Drop to DAW', 'btn-capture-refresh': 'Refresh', 'lbl-capture-status': 'MIDI capture ready',
  'help-text-display': 'Hover over controls to learn how they work.', 'btn-walkthrough': 'i', 'btn-help-toggle': '?',
  'lbl-about-title': 'Tonwick V2.0.1', 'link-manual': 'Manual', 'link-tutorials': 'Tutorials', 'link-resources': 'Resources',
  'link-website': 'Website', 'btn-check-updates': 'Check for Updates', 'btn-install-update': 'Download Update',
  'btn-skip-update': 'Skip', 'btn-about-close': 'Close', 'am-test': 'Send test note', 'am-close': 'Done',
  'btn-preset-save': 'Save', 'btn-preset-load': 'Load', 'btn-preset-delete': 'Delete', 'btn-preset-default': 'Set Default',
  'btn-preset-factory': 'Factory Reset', 'btn-preset-import': 'Import', 'btn-preset-export': 'Export',
  'btn-preset-bulk-import': 'Bulk Import', 'btn-preset-bulk-export': 'Bulk Export', 'btn-presets-close': 'Close',
  'ks-title': 'Keyswitches', 'ks-load': 'Load', 'ks-delete': 'Delete', 'ks-save': 'Save Layout',
  'ks-default': 'Save as My Default', 'ks-reset': 'Reset to Default', 'ks-close': 'Close',
  'ctx-learn': 'MIDI Learn', 'ctx-unlearn': 'Unlearn', 'walk-title': 'Welcome to Tonwick', 'walk-body': 'Description...',
  'btn-walk-prev': '\u2039 Back', 'btn-walk-next': 'Next \u203A', 'btn-walk-close': 'Close',
};

export const PANEL_LABELS = ['Input Split', 'Transpose', 'Keyswitch', 'Style', 'Mode', 'Buffer', 'Register Split',
  'Max Low', 'Max High', 'Limit Range', 'Scale'];

export const TOOLTIPS = {
  'btn-ks-edit': 'Edit keyswitches',
  'btn-theme-toggle': 'Toggle Light/Dark Theme',
  'btn-lock-top': 'Lock Top: click again to turn it off',
  'btn-lock-bottom': 'Lock Bottom: click again to turn it off',
  'btn-strumdir': 'Down: low to high (click to change)',
  'btn-strumhold': 'Hold & Strum: a held chord stays silent until you play a strum key',
  'btn-midi-drag': 'Drag captured MIDI file directly to DAW/Finder',
  'btn-capture-refresh': 'Clear captured MIDI and restart capture',
  'btn-walkthrough': 'Start walkthrough guide',
  'btn-help-toggle': 'Toggle help hints visibility',
  'window-resizer': 'Drag to resize window',
};

// [an id inside the element that carries the help, the help text]
export const HELP_TEXTS = [
  ['panel-input', 'INPUT: Configures properties for incoming MIDI notes.'],
  ['sl-insplit', 'Input Split: Notes on the keyboard below/above this split are separated.'],
  ['btn-invert', 'Invert: Swaps which side of the split gets generated chords.'],
  ['sl-intrans', 'Transpose: Transposes incoming notes in octaves before voicing.'],
  ['sl-ks', 'Keyswitch: The first key of the keyswitch zone. Each keyswitch key selects a style; the pencil opens the editor to choose which style each key selects and how many keys there are.'],
  ['btn-kbd-toggle', 'Keyboard: Show or hide the bottom keyboard manuals.'],
  ['btn-panic', 'Panic: Kills all active voices immediately to stop stuck notes.'],
  ['panel-engine', 'ENGINE: Arranges the notes you supply into voicings.'],
  ['sel-style', 'Voicing Style: How the notes you play are arranged. Every style only places and doubles your notes; none adds a new note.'],
  ['sel-mode', 'Engine Mode: Choose sorted buffered note processing or immediate stream output.'],
  ['ctrl-buffer', 'Buffer: Buffer delay when using Sorted Mode.'],
  ['btn-expand', "Expand: On adds the style's doublings (octave copies). Off places each played note where the style puts it, without doublings."],
  ['btn-bypass', 'Bypass: Passes incoming MIDI directly to output, bypassing engine.'],
  ['panel-output', 'OUTPUT: Directs output voicing limits, scaling, and range limits.'],
  ['sl-regsplit', 'Register Split: Separates output voices into low and high registers. Not used while Strum Keys is on (the voicing is fitted to a guitar).'],
  ['knob-maxlow', "Max Low: The most voices below the Register Split. When there isn't room, doublings go first: every key you hold sounds before anything is doubled. Not used while Strum Keys is on."],
  ['knob-maxhigh', "Max High: The most voices at or above the Register Split. When there isn't room, doublings go first: every key you hold sounds before anything is doubled. Not used while Strum Keys is on."],
  ['sl-limitrange', "Limit Range: Restricts output notes to a specified MIDI range. With Strum Keys on it keeps the guitar inside this range too: turning Strum Keys on sets it to the guitar's range (E1 to B4) as a start; narrow it to keep a guitar library's keyswitch keys free."],
  ['sel-quantizeroot', 'Scale Quantizer: Snaps style pitches to the selected scale before output limits. Chromatic preserves the supplied pitch classes.'],
  ['btn-lock-top', 'Lock (not used while Strum Keys is on): Click Top or Bottom to turn that lock on, and click it again to turn it off. Hold half of the voicing while you play the other half. The voicing is split at the Register Split Point. Lock Top keeps the notes above it while you move the bass; Lock Bottom keeps the notes below it while you play new chords or a melody above. The held half is the chord you first play (a rolled chord counts); it lasts until every key is up and the sustain pedal is released, and the next chord starts fresh.'],
  ['sl-strum', "Strum / Roll Time: Works with or without Strum Keys. Spreads each new chord's notes over this time instead of playing them together, like a guitar strum or a harp roll. Notes held over from the previous chord aren't replayed. Off plays chords at once."],
  ['btn-strumdir', 'Direction: Click to change. \u2193 Down plays the lowest note first, like a guitar downstroke; \u2191 Up plays the highest first, like an upstroke; \u2193\u2191 alternates every chord, like strumming down and up; \u{1F500} picks a random order for every chord.'],
  ['sl-strumshape', 'Shape: How the notes are spaced in time. Even spaces them equally. Towards Slows the strum starts quickly and spreads out, like a roll that settles; towards Rushes it starts slowly and hurries to the last note.'],
  ['sl-strumtilt', 'Velocity Tilt: Makes the notes louder (+) or softer (\u2212) through the strum. A slightly negative tilt sounds like a natural guitar strum; a positive one builds into the last note.'],
  ['btn-strumkeys', "Strum Keys: Guitar mode. Hold & Strum: the chord you hold stays silent and waits for a strum key; off, it strums down and rings as you play it. Every style is fitted to a guitar (six strings at most, the bass kept) inside the Limit Range, which Strum Keys sets to the guitar's range (E1 to B4) as a start; change it to keep a guitar library's keyswitch keys free. Register Split, Max Low/High and Lock are set aside and greyed. Expand off plays just the notes you hold. Eight white keys, from the start note you choose, strum the chord you hold: the first is an Up stroke (high to low), the second a Down stroke (low to high), and the next six play single strings, lowest note first. The chord you play strums down when it starts. Strokes use Strum Time (30 ms when it is Off), Shape and Velocity Tilt, at the stroke key's velocity."],
  ['btn-presets', 'Presets: Save and recall setups, including Lock, Strum and MIDI learn. Older presets open with Lock and Strum off. Theme and keyboard layout stay unchanged.'],
  ['btn-capture-action', 'MIDI Capture: Starts recording output MIDI files.'],
];

// What is hidden when the page has loaded, before the native side says otherwise.
export const HIDDEN_AT_START = [
  'overlay-about', 'overlay-audio-midi', 'overlay-presets', 'overlay-keyswitches', 'midi-ctx-menu', 'walk-popup',
  'help-text-display', 'btn-midi-drag', 'btn-capture-refresh', 'btn-options', 'btn-install-update', 'btn-skip-update',
  'window-resizer',
];

// The controls that offer MIDI learn and their learn ids.
export const LEARN_IDS = {
  'sl-insplit': 'insplit', 'sel-strumstart': 'strumstart', 'sl-intrans': 'intrans', 'sl-strumtilt': 'strumtilt',
  'sl-ks': 'ksstart', 'btn-invert': 'ininvert', 'btn-lock-top': 'locktop', 'sel-style': 'style',
  'btn-lock-bottom': 'lockbottom', 'sel-mode': 'mode', 'btn-strumkeys': 'strumkeys', 'knob-buf': 'buffer',
  'btn-strumhold': 'strumhold', 'btn-expand': 'expand', 'sl-strum': 'strum', 'btn-bypass': 'bypass',
  'btn-strumdir': 'strumdir', 'btn-panic': 'panic', 'sl-strumshape': 'strumshape', 'sl-regsplit': 'regsplit',
  'knob-maxlow': 'maxlow', 'sel-quantizeroot': 'qroot', 'knob-maxhigh': 'maxhigh', 'sel-quantizescale': 'qscale',
};
