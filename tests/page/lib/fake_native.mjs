// A recording fake of the editor's native side. It injects at document start
// what the web view injects: the IPC channel (the toolkit's part) and then the
// editor's own scripts as the build wrote them (the bridge prelude, the page
// side of the web-view protocol, the initialisation data and the drag
// script: build/page/injected_scripts.json). It records every message the
// page posts, answers native calls and relay requests from the parameter
// table, and sends events to the page as the script text that the native emit
// evaluates.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { NATIVE_FUNCTIONS, PARAMS, RELAYS, STYLE_NAMES, relayEventId, relayProperties, relayValue, plainFromPage } from './params.mjs';

export const KS_SHORT_NAMES = ['SPR', 'WIDE', 'CLU', 'OCT', 'BASS', 'MID', 'SHN', 'D2', 'D3', 'PWR', 'PWS', 'RL9', 'GTR', 'BAL', 'NAT', 'LCK'];
const DEFAULT_KS_STYLES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11];
const FACTORY_PRESETS = ['Piano Chords', 'Piano Melody', 'String Section', 'Brass Section'];
const blank = (v) => typeof v !== 'string' || v.trim() === '';
const toInt = (v) => (typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : 0);

// The scripts the editor injects, inside a DAW and inside the standalone application.
let editorScripts = null;
export function injectedByEditor(pageBuild) {
  if (!editorScripts) {
    const file = path.join(pageBuild, 'injected_scripts.json');
    try {
      editorScripts = JSON.parse(readFileSync(file, 'utf8'));
    } catch (err) {
      throw new Error(`${file} is missing: the build writes it (scripts/page_test.sh builds it first)`);
    }
  }
  return editorScripts;
}

// JSON text with object keys in ascending order, as the native JSON writer prints it.
export function sortedJson(value) {
  if (Array.isArray(value)) return '[' + value.map(sortedJson).join(',') + ']';
  if (value && typeof value === 'object') {
    return '{' + Object.keys(value).sort().map((k) => JSON.stringify(k) + ':' + sortedJson(value[k])).join(',') + '}';
  }
  return JSON.stringify(value === undefined ? null : value);
}

// The script the native side evaluates to send one event: the payload's JSON
// text in single quotes, backslashes doubled first, then apostrophes escaped.
export function emitScript(eventId, payload) {
  const escaped = sortedJson(payload).replace(/\\/g, '\\\\').replace(/'/g, "\\'");
  return 'window.__JUCE__.backend.emitByBackend(' + JSON.stringify(eventId) + ", '" + escaped + "');";
}

// The toolkit's part: the web view's message channel, which hands the text to the test.
const IPC_SCRIPT = `
window.__twkPosted = [];
window.ipc = { postMessage: function (text) { text = String(text); window.__twkPosted.push(text); window.__twkNative(text); } };
`;

// With echo on, a relay value the page sends comes straight back, before its post returns,
// as the engine's own answer may reach the page at any moment after a change.
const ECHO_SCRIPT = `
(function () {
  const post = window.ipc.postMessage;
  window.ipc.postMessage = function (text) {
    post(text);
    const m = JSON.parse(text);
    if (/^__juce__(slider|toggle|comboBox)/.test(m.eventId) && m.payload && m.payload.eventType === 'valueChanged') {
      window.__JUCE__.backend.emitByBackend(m.eventId, JSON.stringify({ eventType: 'valueChanged', value: m.payload.value }));
    }
  };
})();
`;

// An answer that is never given (the test sends it later, or never).
export const HOLD = Symbol('hold');

export class FakeNative {
  constructor({ standalone = false, ui = {}, values = {}, answers = {}, autoRelays = true, presets = [], keyswitch = {}, echo = false, pageBuild } = {}) {
    this.standalone = standalone;
    this.echo = echo;
    this.pageBuild = pageBuild;
    this.ui = {
      themeIsLight: false, keyboardVisible: true, lowestVisibleKey: 48, outputLowestVisibleKey: 48,
      windowSizePercent: 100, showResizeHandle: !standalone, ...ui,
    };
    this.plain = Object.fromEntries(PARAMS.map((p) => [p.id, p.def]));
    Object.assign(this.plain, values);
    this.answers = answers;
    // The preset folder and the keyswitch layout with its saved layouts, as the editor keeps them.
    this.presets = presets.slice();
    this.currentPreset = 'Piano Chords';
    this.ks = { count: 12, styles: DEFAULT_KS_STYLES.slice(), layouts: {}, ...keyswitch };
    this.autoRelays = autoRelays;
    this.messages = []; // every message the page posted, parsed
    this.calls = []; // native calls: { name, params, resultId }
    this.held = []; // calls answered with HOLD
    this.queue = Promise.resolve();
    this.page = null;
  }

  // Everything the web view injects at document start, in its order, each a script of its own.
  injectedScripts() {
    const editor = injectedByEditor(this.pageBuild)[this.standalone ? 'standalone' : 'plugin'];
    return [IPC_SCRIPT, ...(this.echo ? [ECHO_SCRIPT] : []), ...editor];
  }

  // The test is over: later sends go nowhere.
  detach() {
    this.page = null;
  }

  receive(text) {
    let message;
    try { message = JSON.parse(text); } catch (err) { this.messages.push({ unparsed: text }); return; }
    this.messages.push(message);
    const eventId = typeof message.eventId === 'string' ? message.eventId : '';
    const payload = message.payload === undefined ? null : message.payload;
    if (eventId === '__juce__invoke') { this.invoke(payload); return; }
    // The drag script's message: the editor runs beginMidiDrag and sends no answer.
    if (eventId === '__twk_midi_drag') { this.calls.push({ name: 'beginMidiDrag', params: [], resultId: null }); return; }
    const relay = RELAYS.find((r) => relayEventId(r) === eventId);
    if (relay) this.relayMessage(relay, payload);
  }

  invoke(payload) {
    const name = payload && typeof payload.name === 'string' ? payload.name : '';
    const params = payload && Array.isArray(payload.params) ? payload.params : [];
    const resultId = payload && payload.resultId !== undefined ? payload.resultId : null;
    const call = { name, params, resultId };
    this.calls.push(call);
    const answer = this.answer(name, params);
    if (answer === HOLD) { this.held.push(call); return; }
    this.complete(resultId, answer);
  }

  answer(name, params) {
    if (Object.prototype.hasOwnProperty.call(this.answers, name)) {
      const a = this.answers[name];
      return typeof a === 'function' ? a(...params) : a;
    }
    if (!NATIVE_FUNCTIONS.includes(name) || name === 'checkForUpdatesManual') return null;
    const ks = this.keyswitchFunction(name, params);
    if (ks !== undefined) return ks;
    const preset = this.presetFunction(name, params);
    if (preset !== undefined) return preset;
    switch (name) {
      case 'getUIState': return { ...this.ui };
      case 'getMidiLearnAssignment': return -1;
      case 'getUpdateInfo': return { available: false, url: '', version: '' };
      case 'audioMidiSettings': return null;
      case 'showAudioMidiSettings': return false;
      default: return true;
    }
  }

  // The keyswitch object the editor answers and sends.
  keyswitchValue() {
    return { count: this.ks.count, styles: this.ks.styles.slice(), names: STYLE_NAMES.slice(), shortNames: KS_SHORT_NAMES.slice(), layouts: Object.keys(this.ks.layouts) };
  }

  keyswitchChanged() {
    const value = this.keyswitchValue();
    this.emit('keyswitchLayoutChanged', value);
    return value;
  }

  // The keyswitch functions: an answer, or undefined for another name.
  keyswitchFunction(name, params) {
    const [a, b] = params;
    switch (name) {
      case 'getKeyswitchLayout': return this.keyswitchValue();
      case 'setKeyswitchLayout': {
        if (params.length < 2 || !Array.isArray(b)) return false;
        b.slice(0, 12).forEach((v, i) => { this.ks.styles[i] = Math.min(Math.max(toInt(v), 0), 15); });
        this.ks.count = Math.min(Math.max(toInt(a), 1), 12);
        return this.keyswitchChanged();
      }
      case 'saveKeyswitchLayout': {
        if (blank(a)) return false;
        // The data folder cleans the name, and the answer names the file written.
        const name = a.trim().replace(/[/\\:*?"<>|]/g, '_');
        this.ks.layouts[name] = { count: this.ks.count, styles: this.ks.styles.slice() };
        this.keyswitchChanged();
        return name;
      }
      case 'loadKeyswitchLayout': {
        if (typeof a !== 'string') return false;
        const saved = this.ks.layouts[a];
        if (saved) { this.ks.count = saved.count; this.ks.styles = saved.styles.slice(); }
        this.keyswitchChanged();
        return !!saved;
      }
      case 'deleteKeyswitchLayout': {
        if (typeof a !== 'string') return false;
        const had = Object.prototype.hasOwnProperty.call(this.ks.layouts, a);
        delete this.ks.layouts[a];
        this.keyswitchChanged();
        return had;
      }
      case 'resetKeyswitchLayout':
        this.ks.count = 12;
        this.ks.styles = DEFAULT_KS_STYLES.slice();
        return this.keyswitchChanged();
      default: return undefined;
    }
  }

  // The preset functions that change the folder or the current preset, with their events.
  presetFunction(name, params) {
    const [a] = params;
    switch (name) {
      case 'getPresets': return this.presets.slice();
      case 'getCurrentPreset': return this.currentPreset;
      case 'savePreset':
        if (blank(a)) return false;
        if (!this.presets.includes(a)) this.presets.push(a);
        this.currentPreset = a;
        this.emit('presetListChanged', this.presets.slice());
        this.emit('currentPresetChanged', a);
        return true;
      case 'deletePreset': {
        const at = this.presets.indexOf(a);
        if (at < 0) return false;
        this.presets.splice(at, 1);
        this.emit('presetListChanged', this.presets.slice());
        return true;
      }
      case 'loadPreset':
      case 'setDefaultPreset':
        if (!this.presets.includes(a)) return false;
        this.currentPreset = a;
        this.emit('currentPresetChanged', a);
        return true;
      case 'factoryReset':
        this.presets = FACTORY_PRESETS.slice();
        this.currentPreset = 'Factory Default';
        this.emit('presetListChanged', this.presets.slice());
        this.emit('currentPresetChanged', this.currentPreset);
        return true;
      default: return undefined;
    }
  }

  complete(promiseId, result) {
    return this.emit('__juce__complete', { promiseId, result: result === undefined ? null : result });
  }

  relayMessage(relay, payload) {
    const type = payload && typeof payload.eventType === 'string' ? payload.eventType : '';
    if (type === 'requestInitialUpdate' && this.autoRelays) {
      this.sendProperties(relay.name);
      this.sendValue(relay.name);
    } else if (type === 'valueChanged') {
      const plain = plainFromPage(relay, payload.value);
      if (plain !== undefined) this.plain[relay.param] = plain;
    }
  }

  relay(name) {
    const relay = RELAYS.find((r) => r.name === name);
    if (!relay) throw new Error('no relay ' + name);
    return relay;
  }

  sendProperties(name, override = {}) {
    const relay = this.relay(name);
    return this.emit(relayEventId(relay), { eventType: 'propertiesChanged', ...relayProperties(relay), ...override });
  }

  // Sends a relay value; without one, the engine's present value of that relay.
  sendValue(name, value) {
    const relay = this.relay(name);
    const v = value === undefined ? relayValue(relay, this.plain[relay.param]) : value;
    return this.emit(relayEventId(relay), { eventType: 'valueChanged', value: v });
  }

  // Sends one event, as the native side does: by evaluating its script text in the page.
  emit(eventId, payload) {
    const script = emitScript(eventId, payload);
    const page = this.page;
    if (!page) return this.queue;
    this.queue = this.queue.then(() => page.evaluate(script)).catch(() => {});
    return this.queue;
  }

  // Waits until what the page posted so far has arrived here and every event sent
  // so far (answers included) has reached the page.
  async settled() {
    let last;
    do {
      if (this.page) await this.page.evaluate('0').catch(() => {});
      last = this.queue;
      await last;
    } while (last !== this.queue);
  }

  // The messages the page sent on one relay (their payloads).
  relayPayloads(name) {
    const id = relayEventId(this.relay(name));
    return this.messages.filter((m) => m.eventId === id).map((m) => m.payload);
  }

  // The values the page sent on one relay, in order.
  sentValues(name) {
    return this.relayPayloads(name).filter((p) => p && p.eventType === 'valueChanged').map((p) => p.value);
  }

  // The event types the page sent on one relay, in order.
  sentTypes(name) {
    return this.relayPayloads(name).map((p) => (p ? p.eventType : undefined));
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }

  // Forgets what was recorded so far.
  clear() {
    this.messages.length = 0;
    this.calls.length = 0;
  }

  async waitForCall(name, timeout = 10000) {
    const until = Date.now() + timeout;
    while (Date.now() < until) {
      const found = this.callsOf(name);
      if (found.length > 0) return found[found.length - 1];
      await new Promise((r) => setTimeout(r, 10));
    }
    throw new Error('the page never called ' + name);
  }
}
