// Takes a screenshot of each of the editor's three pages at the application window's
// size (1440x920) against the real cuedesk, into docs/screenshots/. Run with
// CUEDESK_BINARY set: `npm run screenshots`.
import fs from 'node:fs';
import { startEditor, openBrowser, openEditor, fixture } from './harness.mjs';

const OUT = new URL('../../docs/screenshots/', import.meta.url);
const PAGES = [['controllers', 'controllers.png'], ['danmaku', 'danmaku.png'], ['settings', 'settings.png']];

const editor = await startEditor({ content: fixture('showcase.json') });
const browser = await openBrowser();
try {
  const { page } = browser;
  await openEditor(page, editor);
  fs.mkdirSync(OUT, { recursive: true });
  for (const [name, file] of PAGES) {
    await page.click(`nav button[data-page="${name}"]`);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: new URL(file, OUT).pathname });
    console.log('wrote docs/screenshots/' + file);
  }
} finally {
  await browser.close();
  await editor.stop();
}
