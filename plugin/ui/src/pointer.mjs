// Pointer geometry under the page's zoom, and pointer drags that always end.
//
// Pointer events report positions in viewport pixels. Under the CSS zoom of
// the container, Chromium reports element rectangles in viewport pixels as
// well, while WebKit reports them divided by the element's zoom. Comparing
// the container's rectangle with its layout width tells which, so one
// formula is right in both engines at every scale.
//
//   const geometry = createGeometry(container, () => scale factor);
//   geometry.viewportRect(el), .pointerFraction(el, clientX),
//   .containerPoint(x, y), .offsetWithin(el)
//
//   const drags = createDrags();
//   drags.start(el, pointerEvent, { begin?, move?(e), end?(released), capture? })
//   drags.isDragging(el)
//
// A drag ends wherever its pointer is released (the pressed element captures
// the pointer, and the release is also heard at window level): end(true).
// It is given up, end(false), when a move shows that the button is no longer
// down, when the window loses focus and when the page is hidden, so that no
// parameter is ever left touched in the host; what a drag only does on
// release (the window's new size) is then not done.

import { clamp } from './values.mjs';

export function createGeometry(container, scaleFactor) {
  const viewportRect = (el) => {
    const r = el.getBoundingClientRect();
    const factor = scaleFactor();
    const layoutWidth = container.offsetWidth;
    const zoomInRects = layoutWidth > 0 ? container.getBoundingClientRect().width / layoutWidth : factor;
    const f = zoomInRects > 0 ? factor / zoomInRects : 1;
    return { left: r.left * f, top: r.top * f, width: r.width * f, height: r.height * f };
  };

  return Object.freeze({
    viewportRect,

    // Where along an element a pointer is, 0 at its left edge and 1 at its right edge.
    pointerFraction(el, clientX) {
      const r = viewportRect(el);
      return r.width > 0 ? clamp((clientX - r.left) / r.width, 0, 1) : 0;
    },

    // A pointer position in the container's own (unzoomed) coordinates, from its padding edge.
    containerPoint(clientX, clientY) {
      const r = viewportRect(container);
      const factor = scaleFactor();
      return {
        x: (clientX - r.left) / factor - container.clientLeft,
        y: (clientY - r.top) / factor - container.clientTop,
      };
    },

    // An element's position in the container's own coordinates (layout values, unzoomed in every engine).
    offsetWithin(el) {
      let x = 0;
      let y = 0;
      let e = el;
      while (e && e !== container) {
        x += e.offsetLeft;
        y += e.offsetTop;
        const parent = e.offsetParent;
        if (parent && parent !== container) { x += parent.clientLeft; y += parent.clientTop; }
        e = parent;
      }
      return { x, y };
    },
  });
}

export function createDrags() {
  const active = new Map(); // pointer id -> drag

  const finish = (pointerId, released) => {
    const drag = active.get(pointerId);
    if (!drag) return;
    active.delete(pointerId);
    try {
      if (drag.el.hasPointerCapture && drag.el.hasPointerCapture(pointerId)) drag.el.releasePointerCapture(pointerId);
    } catch (err) { /* already released */ }
    if (drag.end) drag.end(released);
  };
  const giveUpAll = () => {
    for (const id of Array.from(active.keys())) finish(id, false);
  };

  window.addEventListener('pointermove', (e) => {
    const drag = active.get(e.pointerId);
    if (!drag) return;
    if (e.pointerType === 'mouse' && (e.buttons & 1) === 0) { finish(e.pointerId, false); return; }
    if (drag.move) drag.move(e);
  });
  window.addEventListener('pointerup', (e) => finish(e.pointerId, true));
  window.addEventListener('pointercancel', (e) => finish(e.pointerId, true));
  window.addEventListener('blur', giveUpAll);
  window.addEventListener('pagehide', giveUpAll);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') giveUpAll();
  });

  return Object.freeze({
    start(el, e, drag) {
      finish(e.pointerId, false);
      const d = Object.assign({}, drag, { el, pointerId: e.pointerId });
      if (d.capture !== false) {
        try { el.setPointerCapture(e.pointerId); } catch (err) { /* capture is a help, not a need */ }
      }
      active.set(e.pointerId, d);
      if (d.begin) d.begin(e);
    },
    isDragging(el) {
      for (const d of active.values()) if (d.el === el) return true;
      return false;
    },
  });
}
