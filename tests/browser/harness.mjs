// Runs the real service and Debian's chromium for the page tests: the service
// binary on a free loopback port with a catalogue of its own, and a browser
// with a fresh profile and nothing of its own on the network.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  throw new Error('playwright-core is missing: run scripts/setup (it installs the npm packages of package.json).');
}

export function settings() {
  const bin = process.env.NIMBREL_BIN || path.join(REPO, 'build', 'nimbrel');
  const browser = process.env.NIMBREL_CHROMIUM || '/usr/bin/chromium';
  const screenshots = process.env.NIMBREL_SCREENSHOTS || path.join(REPO, 'build', 'screenshots');
  for (const [what, file] of [
    ['the nimbrel binary (build it, or set NIMBREL_BIN)', bin],
    ["Debian's chromium (scripts/setup installs it, or set NIMBREL_CHROMIUM)", browser],
  ]) {
    if (!fs.existsSync(file)) throw new Error(`Missing ${what}: ${file}`);
  }
  fs.mkdirSync(screenshots, { recursive: true });
  return { bin, browser, screenshots, frontendDir: path.join(REPO, 'web') };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Starts the service; resolves once it answers on its port. */
export async function startService({ bin, frontendDir, workDir }) {
  const port = await freePort();
  const db = path.join(workDir, 'nimbrel.db');
  const child = spawn(bin, ['--host', '127.0.0.1', '--port', String(port), '--db', db, '--frontend-dir', frontendDir], {
    cwd: workDir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  let exited = null;
  child.on('exit', (code, signal) => (exited = { code, signal }));

  const base = `http://127.0.0.1:${port}`;
  // Loading the model runtimes' libraries takes half a minute on a machine busy with builds;
  // NIMBREL_START_TIMEOUT_MS allows longer still.
  const deadline = Date.now() + Number(process.env.NIMBREL_START_TIMEOUT_MS || 120_000);
  for (;;) {
    if (exited) throw new Error(`The service exited (${JSON.stringify(exited)}) before answering:\n${output}`);
    try {
      const reply = await fetch(`${base}/api/events`);
      await reply.arrayBuffer();
      break;
    } catch {
      if (Date.now() > deadline) {
        child.kill('SIGKILL');
        throw new Error(`The service did not answer on ${base}:\n${output}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return {
    port,
    base,
    db,
    output: () => output,
    alive: () => exited === null,
    async stop() {
      if (exited) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await gone;
      clearTimeout(timer);
    },
  };
}

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** A browser context on a fresh profile directory, at 1280x800. */
export async function startBrowser({ browser, workDir }) {
  const profile = fs.mkdtempSync(path.join(workDir, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: browser,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
    acceptDownloads: false,
  });
  return context;
}

export function makeWorkDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-browser-'));
}

/** Reads a progress stream from node, for comparing with what the page showed. */
export async function readStream(url, init = {}) {
  const reply = await fetch(url, init);
  const text = await reply.text();
  return {
    status: reply.status,
    events: text
      .split('\n')
      .filter((line) => line.startsWith('data: '))
      .map((line) => JSON.parse(line.slice(6))),
    text,
  };
}

/** Every file below a folder, as paths relative to it. */
export function filesBelow(root) {
  if (!fs.existsSync(root)) return [];
  return fs
    .readdirSync(root, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.relative(root, path.join(entry.parentPath ?? entry.path, entry.name)))
    // The execution journal the service keeps in an output folder is no placed photo.
    .filter((rel) => !rel.startsWith('.nimbrel/'));
}

/** Closes every modal dialog left open on `page` (the viewer, a question). */
export async function closeDialogs(page) {
  await page.evaluate(() => {
    for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
  });
}

/**
 * Resolves with the first truthy answer of `probe`, asked again every 50 ms: for a state
 * of the service that the page does not show. Gives up, naming `what`, after `timeout` ms,
 * long past any wait a passing run needs.
 */
export async function until(probe, what, timeout = 120_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const answer = await probe();
    if (answer) return answer;
    if (Date.now() > deadline) throw new Error(`Gave up waiting until ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
