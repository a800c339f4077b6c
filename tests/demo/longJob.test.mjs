// The demo page's long job in headless Chromium against the real server,
// with the job written in C++ and in Python: the bar moves with each
// progress report while the native clock keeps ticking, and Cancel settles
// the page at once and stops the handler.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { freePort, launchChromium, until, waitMs } from '../browser/support.mjs';

const watchJob = readFileSync(new URL('./watchJob.js', import.meta.url), 'utf8');
const cppServer = process.env.TILVANE_DEMO_JOB_SERVER;
// Each server program: the command that serves the demo page on a port given last.
const servers = [['C++', [cppServer]]];
if (process.env.TILVANE_DEMO_JOB_PYTHON) {
  servers.push(['Python', [process.env.TILVANE_PYTHON, '-B', process.env.TILVANE_DEMO_JOB_PYTHON]]);
}

async function startServer(command) {
  const port = await freePort();
  // The page is ./web2 beside the C++ program; both run from there.
  const child = spawn(command[0], [...command.slice(1), String(port)], {
    cwd: path.dirname(cppServer),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { port, child, output: '', exited: new Promise((r) => child.once('exit', r)) };
  child.stdout.on('data', (chunk) => (server.output += chunk));
  child.stderr.on('data', (chunk) => (server.output += chunk));
  await until('the demo server', async () => {
    if (child.exitCode !== null) throw new Error(`the demo server exited:\n${server.output}`);
    return fetch(`http://127.0.0.1:${port}/`).then((r) => r.ok, () => false);
  });
  return server;
}

for (const [language, command] of servers) describe(`the demo long job in ${language}`, () => {
  let server;
  let browser;
  let page;

  before(async () => {
    assert.ok(cppServer, 'TILVANE_DEMO_JOB_SERVER names the server program');
    server = await startServer(command);
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    if (server && server.child.exitCode === null) server.child.kill('SIGTERM');
    await server?.exited;
  });

  async function openDemo() {
    page = await browser.newPage();
    page.setDefaultTimeout(waitMs);
    await page.goto(`http://localhost:${server.port}/`);
    // Progress travels on /ws, and the clock shows that it is open.
    await page.waitForFunction(() => window.tilvane.channelOpen === true);
    await page.waitForFunction(() => document.querySelector('#push').textContent !== '');
    await page.evaluate(watchJob);
  }

  test('the bar advances over many reports while the clock ticks, then the job ends', async () => {
    await openDemo();
    await page.click('#job-start');
    await page.waitForFunction(() => document.querySelector('#job-status').textContent.startsWith('done'));
    assert.deepEqual(await page.evaluate(() => window.jobProblems('done')), []);
    await page.close();
  });

  test('Cancel settles the page at once and the handler stops', async () => {
    await openDemo();
    await page.click('#job-start');
    await page.waitForFunction(() => Number(document.querySelector('#job-progress').value) >= 10);
    await page.click('#job-cancel');
    // At once, without waiting for the handler.
    assert.equal(await page.textContent('#job-status'), 'cancelled');

    const cancelledLine = /Long job cancelled at step (\d+)/;
    await until('the handler to see the cancel', () => cancelledLine.test(server.output));
    const step = Number(server.output.match(cancelledLine)[1]);
    assert.ok(step < 30, `stopped early, at step ${step}`);
    // A push sent after the handler stopped comes behind anything the job
    // still sent on the same socket.
    const pushes = await page.evaluate(() => window.jobPushes());
    await page.waitForFunction((before) => window.jobPushes() > before, pushes);
    assert.deepEqual(await page.evaluate(() => window.jobProblems('cancelled')), []);
    assert.doesNotMatch(server.output, /never answered/);
    await page.close();
  });
});
