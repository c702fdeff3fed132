// The guided tour: 21 cards, each placed beside the control it explains.
// The tour changes no setting.
//
//   bindTour({ geometry, container, view })
//   placeTourCard(target, cardHeight, baseHeight) -- where a card goes (pure)

import { byId } from './dom.mjs';
import { clamp } from './values.mjs';

const WALK_STEPS = Object.freeze([
  ['Your notes, your voicing', 'sel-style', 'Tonwick never changes your harmony: it only arranges the notes you play. Choose how with a Style, hold half of a voicing with Lock, spread chords with Strum, or play guitar strokes with Strum Keys. This tour only shows you around; it changes no setting.'],
  ['Input Split', 'sl-insplit', 'Notes on one side of the split are voiced, notes on the other side pass straight through, so you can play a melody over your chords. Invert swaps the two sides. The split only routes notes; it does not decide which note is the root.'],
  ['Input Transpose', 'sl-intrans', 'Moves the notes that get voiced up or down by as much as three octaves before the style arranges them. Notes on the pass-through side keep their pitch.'],
  ['Keyswitch Zone', 'sl-ks', 'Up to 12 keys, starting from this note, switch the voicing style while you play. They never sound themselves, so keep them away from the keys you play on.'],
  ['Keyswitch Editor', 'btn-ks-edit', 'The pencil opens the editor: drag any of the 16 styles onto a key, use from 1 to 12 keys, and keep named layouts or your own default. The layout is saved with your project, not with presets.'],
  ['Voicing Style', 'sel-style', 'Sixteen ways to arrange the same notes: wide cinematic spreads, clusters, drop voicings, power chords, guitar shapes, tenths, locked hands and more. A style only places and doubles your notes; it never adds one.'],
  ['Buffered or Stream', 'sel-mode', 'Buffered gathers the notes of a chord for a moment and voices them together, in sorted order. Stream voices each note the instant it arrives, in the order you play it.'],
  ['Buffer Delay', 'ctrl-buffer', 'How long Buffered mode gathers a chord before voicing it. Longer forgives a loose hand; shorter feels tighter. Stream mode waits for nothing, so this is hidden there.'],
  ['Expand', 'btn-expand', 'On, the style adds its octave doublings for a fuller sound. Off, every key you hold is placed where the style puts it, with nothing doubled.'],
  ['Register Split and Voice Limits', 'sl-regsplit', 'The Register Split divides the output into low and high. Max Low sets the most voices below it, Max High the most at or above it. When there is no room, doublings go first, so every key you hold still sounds.'],
  ['Output Range', 'sl-limitrange', 'Keeps the voiced notes between the Low and High Limit by moving them by whole octaves. A pitch that cannot fit into the range is left out.'],
  ['Scale Quantizer', 'sel-quantizescale', 'Snaps the pitches a style places to the chosen root and scale, before the output range is applied. Chromatic keeps the pitch classes you played.'],
  ['Lock Top and Lock Bottom', 'btn-lock-top', 'Holds half of the voicing, split at the Register Split, while you play the other half: Lock Top keeps the upper notes while you move the bass, Lock Bottom keeps the lower notes under a new melody. It holds until every key and the sustain pedal are up.'],
  ['Strum', 'sl-strum', 'Spreads each new chord over time: 20 to 60 ms sounds like a strum, 200 ms and more like a harp roll. Direction plays low to high, high to low, alternating, or in a random order.'],
  ['Shaping the Strum', 'sl-strumshape', 'Shape changes the spacing: towards Slows the strum starts quickly and settles, towards Rushes it starts slowly and hurries to the last note. Velocity Tilt makes the notes louder or softer as the strum goes on.'],
  ['Strum Keys (Guitar Mode)', 'btn-strumkeys', 'Eight white keys become a strumming hand: UP and DN strum the chord you hold, the next six pluck strings 1 to 6. Every style is fitted to a guitar. With Hold & Strum on, a held chord stays silent until you strum it.'],
  ['Presets', 'btn-presets', 'A preset keeps every sound setting, Lock, Strum and your MIDI learn links included. Loading one leaves your theme, keyboard view and keyswitch layout as they are.'],
  ['Preset Files and Defaults', 'btn-presets', 'Import and Export move single preset files; Bulk Import and Bulk Export carry many presets in one bundle file. Set Default picks what a new instance starts with. Factory Reset asks for two clicks: it deletes your own presets and restores the factory ones.'],
  ['MIDI Learn', 'btn-lock-top', 'Right-click a control, choose MIDI Learn, then move a knob, fader or pedal on your controller to link it. A footswitch on Lock Top or Lock Bottom holds a voicing without taking a hand off the keys.'],
  ['MIDI Capture', 'btn-capture-action', 'Records what Tonwick plays. Stop the capture, then drag the take into your DAW to compare voicings side by side or keep the one you like.'],
  ['Help and Comparison', 'btn-help-toggle', 'Turn on the ? button and hover over any control to read what it does. Press Bypass to hear your playing with and without Tonwick. Enjoy playing!'],
]);
const CARD_WIDTH = 280;
const CARD_GAP = 12;
// A card whose target's centre lies lower than this goes above the target.
const BELOW_LIMIT = 300;
const MEASURE_FALLBACK = 130;

// Where a card goes for a target rectangle {x, y, w, h} in the container's own
// coordinates: its left and top, and whether it sits above the target.
export function placeTourCard(target, cardHeight, baseHeight) {
  const height = cardHeight > 0 ? cardHeight : MEASURE_FALLBACK;
  const above = target.y + target.h / 2 > BELOW_LIMIT;
  const top = above ? target.y - CARD_GAP - height : target.y + target.h + CARD_GAP;
  return {
    left: clamp(target.x + target.w / 2 - CARD_WIDTH / 2, 10, 610),
    top: clamp(top, 10, Math.max(10, baseHeight - height - 10)),
    above,
  };
}

export function bindTour({ geometry, container, view }) {
  const popup = byId('walk-popup');
  let step = 0;

  // The element a step points at: a drop-down's visible container, or the Style drop-down
  // when the target is missing or not shown (such as the Buffer knob in Stream mode).
  const targetOf = (id) => {
    const shown = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const resolve = (el) => (el && el.tagName === 'SELECT' && el.closest('.custom-select') ? el.closest('.custom-select') : el);
    const el = resolve(byId(id));
    return shown(el) ? el : resolve(byId('sel-style'));
  };

  const show = (index) => {
    step = clamp(index, 0, WALK_STEPS.length - 1);
    const [title, targetId, body] = WALK_STEPS[step];
    byId('walk-title').textContent = (step + 1) + '/' + WALK_STEPS.length + ' \u00B7 ' + title;
    byId('walk-body').textContent = body;
    byId('btn-walk-prev').style.visibility = step === 0 ? 'hidden' : '';
    byId('btn-walk-next').textContent = step === WALK_STEPS.length - 1 ? 'Finish' : 'Next \u203A';
    popup.style.display = 'flex';
    // Placement in the container's own (unscaled) coordinates.
    const factor = view.factor();
    const c = geometry.viewportRect(container);
    const r = geometry.viewportRect(targetOf(targetId));
    const place = placeTourCard({
      x: (r.left - c.left) / factor, y: (r.top - c.top) / factor, w: r.width / factor, h: r.height / factor,
    }, popup.offsetHeight, view.baseHeight());
    popup.classList.toggle('arrow-above', place.above);
    popup.classList.toggle('arrow-below', !place.above);
    popup.style.left = place.left + 'px';
    popup.style.top = place.top + 'px';
  };
  const close = () => { popup.style.display = 'none'; };

  byId('btn-walkthrough').addEventListener('click', () => show(0));
  byId('btn-walk-prev').addEventListener('click', () => show(step - 1));
  byId('btn-walk-next').addEventListener('click', () => {
    if (step >= WALK_STEPS.length - 1) close();
    else show(step + 1);
  });
  byId('btn-walk-close').addEventListener('click', close);
}
