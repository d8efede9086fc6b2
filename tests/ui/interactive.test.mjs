// Measures how long the editor takes to become usable on a large configuration:
// 50 controllers of 20 linkages, each linkage with a speech, a music and two relays.
// Times are taken in the browser from navigation start; the figures are printed,
// not asserted. Each run uses a new browser with an empty profile (nothing cached).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startEditor, openBrowser } from './harness.mjs';

const CONTROLLERS = 50;
const LINKAGES = 20;
const RUNS = 5;

function largeConfiguration() {
  const relay = (n) => ({ ModbusSubNo: 1, RelayType: 1, RelayNumber: n % 8, TimeType: 1, Duration: 1000,
    CloseDuration: 500, Frequency: 1 });
  const linkage = (c, l) => ({
    Key: 'K' + c + '_' + l, MonitorCode: '01', ExecutionMethod: l % 3 === 0 ? 2 : 0, Desc: '联动 ' + l,
    KeySpeaks: [{ Probability: 1, Speak: '感谢送出的礼物' }],
    KeyMusics: [{ Probability: 1, Music: 'mp3/掌声.mp3', MusicPlayTime: 1000 }],
    RelayModels: [relay(l), relay(l + 1)],
  });
  const controller = (c) => ({
    SerialDesc: '设备 ' + c, SerialPortNumber: '/dev/ttyUSB' + c, BaudRate: 38400, DataBit: 8, CheckBit: 0,
    StopBits: 1, SerialType: 1, SerialIntervalTime: 30,
    KeyBoardLinkages: Array.from({ length: LINKAGES }, (_, l) => linkage(c, l)),
  });
  return { SerialSettings: Array.from({ length: CONTROLLERS }, (_, c) => controller(c)) };
}

// Records, in the page, when the tree is first in place (every controller row present,
// the ones on screen built) and when each field input arrives, in milliseconds since
// navigation start.
function installProbe(controllers) {
  window.__probe = { tree: null, inputs: [] };
  const check = () => {
    const rows = document.querySelectorAll('#flowRows > .ctrl-row').length;
    if (rows >= controllers && document.querySelector('#flowRows > .ctrl-row:not(.pending) .node.link')) {
      window.__probe.tree = performance.now();
    } else {
      requestAnimationFrame(check);
    }
  };
  requestAnimationFrame(check);
  document.addEventListener('input', () => window.__probe.inputs.push(performance.now()), true);
}

const descOf = (page, controller, linkage) => page.locator('#flowRows > .ctrl-row').nth(controller)
  .locator('.node.link').nth(linkage).getByLabel('备注 (Desc)');

async function measureOnce(editor) {
  const browser = await openBrowser();
  try {
    const { page } = browser;
    await page.addInitScript(installProbe, CONTROLLERS);
    await page.goto(editor.url, { waitUntil: 'commit' });
    const first = descOf(page, 0, 0);
    await first.pressSequentially('!');
    await page.waitForFunction(() => document.title.startsWith('* '));
    assert.match(await first.inputValue(), /!/, 'the typed character reached the field');
    const elements = await page.evaluate(() => document.getElementsByTagName('*').length);

    // The operator jumps to the far end of the document and edits there.
    const jumpAt = await page.evaluate((n) => {
      const t = performance.now();
      document.querySelectorAll('#flowRows > .ctrl-row')[n - 1].scrollIntoView();
      return t;
    }, CONTROLLERS);
    const last = descOf(page, CONTROLLERS - 1, LINKAGES - 1);
    await last.pressSequentially('!');
    assert.match(await last.inputValue(), /!/);
    const probe = await page.evaluate(() => window.__probe);
    return { tree: probe.tree, input: probe.inputs[0], jump: probe.inputs[1] - jumpAt, elements };
  } finally {
    await browser.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('time until the page is interactive with 50 controllers of 20 linkages', async () => {
  const content = JSON.stringify(largeConfiguration(), null, 4);
  const editor = await startEditor({ content });
  try {
    const runs = [];
    for (let i = 0; i < RUNS; i++) runs.push(await measureOnce(editor));
    const pick = (key) => runs.map((r) => r[key]);
    assert.ok(runs.every((r) => r.tree > 0 && r.input > 0 && r.jump > 0), 'every run was measured');
    const ms = (xs) => median(xs).toFixed(0) + ' ms';
    const kib = (Buffer.byteLength(content) / 1024).toFixed(0);
    console.log(`interactive time, ${CONTROLLERS} controllers x ${LINKAGES} linkages (${kib} KiB, median of ${RUNS} runs): ` +
      `tree in place ${ms(pick('tree'))}, first field accepted input ${ms(pick('input'))} ` +
      `(per run: ${pick('input').map((t) => t.toFixed(0)).join(', ')} ms), ` +
      `jump to the last controller until its last field accepted input ${ms(pick('jump'))}, ` +
      `page elements at open ${median(pick('elements'))}`);
  } finally {
    await editor.stop();
  }
});
