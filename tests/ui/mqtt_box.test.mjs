// The MQTT box of the settings page in headless Chromium against the real cuedesk: the account,
// host and port are saved as typed (the port as a number, an emptied one as 0, the default), a file
// without the record stays without it, a stored record keeps its game sub-records, a wildcard in
// the user name is flagged, and the password is masked: never in the page's text.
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

const box = (page, label) => page.getByLabel(label, { exact: false });

test('the broker account is saved as typed, the password masked', async () => {
  const doc = JSON.parse(fixture('liveData.json'));
  delete doc.MQTT;
  await withSettingsPage(JSON.stringify(doc), async (page, editor) => {
    const pwd = box(page, '密码 (UserPwd)');
    assert.equal(await pwd.getAttribute('type'), 'password');
    assert.equal(await box(page, '服务器地址 (Host)').getAttribute('placeholder'), '127.0.0.1');
    assert.equal(await box(page, '端口 (Port)').getAttribute('placeholder'), '1883');

    // Saving without touching the box leaves the record out of the file.
    await page.getByLabel('音量 (Volume)').fill('55');
    let saved = await saveAndRead(page, editor);
    assert.equal('MQTT' in saved, false);

    await box(page, '用户名 (UserName)').fill('rig+1');
    assert.match(await page.locator('#mqttBox').innerText(), /不能含 \+ 或 #/);
    await box(page, '用户名 (UserName)').fill('rig1');
    assert.doesNotMatch(await page.locator('#mqttBox').innerText(), /不能含/);
    await pwd.fill('mq-ui-5ecret');
    await box(page, '服务器地址 (Host)').fill('broker.lan');
    await box(page, '端口 (Port)').pressSequentially('18x83');
    saved = await saveAndRead(page, editor);
    assert.deepEqual(saved.MQTT, { UserName: 'rig1', UserPwd: 'mq-ui-5ecret', Host: 'broker.lan', Port: 1883 });
    assert.equal((await page.innerText('body')).includes('mq-ui-5ecret'), false, 'the password shows in the page');

    await box(page, '端口 (Port)').fill('');
    saved = await saveAndRead(page, editor);
    assert.equal(saved.MQTT.Port, 0, 'an emptied port is the default');
  });
});

test('a stored record keeps its games and its password, masked', async () => {
  const doc = JSON.parse(fixture('liveData.json'));
  doc.MQTT = { UserName: 'rig7', UserPwd: 'stored-pw', MsgType: 4, PinBallGame: { RegistrationMsgs: [{ Type: 'gift', Key: '玫瑰' }] } };
  await withSettingsPage(JSON.stringify(doc), async (page, editor) => {
    assert.equal(await box(page, '密码 (UserPwd)').inputValue(), 'stored-pw');
    assert.equal(await box(page, '用户名 (UserName)').inputValue(), 'rig7');
    assert.equal((await page.innerText('body')).includes('stored-pw'), false, 'the password shows in the page');
    await box(page, '服务器地址 (Host)').fill('10.0.0.5');
    const saved = await saveAndRead(page, editor);
    assert.deepEqual(saved.MQTT, { ...doc.MQTT, Host: '10.0.0.5' });
  });
});
