// The About overlay: the links to the maker's pages and the update section
// (a newer release found by the native side's update check, a manual check,
// download and skip). The window-size buttons in it belong to the view.
//
//   const about = createAbout({ juce, overlays });
//   about.open()                -- refreshes the update section and shows the overlay
//   about.refreshUpdateInfo()   -- shows what the native side knows of updates

import { byId } from './dom.mjs';
import { isPlainObject } from './values.mjs';

const OVERLAY = 'overlay-about';
const PLUGIN_VERSION = '2.0.1';
const ABOUT_LINKS = Object.freeze({
  'link-manual': 'https://orrevin.com/tonwick/walkthrough/',
  'link-tutorials': 'https://orrevin.com/tonwick/',
  'link-resources': 'https://orrevin.com/tonwick/help/',
  'link-website': 'https://orrevin.com/',
});

export function createAbout({ juce, overlays }) {
  let checkPending = false;
  const status = byId('lbl-update-status');
  const check = byId('btn-check-updates');
  const install = byId('btn-install-update');
  const skip = byId('btn-skip-update');

  const reset = () => {
    status.classList.remove('update-available-text');
    check.style.display = '';
    // A manual check still under way keeps its button disabled and its message.
    status.textContent = checkPending ? 'Checking for updates...' : '';
    check.disabled = checkPending;
    check.textContent = checkPending ? 'Checking...' : 'Check for Updates';
    install.style.display = 'none';
    install.classList.remove('flash-glow');
    skip.style.display = 'none';
  };

  const showAvailable = (version) => {
    // The version comes from the network: text only.
    status.textContent = 'Update Available! Version ' + (typeof version === 'string' ? version : '') + ' is available.';
    status.classList.add('update-available-text');
    check.style.display = 'none';
    install.style.display = '';
    install.classList.add('flash-glow');
    skip.style.display = '';
  };

  const refreshUpdateInfo = () => juce.callNative('getUpdateInfo').then((info) => {
    if (isPlainObject(info) && info.available === true) showAvailable(info.version);
    else reset();
  });

  const open = () => {
    refreshUpdateInfo();
    overlays.show(OVERLAY);
  };

  check.addEventListener('click', () => {
    if (checkPending) return;
    checkPending = true;
    status.textContent = 'Checking for updates...';
    status.classList.remove('update-available-text');
    check.disabled = true;
    check.textContent = 'Checking...';
    juce.callNative('checkForUpdatesManual').then((answer) => {
      checkPending = false;
      check.disabled = false;
      check.textContent = 'Check for Updates';
      const a = isPlainObject(answer) ? answer : {};
      if (a.success === true && a.available === true) {
        showAvailable(a.version);
      } else if (a.success === true) {
        const version = typeof a.version === 'string' && a.version !== '' ? a.version : PLUGIN_VERSION;
        status.textContent = 'You are up to date! Version ' + version + ' is the latest version.';
      } else {
        status.textContent = 'Failed to check for updates. Please check your internet connection.';
      }
    });
  });
  install.addEventListener('click', () => juce.callNative('downloadUpdate'));
  skip.addEventListener('click', () => juce.callNative('skipUpdate').then(() => reset()));
  juce.addEventListener('updateStateChanged', (payload) => {
    if (isPlainObject(payload) && payload.available === true) showAvailable(payload.version);
  });
  for (const [id, address] of Object.entries(ABOUT_LINKS)) {
    byId(id).addEventListener('click', (e) => {
      e.preventDefault();
      juce.callNative('openLink', address);
    });
  }
  overlays.bind(OVERLAY, 'btn-about-close');
  byId('title-main').addEventListener('click', open);
  byId('btn-branding').addEventListener('click', open);
  reset();

  return Object.freeze({ open, refreshUpdateInfo });
}
