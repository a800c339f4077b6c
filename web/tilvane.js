// tilvane.js: the page side of tilvane. Include it before the page's own
// scripts. It offers
//
//   tilvane.request(name, ...args)           a Promise of the handler's reply text
//   tilvane.request(name, ...args, options)  the same with { onProgress, signal, timeout }
//   tilvane.options({ ... })                 marks an object as options (needed for { timeout } alone)
//   tilvane.register(name, fn)               a function native code may call
//
// and works the same whether the page is shown in the desktop window or
// served to a browser. A failed request rejects with a tilvane.TilvaneError
// carrying `kind` ("unknown", "denied", "handler", "internal", "cancelled",
// "timeout"), `message` and, in server mode, the HTTP `status`.
//
// Native calls arrive through window.ui.callFunction; desktop replies through
// window.ui.applyResponse / window.ui.rejectResponse, with progress through
// window.ui.progressResponse and the failure's detail through
// window.ui.rejectDetail just before its rejectResponse.
//
// In server mode requests go over the "/ws" channel once it is open and the
// server has accepted the page's token on it; until then, and while it is
// reconnecting, they are POSTed (and get no progress: an HTTP answer has no
// room for it). A request that asks for progress or may be cancelled, made
// while the channel is being opened, waits for it up to tilvane.channelWaitMs
// before it is POSTed. tilvane.ready settles once requests have a way to go.
// A request in flight on a channel that closes is rejected and never sent
// again: it may have reached its handler, and handlers are not assumed to be
// safe to run twice. Its kind is "cancelled" when the server said it was
// stopping, "internal" otherwise.
(function (global) {
  'use strict';

  const ui = (global.ui = global.ui || {});
  // The desktop window adds `call` and `alert` to this same object when the
  // document starts; nothing here may replace them.
  const tilvane = (global.tilvane = global.tilvane || {});

  const kinds = ['unknown', 'denied', 'handler', 'internal', 'cancelled', 'timeout'];
  // How the server answers each kind over HTTP.
  const statusOfKind = { unknown: 404, denied: 403, handler: 500, internal: 500, cancelled: 503, timeout: 504 };

  function kindOfStatus(status) {
    switch (status) {
      case 404: return 'unknown';
      case 403: return 'denied';
      case 500: return 'handler';
      case 503: return 'cancelled';
      case 504: return 'timeout';
      default: return 'internal';
    }
  }

  class TilvaneError extends Error {
    // new TilvaneError(message, kind, status); (message, status) is the
    // older form and takes the kind from the status.
    constructor(message, kind, status) {
      super(message);
      if (typeof kind === 'number') {
        status = kind;
        kind = undefined;
      }
      this.name = 'TilvaneError';
      this.kind = kinds.includes(kind) ? kind : kindOfStatus(status);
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

  // Options: JSON data can hold neither a function nor an AbortSignal, so a
  // last argument with one of those and nothing but option keys cannot be
  // data. { timeout } alone can, and counts only when tilvane.options made it.

  const optionKeys = ['onProgress', 'signal', 'timeout'];
  const markedOptions = new WeakSet();

  function isSignal(value) {
    return typeof AbortSignal === 'function' && value instanceof AbortSignal;
  }

  function checkOptions(options) {
    for (const key of Object.keys(options))
      if (!optionKeys.includes(key)) throw new TypeError(`tilvane: unknown request option "${key}"`);
    if (options.onProgress !== undefined && typeof options.onProgress !== 'function')
      throw new TypeError('tilvane: onProgress must be a function');
    if (options.signal !== undefined && !isSignal(options.signal))
      throw new TypeError('tilvane: signal must be an AbortSignal');
    if (options.timeout !== undefined && !(typeof options.timeout === 'number' && options.timeout > 0))
      throw new TypeError('tilvane: timeout must be a positive number of milliseconds');
  }

  function isOptions(value) {
    if (value === null || typeof value !== 'object') return false;
    if (markedOptions.has(value)) return true;
    const keys = Object.keys(value);
    if (keys.length === 0 || !keys.every((key) => optionKeys.includes(key))) return false;
    return typeof value.onProgress === 'function' || isSignal(value.signal);
  }

  tilvane.options = (options) => {
    checkOptions(options);
    const marked = Object.freeze({ ...options });
    markedOptions.add(marked);
    return marked;
  };

  // What a request sends, checked before anything is sent: a mistake in the
  // call rejects at once instead of leaving a message nobody answers.

  function callProblem(name) {
    if (typeof name !== 'string' || name === '')
      return `tilvane.request needs the name of a request as its first argument, not ${
        name === '' ? 'an empty string' : typeof name}`;
    return null;
  }

  // The arguments as the JSON text of the "data" array; throws the reason
  // when they have no JSON form (a BigInt, a cycle).
  function dataText(name, args) {
    try {
      return JSON.stringify(args);
    } catch (e) {
      throw new Error(`request "${name}" was not sent: its arguments have no JSON form (${e.message})`);
    }
  }

  function messageText(name, data, requestId) {
    const id = requestId === undefined ? '' : `,"requestId":${requestId}`;
    return `{"request":${JSON.stringify(name)},"data":${data}${id}}`;
  }

  // One request of either transport, from its call until it settles.

  const pending = new Map();
  let nextRequestId = 1;

  function openRequest(name, options, serverMode) {
    let resolve, reject;
    const promise = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    const request = {
      id: nextRequestId++,
      name,
      done: false,
      detail: null,
      // Set by the transport once the request is on its way: tells the other
      // side that nobody waits for it any more.
      sendCancel: null,
      cleanups: [],
    };
    request.error = (message, kind, status) =>
      new TilvaneError(message, kind, serverMode ? status || statusOfKind[kind] : undefined);
    request.settle = (ok, value) => {
      if (request.done) return;
      request.done = true;
      pending.delete(request.id);
      for (const cleanup of request.cleanups) cleanup();
      (ok ? resolve : reject)(value);
    };
    request.progress = (value) => {
      if (request.done || !options.onProgress) return;
      try {
        options.onProgress(value);
      } catch (e) {
        console.error(`tilvane: onProgress of request "${name}" failed`, e);
      }
    };
    request.giveUp = (kind, message) => {
      if (request.done) return;
      const sendCancel = request.sendCancel;
      request.settle(false, request.error(message, kind));
      if (!sendCancel) return;
      try {
        sendCancel();
      } catch (e) {
        // the transport is gone: nothing runs on the other side to cancel
      }
    };
    pending.set(request.id, request);

    const { signal, timeout } = options;
    if (signal) {
      const onAbort = () => request.giveUp('cancelled', `request "${name}" was cancelled`);
      if (signal.aborted) onAbort();
      else {
        signal.addEventListener('abort', onAbort, { once: true });
        request.cleanups.push(() => signal.removeEventListener('abort', onAbort));
      }
    }
    if (timeout && !request.done) {
      const timer = setTimeout(
        () => request.giveUp('timeout', `request "${name}" got no answer within ${timeout} ms`),
        timeout,
      );
      request.cleanups.push(() => clearTimeout(timer));
    }
    return { request, promise };
  }

  // Desktop mode: tilvane.call(jsonText), answered by request number.

  const bridgeWaitMs = 10000;

  // The window hands the reply over byte by byte (one character per UTF-8
  // byte); turn it back into the text the handler returned.
  function fromUtf8Bytes(text) {
    if (!/[\x80-\xff]/.test(text) || /[^\x00-\xff]/.test(text)) return text;
    return new TextDecoder('utf-8').decode(Uint8Array.from(text, (c) => c.charCodeAt(0)));
  }

  ui.applyResponse = (requestId, replyText) =>
    pending.get(requestId)?.settle(true, fromUtf8Bytes(String(replyText)));
  ui.progressResponse = (requestId, value) => pending.get(requestId)?.progress(value);
  ui.rejectDetail = (requestId, detail) => {
    const request = pending.get(requestId);
    if (request && detail && typeof detail === 'object') request.detail = detail;
  };
  ui.rejectResponse = (requestId) => {
    const request = pending.get(requestId);
    if (!request) return;
    const detail = request.detail || {};
    // Without a detail (a window of an older library) only the name is known.
    const message =
      typeof detail.message === 'string' && detail.message ? detail.message : `request "${request.name}" failed`;
    request.settle(false, request.error(message, kinds.includes(detail.kind) ? detail.kind : 'handler'));
  };

  // The bridge is bound after the page has loaded, so early requests wait:
  // all on one wait, so that they leave in the order they were made (each
  // polling on its own, whichever poll came first sent first).
  let bridgeWait = null;

  function desktopBridge() {
    if (bridgeWait) return bridgeWait;
    if (typeof tilvane.call === 'function') return Promise.resolve();
    bridgeWait = new Promise((resolve, reject) => {
      const started = Date.now();
      const poll = () => {
        if (typeof tilvane.call === 'function') resolve();
        else if (Date.now() - started > bridgeWaitMs) reject(new Error('the desktop bridge did not appear'));
        else setTimeout(poll, 10);
      };
      poll();
    });
    const ended = () => {
      bridgeWait = null;
    };
    bridgeWait.then(ended, ended);
    return bridgeWait;
  }

  function desktopRequest(name, data, options) {
    const { request, promise } = openRequest(name, options, false);
    desktopBridge()
      .then(() => {
        if (request.done) return;
        request.sendCancel = () => tilvane.call(JSON.stringify({ cancel: request.id }));
        tilvane.call(messageText(name, data, request.id));
      })
      .catch((e) => request.settle(false, request.error(`request "${name}" was not sent: ${e.message}`, 'internal')));
    return promise;
  }

  // Server mode, POST: to a path that names no file, carrying the last token
  // the server handed out.

  let token = null;
  let tokenRequest = null;

  async function post(body, signal) {
    const headers = {};
    if (token) headers['global-token'] = token;
    const response = await fetch(tilvane.endpoint, {
      method: 'POST',
      headers,
      body,
      cache: 'no-store',
      signal,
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
    // The body has no room for the kind: the status tells all but a request
    // the library could not read from a handler's failure.
    let kind = kindOfStatus(response.status);
    if (message === "request doesn't contain valid json") kind = 'internal';
    return new TilvaneError(message || `HTTP ${response.status}`, kind, response.status);
  }

  function ensureToken() {
    if (token) return Promise.resolve();
    if (!tokenRequest) {
      tokenRequest = post('{"request":"getGlobalToken"}')
        .then(async (response) => {
          if (!response.ok) throw await failure(response);
        })
        .finally(() => {
          tokenRequest = null;
        });
    }
    return tokenRequest;
  }

  async function postRequest(request, name, data) {
    // Aborting the fetch hangs up, and the server cancels the handler.
    const controller = new AbortController();
    request.sendCancel = () => controller.abort();
    try {
      await ensureToken();
      if (request.done) return;
      const message = messageText(name, data);
      let response = await post(message, controller.signal);
      if (response.status === 403) {
        // The ring rotated or the server restarted: one fresh token, one retry.
        token = null;
        await ensureToken();
        if (request.done) return;
        response = await post(message, controller.signal);
      }
      if (!response.ok) request.settle(false, await failure(response));
      else request.settle(true, await response.text());
    } catch (e) {
      if (request.done) return;
      request.settle(false, e instanceof TilvaneError ? e
        : request.error(`request "${name}" could not reach the server: ${e.message}`, 'internal'));
    }
  }

  // Server mode, "/ws": native calls into the page and, once the server has
  // accepted the page's token on it, requests.

  const backoffFirstMs = 250;
  const backoffMaxMs = 5000;
  // The close code a server sends when it stops.
  const goingAway = 1001;
  let channel = null;  // the open socket
  let channelReady = false;  // it carries requests
  // While a socket is being opened and authorised: settles with whether it
  // came to carry requests.
  let attempt = null;

  // channelOpen, channelReady and the event always say the same.
  function setChannel(open, ready) {
    if (tilvane.channelOpen === open && channelReady === ready) return;
    tilvane.channelOpen = open;
    channelReady = ready;
    tilvane.channelReady = ready;
    global.dispatchEvent(new CustomEvent('tilvane:channel', { detail: { open, ready } }));
  }

  function beginAttempt() {
    let settle;
    const promise = new Promise((resolve) => {
      settle = resolve;
    });
    attempt = { promise, settle, waitedOut: false };
  }

  function endAttempt(ready) {
    if (!attempt) return;
    attempt.settle(ready);
    attempt = null;
  }

  // Whether a request should wait for the socket being opened: once one wait
  // for this socket ran out, the next request does not wait again.
  function worthWaiting() {
    return attempt !== null && !attempt.waitedOut;
  }

  // Whether requests go over the channel, after waiting a bounded time for
  // the socket being opened, if one is.
  function channelAfterWait() {
    if (!worthWaiting()) return Promise.resolve(channelReady);
    const current = attempt;
    let timer;
    const waited = new Promise((resolve) => {
      timer = setTimeout(() => {
        current.waitedOut = true;
        resolve(channelReady);
      }, tilvane.channelWaitMs);
    });
    return Promise.race([current.promise, waited]).finally(() => clearTimeout(timer));
  }

  function channelCarries() {
    return channelReady && channel !== null && channel.readyState === WebSocket.OPEN;
  }

  function sendOverChannel(request, name, data) {
    const socket = channel;
    request.socket = socket;
    request.sendCancel = () => {
      if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ cancel: request.id }));
    };
    socket.send(messageText(name, data, request.id));
  }

  function answer(message) {
    if (typeof message.token === 'string') token = message.token;
    const request = pending.get(message.requestId);
    if (!request) return;  // cancelled or timed out here: the answer came late
    if ('progress' in message) request.progress(message.progress);
    else if ('result' in message) request.settle(true, String(message.result));
    else if (message.error && typeof message.error === 'object') {
      const { kind, message: text, status } = message.error;
      request.settle(false, request.error(typeof text === 'string' && text ? text : `request "${request.name}" failed`,
        kinds.includes(kind) ? kind : kindOfStatus(status), typeof status === 'number' ? status : undefined));
    }
  }

  function callPageFunction(message) {
    if (typeof message.function !== 'string' || !Array.isArray(message.args)) return;
    try {
      ui.callFunction(message.function, ...message.args);
    } catch (e) {
      console.error(`tilvane: page function "${message.function}" failed`, e);
    }
  }

  function becomeReady(socket) {
    if (socket !== channel) return;
    setChannel(true, true);
    endAttempt(true);
  }

  // The channel carries requests once the server has accepted this page's
  // token on it, or when it asks for none.
  async function authorise(socket) {
    const { request, promise } = openRequest('getGlobalToken', {}, true);
    request.socket = socket;
    socket.send(messageText('getGlobalToken', '[]', request.id));
    let needsToken = true;
    try {
      needsToken = JSON.parse(await promise).useGlobalToken !== false;
    } catch (e) {
      endAttempt(false);  // the channel closed, or a server without requests on it: POST serves
      return;
    }
    if (socket !== channel) return;
    if (!needsToken) becomeReady(socket);
    else if (token) socket.send(JSON.stringify({ auth: token }));
    else endAttempt(false);
  }

  function onChannelMessage(socket, event) {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      console.warn('tilvane: a message that is not JSON', event.data);
      return;
    }
    if (message === null || typeof message !== 'object') return;
    if ('requestId' in message) answer(message);
    else if ('auth' in message) {
      if (socket !== channel) return;
      if (message.auth === 'ok') becomeReady(socket);
      else {
        console.warn('tilvane: the server did not accept the token on /ws; requests go by POST');
        endAttempt(false);
      }
    } else callPageFunction(message);
  }

  // What a request still in flight on a socket that closed is told.
  function closedError(request, event) {
    if (event.code === goingAway)
      return request.error(`request "${request.name}" was cancelled: the server stopped before it was answered`,
        'cancelled');
    return request.error(`request "${request.name}" was not answered: the connection to the server closed`,
      'internal');
  }

  function openChannel() {
    const url = `${global.location.protocol === 'https:' ? 'wss:' : 'ws:'}//${global.location.host}/ws`;
    let delay = backoffFirstMs;
    const connect = () => {
      beginAttempt();
      const socket = new WebSocket(url);
      socket.onopen = () => {
        delay = backoffFirstMs;
        channel = socket;
        setChannel(true, false);
        authorise(socket);
      };
      socket.onmessage = (event) => onChannelMessage(socket, event);
      socket.onclose = (event) => {
        if (channel === socket) {
          channel = null;
          setChannel(false, false);
        }
        endAttempt(false);
        for (const request of [...pending.values()])
          if (request.socket === socket) request.settle(false, closedError(request, event));
        setTimeout(connect, delay);
        delay = Math.min(delay * 2, backoffMaxMs);
      };
    };
    connect();
  }

  function serverRequest(name, data, options) {
    const { request, promise } = openRequest(name, options, true);
    if (request.done) return promise;
    const send = () => {
      if (request.done) return;
      if (channelCarries()) sendOverChannel(request, name, data);
      else postRequest(request, name, data);
    };
    // Only the socket carries progress, and a cancel without a hang-up.
    const wantsChannel = Boolean(options.onProgress || options.signal || options.timeout);
    if (wantsChannel && !channelCarries() && worthWaiting()) channelAfterWait().then(send);
    else send();
    return promise;
  }

  tilvane.endpoint = tilvane.endpoint || '/api';
  if (!(typeof tilvane.channelWaitMs === 'number' && tilvane.channelWaitMs >= 0)) tilvane.channelWaitMs = 2000;
  tilvane.channelOpen = false;
  tilvane.channelReady = false;
  tilvane.TilvaneError = TilvaneError;
  tilvane.register = (name, fn) => {
    pageFunctions.set(name, fn);
  };
  tilvane.request = (name, ...args) => {
    let options = {};
    if (args.length > 0 && isOptions(args[args.length - 1])) {
      options = args.pop();
      try {
        checkOptions(options);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    const desktop = isDesktop();
    let data;
    try {
      const problem = callProblem(name);
      if (problem) throw new Error(problem);
      data = dataText(name, args);
    } catch (e) {
      return Promise.reject(new TilvaneError(e.message, 'internal', desktop ? undefined : statusOfKind.internal));
    }
    return desktop ? desktopRequest(name, data, options) : serverRequest(name, data, options);
  };

  // Settles with the way requests go once they have one: "window" when the
  // desktop bridge is there, "ws" when the channel carries them, "post" when
  // the first socket failed or did not come within channelWaitMs.
  function whenReady() {
    if (isDesktop())
      return desktopBridge().then(() => 'window', (e) => {
        throw new TilvaneError(e.message, 'internal');
      });
    if (!/^https?:$/.test(global.location.protocol)) return Promise.resolve('post');
    openChannel();
    return channelAfterWait().then((ready) => (ready ? 'ws' : 'post'));
  }

  tilvane.ready = whenReady();
  tilvane.ready.catch(() => {});  // rejected only in a window whose bridge never came: request() says so too
})(window);
