// The demo page in headless Chromium against the real server: replies,
// pushes over /ws, reconnection after a server restart, the desktop path of
// tilvane.js, and a DNS-rebinding page that gets nothing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

const serverProgram = process.env.TILVANE_DEMO_SERVER;
const waitMs = 10000;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function until(what, check) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

class DemoServer {
  constructor(port) {
    this.port = port;
    this.output = '';
    this.process = spawn(serverProgram, [String(port)], {
      cwd: path.dirname(serverProgram),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.process.once('exit', resolve));
    this.process.stdout.on('data', (chunk) => (this.output += chunk));
    this.process.stderr.on('data', (chunk) => (this.output += chunk));
  }

  async ready() {
    await until('the demo server', async () => {
      if (this.process.exitCode !== null) throw new Error(`the demo server exited:\n${this.output}`);
      try {
        return (await fetch(`http://127.0.0.1:${this.port}/`)).ok;
      } catch {
        return false;
      }
    });
    return this;
  }

  async stop() {
    if (this.process.exitCode === null) this.process.kill('SIGTERM');
    await this.exited;
  }
}

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

describe('demo page', () => {
  let browser;
  let server;
  let port;

  before(async () => {
    assert.ok(serverProgram, 'TILVANE_DEMO_SERVER names the demo server program');
    port = await freePort();
    server = await new DemoServer(port).ready();
    const args = [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP evil.test 127.0.0.1',
    ];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    // launch() starts Chromium on a fresh temporary profile of its own.
    browser = await chromium.launch({ executablePath: chromiumPath(), args, timeout: waitMs });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  async function openDemo(origin = `http://localhost:${port}`) {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(waitMs);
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
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(waitMs);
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
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(waitMs);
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
