// Small helpers over the document: elements by id, emoji drawn as inline
// icons (the page needs no emoji font), and labels that keep their nodes.

export function byId(id) {
  return document.getElementById(id);
}

const ICONS = Object.freeze({
  moon: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M20.5 14.6A8.6 8.6 0 0 1 9.4 3.5a8.6 8.6 0 1 0 11.1 11.1z" fill="#fbbf24"/></svg>',
  sun: '<svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="4.6" fill="#f59e0b"/><g stroke="#f59e0b" stroke-width="2" stroke-linecap="round"><path d="M12 2.2v2.6M12 19.2v2.6M2.2 12h2.6M19.2 12h2.6M5.1 5.1l1.8 1.8M17.1 17.1l1.8 1.8M5.1 18.9l1.8-1.8M17.1 6.9l1.8-1.8"/></g></svg>',
  shuffle: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3 7h3.5c2 0 3.2 1 4.3 2.6l2.4 3.8c1.1 1.6 2.3 2.6 4.3 2.6H21M3 17h3.5c1.3 0 2.3-.5 3.1-1.3M14.4 8.3c.8-.8 1.8-1.3 3.1-1.3H21M18 4l3 3-3 3M18 14l3 3-3 3" fill="none" stroke="currentColor" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"/></svg>',
});
// The emoji that texts of the page may hold, and the icon drawn in their place.
const EMOJI_ICONS = Object.freeze({ '\u{1F500}': 'shuffle', '\u{1F319}': 'moon', '\u2600\uFE0F': 'sun', '\u2600': 'sun' });

export function iconElement(name) {
  const t = document.createElement('template');
  t.innerHTML = ICONS[name]; // constant markup of this page, never outside text
  return t.content.firstElementChild;
}

// Shows a text with its emoji drawn as icons; everything else stays text.
export function setTextWithIcons(el, text) {
  el.replaceChildren();
  const keys = Object.keys(EMOJI_ICONS);
  let rest = String(text);
  while (rest.length > 0) {
    let at = -1;
    let key = '';
    for (const k of keys) {
      const i = rest.indexOf(k);
      if (i >= 0 && (at < 0 || i < at || (i === at && k.length > key.length))) { at = i; key = k; }
    }
    if (at < 0) { el.append(rest); break; }
    if (at > 0) el.append(rest.slice(0, at));
    const icon = iconElement(EMOJI_ICONS[key]);
    icon.classList.add('help-icon');
    el.append(icon);
    rest = rest.slice(at + key.length);
  }
}

// The label of a button that changes while it may be pressed: a text that is
// a single emoji shows as its icon, any other as text. Its nodes are made
// once and then only changed or hidden, never replaced: a web view drops the
// click of a press whose node left the document before the release (WebKit
// does, for text nodes too), and the native side's echo of the first click
// of a quick double click arrives just then.
export function steadyLabel(el) {
  const text = document.createTextNode('');
  const icons = new Map();
  el.replaceChildren(text);
  return (value) => {
    const label = String(value);
    const iconName = Object.prototype.hasOwnProperty.call(EMOJI_ICONS, label) ? EMOJI_ICONS[label] : null;
    if (iconName !== null && !icons.has(iconName)) {
      const icon = iconElement(iconName);
      icon.classList.add('help-icon');
      el.append(icon);
      icons.set(iconName, icon);
    }
    if (text.data !== (iconName === null ? label : '')) text.data = iconName === null ? label : '';
    for (const [name, icon] of icons) icon.style.display = name === iconName ? '' : 'none';
  };
}
