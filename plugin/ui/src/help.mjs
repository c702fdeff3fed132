// Hover help: with the ? button on, the help box shows the text of the
// control under the pointer. Messages of other parts (MIDI learn) show in the
// same box even with help off, and then hide after a while.
//
//   const help = createHelp();
//   help.showMessage(text)

import { byId, setTextWithIcons } from './dom.mjs';

const IDLE_TEXT = 'Hover over controls to learn how they work.';
const MESSAGE_MS = 4000;

export function createHelp() {
  const box = byId('help-text-display');
  const button = byId('btn-help-toggle');
  let enabled = false;
  let hideTimer = null; // one timer, restarted by each message
  let shownFor = null;

  const stopTimer = () => {
    if (hideTimer !== null) clearTimeout(hideTimer);
    hideTimer = null;
  };

  box.style.display = 'none';
  button.classList.remove('on');
  button.addEventListener('click', () => {
    enabled = !enabled;
    button.classList.toggle('on', enabled);
    stopTimer();
    shownFor = null;
    setTextWithIcons(box, IDLE_TEXT);
    box.style.display = enabled ? 'flex' : 'none';
  });
  document.addEventListener('mouseover', (e) => {
    if (!enabled) return;
    const el = e.target instanceof Element ? e.target.closest('[data-help]') : null;
    if (el === shownFor) return;
    shownFor = el;
    setTextWithIcons(box, el ? el.getAttribute('data-help') : IDLE_TEXT);
  });
  document.addEventListener('mouseleave', () => {
    if (!enabled) return;
    shownFor = null;
    setTextWithIcons(box, IDLE_TEXT);
  });

  return Object.freeze({
    showMessage(text) {
      setTextWithIcons(box, text);
      box.style.display = 'flex';
      stopTimer();
      if (!enabled) {
        hideTimer = setTimeout(() => {
          hideTimer = null;
          if (!enabled) box.style.display = 'none';
        }, MESSAGE_MS);
      }
    },
  });
}
