// The demo page in headless Chromium against the real server: replies,
// pushes over /ws, reconnection after a server restart, the desktop path of
// tilvane.js, and a DNS-rebinding page that gets nothing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DemoServer, freePort, newPage, startDemo, stopDemo } from './support.mjs';

describe('demo page', () => {
  let browser;
  let server;
  let port;

  before(async () => {
    ({ port, server, browser } = await startDemo());
  });
  after(() => stopDemo({ browser, server }));

  async function openDemo(origin = `http://localhost:${port}`) {
    const { context, page } = await newPage(browser);
    await page.goto(`${origin}/`);
    return { context, page };
  }

  const channelOpen = (page) => page.waitForFunction(() => window.tilvane.channelOpen === true);

  test('a typed message comes back modified by the back-end', async () => {
    const { context, page } = await openDemo();
    await page.fill('#message', 'hello "there"');
    await page.click('#send');
    await page.waitForFunction(() => document.querySelector('#reply').textContent !== '');
    assert.equal(await page.textContent('#reply'), `'hello "there"' modified by back-end`);
    assert.match(server.output, /From front-end: hello "there"/);
    await context.close();
  });

  test('a push from native code arrives over /ws', async () => {
    const { context, page } = await openDemo();
    await channelOpen(page);
    // Ask the server for a push; it is delivered to every open page.
    await page.evaluate(() => window.tilvane.request('pushToPage', 'pushed from native code'));
    await page.waitForFunction(() => document.querySelector('#push').textContent !== '');
    assert.equal(await page.textContent('#push'), 'pushed from native code');
    await context.close();
  });

  test("the demo's clock reaches the first screen without a request", async () => {
    const clockPort = await freePort();
    const clock = await new DemoServer(clockPort, '--clock').ready();
    try {
      const { context, page } = await openDemo(`http://localhost:${clockPort}`);
      await page.waitForFunction(() => /^\d\d:\d\d:\d\d$/.test(document.querySelector('#push').textContent));
      const first = await page.textContent('#push');
      await page.waitForFunction((seen) => document.querySelector('#push').textContent !== seen, first);
      await context.close();
    } finally {
      await clock.stop();
    }
  });

  test('the ES module runs tilvane.js once and hands out its functions', async () => {
    const { context, page } = await newPage(browser);
    // A page of the same origin that knows the client only as a module.
    await page.route('**/module.html', (route) =>
      route.fulfill({
        contentType: 'text/html',
        body: `<!DOCTYPE html><script type="module">
          import tilvane, { request, register, TilvaneError } from './tilvane.mjs';
          register('showPush', (text) => { window.pushed = text; });
          window.checked = (async () => {
            const again = await import('./tilvane.mjs');
            let failure = null;
            await request('noSuchRequest').catch((e) => { failure = e; });
            return {
              same: tilvane === window.tilvane && again.request === request,
              reply: await request('echoAndModify', 'from a module'),
              failure: failure instanceof TilvaneError ? failure.status : String(failure),
            };
          })();
        </script>`,
      }),
    );
    await page.goto(`http://localhost:${port}/module.html`);
    await page.waitForFunction(() => window.checked !== undefined);
    const checked = await page.evaluate(() => window.checked);
    assert.deepEqual(checked, { same: true, reply: `'from a module' modified by back-end`, failure: 404 });
    // What the module registered is what a native call reaches.
    await page.evaluate(() => window.ui.callFunction('showPush', 'to the module'));
    assert.equal(await page.evaluate(() => window.pushed), 'to the module');

    // On a page that included the plain script, importing keeps what it set up.
    const demo = await openDemo();
    const shown = await demo.page.evaluate(async () => {
      await import('./tilvane.mjs');
      window.ui.callFunction('showPush', 'still registered');
      return document.querySelector('#push').textContent;
    });
    assert.equal(shown, 'still registered');
    await demo.context.close();
    await context.close();
  });

  test('after a server restart the page reconnects and its stale token is renewed', async () => {
    const { context, page } = await openDemo();
    await channelOpen(page);
    assert.equal(await page.evaluate(() => window.tilvane.request('echoAndModify', 'one')),
      "'one' modified by back-end");

    await server.stop();
    await page.waitForFunction(() => window.tilvane.channelOpen === false);
    server = await new DemoServer(port).ready();
    await channelOpen(page);

    // The new server loop has a new token ring: the first try gets 403, the
    // one transparent retry succeeds.
    assert.equal(await page.evaluate(() => window.tilvane.request('echoAndModify', 'two')),
      "'two' modified by back-end");
    await page.evaluate(() => window.tilvane.request('pushToPage', 'after restart'));
    await page.waitForFunction(() => document.querySelector('#push').textContent === 'after restart');
    await context.close();
  });

  test('a page under a rebound name gets no reply', async () => {
    const { context, page } = await newPage(browser);
    const evil = `http://evil.test:${port}`;

    // Loading the demo under that name is refused outright.
    const refused = await page.goto(`${evil}/`);
    assert.equal(refused.status(), 403);
    assert.equal(await refused.text(), '{"error":"403","value":"403 - Host not allowed"}');

    // Script running at that origin (as a rebinding attacker's page would)
    // talks to our server "same-origin" and gets nothing either.
    const outcome = await page.evaluate(async () => {
      const post = (body) => fetch('/api', { method: 'POST', body: JSON.stringify(body) });
      const tokenReply = await post({ request: 'getGlobalToken' });
      const echo = await post({ request: 'echoAndModify', data: ['x'] });
      const socketOpened = await new Promise((resolve) => {
        const socket = new WebSocket(`ws://${location.host}/ws`);
        socket.onopen = () => resolve(true);
        socket.onclose = () => resolve(false);
      });
      return {
        tokenStatus: tokenReply.status,
        token: tokenReply.headers.get('global-token'),
        echoStatus: echo.status,
        echoBody: await echo.text(),
        socketOpened,
      };
    });
    assert.deepEqual(outcome, {
      tokenStatus: 403,
      token: null,
      echoStatus: 403,
      echoBody: '{"error":"403","value":"403 - Host not allowed"}',
      socketOpened: false,
    });
    assert.doesNotMatch(server.output, /From front-end: x/);
    await context.close();
  });

  test('in a desktop window tilvane.js waits for the bridge and keeps it', async () => {
    const { context, page } = await newPage(browser);
    // What the desktop window provides: window.external.invoke at once, here
    // the tilvane.call binding only after the page has loaded.
    await page.addInitScript(() => {
      window.external = { invoke() {} };
      window.sentToNative = [];
      window.addEventListener('load', () =>
        setTimeout(() => {
          window.tilvane.call = (text) => {
            const message = JSON.parse(text);
            window.sentToNative.push(message);
            setTimeout(() => {
              if (message.request === 'fail') window.ui.rejectResponse(message.requestId);
              else {
                // As the window sends it: each UTF-8 byte of the reply as one character.
                const bytes = new TextEncoder().encode(`desktop: ${message.data[0]}`);
                window.ui.applyResponse(message.requestId, String.fromCharCode(...bytes));
              }
            });
          };
        }, 100));
    });
    await page.goto(`http://localhost:${port}/`);
    const result = await page.evaluate(async () => {
      const replies = await Promise.all([
        window.tilvane.request('echoAndModify', 'a'),
        window.tilvane.request('echoAndModify', 'b'),
        window.tilvane.request('echoAndModify', 'été ✓'),
      ]);
      const failed = await window.tilvane.request('fail').then(() => 'resolved', (e) => e.name);
      return { replies, failed, sent: window.sentToNative, channelOpen: window.tilvane.channelOpen };
    });
    assert.deepEqual(result.replies, ['desktop: a', 'desktop: b', 'desktop: été ✓']);
    assert.equal(result.failed, 'TilvaneError');
    assert.deepEqual(result.sent.map((m) => [m.request, m.data, typeof m.requestId]), [
      ['echoAndModify', ['a'], 'number'],
      ['echoAndModify', ['b'], 'number'],
      ['echoAndModify', ['été ✓'], 'number'],
      ['fail', [], 'number'],
    ]);
    assert.equal(result.channelOpen, false, 'no /ws in desktop mode');
    await context.close();
  });
});
