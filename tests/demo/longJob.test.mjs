// The demo page's long job in headless Chromium against the real server:
// the bar moves with each progress report while the native clock keeps
// ticking, and Cancel settles the page at once and stops the handler.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';

const { chromium } = createRequire(path.join(process.env.TILVANE_BROWSER_TESTS, 'package.json'))(
  'playwright-core');
const serverProgram = process.env.TILVANE_DEMO_JOB_SERVER;
const waitMs = 15000;

async function waitFor(what, check) {
  const deadline = Date.now() + waitMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function startServer() {
  const port = await new Promise((resolve, reject) => {
    const probe = net.createServer().once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const child = spawn(serverProgram, [String(port)], {
    cwd: path.dirname(serverProgram),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { port, child, output: '', exited: new Promise((r) => child.once('exit', r)) };
  child.stdout.on('data', (chunk) => (server.output += chunk));
  child.stderr.on('data', (chunk) => (server.output += chunk));
  await waitFor('the demo server', async () => {
    if (child.exitCode !== null) throw new Error(`the demo server exited:\n${server.output}`);
    return fetch(`http://127.0.0.1:${port}/`).then((r) => r.ok, () => false);
  });
  return server;
}

// Records every change of the clock, the percentage and the job's status,
// in the order the page saw them.
function watchThePage() {
  window.seen = [];
  for (const id of ['push', 'job-percent', 'job-status']) {
    const node = document.getElementById(id);
    new MutationObserver(() => window.seen.push({ id, text: node.textContent })).observe(node, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  }
}

describe('the demo long job', () => {
  let server;
  let browser;
  let page;

  before(async () => {
    assert.ok(serverProgram, 'TILVANE_DEMO_JOB_SERVER names the server program');
    server = await startServer();
    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
    browser = await chromium.launch({ executablePath, args, timeout: waitMs });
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
    await page.evaluate(watchThePage);
  }

  const seen = () => page.evaluate(() => window.seen);
  const percents = (changes) => changes.filter((c) => c.id === 'job-percent').map((c) => parseInt(c.text, 10));

  test('the bar advances over many reports while the clock ticks, then the job ends', async () => {
    await openDemo();
    await page.click('#job-start');
    await page.waitForFunction(() => document.querySelector('#job-status').textContent.startsWith('done'));
    assert.equal(await page.textContent('#job-status'), 'done in 30 steps');

    const changes = await seen();
    const shown = percents(changes);
    assert.equal(shown[0], 0, 'Start resets the bar');
    const reports = shown.slice(1);
    assert.ok(reports.length >= 10, `several progress reports, not one jump: ${shown}`);
    assert.ok(reports.every((p, i) => p > 0 && (i === 0 || p > reports[i - 1])), `rising: ${shown}`);
    assert.equal(reports.at(-1), 100);
    assert.equal(await page.getAttribute('#job-progress', 'value'), '100');

    // Clock pushes that arrived between the first and the last report.
    const first = changes.findIndex((c) => c.id === 'job-percent' && parseInt(c.text, 10) > 0);
    const last = changes.findLastIndex((c) => c.id === 'job-percent');
    const ticks = changes.slice(first, last).filter((c) => c.id === 'push').map((c) => c.text);
    assert.ok(new Set(ticks).size >= 2, `the clock kept ticking during the job: ${JSON.stringify(changes)}`);
    assert.equal(await page.isEnabled('#job-start'), true);
    await page.close();
  });

  test('Cancel settles the page at once and the handler stops', async () => {
    await openDemo();
    await page.click('#job-start');
    await page.waitForFunction(() => Number(document.querySelector('#job-progress').value) >= 10);
    await page.click('#job-cancel');
    assert.equal(await page.textContent('#job-status'), 'cancelled');
    assert.equal(await page.isEnabled('#job-start'), true);
    assert.equal(await page.isEnabled('#job-cancel'), false);

    await waitFor('the handler to see the cancel', () => /INFO Long job cancelled at step \d+/.test(server.output));
    const step = Number(server.output.match(/INFO Long job cancelled at step (\d+)/)[1]);
    assert.ok(step < 30, `stopped early, at step ${step}`);

    // A push sent after the handler stopped comes behind anything the job
    // still sent on the same socket: the bar must not have moved since.
    const pushesBefore = (await seen()).filter((c) => c.id === 'push').length;
    await waitFor('one more clock tick', async () =>
      (await seen()).filter((c) => c.id === 'push').length > pushesBefore);
    const changes = await seen();
    const cancelledAt = changes.findIndex((c) => c.id === 'job-status' && c.text === 'cancelled');
    assert.deepEqual(percents(changes.slice(cancelledAt)), [], 'no progress shown after Cancel');
    assert.doesNotMatch(server.output, /done in 30 steps|never answered/);
    await page.close();
  });
});
