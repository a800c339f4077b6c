// The request round trip as a page sees it, in headless Chromium: one
// request at a time, awaited before the next, through tilvane.request over
// "/ws", through tilvane.request by POST (a page whose socket never opens),
// and the same message through a bare Beast WebSocket echo. Each run times
// N round trips; runs take turns, and the median of the rounds is reported.
// Then the same three from a native client (bench_ws_client, 10 N round
// trips a run), where the server's own cost is not hidden by the browser's,
// and the server's CPU time per round trip with each run alone.
//   node bench/server/wsBench.mjs BIN_DIR [round trips per run, default 2000] [rounds, default 5]
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, launchChromium, until } from '../../tests/browser/support.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const [binDir, perRun = '2000', roundsArg = '5'] = process.argv.slice(2);
const n = Number(perRun);
const rounds = Number(roundsArg);

const work = mkdtempSync(path.join(os.tmpdir(), 'tilvane-wsbench-'));
writeFileSync(path.join(work, 'index.html'), '<!DOCTYPE html><title>bench</title><script src="tilvane.js"></script>\n');
copyFileSync(path.join(root, 'web/tilvane.js'), path.join(work, 'tilvane.js'));

const children = [];
function launch(program, ...args) {
  const child = spawn(path.join(binDir, program), args.map(String), { stdio: 'ignore' });
  children.push(child);
  return child;
}
const accepts = (port) =>
  new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

let browser;
try {
  const serverPort = await freePort();
  const echoPort = await freePort();
  const server = launch('bench_ws_server', serverPort, path.join(work, 'index.html'));
  const echoServer = launch('bench_bare_ws_echo', echoPort);
  await until('the servers', async () => (await accepts(serverPort)) && (await accepts(echoPort)));

  browser = await launchChromium();
  const overSocket = await (await browser.newContext()).newPage();
  await overSocket.goto(`http://localhost:${serverPort}/`);
  await overSocket.waitForFunction(() => window.tilvane.channelReady === true);
  await overSocket.evaluate((echoPort) => new Promise((resolve, reject) => {
    window.echo = new WebSocket(`ws://127.0.0.1:${echoPort}/`);
    window.echo.onopen = resolve;
    window.echo.onerror = reject;
  }), echoPort);
  const byPost = await (await browser.newContext()).newPage();
  await byPost.routeWebSocket(/\/ws$/, (ws) => ws.close());
  await byPost.goto(`http://localhost:${serverPort}/`);

  // Microseconds per round trip over `count` round trips.
  const timed = (page, how, count) =>
    page.evaluate(async ([how, count]) => {
      const once = {
        request: () => window.tilvane.request('echoAndModify', 'abc'),
        echo: (i) => new Promise((resolve) => {
          window.echo.onmessage = resolve;
          window.echo.send(JSON.stringify({ request: 'echoAndModify', data: ['abc'], requestId: i }));
        }),
      }[how];
      const started = performance.now();
      for (let i = 0; i < count; ++i) await once(i);
      return ((performance.now() - started) * 1000) / count;
    }, [how, count]);

  const runs = { ws: [], post: [], echo: [] };
  const measure = async (count, keep) => {
    const ws = await timed(overSocket, 'request', count);
    const post = await timed(byPost, 'request', count);
    const echo = await timed(overSocket, 'echo', count);
    if (!keep) return;
    runs.ws.push(ws);
    runs.post.push(post);
    runs.echo.push(echo);
  };
  await measure(Math.max(100, n / 10), false);  // warm-up
  if (await byPost.evaluate(() => window.tilvane.channelReady)) throw new Error('the POST page uses /ws');
  for (let round = 0; round < rounds; ++round) await measure(n, true);

  const ws = median(runs.ws);
  const post = median(runs.post);
  const echo = median(runs.echo);
  const us = (v) => `${v.toFixed(1)} µs`;
  console.log(`| round trip, median of ${rounds} runs (Chromium: ${n} round trips, native: ${n * 10}) | time | ratio |`);
  console.log('|---|---|---|');
  console.log(`| Chromium: tilvane.request over /ws | ${us(ws)} | |`);
  console.log(`| Chromium: tilvane.request by POST | ${us(post)} | POST / ws: **${(post / ws).toFixed(2)}** |`);
  console.log(`| Chromium: bare Beast WebSocket echo, same message | ${us(echo)} | ws / echo: **${(ws / echo).toFixed(2)}** |`);
  const [nativeWs, nativePost, nativeEcho] = execFileSync(
    path.join(binDir, 'bench_ws_client'), [serverPort, echoPort, n * 10, rounds].map(String), { encoding: 'utf8' },
  ).trim().split(' ').map(Number);
  console.log(`| native client: request over /ws | ${us(nativeWs)} | |`);
  console.log(`| native client: keep-alive POST | ${us(nativePost)} | POST / ws: **${(nativePost / nativeWs).toFixed(2)}** |`);
  console.log(`| native client: bare Beast WebSocket echo | ${us(nativeEcho)} | ws / echo: **${(nativeWs / nativeEcho).toFixed(2)}** |`);
  // User and system time of a process, in clock ticks (10 ms).
  const ticks = (pid) => {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]);
  };
  const cpuPerRoundTrip = (only, pid) => {
    const before = ticks(pid);
    execFileSync(path.join(binDir, 'bench_ws_client'), [serverPort, echoPort, n * 10, rounds, only].map(String));
    return ((ticks(pid) - before) * 10000) / (n * 10 * rounds);
  };
  const cpu = { ws: cpuPerRoundTrip('ws', server.pid), post: cpuPerRoundTrip('post', server.pid),
    echo: cpuPerRoundTrip('echo', echoServer.pid) };
  console.log(`| server CPU per request over /ws | ${us(cpu.ws)} | |`);
  console.log(`| server CPU per keep-alive POST | ${us(cpu.post)} | POST / ws: **${(cpu.post / cpu.ws).toFixed(2)}** |`);
  console.log(`| echo server CPU per message | ${us(cpu.echo)} | ws / echo: **${(cpu.ws / cpu.echo).toFixed(2)}** |`);
  console.log(`\nruns (µs): ws ${runs.ws.map((v) => v.toFixed(1)).join(' ')}; post ${runs.post.map((v) => v.toFixed(1)).join(' ')}; echo ${runs.echo.map((v) => v.toFixed(1)).join(' ')}`);
} finally {
  await browser?.close();
  for (const child of children) child.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
