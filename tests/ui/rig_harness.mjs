// Runs the real virtual rig (path from VIRTUAL_RIG_BINARY) on the rig_show.json fixture with a
// stand-in overlay server, and gives the controller's side of its ports: used by the rig view's
// browser test and its latency measurement, each of which stops what it starts.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fixture } from './harness.mjs';

const START_TIMEOUT_MS = 10000;
// Port n of the fixture: the SerialSettings entries, then the pinball machine, then the monitor.
export const LIGHTS = 0, LEDS = 1, SENSORS = 2, PINBALL = 3, MONITOR = 4;

function rigBinary() {
  const bin = process.env.VIRTUAL_RIG_BINARY;
  if (!bin || !fs.existsSync(bin)) throw new Error('set VIRTUAL_RIG_BINARY to the built virtual_rig (got ' + JSON.stringify(bin) + ')');
  return bin;
}

// CRC-16/MODBUS, low byte first, appended.
export function withCrc(bytes) {
  let crc = 0xffff;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1;
  }
  return Buffer.from([...bytes, crc & 0xff, crc >> 8]);
}
export const relay = (board, ch, on) => withCrc([board, 0x06, 0, ch, 0, on ? 1 : 0]);
export const display = (address, value) => withCrc([address, 0x10, 0, 6, 0, 2, 4, value >>> 24, (value >> 16) & 255, (value >> 8) & 255, value & 255]);
export const regulator = (address, level) => withCrc([address, 0x06, 0, 1, 0, level]);

// A stand-in for the controller's overlay server: accepts WebSocket connections and sends each
// of them the texts given to send().
export function overlayServer() {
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

export async function startRig(overlayPort) {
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
