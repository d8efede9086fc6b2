// Runs the real cuedesk (path from CUEDESK_BINARY) in a fresh temporary folder and
// drives Debian's Chromium headless against it. Used by the UI tests, the
// interactive-time measurement and the screenshot script; each caller owns what
// it starts and stops it through the returned handles.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const VIEWPORT = { width: 1440, height: 920 };
const START_TIMEOUT_MS = 10000;
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// The server finds the running controller by its executable file, so the stand-in must be a
// real program, not a script (whose process runs the shell). cuedesk's build places one beside
// it that sleeps, with a child of its own, until it is stopped.
const STAND_IN_MAIN = 'cuedesk_stand_in_main';

export function fixture(name) {
  return fs.readFileSync(new URL('./fixtures/' + name, import.meta.url), 'utf8');
}

function cuedeskBinary() {
  const bin = process.env.CUEDESK_BINARY;
  if (!bin || !fs.existsSync(bin)) {
    throw new Error('set CUEDESK_BINARY to the built cuedesk (got ' + JSON.stringify(bin) + ')');
  }
  return bin;
}

function standInProgram() {
  const program = path.join(path.dirname(cuedeskBinary()), STAND_IN_MAIN);
  if (!fs.existsSync(program)) throw new Error('no stand-in controller beside cuedesk: ' + program);
  return program;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitUntilServing(url, proc, log) {
  const deadline = Date.now() + START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error('cuedesk exited early:\n' + log());
    try {
      const r = await fetch(url + 'api/ping');
      if (r.status === 204) return;
    } catch (e) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('cuedesk did not answer within ' + START_TIMEOUT_MS + ' ms:\n' + log());
}

// Processes still running in the folder (a stand-in main the test left running).
function processesIn(dir) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try { if (fs.readlinkSync('/proc/' + name + '/cwd') === dir) pids.push(Number(name)); } catch (e) { /* gone */ }
  }
  return pids;
}

// content: the liveData.json text to start with (undefined = no file at all).
export async function startEditor({ content, standInMain = false } = {}) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'cuedesk-ui-')));
  const file = path.join(dir, 'liveData.json');
  if (content !== undefined) fs.writeFileSync(file, content);
  if (standInMain) fs.copyFileSync(standInProgram(), path.join(dir, 'main'));
  const port = await freePort();
  const url = 'http://127.0.0.1:' + port + '/';
  const proc = spawn(cuedeskBinary(), ['-no-browser', '-addr', '127.0.0.1:' + port, '-file', file],
    { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const log = () => output;
  await waitUntilServing(url, proc, log);
  return {
    url, dir, file, log,
    read: () => fs.readFileSync(file, 'utf8'),
    // Ends cuedesk at once, as when its console window is closed; the folder stays.
    async kill() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGKILL');
      await exited;
    },
    async stop() {
      for (const pid of processesIn(dir)) { try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ } }
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A browser with a new, empty profile; close() removes the profile again.
export async function openBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cuedesk-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport: VIEWPORT,
  });
  const page = context.pages()[0] || await context.newPage();
  return {
    context, page,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the editor and waits until the document is loaded and drawn.
export async function openEditor(page, editor) {
  await page.goto(editor.url);
  await page.waitForFunction(() => document.getElementById('filePath').textContent !== '加载中…');
}

export async function waitForToast(page, pattern) {
  const handle = await page.waitForFunction((src) => {
    const el = document.getElementById('toast');
    return el.classList.contains('show') && new RegExp(src).test(el.textContent) ? el.textContent : null;
  }, pattern.source);
  return handle.jsonValue();
}

export async function waitForTitle(page, title) {
  await page.waitForFunction((t) => document.title === t, title);
}

// Presses Ctrl+S with no toast showing, so that waitForToast sees this save's toast and not one
// still showing from an earlier save (toasts stay a few seconds; a slow machine saves sooner).
export async function pressSave(page) {
  await page.evaluate(() => { document.getElementById('toast').className = 'toast'; });
  await page.keyboard.press('Control+s');
}
