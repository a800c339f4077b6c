// tilvane.js's request options and error shape, in a page that plays the
// desktop window's native side and against the real server (/ws and POST).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DemoServer, freePort, newPage as newPageOf, startDemo, stopDemo, until } from './support.mjs';

let browser;
let server;
let port;

before(async () => {
  ({ port, server, browser } = await startDemo());
});
after(() => stopDemo({ browser, server }));

const newPage = () => newPageOf(browser);

// What the window does, by the wire format the native side speaks: progress
// calls, then rejectDetail + rejectResponse, or applyResponse. "slow" is
// never answered; "bare" fails without a detail, as an older window does.
function fakeWindow() {
  window.external = { invoke() {} };
  window.sentToNative = [];
  window.tilvane = {
    call(text) {
      const message = JSON.parse(text);
      window.sentToNative.push(message);
      if ('cancel' in message) return;
      const id = message.requestId;
      setTimeout(() => {
        if (message.request === 'progress') {
          for (const value of [1, { half: true }, 'almost']) window.ui.progressResponse && window.ui.progressResponse(id, value);
          window.ui.applyResponse(id, 'finished');
        } else if (message.request === 'bare') {
          window.ui.rejectResponse(id);
        } else if (message.request === 'fail') {
          const [kind, text] = message.data;
          window.ui.rejectDetail && window.ui.rejectDetail(id, { kind, message: text });
          window.ui.rejectResponse(id);
        } else if (message.request !== 'slow') {
          window.ui.applyResponse(id, JSON.stringify(message.data));
        }
      });
    },
  };
}

describe('in the window', () => {
  let context;
  let page;

  before(async () => {
    ({ context, page } = await newPage());
    await page.addInitScript(fakeWindow);
    await page.goto(`http://localhost:${port}/`);
  });

  after(() => context.close());

  const outcome = (call) =>
    page.evaluate(async (call) => {
      try {
        return { resolved: await eval(call) };
      } catch (e) {
        return {
          isTilvaneError: e instanceof window.tilvane.TilvaneError,
          name: e.name,
          kind: e.kind,
          message: e.message,
          status: e.status,
        };
      }
    }, call);

  test('a failure carries the kind and message the window reports, and no status', async () => {
    for (const kind of ['unknown', 'denied', 'handler', 'internal', 'cancelled', 'timeout']) {
      assert.deepEqual(await outcome(`tilvane.request('fail', '${kind}', 'because ${kind}')`), {
        isTilvaneError: true, name: 'TilvaneError', kind, message: `because ${kind}`, status: undefined,
      }, kind);
    }
    // Without a detail only the specified rejection arrives.
    assert.deepEqual(await outcome(`tilvane.request('bare')`), {
      isTilvaneError: true, name: 'TilvaneError', kind: 'handler', message: 'request "bare" failed', status: undefined,
    });
    // A detail of a kind the page does not know does not become that kind.
    assert.equal((await outcome(`tilvane.request('fail', 'exploded', 'x')`)).kind, 'handler');
  });

  test('progress arrives in order before the reply', async () => {
    const events = await page.evaluate(async () => {
      const seen = [];
      const reply = await window.tilvane.request('progress', 'x', { onProgress: (v) => seen.push(v) });
      seen.push(`reply: ${reply}`);
      return seen;
    });
    assert.deepEqual(events, [1, { half: true }, 'almost', 'reply: finished']);
  });

  test('an abort or a timeout rejects at once and tells the window to cancel', async () => {
    const result = await page.evaluate(async () => {
      const { tilvane } = window;
      const failed = (promise) => promise.then(() => 'resolved', (e) => `${e.kind}: ${e.message}`);
      window.sentToNative.length = 0;

      const controller = new AbortController();
      const aborted = failed(tilvane.request('slow', 'a', { signal: controller.signal }));
      await new Promise((r) => setTimeout(r, 20));  // sent before the abort
      controller.abort();
      const abortedAtOnce = await Promise.race([aborted, new Promise((r) => setTimeout(() => r('still pending'), 0))]);

      const timedOut = await failed(tilvane.request('slow', 'b', tilvane.options({ timeout: 30 })));
      const early = new AbortController();
      early.abort();
      const neverSent = await failed(tilvane.request('slow', 'c', { signal: early.signal }));

      // Answers that come after the page gave up change nothing.
      for (const m of window.sentToNative) if (m.requestId) window.ui.applyResponse(m.requestId, 'late');
      return { abortedAtOnce, timedOut, neverSent, sent: window.sentToNative };
    });
    assert.equal(result.abortedAtOnce, 'cancelled: request "slow" was cancelled');
    assert.equal(result.timedOut, 'timeout: request "slow" got no answer within 30 ms');
    assert.equal(result.neverSent, 'cancelled: request "slow" was cancelled');
    const [a, cancelA, b, cancelB, ...rest] = result.sent;
    assert.deepEqual([a.request, a.data, cancelA], ['slow', ['a'], { cancel: a.requestId }]);
    assert.deepEqual([b.request, b.data, cancelB], ['slow', ['b'], { cancel: b.requestId }]);
    assert.deepEqual(rest, [], 'a request aborted before it was sent is not sent');
  });

  test('only a last argument that cannot be data is taken as options', async () => {
    const replies = await page.evaluate(async () => {
      const { tilvane } = window;
      return [
        await tilvane.request('echo', { timeout: 5 }),
        await tilvane.request('echo', 1, { onProgress: 'not a function' }),
        await tilvane.request('echo', { onProgress() {}, extra: 1 }),
        await tilvane.request('echo', 'x', { onProgress() {} }),
        await tilvane.request('echo', { signal: new AbortController().signal }),
        await tilvane.request('echo', tilvane.options({ timeout: 1000 })),
      ];
    });
    assert.deepEqual(replies.map((r) => JSON.parse(r)), [
      [{ timeout: 5 }], [1, { onProgress: 'not a function' }], [{ extra: 1 }], ['x'], [], [],
    ]);
    const refused = await page.evaluate(() => {
      const { tilvane } = window;
      const messages = [];
      for (const bad of [{ timeout: -1 }, { timeout: '5' }, { retries: 1 }, { signal: {} }])
        try {
          tilvane.options(bad);
        } catch (e) {
          messages.push(e.constructor.name);
        }
      return messages;
    });
    assert.deepEqual(refused, ['TypeError', 'TypeError', 'TypeError', 'TypeError']);
  });
});

// Server mode, over /ws once the channel carries requests, and by POST on a
// page whose socket never gets that far.
async function serverPage({ channel }) {
  const { context, page } = await newPage();
  const posted = [];
  const overSocket = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') posted.push(JSON.parse(r.postData()).request);
  });
  if (channel) {
    page.on('websocket', (ws) =>
      ws.on('framesent', ({ payload }) => {
        const message = JSON.parse(payload);
        if (message.request) overSocket.push(message.request);
      }));
  } else {
    // The socket opens and closes again, as with a server that has no /ws.
    await page.routeWebSocket(/\/ws$/, (ws) => ws.close());
  }
  await page.goto(`http://localhost:${port}/`);
  if (channel) await page.waitForFunction(() => window.tilvane.channelReady === true);
  return { context, page, posted, overSocket };
}

const failureOf = (page, name, ...args) =>
  page.evaluate(async ([name, args]) => {
    try {
      return { resolved: await window.tilvane.request(name, ...args) };
    } catch (e) {
      return { isTilvaneError: e instanceof window.tilvane.TilvaneError, kind: e.kind, message: e.message, status: e.status };
    }
  }, [name, args]);

for (const channel of [true, false]) {
  describe(channel ? 'in server mode over /ws' : 'in server mode by POST', () => {
    let page;
    let context;
    let posted;
    let overSocket;

    before(async () => {
      ({ context, page, posted, overSocket } = await serverPage({ channel }));
    });
    after(() => context.close());

    test('each failure has its kind, message and status', async () => {
      const neverAnswered = "server error: Request 'drop' was never answered: its handler let the reply go without settling it";
      const cases = [
        ['noSuchRequest', 'unknown', '404 - Request unknown: "noSuchRequest"', 404],
        ['deny', 'denied', 'not for this page', 403],
        ['fail', 'handler', 'server error: disk on fire', 500],
        // A POSTed error body has no room for the kind: 500 reads as the handler's.
        ['drop', channel ? 'internal' : 'handler', neverAnswered, 500],
      ];
      for (const [name, kind, message, status] of cases)
        assert.deepEqual(await failureOf(page, name), { isTilvaneError: true, kind, message, status }, name);
      assert.deepEqual(await failureOf(page, 'echoAndModify', 'ok'), { resolved: "'ok' modified by back-end" });
    });

    test('an abort and a timeout reject at once and cancel the handler', async () => {
      const tag = channel ? 'ws' : 'post';
      const result = await page.evaluate(async (tag) => {
        const { tilvane } = window;
        const failed = (p) => p.then(() => 'resolved', (e) => [e.kind, e.message, e.status]);
        const controller = new AbortController();
        const aborted = failed(tilvane.request('slow', `abort-${tag}`, { signal: controller.signal }));
        setTimeout(() => controller.abort(), 100);
        const timedOut = failed(tilvane.request('slow', `timeout-${tag}`, tilvane.options({ timeout: 150 })));
        return { aborted: await aborted, timedOut: await timedOut };
      }, tag);
      assert.deepEqual(result, {
        aborted: ['cancelled', 'request "slow" was cancelled', 503],
        timedOut: ['timeout', 'request "slow" got no answer within 150 ms', 504],
      });
      await until('the handlers to be cancelled', () =>
        server.output.includes(`cancelled: abort-${tag}\n`) && server.output.includes(`cancelled: timeout-${tag}\n`));
    });

    test(channel ? 'progress arrives in order before the reply' : 'the reply arrives without progress', async () => {
      const events = await page.evaluate(async () => {
        const seen = [];
        seen.push(await window.tilvane.request('progress', { onProgress: (v) => seen.push(v) }));
        return seen;
      });
      // An HTTP answer has no room for progress.
      assert.deepEqual(events, channel ? [{ step: 1 }, { step: 2 }, { step: 3 }, 'finished'] : ['finished']);
    });

    test(channel ? 'requests went over the socket, none by POST' : 'every request went by POST', () => {
      const sent = ['noSuchRequest', 'deny', 'fail', 'drop', 'echoAndModify', 'slow', 'slow', 'progress'];
      if (channel) {
        assert.deepEqual(posted, []);
        assert.deepEqual(overSocket.filter((name) => name !== 'getGlobalToken'), sent);
      } else {
        // "deny" is tried twice: a 403 may be a stale token.
        assert.deepEqual(posted.filter((name) => name !== 'getGlobalToken'),
          ['noSuchRequest', 'deny', 'deny', ...sent.slice(2)]);
      }
    });
  });
}

describe('when the server goes away', () => {
  // A server that stops says so on /ws (as it answers a POST with 503); one
  // that dies only drops the connection.
  const endings = [
    ['stops', (page) => page.evaluate(() => {
      window.tilvane.request('stopServer').catch(() => {});  // its own answer may not make it out
    }),
      ['cancelled', 'request "slow" was cancelled: the server stopped before it was answered', 503]],
    ['is killed', (page, own) => own.stop(),
      ['internal', 'request "slow" was not answered: the connection to the server closed', 500]],
  ];
  for (const [ending, end, inFlight] of endings) {
    test(`a request in flight on /ws when the server ${ending} is rejected, and requests after the reconnect use /ws again`, async () => {
      const ownPort = await freePort();
      let own = await new DemoServer(ownPort).ready();
      const { context, page } = await newPage();
      try {
        await page.goto(`http://localhost:${ownPort}/`);
        await page.waitForFunction(() => window.tilvane.channelReady === true);
        await page.evaluate(() => {
          window.inFlight = window.tilvane.request('slow', 'in flight').then(
            () => 'resolved', (e) => [e.kind, e.message, e.status]);
        });
        await until('the request to reach the server', () => own.output.includes('Received packet: {"request":"slow"'));
        await end(page, own);
        await own.exited;
        assert.deepEqual(await page.evaluate(() => window.inFlight), inFlight);
        assert.equal(await page.evaluate(() => window.tilvane.channelReady), false);

        own = await new DemoServer(ownPort).ready();
        await page.waitForFunction(() => window.tilvane.channelReady === true);
        assert.equal(await page.evaluate(() => window.tilvane.request('echoAndModify', 'back')),
          "'back' modified by back-end");
        await until('the request over /ws', () => own.output.includes('Received packet: {"request":"echoAndModify"'));
      } finally {
        await context.close();
        await own.stop();
      }
    });
  }
});
