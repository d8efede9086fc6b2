// The chat-completion service box of the settings page in headless Chromium against the real
// cuedesk: the address and key are saved as typed, a file without the record stays without it,
// and the key is masked: never in the page's text, only in a password field.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startEditor, openBrowser, openEditor, fixture, waitForToast, pressSave,
} from './harness.mjs';

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser.close(); });

async function withSettingsPage(content, fn) {
  const editor = await startEditor({ content });
  const page = await browser.context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  try {
    await openEditor(page, editor);
    await page.click('nav button[data-page="settings"]');
    await fn(page, editor);
    assert.deepEqual(pageErrors, [], 'errors in the page');
  } catch (e) {
    e.message += '\n--- cuedesk output ---\n' + editor.log();
    throw e;
  } finally {
    await page.close();
    await editor.stop();
  }
}

async function saveAndRead(page, editor) {
  await pressSave(page);
  await waitForToast(page, /^已保存$/);
  return JSON.parse(editor.read());
}

const keyBox = (page) => page.getByLabel('API 密钥 (ApiKey)');
const urlBox = (page) => page.getByLabel('服务地址 (BaseURL)');

test('the service address and key are saved as typed, the key masked', async () => {
  await withSettingsPage(fixture('liveData.json'), async (page, editor) => {
    assert.equal(await keyBox(page).getAttribute('type'), 'password');
    assert.equal(await urlBox(page).getAttribute('placeholder'), 'https://api.deepseek.com/v1');

    // Saving without touching the box leaves the record out of the file.
    await page.getByLabel('音量 (Volume)').fill('55');
    let saved = await saveAndRead(page, editor);
    assert.equal('DeepSeek' in saved, false);

    await keyBox(page).fill('sk-ui-5ecret');
    await urlBox(page).fill('https://chat.example.com/v1');
    saved = await saveAndRead(page, editor);
    assert.deepEqual(saved.DeepSeek, { ApiKey: 'sk-ui-5ecret', BaseURL: 'https://chat.example.com/v1' });
    assert.equal((await page.innerText('body')).includes('sk-ui-5ecret'), false, 'the key shows in the page');
  });
});

test('a stored key is kept, masked, when other settings change', async () => {
  const doc = JSON.parse(fixture('liveData.json'));
  doc.DeepSeek = { BaseURL: 'http://127.0.0.1:9/v1', ApiKey: 'sk-stored-key' };
  await withSettingsPage(JSON.stringify(doc), async (page, editor) => {
    assert.equal(await keyBox(page).inputValue(), 'sk-stored-key');
    assert.equal(await keyBox(page).getAttribute('type'), 'password');
    assert.equal(await urlBox(page).inputValue(), 'http://127.0.0.1:9/v1');
    assert.equal((await page.innerText('body')).includes('sk-stored-key'), false, 'the key shows in the page');

    await page.getByLabel('音量 (Volume)').fill('40');
    const saved = await saveAndRead(page, editor);
    assert.deepEqual(saved.DeepSeek, doc.DeepSeek);
    assert.equal(saved.SpeakSetting.Volume, 40);
  });
});
