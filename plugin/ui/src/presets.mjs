// The preset browser overlay and the current preset's name on its button.
// A save, export or import that the native side answers false (a full disk,
// a refused name, a bundle over its limits) says so in the browser; a
// success says nothing.
//
//   const presets = createPresetBrowser({ juce, overlays });
//   presets.load()   -- shows the current preset's name from the native side

import { byId } from './dom.mjs';
import { confirmingButton } from './overlays.mjs';

const OVERLAY = 'overlay-presets';
const FAILURES = Object.freeze({
  savePreset: 'The preset could not be saved.',
  exportPreset: 'The preset could not be exported.',
  exportPresetBundle: 'The presets could not be exported.',
  importPreset: 'The preset could not be imported.',
  importPresetBundle: 'Not every preset of the bundle could be imported.',
});

export function createPresetBrowser({ juce, overlays }) {
  let selectedName = '';
  let listed = [];
  let request = 0; // the latest getPresets; older answers are dropped

  const refresh = () => {
    const ticket = ++request;
    const list = byId('presets-container');
    list.replaceChildren();
    listed = [];
    selectedName = '';
    return juce.callNative('getPresets').then((names) => {
      if (ticket !== request) return;
      listed = Array.isArray(names) ? names.filter((n) => typeof n === 'string') : [];
      // Preset names come from file names: they go in as text only.
      list.replaceChildren(...listed.map((name) => {
        const item = document.createElement('div');
        item.className = 'presets-list-item';
        item.setAttribute('role', 'option');
        item.textContent = name;
        item.addEventListener('click', () => {
          for (const other of list.children) other.classList.toggle('selected', other === item);
          selectedName = name;
          byId('input-preset-name').value = name;
        });
        item.addEventListener('dblclick', () => {
          juce.callNative('loadPreset', name);
          overlays.hide(OVERLAY);
        });
        return item;
      }));
    });
  };

  const status = byId('lbl-preset-status');
  const showStatus = (text) => {
    status.textContent = text;
    status.style.display = text === '' ? 'none' : '';
  };
  // Calls one of the functions whose failure is told; the message stays until the next one.
  const callTold = (name, ...args) => {
    showStatus('');
    return juce.callNative(name, ...args).then((answer) => {
      if (answer === false) showStatus(FAILURES[name]);
      return answer;
    });
  };

  // The preset name comes from a file name: it goes in as text only.
  const showCurrent = (name) => {
    if (typeof name !== 'string') return;
    byId('btn-presets').textContent = name === '' ? 'Factory Default' : name;
  };

  overlays.bind(OVERLAY, 'btn-presets-close');
  byId('btn-presets').addEventListener('click', () => {
    showStatus('');
    refresh();
    overlays.show(OVERLAY);
  });
  byId('btn-preset-load').addEventListener('click', () => {
    if (selectedName === '') return;
    juce.callNative('loadPreset', selectedName);
    overlays.hide(OVERLAY);
  });
  // Saving over a listed preset replaces its file: that asks for a second click.
  const saveButton = confirmingButton(byId('btn-preset-save'), 'Click again to replace');
  byId('btn-preset-save').addEventListener('click', () => {
    const text = byId('input-preset-name').value;
    if (text === '') return;
    const save = () => callTold('savePreset', text).then(() => refresh());
    if (listed.includes(text)) saveButton.click(text, save);
    else { saveButton.disarm(); save(); }
  });
  const deleteButton = confirmingButton(byId('btn-preset-delete'), 'Click again to delete');
  byId('btn-preset-delete').addEventListener('click', () => {
    const name = selectedName;
    if (name === '') return;
    deleteButton.click(name, () => juce.callNative('deletePreset', name).then(() => {
      refresh();
      byId('input-preset-name').value = '';
    }));
  });
  byId('btn-preset-default').addEventListener('click', () => {
    if (selectedName === '') return;
    juce.callNative('setDefaultPreset', selectedName);
    overlays.hide(OVERLAY);
  });
  const factoryButton = confirmingButton(byId('btn-preset-factory'), 'Click again to reset');
  byId('btn-preset-factory').addEventListener('click', () => {
    factoryButton.click('factory', () => juce.callNative('factoryReset').then(() => {
      refresh();
      overlays.hide(OVERLAY);
    }));
  });
  byId('btn-preset-import').addEventListener('click', () => callTold('importPreset').then(() => refresh()));
  byId('btn-preset-bulk-import').addEventListener('click', () => callTold('importPresetBundle').then(() => refresh()));
  byId('btn-preset-export').addEventListener('click', () => {
    if (selectedName !== '') callTold('exportPreset', selectedName);
  });
  byId('btn-preset-bulk-export').addEventListener('click', () => {
    callTold('exportPresetBundle', selectedName !== '' ? [selectedName] : []);
  });
  juce.addEventListener('presetListChanged', () => refresh());
  juce.addEventListener('currentPresetChanged', showCurrent);

  return Object.freeze({
    load() { return juce.callNative('getCurrentPreset').then(showCurrent); },
  });
}
