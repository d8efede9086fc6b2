// Measures the rig view's latency in headless Chromium: from a relay frame written to the rig's
// port to the lamp changing in the page (the attribute set) and to the next frame painted after
// it. Prints p50, p99 and max over RIG_LATENCY_FRAMES frames (default 400), each written once the
// page has drawn the one before and RIG_LATENCY_GAP_MS (default 25) has passed. Both processes
// stamp times from the system clock (performance.timeOrigin + now()).
// Run with VIRTUAL_RIG_BINARY set: `npm run rig-latency`.
import { openBrowser } from './harness.mjs';
import { LIGHTS, relay, overlayServer, startRig } from './rig_harness.mjs';

const FRAMES = Number(process.env.RIG_LATENCY_FRAMES || 400);
const GAP_MS = Number(process.env.RIG_LATENCY_GAP_MS || 25);
const CHANNELS = 4;  // relay board 1 of the fixture has K1..K4
const now = () => performance.timeOrigin + performance.now();
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

const overlay = overlayServer();
const rig = await startRig(await overlay.listen());
const browser = await openBrowser();
try {
  const page = browser.page;
  await page.goto(rig.url);
  await page.waitForSelector('#view-link.up');
  // Every lamp change with the moment it was made and the moment the next frame was painted.
  await page.evaluate(() => {
    window.changes = [];
    const seen = (lamp, at) => {
      const change = { ch: Number(lamp.dataset.ch), on: lamp.dataset.on === '1', set: at };
      window.changes.push(change);
      requestAnimationFrame(() => { change.painted = performance.timeOrigin + performance.now(); });
    };
    // A change re-renders the board: its new lamps arrive as added nodes.
    new MutationObserver((records) => {
      const at = performance.timeOrigin + performance.now();
      for (const r of records) {
        for (const node of r.addedNodes) {
          if (node.id === 'd-0-relay:1') node.querySelectorAll('.lamp').forEach((lamp) => seen(lamp, at));
        }
      }
    }).observe(document.getElementById('ports'), { subtree: true, childList: true });
  });
  // One frame at a time, so each lamp change belongs to exactly one frame: write it, wait until
  // the page has drawn it (looking every few ms; the page stamps the change itself), pause.
  const setMs = [], paintMs = [];
  const state = new Array(CHANNELS).fill(false);
  for (let i = 0; i < FRAMES; i++) {
    const ch = i % CHANNELS;
    state[ch] = !state[ch];
    const at = now();
    rig.write(LIGHTS, relay(1, ch, state[ch]));
    let change = null;
    while (!change && now() - at < 5000) {
      await new Promise((r) => setTimeout(r, 2));
      change = await page.evaluate(([c, on, t]) => window.changes.find((x) => x.ch === c && x.on === on && x.set >= t && x.painted),
                                   [ch, state[ch], at]);
    }
    if (change) {
      setMs.push(change.set - at);
      paintMs.push(change.painted - at);
    }
    await page.evaluate(() => { window.changes.length = 0; });
    await new Promise((r) => setTimeout(r, GAP_MS));
  }
  setMs.sort((a, b) => a - b);
  paintMs.sort((a, b) => a - b);
  const show = (v) => v.toFixed(2) + ' ms';
  console.log(`rig view latency, ${FRAMES} relay frames, one at a time ${GAP_MS} ms apart; ${setMs.length} lamp changes seen`);
  console.log(`  frame written -> lamp set:     p50 ${show(pct(setMs, 0.5))}  p99 ${show(pct(setMs, 0.99))}  max ${show(setMs[setMs.length - 1])}`);
  console.log(`  frame written -> next paint:   p50 ${show(pct(paintMs, 0.5))}  p99 ${show(pct(paintMs, 0.99))}  max ${show(paintMs[paintMs.length - 1])}`);
} finally {
  await browser.close();
  await rig.stop();
  overlay.close();
}
