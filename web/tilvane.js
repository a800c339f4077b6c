// tilvane.js: the page side of tilvane. Include it before the page's own
// scripts. It offers
//
//   tilvane.request(name, ...args)  a Promise of the handler's reply text
//   tilvane.register(name, fn)      a function native code may call
//
// and works the same whether the page is shown in the desktop window or
// served to a browser. Native calls arrive through window.ui.callFunction;
// desktop replies through window.ui.applyResponse / window.ui.rejectResponse.
(function (global) {
  'use strict';

  const ui = (global.ui = global.ui || {});
  // The desktop window adds `call` and `alert` to this same object when the
  // document starts; nothing here may replace them.
  const tilvane = (global.tilvane = global.tilvane || {});

  class TilvaneError extends Error {
    constructor(message, status) {
      super(message);
      this.name = 'TilvaneError';
      this.status = status;
    }
  }

  const pageFunctions = new Map();

  ui.callFunction = function (name, ...args) {
    const fn = pageFunctions.get(name) || (typeof global[name] === 'function' ? global[name] : null);
    if (!fn) {
      console.warn(`tilvane: native code called "${name}", which the page does not offer`);
      return undefined;
    }
    return fn(...args);
  };

  // The desktop window gives each document of the app window.external.invoke
  // before any page script runs; browsers have no such function.
  function isDesktop() {
    return typeof (global.external && global.external.invoke) === 'function';
  }

  // Desktop mode: tilvane.call(jsonText), answered by request number.

  const pending = new Map();
  let nextRequestId = 1;
  const bridgeWaitMs = 10000;

  function settle(requestId, action) {
    const request = pending.get(requestId);
    if (!request) return;
    pending.delete(requestId);
    action(request);
  }

  // The window hands the reply over byte by byte (one character per UTF-8
  // byte); turn it back into the text the handler returned.
  function fromUtf8Bytes(text) {
    if (!/[\x80-\xff]/.test(text) || /[^\x00-\xff]/.test(text)) return text;
    return new TextDecoder('utf-8').decode(Uint8Array.from(text, (c) => c.charCodeAt(0)));
  }

  ui.applyResponse = (requestId, replyText) =>
    settle(requestId, (r) => r.resolve(fromUtf8Bytes(String(replyText))));
  ui.rejectResponse = (requestId) =>
    settle(requestId, (r) => r.reject(new TilvaneError(`request "${r.name}" failed`)));

  // The bridge is bound after the page has loaded, so early requests wait.
  function desktopBridge() {
    if (typeof tilvane.call === 'function') return Promise.resolve();
    return new Promise((resolve, reject) => {
      const started = Date.now();
      const poll = () => {
        if (typeof tilvane.call === 'function') resolve();
        else if (Date.now() - started > bridgeWaitMs) reject(new TilvaneError('the desktop bridge did not appear'));
        else setTimeout(poll, 10);
      };
      poll();
    });
  }

  async function desktopRequest(name, args) {
    await desktopBridge();
    return new Promise((resolve, reject) => {
      const requestId = nextRequestId++;
      pending.set(requestId, { name, resolve, reject });
      tilvane.call(JSON.stringify({ request: name, data: args, requestId }));
    });
  }

  // Server mode: POST to a path that names no file, carrying the last token
  // the server handed out.

  let token = null;
  let tokenRequest = null;

  async function post(message) {
    const headers = {};
    if (token) headers['global-token'] = token;
    const response = await fetch(tilvane.endpoint, {
      method: 'POST',
      headers,
      body: JSON.stringify(message),
      cache: 'no-store',
    });
    const fresh = response.headers.get('global-token');
    if (fresh) token = fresh;
    return response;
  }

  async function failure(response) {
    const text = await response.text();
    let message = text;
    try {
      message = JSON.parse(text).value || text;
    } catch (e) {
      // not an error body of ours: keep the text
    }
    return new TilvaneError(message || `HTTP ${response.status}`, response.status);
  }

  function ensureToken() {
    if (token) return Promise.resolve();
    if (!tokenRequest) {
      tokenRequest = post({ request: 'getGlobalToken' })
        .then(async (response) => {
          if (!response.ok) throw await failure(response);
        })
        .finally(() => {
          tokenRequest = null;
        });
    }
    return tokenRequest;
  }

  async function serverRequest(name, args) {
    await ensureToken();
    const message = { request: name, data: args };
    let response = await post(message);
    if (response.status === 403) {
      // The ring rotated or the server restarted: one fresh token, one retry.
      token = null;
      await ensureToken();
      response = await post(message);
    }
    if (!response.ok) throw await failure(response);
    return response.text();
  }

  // Server mode: "/ws" carries native calls into the page.

  const backoffFirstMs = 250;
  const backoffMaxMs = 5000;

  function setChannelOpen(open) {
    tilvane.channelOpen = open;
    global.dispatchEvent(new CustomEvent('tilvane:channel', { detail: { open } }));
  }

  function deliver(event) {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      console.warn('tilvane: a push that is not JSON', event.data);
      return;
    }
    if (typeof message.function !== 'string' || !Array.isArray(message.args)) return;
    try {
      ui.callFunction(message.function, ...message.args);
    } catch (e) {
      console.error(`tilvane: page function "${message.function}" failed`, e);
    }
  }

  function openChannel() {
    const url = `${global.location.protocol === 'https:' ? 'wss:' : 'ws:'}//${global.location.host}/ws`;
    let delay = backoffFirstMs;
    const connect = () => {
      const socket = new WebSocket(url);
      socket.onopen = () => {
        delay = backoffFirstMs;
        setChannelOpen(true);
      };
      socket.onmessage = deliver;
      socket.onclose = () => {
        if (tilvane.channelOpen) setChannelOpen(false);
        setTimeout(connect, delay);
        delay = Math.min(delay * 2, backoffMaxMs);
      };
    };
    connect();
  }

  tilvane.endpoint = tilvane.endpoint || '/api';
  tilvane.channelOpen = false;
  tilvane.TilvaneError = TilvaneError;
  tilvane.register = (name, fn) => {
    pageFunctions.set(name, fn);
  };
  tilvane.request = (name, ...args) =>
    isDesktop() ? desktopRequest(name, args) : serverRequest(name, args);

  if (!isDesktop() && /^https?:$/.test(global.location.protocol)) openChannel();
})(window);
