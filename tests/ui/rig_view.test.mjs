// The virtual rig's view in headless Chromium against the real rig (path from VIRTUAL_RIG_BINARY):
// frames written to the rig's ports light and darken the lamps and show numbers and levels, the
// log shows each decoded frame, the overlay messages of a stand-in overlay server appear beside
// them, and the buttons reach the ports. With SAVE_SCREENSHOTS=1 it also writes docs/rig_view.png.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser } from './harness.mjs';
import {
  LIGHTS, LEDS, SENSORS, PINBALL, MONITOR, withCrc, relay, display, regulator, overlayServer, startRig,
} from './rig_harness.mjs';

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
