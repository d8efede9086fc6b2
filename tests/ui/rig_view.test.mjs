// The virtual rig's view in headless Chromium against the real rig (path from VIRTUAL_RIG_BINARY):
// frames written to the rig's ports light and darken the lamps and show numbers and levels, the
// log shows each decoded frame, the overlay messages of a stand-in overlay server appear beside
// them, and the buttons reach the ports. With SAVE_SCREENSHOTS=1 it also writes docs/rig_view.png.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { openBrowser, fixture } from './harness.mjs';

const START_TIMEOUT_MS = 10000;
// Port n of the fixture: the SerialSettings entries, then the pinball machine, then the monitor.
const LIGHTS = 0, LEDS = 1, SENSORS = 2, PINBALL = 3, MONITOR = 4;

function rigBinary() {
  const bin = process.env.VIRTUAL_RIG_BINARY;
  if (!bin || !fs.existsSync(bin)) throw new Error('set VIRTUAL_RIG_BINARY to the built virtual_rig (got ' + JSON.stringify(bin) + ')');
  return bin;
}

// CRC-16/MODBUS, low byte first, appended.
function withCrc(bytes) {
  let crc = 0xffff;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1;
  }
  return Buffer.from([...bytes, crc & 0xff, crc >> 8]);
}
const relay = (board, ch, on) => withCrc([board, 0x06, 0, ch, 0, on ? 1 : 0]);
const display = (address, value) => withCrc([address, 0x10, 0, 6, 0, 2, 4, value >>> 24, (value >> 16) & 255, (value >> 8) & 255, value & 255]);
const regulator = (address, level) => withCrc([address, 0x06, 0, 1, 0, level]);

// A stand-in for the controller's overlay server: accepts WebSocket connections and sends each
// of them the texts given to send().
function overlayServer() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    socket.once('data', (head) => {
      const key = /Sec-WebSocket-Key: (.*)\r\n/i.exec(head.toString())[1].trim();
      const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
      socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                   'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n');
      sockets.add(socket);
    });
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  return {
    listen: () => new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port))),
    connected: () => sockets.size > 0,
    send(text) {
      const payload = Buffer.from(text);
      const head = payload.length < 126 ? Buffer.from([0x81, payload.length]) : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 255]);
      for (const s of sockets) s.write(Buffer.concat([head, payload]));
    },
    close: () => { for (const s of sockets) s.destroy(); server.close(); },
  };
}

async function startRig(overlayPort) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'rig-view-')));
  fs.writeFileSync(path.join(dir, 'show.json'), fixture('rig_show.json'));
  const proc = spawn(rigBinary(), ['--config', path.join(dir, 'show.json'), '--dir', path.join(dir, 'rig'), '--http', '0',
                                   '--overlay', `ws://127.0.0.1:${overlayPort}/ws`], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const deadline = Date.now() + START_TIMEOUT_MS;
  let url = null;
  while (!url && Date.now() < deadline) {
    const m = /rig view: (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
    if (m && out.includes('rig ready: ')) url = m[1];
    else await new Promise((r) => setTimeout(r, 20));
  }
  if (!url) { proc.kill('SIGKILL'); throw new Error('the rig did not come up:\n' + out); }
  // The controller's side of each port, opened as the controller would.
  const ports = [LIGHTS, LEDS, SENSORS, PINBALL, MONITOR].map((n) =>
    fs.openSync(path.join(dir, 'rig', 'ports', String(n)), fs.constants.O_RDWR | fs.constants.O_NOCTTY | fs.constants.O_NONBLOCK));
  return {
    url, dir, log: () => out,
    write: (n, bytes) => fs.writeSync(ports[n], bytes),
    // Bytes that arrive on port n within `ms`, until `want` bytes came.
    async read(n, want, ms = 3000) {
      const got = [];
      const until = Date.now() + ms;
      const buf = Buffer.alloc(256);
      while (got.length < want && Date.now() < until) {
        try {
          const k = fs.readSync(ports[n], buf, 0, buf.length, null);
          got.push(...buf.subarray(0, k));
        } catch (e) {
          if (e.code !== 'EAGAIN') throw e;
          await new Promise((r) => setTimeout(r, 10));
        }
      }
      return Buffer.from(got).toString('hex');
    },
    async stop() {
      ports.forEach((fd) => fs.closeSync(fd));
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser.close(); });

const lamp = (board, ch) => `#d-${LIGHTS}-relay\\:${board} .lamp[data-ch="${ch}"]`;

test('lamps, numbers and the log follow the frames; buttons reach the ports', async () => {
  const overlay = overlayServer();
  const rig = await startRig(await overlay.listen());
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  try {
    await page.goto(rig.url);
    await page.waitForSelector('#view-link.up');
    assert.equal(await page.locator(lamp(1, 0)).getAttribute('data-on'), '0', 'configured relays start dark');

    // A relay goes on: its lamp lights and the log says what the frame meant.
    rig.write(LIGHTS, relay(1, 0, true));
    await page.waitForSelector(lamp(1, 0) + '[data-on="1"]');
    await page.waitForFunction(() => document.querySelector('#log').textContent.includes('relay board 1: relay 1 on'));
    assert.match(await page.locator('#log .entry').last().textContent(),
                 new RegExp('port 0 relay board 1: relay 1 on ' + relay(1, 0, true).toString('hex') + '$'));
    // ... and off: dark again, with the time it was on.
    rig.write(LIGHTS, relay(1, 0, false));
    await page.waitForSelector(lamp(1, 0) + '[data-on="0"]');
    await page.waitForFunction((sel) => /^was \d/.test(document.querySelector(sel + ' .time').textContent), lamp(1, 0));

    // Numbers and levels.
    rig.write(LEDS, display(2, 1234));
    rig.write(LIGHTS, regulator(5, 60));
    await page.waitForFunction(() => document.querySelector(`#d-1-display\\:2 .number`)?.textContent === '1234');
    await page.waitForFunction(() => document.querySelector(`#d-0-regulator\\:5 .big`)?.textContent === '60 %');

    // The overlay messages main sends appear beside the rig.
    await page.waitForSelector('#overlay-link.up');
    overlay.send('{"MsgType":4,"Datas":3}');
    await page.waitForFunction(() => document.querySelector('#overlay').textContent.includes('{"MsgType":4,"Datas":3}'));

    // Buttons: the prize sensor reports its input (then lets go), the pinball machine a win, the
    // monitor port a code.
    await page.click('#prize');
    assert.equal(await rig.read(SENSORS, 14), withCrc([3, 4, 2, 0, 4]).toString('hex') + withCrc([3, 4, 2, 0, 0]).toString('hex'));
    await page.click(`#d-${PINBALL}-pinball button.win`);
    assert.equal(await rig.read(PINBALL, 9), '8a0607010001000fdd');
    await page.waitForFunction(() => document.querySelector('#d-3-pinball .stats').textContent.startsWith('2round'));
    await page.click(`#d-${MONITOR}-monitor button:has-text("2b")`);
    assert.equal(await rig.read(MONITOR, 1), '2b');

    if (process.env.SAVE_SCREENSHOTS) {
      // A moment of a show: some lamps on, numbers shown, a few overlay messages.
      for (const [b, ch] of [[1, 1], [1, 3], [2, 0]]) rig.write(LIGHTS, relay(b, ch, true));
      rig.write(LEDS, display(1, 88));
      overlay.send('{"DataTag":"rose","DataType":1,"DataValue":0}');
      overlay.send('{"MsgType":0,"Datas":[{"name":"小安","score":120,"rank":1},{"name":"Bob","score":80,"rank":2}]}');
      await page.waitForSelector(lamp(2, 0) + '[data-on="1"]');
      await page.waitForTimeout(1200);
      const out = new URL('../../docs/rig_view.png', import.meta.url).pathname;
      await page.screenshot({ path: out });
      console.log('wrote docs/rig_view.png');
    }
    assert.deepEqual(errors, [], 'errors in the page');
  } catch (e) {
    e.message += '\n--- rig output ---\n' + rig.log();
    throw e;
  } finally {
    await page.close();
    await rig.stop();
    overlay.close();
  }
});
