// The two page keyboards: drawn on canvases with the zones that route input
// (keyswitch keys, the chord side of the input split, the strum keys) and
// the output range, lit from the native side's key state, played with the
// mouse or by touch, scrolled by octaves; and the two chord names. They
// follow the relays they are drawn from, whichever side changes them.
//
//   const keyboards = createKeyboards({ juce, geometry, view, keyswitch });
//   keyboards.draw()      -- one redraw of both in the next animation frame
//   keyboards.scrollTo(inputKey, outputKey)   -- the lowest visible keys
//   strumKeyIndex(key, { on, start })  -- which strum key a key is (pure)

import { byId } from './dom.mjs';
import { clamp, isBlackKey, midiToNote, pitchClass, round } from './values.mjs';

export const KBD_NUM_WHITE = 41;
const HIGHEST_KEY = 127;
// The lowest visible key stays where the scroll buttons can bring it.
const KBD_SCROLL_MIN = 12;
const KBD_SCROLL_MAX = 96;
const KBD_SCROLL_STEP = 12;
export const STRUM_KEY_LABELS = Object.freeze(['UP', 'DN', '1', '2', '3', '4', '5', '6']);
const NOTE_VELOCITY = 0.8;

// 0..7 for the eight strum keys (UP, DN, strings 1 to 6) while Strum Keys is on,
// else -1: the start key moved down to a white key and the next seven white keys.
export function strumKeyIndex(key, { on, start }) {
  if (!on || isBlackKey(key)) return -1;
  let k = round(start);
  while (isBlackKey(k)) k--;
  for (let i = 0; i < STRUM_KEY_LABELS.length; i++) {
    if (k === key) return i;
    k++;
    while (isBlackKey(k)) k++;
  }
  return -1;
}

export function clampScroll(key) {
  const k = round(Number(key));
  return clamp(Number.isFinite(k) ? k : 48, KBD_SCROLL_MIN, KBD_SCROLL_MAX);
}

// Colours of the drawn keyboards, dark and light.
const KBD_COLORS = Object.freeze({
  dark: {
    whiteBody: ['#ffffff', '#eaeef4'], whiteShadow: 0.4, whiteShadowPressed: 0.35, whiteBorder: 0.12,
    inPressed: { band: '#38cbe8', outline: '#38cbe8', outlineWidth: 1 },
    outPressed: { band: '#0284c7', outline: '#38bdf8', outlineWidth: 1 },
    strumTint: 0.08, strumRail: '#fbbf24', ksTint: 0.08, ksRail: '#34d399', chordRail: '#38cbe8',
    cLabel: '#000000', blackKsRail: '#34d399', blackChordRail: '#38cbe8', blackRail: 3,
    marker: '#38cbe8', markerEdge: '#000000',
  },
  light: {
    whiteBody: ['#ffffff', '#e2e8f0'], whiteShadow: 0.12, whiteShadowPressed: 0.08, whiteBorder: 0.14,
    inPressed: { band: '#0A91B2', outline: 'rgba(10, 145, 178, 0.85)', outlineWidth: 1.2 },
    outPressed: { band: '#0284c7', outline: 'rgba(2, 132, 199, 0.85)', outlineWidth: 1.2 },
    strumTint: 0.03, strumRail: '#f59e0b', ksTint: 0.03, ksRail: '#10b981', chordRail: '#0A91B2',
    cLabel: '#475569', blackKsRail: '#10b981', blackChordRail: '#0A91B2', blackRail: 2.5,
    marker: '#0A91B2', markerEdge: 'rgba(15, 23, 42, 0.45)',
  },
});
const RAIL_EDGES = Object.freeze({ strum: 'rgba(217, 119, 6, 0.3)', ks: 'rgba(5, 150, 105, 0.3)', chord: 'rgba(10, 145, 178, 0.3)' });
const RIBBONS = Object.freeze({
  ks: ['#34d399', '#059669', 'rgba(5, 150, 105, 0.35)'],
  chord: ['#38cbe8', '#0A91B2', 'rgba(10, 145, 178, 0.35)'],
  strum: ['#fbbf24', '#d97706', 'rgba(217, 119, 6, 0.35)'],
});

// A rectangle with rounded bottom corners.
function bottomRoundedRect(ctx, x, y, w, h, r) {
  const rr = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.beginPath();
  ctx.moveTo(x, y);
  ctx.lineTo(x + w, y);
  ctx.lineTo(x + w, y + h - rr);
  ctx.quadraticCurveTo(x + w, y + h, x + w - rr, y + h);
  ctx.lineTo(x + rr, y + h);
  ctx.quadraticCurveTo(x, y + h, x, y + h - rr);
  ctx.closePath();
}

function verticalGradient(ctx, y0, y1, stops) {
  const g = ctx.createLinearGradient(0, y0, 0, y1);
  stops.forEach(([at, colour]) => g.addColorStop(at, colour));
  return g;
}

export function createKeyboards({ juce, geometry, view, keyswitch }) {
  // Per canvas: its CSS size (from the size observer), pixel scale and last draw list.
  const canvases = new Map();
  let inputScroll = 48;
  let outputScroll = 48;
  let activeInputNotes = [];
  let activeOutputNotes = [];

  // The relays the keyboards are drawn from.
  const sliders = {};
  for (const name of ['ksstart', 'insplit', 'lowlimit', 'highlimit', 'regsplit', 'strumstart']) sliders[name] = juce.slider(name);
  const toggles = { ininvert: juce.toggle('ininvert'), strumkeys: juce.toggle('strumkeys') };
  // A slider's present value as a whole number, 0 when it has none.
  const relayNumber = (name) => {
    const v = Number(sliders[name].value);
    return Number.isFinite(v) ? round(v) : 0;
  };

  const pixelScale = () => Math.max(1, Math.ceil((window.devicePixelRatio || 1) * view.factor()));

  // Gives a canvas the backing store for its CSS size at the present pixel scale; true when it changed.
  const sizeCanvas = (canvas) => {
    const info = canvases.get(canvas);
    const scale = pixelScale();
    const w = Math.round(info.cssWidth * scale);
    const h = Math.round(info.cssHeight * scale);
    info.scale = scale;
    if (canvas.width === w && canvas.height === h) return false;
    canvas.width = w;
    canvas.height = h;
    return true;
  };

  // Draws one keyboard and keeps the list of drawn keys for the hit test.
  const renderKbd = (canvas, lowestKey, litKeys, isInput) => {
    const info = canvases.get(canvas);
    const w = info.cssWidth;
    const h = info.cssHeight;
    info.drawList = { keys: [], width: w, height: h };
    if (!(w > 0 && h > 0)) return;
    sizeCanvas(canvas);
    const ctx = canvas.getContext('2d');
    ctx.setTransform(info.scale, 0, 0, info.scale, 0, 0);
    ctx.clearRect(0, 0, w, h);

    const light = document.body.classList.contains('light-theme');
    const c = light ? KBD_COLORS.light : KBD_COLORS.dark;
    const lit = new Set(Array.isArray(litKeys) ? litKeys : []);
    // Relay values, read once per draw.
    const ksStart = relayNumber('ksstart');
    const ksEnd = ksStart + keyswitch.count() - 1;
    const inSplit = relayNumber('insplit');
    const lowLimit = relayNumber('lowlimit');
    const highLimit = relayNumber('highlimit');
    const regSplit = relayNumber('regsplit');
    const invert = toggles.ininvert.value === true;
    const strum = { on: isInput && toggles.strumkeys.value === true, start: relayNumber('strumstart') };
    const zoneOf = (key, black) => {
      if (!isInput) return null;
      if (!black && strumKeyIndex(key, strum) >= 0) return 'strum';
      if (key >= ksStart && key <= ksEnd) return 'ks';
      if (invert ? key >= inSplit : key <= inSplit) return 'chord';
      return null;
    };

    let first = round(Number(lowestKey));
    if (!Number.isFinite(first)) first = 48;
    while (isBlackKey(first)) first--;
    const wk = w / KBD_NUM_WHITE;
    const bk = 0.65 * wk;
    const whites = [];
    const blacks = [];
    let key = first;
    for (let i = 0; i < KBD_NUM_WHITE; i++) {
      whites.push({ key, i, x: i * wk + 1, y: 1, w: wk - 2, h: h - 4 });
      if (isBlackKey(key + 1)) blacks.push({ key: key + 1, x: (i + 1) * wk - bk / 2 + 0.5, y: 0, w: bk - 1, h: 0.6 * h - 2 });
      key += isBlackKey(key + 1) ? 2 : 1;
    }
    // Keys above the MIDI range are drawn dimmed, unlabelled and cannot be played.
    const playable = (k) => k >= 0 && k <= HIGHEST_KEY;
    const outside = (k) => !isInput && (k < lowLimit || k > highLimit);

    for (const r of whites) {
      const pressed = playable(r.key) && lit.has(r.key);
      const zone = pressed || !playable(r.key) ? null : zoneOf(r.key, false);
      ctx.fillStyle = 'rgba(0, 0, 0, ' + (pressed ? c.whiteShadowPressed : c.whiteShadow) + ')';
      bottomRoundedRect(ctx, r.x, r.y + (pressed ? 1.5 : 2), r.w, r.h, 3.5);
      ctx.fill();
      if (pressed) {
        ctx.fillStyle = isInput ? verticalGradient(ctx, r.y, r.y + r.h, [[0, '#d0f3fb'], [1, '#0A91B2']])
          : verticalGradient(ctx, r.y, r.y + r.h, [[0, '#bae6fd'], [1, '#0ea5e9']]);
      } else {
        ctx.fillStyle = verticalGradient(ctx, r.y, r.y + r.h, [[0, c.whiteBody[0]], [1, c.whiteBody[1]]]);
      }
      bottomRoundedRect(ctx, r.x, r.y, r.w, r.h, 3.5);
      ctx.fill();
      if (zone) {
        ctx.save();
        bottomRoundedRect(ctx, r.x, r.y, r.w, r.h, 3.5);
        ctx.clip();
        let rail = 4;
        let railColour;
        if (zone === 'strum') {
          ctx.fillStyle = 'rgba(245, 158, 11, ' + c.strumTint + ')';
          ctx.fillRect(r.x, r.y, r.w, r.h);
          railColour = c.strumRail;
        } else if (zone === 'ks') {
          ctx.fillStyle = 'rgba(16, 185, 129, ' + c.ksTint + ')';
          ctx.fillRect(r.x, r.y, r.w, r.h);
          railColour = c.ksRail;
        } else {
          if (light) {
            ctx.fillStyle = verticalGradient(ctx, r.y, r.y + 0.45 * r.h,
              [[0, 'rgba(10, 145, 178, 0.06)'], [0.35, 'rgba(10, 145, 178, 0.02)'], [1, 'rgba(10, 145, 178, 0)']]);
            ctx.fillRect(r.x, r.y, r.w, 0.45 * r.h);
          } else {
            ctx.fillStyle = verticalGradient(ctx, r.y, r.y + r.h, [[0, 'rgba(10, 145, 178, 0.04)'], [1, 'rgba(56, 203, 232, 0.12)']]);
            ctx.fillRect(r.x, r.y, r.w, r.h);
          }
          rail = 3.5;
          railColour = c.chordRail;
        }
        ctx.fillStyle = railColour;
        ctx.fillRect(r.x, r.y, r.w, rail);
        if (light) {
          ctx.fillStyle = RAIL_EDGES[zone];
          ctx.fillRect(r.x, r.y + rail, r.w, 0.7);
        }
        ctx.restore();
      }
      ctx.fillStyle = 'rgba(255, 255, 255, 0.06)';
      ctx.fillRect(r.x, r.y, r.w, 0.2 * r.h);
      ctx.strokeStyle = 'rgba(0, 0, 0, ' + c.whiteBorder + ')';
      ctx.lineWidth = 1;
      bottomRoundedRect(ctx, r.x + 0.5, r.y + 0.5, r.w - 1, r.h - 1, 3.5);
      ctx.stroke();
      if (pressed) {
        const p = isInput ? c.inPressed : c.outPressed;
        ctx.fillStyle = p.band;
        ctx.fillRect(r.x, r.y, r.w, 4);
        ctx.strokeStyle = p.outline;
        ctx.lineWidth = p.outlineWidth;
        bottomRoundedRect(ctx, r.x + 0.5, r.y + 0.5, r.w - 1, r.h - 1, 3.5);
        ctx.stroke();
      }
      if (!playable(r.key) || outside(r.key)) {
        ctx.fillStyle = 'rgba(0, 0, 0, 0.45)';
        bottomRoundedRect(ctx, r.x, r.y, r.w, r.h, 3.5);
        ctx.fill();
      }
      if (!playable(r.key)) continue;
      info.drawList.keys.push({ key: r.key, x: r.x, w: r.w, black: false });
      if (zone === 'strum') {
        ctx.fillStyle = '#0f172a';
        ctx.font = 'bold 8px Inter, sans-serif';
        ctx.textAlign = 'center';
        ctx.textBaseline = 'alphabetic';
        ctx.fillText(STRUM_KEY_LABELS[strumKeyIndex(r.key, strum)], r.x + r.w / 2, h - 8);
      } else if (pitchClass(r.key) === 0) {
        ctx.fillStyle = c.cLabel;
        ctx.font = 'bold 8.6px Inter, sans-serif';
        ctx.textAlign = 'center';
        ctx.textBaseline = 'alphabetic';
        ctx.fillText(midiToNote(r.key), r.x + r.w / 2, h - 8);
      }
    }

    for (const r of blacks) {
      const pressed = playable(r.key) && lit.has(r.key);
      const zone = pressed || !playable(r.key) ? null : zoneOf(r.key, true);
      ctx.fillStyle = 'rgba(0, 0, 0, 0.4)';
      bottomRoundedRect(ctx, r.x, r.y + 1.5, r.w, r.h, 2);
      ctx.fill();
      ctx.fillStyle = pressed
        ? verticalGradient(ctx, r.y, r.y + r.h, isInput ? [[0, '#38cbe8'], [1, '#086e87']] : [[0, '#0ea5e9'], [1, '#075985']])
        : verticalGradient(ctx, r.y, r.y + r.h, [[0, '#555555'], [1, '#222222']]);
      bottomRoundedRect(ctx, r.x, r.y, r.w, r.h, 2);
      ctx.fill();
      ctx.fillStyle = 'rgba(255, 255, 255, 0.07)';
      ctx.fillRect(r.x + 1, r.y, r.w - 2, 0.2 * r.h);
      if (zone) {
        if (!light) {
          ctx.fillStyle = zone === 'ks' ? 'rgba(16, 185, 129, 0.06)' : 'rgba(10, 145, 178, 0.05)';
          ctx.fillRect(r.x, r.y, r.w, r.h);
        }
        ctx.fillStyle = zone === 'ks' ? c.blackKsRail : c.blackChordRail;
        ctx.fillRect(r.x, r.y, r.w, c.blackRail);
      }
      ctx.strokeStyle = 'rgba(0, 0, 0, 0.3)';
      ctx.lineWidth = 1;
      bottomRoundedRect(ctx, r.x + 0.5, r.y + 0.5, r.w - 1, r.h - 1, 2);
      ctx.stroke();
      if (pressed) {
        ctx.fillStyle = isInput ? '#d0f3fb' : '#bae6fd';
        ctx.fillRect(r.x, r.y, r.w, 3);
        ctx.strokeStyle = isInput ? 'rgba(56, 203, 232, 0.7)' : 'rgba(56, 189, 248, 0.7)';
        bottomRoundedRect(ctx, r.x + 0.5, r.y + 0.5, r.w - 1, r.h - 1, 2);
        ctx.stroke();
      }
      if (!playable(r.key) || outside(r.key)) {
        ctx.fillStyle = 'rgba(0, 0, 0, 0.45)';
        bottomRoundedRect(ctx, r.x, r.y, r.w, r.h, 2);
        ctx.fill();
      }
      if (playable(r.key)) info.drawList.keys.push({ key: r.key, x: r.x, w: r.w, black: true, h: 0.6 * h });
    }

    if (!isInput) return;
    // Zone ribbons along the top edge (light theme).
    if (light) {
      let run = null;
      const flush = () => {
        if (!run) return;
        const [top, bottom, edge] = RIBBONS[run.zone];
        ctx.fillStyle = verticalGradient(ctx, 0, 3.5, [[0, top], [1, bottom]]);
        ctx.fillRect(run.x0, 0, run.x1 - run.x0, 3.5);
        ctx.fillStyle = edge;
        ctx.fillRect(run.x0, 3.5, run.x1 - run.x0, 0.7);
        run = null;
      };
      for (const r of whites) {
        const zone = playable(r.key) && !lit.has(r.key) ? zoneOf(r.key, false) : null;
        if (run && run.zone === zone) { run.x1 = r.x + r.w; continue; }
        flush();
        if (zone) run = { zone, x0: r.x, x1: r.x + r.w };
      }
      flush();
    }
    const drawn = (k) => whites.find((r) => r.key === k) || blacks.find((r) => r.key === k);
    // Register split: a small downward triangle over its key.
    const reg = playable(regSplit) ? drawn(regSplit) : null;
    if (reg) {
      const cx = reg.x + reg.w / 2;
      ctx.beginPath();
      ctx.moveTo(cx - 4.5, 0);
      ctx.lineTo(cx + 4.5, 0);
      ctx.lineTo(cx, 7.5);
      ctx.closePath();
      ctx.fillStyle = c.marker;
      ctx.fill();
      ctx.strokeStyle = c.markerEdge;
      ctx.lineWidth = 1;
      ctx.stroke();
    }
    // Input split: a line at the split key's edge and a pin at its top.
    const split = playable(inSplit) ? drawn(inSplit) : null;
    if (split) {
      const x = invert ? split.x : split.x + split.w;
      ctx.save();
      if (light) {
        ctx.strokeStyle = 'rgba(10, 145, 178, 0.35)';
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(x, 0);
        ctx.lineTo(x, h - 2);
        ctx.stroke();
        ctx.fillStyle = '#0A91B2';
        ctx.fillRect(x - 2.5, 0, 5, 7.5);
        ctx.fillStyle = '#38cbe8';
        ctx.fillRect(x - 1.5, 1, 3, 2);
      } else {
        ctx.strokeStyle = 'rgba(56, 203, 232, 0.6)';
        ctx.lineWidth = 1.5;
        ctx.setLineDash([3, 2]);
        ctx.beginPath();
        ctx.moveTo(x, 0);
        ctx.lineTo(x, h);
        ctx.stroke();
        ctx.setLineDash([]);
        ctx.fillStyle = '#38cbe8';
        ctx.fillRect(x - 2.5, 0, 5, 8);
      }
      ctx.restore();
    }
  };

  // The key under a pointer, or null (outside the canvas, or in a gap between keys).
  const keyAt = (canvas, clientX, clientY) => {
    const info = canvases.get(canvas);
    const list = info && info.drawList;
    if (!list || !(list.width > 0 && list.height > 0)) return null;
    const r = geometry.viewportRect(canvas);
    if (!(r.width > 0 && r.height > 0)) return null;
    if (clientX < r.left || clientX >= r.left + r.width || clientY < r.top || clientY >= r.top + r.height) return null;
    const x = (clientX - r.left) / r.width * list.width;
    const y = (clientY - r.top) / r.height * list.height;
    for (const k of list.keys) if (k.black && x >= k.x && x <= k.x + k.w && y <= k.h) return k.key;
    for (const k of list.keys) if (!k.black && x >= k.x && x <= k.x + k.w) return k.key;
    return null;
  };

  // One player per keyboard: the key it sounds, and whether the mouse holds it.
  const setupPlayer = (canvas, isInput) => {
    const player = { sounding: null, pressed: false };
    const press = (key) => {
      if (key === player.sounding) return;
      if (player.sounding !== null) juce.callNative('noteOff', isInput, player.sounding);
      if (key !== null) juce.callNative('noteOn', isInput, key, NOTE_VELOCITY);
      player.sounding = key;
    };
    const release = () => {
      if (player.sounding !== null) juce.callNative('noteOff', isInput, player.sounding);
      player.sounding = null;
    };
    // Off the canvas, in a gap or on a canvas without size there is no key: the note ends,
    // and coming back onto a key plays again.
    const glide = (clientX, clientY) => press(keyAt(canvas, clientX, clientY));
    const stop = () => {
      player.pressed = false;
      release();
    };
    canvas.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      player.pressed = true;
      press(keyAt(canvas, e.clientX, e.clientY));
    });
    window.addEventListener('mousemove', (e) => {
      if (!player.pressed) return;
      if ((e.buttons & 1) === 0) { stop(); return; }
      glide(e.clientX, e.clientY);
    });
    window.addEventListener('mouseup', (e) => { if (player.pressed && e.button === 0) stop(); });
    window.addEventListener('blur', stop);
    window.addEventListener('pagehide', stop);
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') stop(); });
    const firstTouch = (e) => e.changedTouches[0] || e.touches[0];
    canvas.addEventListener('touchstart', (e) => {
      e.preventDefault();
      const t = firstTouch(e);
      if (!t) return;
      player.pressed = true;
      press(keyAt(canvas, t.clientX, t.clientY));
    }, { passive: false });
    canvas.addEventListener('touchmove', (e) => {
      e.preventDefault();
      const t = e.touches[0];
      if (player.pressed && t) glide(t.clientX, t.clientY);
    }, { passive: false });
    canvas.addEventListener('touchend', (e) => { e.preventDefault(); stop(); }, { passive: false });
    canvas.addEventListener('touchcancel', stop);
  };

  const inputCanvas = byId('canvas-kbd-input');
  const outputCanvas = byId('canvas-kbd-output');
  let framePending = false;
  const draw = () => {
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(() => {
      framePending = false;
      renderKbd(inputCanvas, inputScroll, activeInputNotes, true);
      renderKbd(outputCanvas, outputScroll, activeOutputNotes, false);
    });
  };

  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => {
    let changed = false;
    for (const entry of entries) {
      const info = canvases.get(entry.target);
      if (!info) continue;
      const box = entry.contentBoxSize && entry.contentBoxSize[0];
      const w = box ? box.inlineSize : entry.contentRect.width;
      const h = box ? box.blockSize : entry.contentRect.height;
      if (w !== info.cssWidth || h !== info.cssHeight) { info.cssWidth = w; info.cssHeight = h; changed = true; }
    }
    if (changed) draw();
  }) : null;
  // The observer's first report comes after the first layout and before the
  // first paint; asking the size here would force a layout of the whole page
  // while it is still being built.
  for (const canvas of [inputCanvas, outputCanvas]) {
    const size = observer ? { cssWidth: 0, cssHeight: 0 } : { cssWidth: canvas.clientWidth, cssHeight: canvas.clientHeight };
    canvases.set(canvas, { ...size, scale: 1, drawList: null });
    if (observer) observer.observe(canvas);
  }
  view.onScale(() => {
    for (const canvas of [inputCanvas, outputCanvas]) sizeCanvas(canvas);
    draw();
  });
  view.onTheme(draw);
  keyswitch.onChange(draw);
  for (const relay of [...Object.values(sliders), ...Object.values(toggles)]) relay.onChange(draw);
  setupPlayer(inputCanvas, true);
  setupPlayer(outputCanvas, false);

  const scrollers = [
    ['btn-scroll-in-left', true, -1], ['btn-scroll-in-right', true, 1],
    ['btn-scroll-out-left', false, -1], ['btn-scroll-out-right', false, 1],
  ];
  for (const [id, isInput, direction] of scrollers) {
    byId(id).addEventListener('click', () => {
      if (isInput) {
        inputScroll = clampScroll(inputScroll + direction * KBD_SCROLL_STEP);
        juce.callNative('saveScrollInput', inputScroll);
      } else {
        outputScroll = clampScroll(outputScroll + direction * KBD_SCROLL_STEP);
        juce.callNative('saveScrollOutput', outputScroll);
      }
      draw();
    });
  }

  const noteList = (v) => (Array.isArray(v) ? v.filter((n) => typeof n === 'number' && Number.isFinite(n)).map(round) : []);
  juce.addEventListener('keyboardStateChanged', (payload) => {
    if (!payload || typeof payload !== 'object') return;
    activeInputNotes = noteList(payload.inputNotes);
    activeOutputNotes = noteList(payload.outputNotes);
    draw();
  });
  const chordText = (v) => (typeof v === 'string' && v !== '' ? v : '--');
  // The markup's sample chords are replaced at once: nothing is held yet.
  byId('lbl-chord-in').textContent = chordText('');
  byId('lbl-chord-out').textContent = chordText('');
  juce.addEventListener('chordsChanged', (payload) => {
    const p = payload && typeof payload === 'object' ? payload : {};
    byId('lbl-chord-in').textContent = chordText(p.inputChord);
    byId('lbl-chord-out').textContent = chordText(p.outputChord);
  });

  return Object.freeze({
    draw,
    scrollTo(inputKey, outputKey) {
      inputScroll = clampScroll(inputKey);
      outputScroll = clampScroll(outputKey);
      draw();
    },
  });
}
