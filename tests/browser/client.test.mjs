// tilvane.js on its own terms: a call that cannot be sent is refused at once,
// requests made while the page loads wait (bounded) for the socket when they
// need it, and what the page is told about the channel is consistent.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { newPage as newPageOf, startDemo, stopDemo } from './support.mjs';

let browser;
let server;
let port;

before(async () => {
  ({ port, server, browser } = await startDemo());
});
after(() => stopDemo({ browser, server }));

// The native side of a desktop window, answering every request with its data.
function fakeWindow() {
  window.external = { invoke() {} };
  window.sentToNative = [];
  window.tilvane = {
    call(text) {
      const message = JSON.parse(text);
      window.sentToNative.push(message);
      if (message.requestId) setTimeout(() => window.ui.applyResponse(message.requestId, JSON.stringify(message.data)));
    },
  };
}

// Counts what leaves the page, by POST and over /ws; `socket` says what the
// page's /ws meets: the server, a socket that closes at once, or one that
// opens but never answers.
async function openPage({ socket = 'server', path = '/', desktop = false, beforeScript, waitMs } = {}) {
  const { context, page } = await newPageOf(browser);
  const sent = { posted: [], overSocket: [] };
  page.on('request', (r) => {
    if (r.method() === 'POST') sent.posted.push(JSON.parse(r.postData()).request);
  });
  page.on('websocket', (ws) =>
    ws.on('framesent', ({ payload }) => {
      const message = JSON.parse(payload);
      if ('request' in message) sent.overSocket.push(message.request);
    }));
  if (socket === 'closes') await page.routeWebSocket(/\/ws$/, (ws) => ws.close());
  if (socket === 'silent') await page.routeWebSocket(/\/ws$/, () => {});
  if (desktop) await page.addInitScript(fakeWindow);
  if (beforeScript) await page.addInitScript(beforeScript, waitMs);
  await page.goto(`http://localhost:${port}${path}`);
  return { context, page, sent };
}

describe('a call that cannot be sent', () => {
  const cyclic = "(() => { const a = {}; a.self = a; return tilvane.request('echoAndModify', a); })()";
  const noJson = /^request "echoAndModify" was not sent: its arguments have no JSON form \(.+\)$/s;
  const cases = [
    ['tilvane.request()', /^tilvane.request needs the name of a request as its first argument, not undefined$/],
    ["tilvane.request('')", /^tilvane.request needs the name of a request as its first argument, not an empty string$/],
    ['tilvane.request(42)', /^tilvane.request needs the name of a request as its first argument, not number$/],
    ["tilvane.request('echoAndModify', 10n)", noJson],
    ["tilvane.request('echoAndModify', { big: [1n] }, { onProgress() {} })", noJson],
    [cyclic, noJson],
  ];

  // Each call must return a promise (not throw) that rejects without delay.
  const outcomes = (page) =>
    page.evaluate(async (calls) => {
      const results = [];
      for (const call of calls) {
        let promise;
        try {
          promise = eval(call);
        } catch (e) {
          results.push({ threw: `${e.name}: ${e.message}` });
          continue;
        }
        const late = new Promise((resolve) => setTimeout(() => resolve({ pending: true }), 1000));
        results.push(await Promise.race([promise.then((reply) => ({ resolved: reply }), (e) => ({
          isTilvaneError: e instanceof window.tilvane.TilvaneError, kind: e.kind, message: e.message, status: e.status,
        })), late]));
      }
      return results;
    }, cases.map(([call]) => call));

  for (const mode of ['window', 'ws', 'post']) {
    test(`rejects with a TilvaneError at once and sends nothing (${mode})`, async () => {
      const { context, page, sent } = await openPage({ desktop: mode === 'window', socket: mode === 'post' ? 'closes' : 'server' });
      try {
        if (mode === 'ws') await page.waitForFunction(() => window.tilvane.channelReady === true);
        const results = await outcomes(page);
        cases.forEach(([call, message], i) => {
          const { message: text, ...rest } = results[i];
          assert.deepEqual(rest, { isTilvaneError: true, kind: 'internal', status: mode === 'window' ? undefined : 500 }, call);
          assert.match(text, message, call);
        });
        const toNative = mode === 'window' ? await page.evaluate(() => window.sentToNative) : [];
        assert.deepEqual(toNative, []);
        assert.deepEqual(sent.posted.filter((name) => name !== 'getGlobalToken'), []);
        assert.deepEqual(sent.overSocket.filter((name) => name !== 'getGlobalToken'), []);
      } finally {
        await context.close();
      }
    });
  }
});

describe('a request made while the page loads', () => {
  const cases = [
    // socket, what the page sees, how the progress request went
    ['server', [{ step: 1 }, { step: 2 }, { step: 3 }, 'finished'], 'ws'],
    // Without a socket that carries requests, it is POSTed and gets no progress.
    ['closes', ['finished'], 'post'],
    ['silent', ['finished'], 'post'],
  ];
  for (const [socket, seen, way] of cases) {
    test(`waits for the socket when it asks for progress (socket: ${socket})`, async () => {
      const { context, page, sent } = await openPage({
        socket,
        path: '/loading.html',
        // Long enough for a real socket on a busy machine, short for the others.
        beforeScript: (waitMs) => {
          window.tilvane = { channelWaitMs: waitMs };
        },
        waitMs: socket === 'server' ? 10000 : 300,
      });
      try {
        assert.deepEqual(await page.evaluate(() => window.finished), seen);
        // One without options never waits: the socket cannot be open yet.
        assert.equal(await page.evaluate(() => window.plain), "'at load' modified by back-end");
        assert.deepEqual(sent.posted.filter((name) => name === 'progress').length, way === 'post' ? 1 : 0);
        assert.deepEqual(sent.overSocket.filter((name) => name === 'progress').length, way === 'ws' ? 1 : 0);
        assert.equal(await page.evaluate(() => window.tilvane.ready), way);
      } finally {
        await context.close();
      }
    });
  }
});

describe('what the page is told about the channel', () => {
  // Each event, with what channelOpen and channelReady said as it came.
  const recordEvents = () => {
    window.channelEvents = [];
    window.addEventListener('tilvane:channel', (event) =>
      window.channelEvents.push({ detail: event.detail, open: window.tilvane.channelOpen, ready: window.tilvane.channelReady }));
  };

  test('the event and channelReady agree, and tilvane.ready settles when requests use the socket', async () => {
    const { context, page, sent } = await openPage({ beforeScript: recordEvents });
    try {
      const atReady = await page.evaluate(async () => {
        const way = await window.tilvane.ready;
        return { way, ready: window.tilvane.channelReady, reply: await window.tilvane.request('echoAndModify', 'now') };
      });
      assert.deepEqual(atReady, { way: 'ws', ready: true, reply: "'now' modified by back-end" });
      assert.deepEqual(sent.overSocket, ['getGlobalToken', 'echoAndModify']);
      assert.deepEqual(await page.evaluate(() => window.channelEvents), [
        { detail: { open: true, ready: false }, open: true, ready: false },
        { detail: { open: true, ready: true }, open: true, ready: true },
      ]);
    } finally {
      await context.close();
    }
  });

  for (const [socket, way] of [['closes', 'post'], ['silent', 'post']]) {
    test(`tilvane.ready settles as "${way}" when the socket does not come (socket: ${socket})`, async () => {
      const { context, page } = await openPage({
        socket,
        beforeScript: (waitMs) => {
          window.tilvane = { channelWaitMs: waitMs };
        },
        waitMs: 300,
      });
      try {
        assert.equal(await page.evaluate(() => window.tilvane.ready), way);
        assert.equal(await page.evaluate(() => window.tilvane.channelReady), false);
        // Once waited out, a socket is not waited for again: with a wait far
        // past the test's own bound, the request still goes by POST at once.
        const reply = await page.evaluate(() => {
          window.tilvane.channelWaitMs = 600000;
          const bound = new Promise((resolve) => setTimeout(() => resolve('still waiting'), 5000));
          return Promise.race([window.tilvane.request('progress', { onProgress() {} }), bound]);
        });
        assert.equal(reply, 'finished');
      } finally {
        await context.close();
      }
    });
  }

  test('in the window tilvane.ready settles as "window", and the module hands it out', async () => {
    const { context, page } = await openPage({ desktop: true });
    try {
      const seen = await page.evaluate(async () => {
        const module = await import('./tilvane.mjs');
        return [await window.tilvane.ready, await module.ready, window.tilvane.channelOpen];
      });
      assert.deepEqual(seen, ['window', 'window', false]);
    } finally {
      await context.close();
    }
  });
});
