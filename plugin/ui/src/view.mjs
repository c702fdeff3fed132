// The page's scale (the window size percent), its theme and whether the
// keyboards show: the window-size buttons, the resize corner, the theme
// button and the keyboard button, and the view settings the native side
// keeps (the UI state).
//
//   const view = createView({ juce, container, drags });
//   view.factor()       -- the CSS zoom of the whole layout
//   view.baseHeight()   -- the layout's height at 100 %
//   view.onScale(fn), view.onTheme(fn)   -- told after a change
//   view.applyUIState(state)  -- theme, resize corner, keyboards shown, size
//   view.refit()        -- fits the layout to the window again

import { byId, iconElement } from './dom.mjs';
import { clamp, round } from './values.mjs';

export const BASE_UI_WIDTH = 900;
const BASE_UI_HEIGHT_WITH_KEYBOARD = 644;
const BASE_UI_HEIGHT_NO_KEYBOARD = 500;
const PLAY_ROW_HEIGHT = 96;
// The native window is this much larger than the layout in both directions.
const WINDOW_MARGIN = 20;
const MIN_SCALE = 0.75;
const MAX_SCALE = 2.0;
const WINDOW_SIZE_STOPS = Object.freeze([75, 100, 150, 200]);

export function baseHeightOf(keyboardVisible) {
  return (keyboardVisible ? BASE_UI_HEIGHT_WITH_KEYBOARD : BASE_UI_HEIGHT_NO_KEYBOARD) + PLAY_ROW_HEIGHT;
}

// The scale that fits a window, or null while the window has no size yet.
export function fitScale(width, height, baseHeight) {
  if (!(width > 0 && height > 0)) return null;
  return clamp(Math.min(width / (BASE_UI_WIDTH + WINDOW_MARGIN), height / (baseHeight + WINDOW_MARGIN)), MIN_SCALE, MAX_SCALE);
}

// The size button nearest to a percent: ties keep 100 or the earlier stop.
export function nearestWindowSizeStop(percent) {
  let choice = 100;
  for (const stop of WINDOW_SIZE_STOPS) {
    if (Math.abs(stop - percent) < Math.abs(choice - percent)) choice = stop;
  }
  return choice;
}

// The size percent a drag of the resize corner by dx, dy points reaches from a scale.
export function gripPercent(startFactor, dx, dy, baseHeight) {
  const byWidth = dx / BASE_UI_WIDTH;
  const byHeight = dy / baseHeight;
  const change = Math.abs(byWidth) >= Math.abs(byHeight) ? byWidth : byHeight;
  return clamp(round((startFactor + change) * 100), 75, 200);
}

export function createView({ juce, container, drags }) {
  let factor = 1.0;
  let keyboardVisible = true;
  const scaleListeners = [];
  const themeListeners = [];
  const baseHeight = () => baseHeightOf(keyboardVisible);
  const windowFit = () => fitScale(window.innerWidth, window.innerHeight, baseHeight());

  const markWindowSizeButton = (percent) => {
    const stop = nearestWindowSizeStop(percent);
    for (const b of document.querySelectorAll('.win-size-option')) b.classList.toggle('active', Number(b.dataset.size) === stop);
  };

  const updateScaledContainer = () => {
    container.style.width = BASE_UI_WIDTH + 'px';
    container.style.height = baseHeight() + 'px';
    container.style.transform = 'none';
    container.style.zoom = String(factor);
    markWindowSizeButton(round(factor * 100));
    for (const f of scaleListeners) f(factor);
  };

  // Applies a stored size percent. The window's real size wins once it is known: the
  // native side sizes the window from the same percent, and when the two disagree (a
  // host that refused the size, or a resize still on its way) the page must fit the window.
  const applyWindowScale = (percent) => {
    const fit = windowFit();
    factor = fit !== null ? fit : clamp(percent / 100, MIN_SCALE, MAX_SCALE);
    updateScaledContainer();
  };

  let resizeFramePending = false;
  window.addEventListener('resize', () => {
    if (resizeFramePending) return;
    resizeFramePending = true;
    requestAnimationFrame(() => {
      resizeFramePending = false;
      const fit = windowFit();
      if (fit === null) return;
      factor = fit;
      updateScaledContainer();
    });
  });

  for (const b of document.querySelectorAll('.win-size-option')) {
    b.addEventListener('click', () => {
      const size = Number(b.dataset.size);
      for (const o of document.querySelectorAll('.win-size-option')) o.classList.toggle('active', o === b);
      juce.callNative('setWindowSize', size);
    });
  }

  // The corner grip: the window is resized once, on release (or a cancel, which ends a
  // touch), to the percent the drag reached. A drag given up because the window lost the
  // focus or the page was hidden resizes nothing: its button is not up yet.
  const grip = byId('window-resizer');
  grip.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.isPrimary === false) return;
    e.preventDefault();
    const startFactor = factor;
    const startX = e.screenX;
    const startY = e.screenY;
    let pending = round(startFactor * 100);
    drags.start(grip, e, {
      move: (ev) => { pending = gripPercent(startFactor, ev.screenX - startX, ev.screenY - startY, baseHeight()); },
      end: (released) => {
        if (released && pending !== round(startFactor * 100)) juce.callNative('setWindowSize', pending);
      },
    });
  });

  const themeButton = byId('btn-theme-toggle');
  const showTheme = (isLight) => {
    document.body.classList.toggle('light-theme', isLight);
    const icon = isLight ? 'sun' : 'moon';
    if (themeButton.dataset.icon !== icon) {
      themeButton.replaceChildren(iconElement(icon));
      themeButton.dataset.icon = icon;
    }
    for (const f of themeListeners) f(isLight);
  };
  themeButton.addEventListener('click', () => {
    const isLight = !document.body.classList.contains('light-theme');
    showTheme(isLight);
    juce.callNative('saveTheme', isLight);
  });

  const keyboardButton = byId('btn-kbd-toggle');
  const showKeyboardVisible = (visible) => {
    keyboardVisible = visible;
    keyboardButton.classList.toggle('active', visible);
    byId('section-keyboard').style.display = visible ? 'flex' : 'none';
  };
  keyboardButton.addEventListener('click', () => {
    showKeyboardVisible(!keyboardVisible);
    applyWindowScale(factor * 100);
    juce.callNative('saveKeyboardVisible', keyboardVisible);
  });

  return Object.freeze({
    factor: () => factor,
    baseHeight,
    onScale(fn) { scaleListeners.push(fn); },
    onTheme(fn) { themeListeners.push(fn); },
    applyUIState(state) {
      showTheme(state.themeIsLight === true);
      grip.style.display = state.showResizeHandle === false ? 'none' : 'block';
      showKeyboardVisible(state.keyboardVisible !== false);
      const percent = Number(state.windowSizePercent);
      applyWindowScale(Number.isFinite(percent) && percent !== 0 ? percent : 100);
    },
    refit() {
      const fit = windowFit();
      if (fit !== null) factor = fit;
      updateScaledContainer();
    },
  });
}
