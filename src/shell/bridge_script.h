// The script injected at the start of the main window's page: window.__TESSARY__ and the focus report that
// keeps menu shortcuts away from the page's text fields.
#pragma once

namespace tessary::shell {

// Turns the page's invoke and plugin calls into JSON messages, each under a new id whose promise
// waits in pending until _answer settles it; an answer for an unknown or settled id is dropped.
// The leading check makes a second run, or a page without the tessary message handler, do nothing.
// listen wraps fn in an entry of its own, so registering one function twice yields two calls, and
// each returned function removes just its own entry. _event walks a copy of the listeners, so one
// may remove itself meanwhile, and one that throws is logged without stopping the rest.
inline constexpr const char* kBridgeScript = R"js((() => {
  if (window.__TESSARY__ || !window.webkit || !window.webkit.messageHandlers.tessary) return;
  const handler = window.webkit.messageHandlers.tessary;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const call = (message) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    message.id = id;
    post(message);
  });
  const textTypes = ['text', 'search', 'email', 'url', 'tel', 'password', 'number', 'date', 'datetime-local',
                     'month', 'time', 'week', ''];
  const editable = (el) => !!el && (el.isContentEditable || el.tagName === 'TEXTAREA' ||
      (el.tagName === 'INPUT' && textTypes.includes((el.getAttribute('type') || '').toLowerCase())));
  document.addEventListener('focusin', (e) => post({ kind: 'focus', editable: editable(e.target) }), true);
  document.addEventListener('focusout', (e) => post({ kind: 'focus', editable: editable(e.relatedTarget) }), true);
  Object.defineProperty(window, '__TESSARY__', { value: Object.freeze({
    invoke: (command, args) => call({ kind: 'invoke', command: String(command), args: args ?? {} }),
    plugin: (plugin, operation, args) =>
      call({ kind: 'plugin', plugin: String(plugin), operation: String(operation), args: args ?? {} }),
    listen: (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (message) => fn(message);
      listeners.get(event).add(entry);
      return Promise.resolve(() => { listeners.get(event).delete(entry); });
    },
    _answer: (id, ok, value) => {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    _event: (event, payload) => {
      for (const fn of [...(listeners.get(event) || [])]) {
        try { fn({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  }) });
})();)js";

}  // namespace tessary::shell
