// The overlays (the panels over the whole layout) and the two-click button
// that stands in for a confirmation dialog, which the web view never shows.
//
//   const overlays = createOverlays();
//   overlays.bind(overlayId, closeButtonId, onHide?)  -- its close button and
//       its backdrop (the overlay itself, not its card) hide it
//   overlays.show(id), overlays.hide(id), overlays.isShown(id)
//
//   const confirm = confirmingButton(button, armedText);
//   confirm.click(subject, action), confirm.disarm()

import { byId } from './dom.mjs';

export function createOverlays() {
  const hideHooks = new Map();

  const hide = (id) => {
    const overlay = byId(id);
    const shown = overlay.classList.contains('visible');
    overlay.classList.remove('visible');
    const hook = hideHooks.get(id);
    if (shown && hook) hook();
  };

  return Object.freeze({
    bind(overlayId, closeId, onHide) {
      const overlay = byId(overlayId);
      if (onHide) hideHooks.set(overlayId, onHide);
      overlay.addEventListener('click', (e) => { if (e.target === overlay) hide(overlayId); });
      byId(closeId).addEventListener('click', () => hide(overlayId));
    },
    show(id) { byId(id).classList.add('visible'); },
    hide,
    isShown(id) { return byId(id).classList.contains('visible'); },
  });
}

const CONFIRM_MS = 3000;
const CONFIRM_COLOUR = '#eb5757';

// A button that asks for a second click before it acts. The arming belongs to
// one subject (a preset or layout name): a second click for another subject
// arms anew.
export function confirmingButton(button, armedText) {
  const restingText = button.textContent;
  const arm = { timer: null, subject: null };
  const disarm = () => {
    if (arm.timer !== null) clearTimeout(arm.timer);
    arm.timer = null;
    arm.subject = null;
    button.textContent = restingText;
    button.style.color = '';
  };
  return Object.freeze({
    // Runs action on the second click for the same subject within the arming time.
    click(subject, action) {
      if (arm.timer !== null && arm.subject === subject) {
        disarm();
        action();
        return;
      }
      disarm();
      arm.subject = subject;
      button.textContent = armedText;
      button.style.color = CONFIRM_COLOUR;
      arm.timer = setTimeout(disarm, CONFIRM_MS);
    },
    disarm,
  });
}
