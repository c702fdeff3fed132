// Start-up: builds every part of the page, each given what it needs, then
// asks the native side for the keyswitch layout, the view settings and the
// current preset. Nothing is shared between the parts but what is passed here.

import { createAbout } from './about.mjs';
import { createAudioMidiPanel } from './audio_midi.mjs';
import { createBridge } from './bridge.mjs';
import { bindMidiCapture } from './capture.mjs';
import { bindPanelControls, createControlKit } from './controls.mjs';
import { byId } from './dom.mjs';
import { createHelp } from './help.mjs';
import { createKeyboards } from './keyboards.mjs';
import { createKeyswitchEditor } from './keyswitch.mjs';
import { bindLearnMenu } from './learn.mjs';
import { createOverlays } from './overlays.mjs';
import { createDrags, createGeometry } from './pointer.mjs';
import { createPresetBrowser } from './presets.mjs';
import { bindStrumRow } from './strum.mjs';
import { bindTour } from './tour.mjs';
import { finiteOr, isPlainObject } from './values.mjs';
import { createView } from './view.mjs';

// The layout is fitted to the window once more a moment after start, when the
// web view has surely taken its size.
const SETTLE_MS = 200;

// The longest the page waits for its fonts before it starts without them.
const FONT_WAIT_MS = 500;

// The page never opens a dropped file and never navigates away: every drag
// over it and every drop is refused, unless a handler on the way (the
// keyswitch editor's keys) has taken the event already.
function refuseFileDrops() {
  for (const type of ['dragenter', 'dragover', 'drop']) {
    window.addEventListener(type, (e) => {
      if (e.defaultPrevented) return;
      e.preventDefault();
      if (e.dataTransfer && type !== 'drop') e.dataTransfer.dropEffect = 'none';
    });
  }
}

function start() {
  refuseFileDrops();
  const container = byId('app-scale-container');
  const juce = createBridge(window.__JUCE__);
  const drags = createDrags();
  const view = createView({ juce, container, drags });
  const geometry = createGeometry(container, view.factor);
  const overlays = createOverlays();
  const help = createHelp();
  const keyswitch = createKeyswitchEditor({ juce, overlays });
  const keyboards = createKeyboards({ juce, geometry, view, keyswitch });

  const kit = createControlKit({ juce, geometry, drags, container });
  bindPanelControls(kit);
  bindStrumRow(kit, { juce, drags, container });
  byId('btn-panic').addEventListener('click', () => juce.callNative('panic'));

  const presets = createPresetBrowser({ juce, overlays });
  bindMidiCapture(juce);
  const about = createAbout({ juce, overlays });
  createAudioMidiPanel({ juce, overlays, about });
  bindLearnMenu({ juce, geometry, container, help });
  bindTour({ geometry, container, view });

  const applyUIState = (state) => {
    if (!isPlainObject(state)) return;
    view.applyUIState(state);
    keyboards.scrollTo(finiteOr(state.lowestVisibleKey, 48), finiteOr(state.outputLowestVisibleKey, 48));
  };
  keyswitch.load();
  juce.addEventListener('uiStateChanged', applyUIState);
  juce.callNative('getUIState').then((state) => {
    applyUIState(state);
    about.refreshUpdateInfo();
  });
  presets.load();

  view.refit();
  setTimeout(() => {
    view.refit();
    keyboards.draw();
  }, SETTLE_MS);
}

// The page stays hidden, its background showing, until its own fonts are in,
// so that its first layout is made with them. Laid out before, every text
// style would be matched against the system's fonts first (the slowest part
// of the editor's first frame) and laid out a second time when the fonts
// arrive. A font that fails or is late does not hold the page back.
function whenFontsIn() {
  const loads = [...document.fonts].map((face) => face.load());
  return Promise.race([
    Promise.allSettled(loads),
    new Promise((resolve) => setTimeout(resolve, FONT_WAIT_MS)),
  ]);
}

document.documentElement.classList.add('fonts-pending');
whenFontsIn().then(() => {
  document.documentElement.classList.remove('fonts-pending');
  start();
});
