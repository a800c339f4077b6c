// What the browser tests share: the demo server as a child process on a
// free port, bounded waits, and Debian's Chromium driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const serverProgram = process.env.TILVANE_DEMO_SERVER;
export const waitMs = 10000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export async function until(what, check) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export class DemoServer {
  constructor(port, ...options) {
    this.port = port;
    this.output = '';
    this.process = spawn(serverProgram, [String(port), ...options], {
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

export function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// A headless Chromium on a fresh temporary profile of its own; evil.test
// leads to this machine, as a rebinding attacker's name would.
export function launchChromium() {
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
  return chromium.launch({ executablePath: chromiumPath(), args, timeout: waitMs });
}

// One demo server on a free port and one Chromium, for a test file's hooks.
export async function startDemo() {
  if (!serverProgram) throw new Error('TILVANE_DEMO_SERVER names the demo server program');
  const port = await freePort();
  const server = await new DemoServer(port).ready();
  return { port, server, browser: await launchChromium() };
}

export async function stopDemo({ browser, server }) {
  await browser?.close();
  await server?.stop();
}

// A page in a fresh context (its own cookies and storage), waits bounded.
export async function newPage(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(waitMs);
  return { context, page };
}
