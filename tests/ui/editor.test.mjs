// The editor page in headless Chromium against the real cuedesk: what the operator
// does on the page must end up in liveData.json on disk, and nothing else may change.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import {
  startEditor, openBrowser, openEditor, fixture, waitForToast, waitForTitle, pressSave,
} from './harness.mjs';

const TITLE = '控制器管理 · Quvanta';
const DIRTY_TITLE = '* ' + TITLE;

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser.close(); });

// Starts cuedesk in a folder of its own, opens a new page on it, runs fn and always
// cleans up. Any uncaught error in the page fails the test; on failure the editor's own
// output is shown with the error.
async function withEditor(opts, fn) {
  const editor = await startEditor(opts);
  const page = await browser.context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  try {
    await openEditor(page, editor);
    await fn(page, editor);
    assert.deepEqual(pageErrors, [], 'errors in the page');
  } catch (e) {
    console.error('--- cuedesk output ---\n' + editor.log());
    e.message += '\n--- cuedesk output ---\n' + editor.log();
    throw e;
  } finally {
    await page.close();
    await editor.stop();
  }
}

const ctrlRow = (page, i) => page.locator('#flowRows > .ctrl-row').nth(i);
const ctrlNode = (page, i) => ctrlRow(page, i).locator('.node.ctrl');

async function saveAndRead(page, editor) {
  await pressSave(page);
  await waitForToast(page, /^已保存$/);
  return JSON.parse(editor.read());
}

test('an edited field is saved with Ctrl+S and the title loses its mark', async () => {
  await withEditor({ content: fixture('liveData.json') }, async (page, editor) => {
    assert.equal(await page.textContent('#filePath'), editor.file);
    assert.equal(await page.textContent('#ctrlCount'), '共 2 个控制器');
    assert.equal(await page.title(), TITLE);

    const ctrl = ctrlNode(page, 0);
    await ctrl.getByLabel('串口描述').fill('主舞台');
    await ctrl.getByLabel('下发间隔(ms)').fill('');
    await waitForTitle(page, DIRTY_TITLE);
    assert.equal(await page.textContent('#btnSave'), '保存 * (Ctrl+S)');

    const saved = await saveAndRead(page, editor);
    await waitForTitle(page, TITLE);
    assert.equal(await page.textContent('#btnSave'), '保存 (Ctrl+S)');
    assert.equal(saved.SerialSettings[0].SerialDesc, '主舞台');
    assert.equal(saved.SerialSettings[0].SerialIntervalTime, '', 'a cleared number box stores an empty text');
  });
});

test('failures are reported in words first, the system detail after, and the page stays unsaved', async () => {
  await withEditor({ content: fixture('liveData.json') }, async (page, editor) => {
    fs.rmSync(editor.file);
    execFileSync('mkfifo', [editor.file]); // something that is not a file in the configuration's place
    await page.click('#btnReload');
    await waitForToast(page, /^读取失败：无法读取配置文件（open .*liveData\.json: not a regular file）$/);
    assert.equal(await page.textContent('#ctrlCount'), '共 2 个控制器', 'the document stays as it was');

    fs.rmSync(editor.dir, { recursive: true, force: true }); // as when the folder's drive is unplugged
    await ctrlNode(page, 0).getByLabel('串口描述').fill('主舞台');
    await pressSave(page);
    await waitForToast(page, /^保存失败：无法写入配置文件（.+: No such file or directory）$/);
    assert.equal(await page.title(), DIRTY_TITLE);
    assert.equal(await page.textContent('#btnSave'), '保存 * (Ctrl+S)');

    await editor.kill();
    await pressSave(page);
    await waitForToast(page, /^保存失败：无法连接编辑器服务（.+）$/);
    await page.click('#btnStart');
    await waitForToast(page, /^启动失败：无法连接编辑器服务（.+）$/);
    assert.equal(await page.title(), DIRTY_TITLE);
  });
});

test('a document the controller would not read is refused with the reason', async () => {
  await withEditor({ content: fixture('liveData.json') }, async (page, editor) => {
    const before = editor.read();
    let deep = {};
    for (let i = 0; i < 130; i++) deep = { n: deep };
    await page.evaluate((nested) => { state.doc.Deep = nested; markDirty(); }, deep);
    await pressSave(page);
    await waitForToast(page, /^保存失败：JSON 嵌套层数过多，未保存：共 132 层，控制器最多读取 128 层$/);
    assert.equal(editor.read(), before);
    assert.equal(await page.title(), DIRTY_TITLE);
  });
});

test('saving keeps what the page does not show and writes what the controller reads', async () => {
  const original = JSON.parse(fixture('liveData.json'));
  await withEditor({ content: fixture('liveData.json') }, async (page, editor) => {
    await page.click('nav button[data-page="danmaku"]');
    await page.getByRole('button', { name: '+ 直播消息联动' }).click();
    const saved = await saveAndRead(page, editor);
    const text = editor.read();

    assert.match(text, /"MaxModbusSubNo": 9007199254740993/, 'a 64-bit integer keeps its digits');
    assert.deepEqual(saved.MQTT, original.MQTT);
    assert.equal(saved.LoopedVoicePlayback, original.LoopedVoicePlayback);
    assert.deepEqual(saved.SerialSettings[0].KeyBoardLinkages[0].DownDatas, original.SerialSettings[0].KeyBoardLinkages[0].DownDatas);

    const relays = saved.SerialSettings[0].KeyBoardLinkages[0].RelayModels;
    assert.equal(relays[0].RelayType, 1, 'a relay without a type becomes a Modbus relay');
    const originalRelays = original.SerialSettings[0].KeyBoardLinkages[0].RelayModels;
    assert.deepEqual(relays[2], originalRelays[2], 'a raw-frame relay stays as written');
    assert.deepEqual(relays[3], originalRelays[3], 'an A0-board relay stays as written');
    const together = saved.SerialSettings[1].KeyBoardLinkages[0].RelayModels[0];
    assert.equal('RelayNumber' in together, false, 'relays switched together carry no single relay number');
    assert.deepEqual(together.RelayNumbers, [1, 0, 0, 1, 0, 0, 0, 0]);

    const ko = saved.WebSoketLiveDatas[0].KOGame;
    assert.equal(ko.RegistrationMsgs[0].Type, '6', 'message types are written as texts');
    assert.equal(ko.ControlMsgs[0].Type, '3');
    assert.deepEqual(ko.RegistrationMsgs[0].ExcKey, { Score: 5, ExcKeys: ['A', 'B'] }, 'old key lists are moved into ExcKey');
    assert.equal('ExcKeys' in ko.RegistrationMsgs[0], false);
    assert.deepEqual(ko.RegistrationMsgs[1], {
      Type: '6', Key: '', IsJumping: 1, SubKey: 0, ExcKey: { ExcKeys: [], ExcKeyMaxCount: 1, Score: 1 },
    });
    assert.deepEqual(saved.SpeakSetting, {
      GiftSpeakSetting: { Level: -1 }, Volume: 80, WelcomeSpeakSetting: { Level: 0 },
      LikeSpeakSetting: { Level: 0 }, CommentSpeakSetting: { Level: 0 },
    });
  });
});

test('a key list splits at ASCII and full-width commas, 、 and white space', async () => {
  await withEditor({ content: fixture('liveData.json') }, async (page, editor) => {
    const keys = ctrlRow(page, 0).locator('.node.box').first().getByLabel('按键集合 (Keys)');
    await keys.fill('');
    await keys.pressSequentially('1，2、Q  3');
    const saved = await saveAndRead(page, editor);
    assert.deepEqual(saved.SerialSettings[0].KeyBoardLinkages[1].SlotMachineRelays[0].Keys, ['1', '2', 'Q', '3']);
  });
});

test('switching a relay mode and back restores its close duration', async () => {
  await withEditor({ content: fixture('liveData.json') }, async (page, editor) => {
    const relays = ctrlRow(page, 0).locator('.node.relay');
    const [first, second] = [relays.nth(0), relays.nth(1)];
    const close = first.getByLabel('关闭时长(ms)');
    for (const [mode, shown] of [['一直执行', '0'], ['持续执行', '-1'], ['普通', '300']]) {
      await first.getByLabel('执行模式').selectOption({ label: mode });
      assert.equal(await close.inputValue(), shown, mode);
    }
    assert.equal(await second.getByLabel('执行模式').inputValue(), 'keep', 'CloseDuration -1 reads as 持续执行');
    await second.getByLabel('执行模式').selectOption({ label: '普通' });
    assert.equal(await second.getByLabel('关闭时长(ms)').inputValue(), '500');

    const saved = await saveAndRead(page, editor);
    const stored = saved.SerialSettings[0].KeyBoardLinkages[0].RelayModels.map((r) => r.CloseDuration);
    assert.deepEqual(stored, [300, 500, 200, 100]);
  });
});

test('dragging controller 2 above controller 1 saves them in the new order', async () => {
  await withEditor({ content: fixture('liveData.json') }, async (page, editor) => {
    const head = (i) => ctrlNode(page, i).locator('.node-head');
    await head(0).locator('.tog').click(); // fold controller 1 so both heads fit on screen
    await head(1).dragTo(head(0), { targetPosition: { x: 40, y: 4 } });
    await waitForTitle(page, DIRTY_TITLE);
    assert.equal(await ctrlNode(page, 0).locator('.node-title').textContent(), '控制器 1');
    assert.match(await ctrlNode(page, 0).locator('.node-sub').textContent(), /^右舞台/);

    const saved = await saveAndRead(page, editor);
    assert.deepEqual(saved.SerialSettings.map((s) => s.SerialDesc), ['右舞台', '左舞台']);
    assert.equal(saved.SerialSettings[0].KeyBoardLinkages[0].Key, 'C', 'linkages move with their controller');
  });
});

for (const [name, content] of [['a file that is not JSON', '{ 这不是 JSON'], ['a missing file', undefined]]) {
  test(name + ' loads as an empty document and the first save writes the file', async () => {
    await withEditor({ content }, async (page, editor) => {
      if (content === undefined) {
        assert.equal(await page.textContent('#filePath'), editor.file + '  （文件不存在，保存时会自动创建）');
      } else {
        await waitForToast(page, /^配置文件解析失败，已重置为空配置：/);
      }
      assert.equal(await page.textContent('#ctrlCount'), '共 0 个控制器');
      await page.click('#btnAddCtrl');
      const saved = await saveAndRead(page, editor);
      assert.equal(await page.textContent('#filePath'), editor.file);
      assert.deepEqual(saved.SerialSettings, [{
        SerialDesc: '新设备', SerialPortNumber: 'COM1', BaudRate: 38400, DataBit: 8, CheckBit: 0,
        StopBits: 1, SerialType: 1, KeyBoardLinkages: [],
      }]);
    });
  });
}

test('values of the wrong type are shown as they are and survive a save', async () => {
  const original = JSON.parse(fixture('odd-types.json'));
  await withEditor({ content: fixture('odd-types.json') }, async (page, editor) => {
    const ctrl = ctrlNode(page, 0);
    assert.equal(await ctrl.locator('.node-title').textContent(), '控制器 3', 'entries that are not records are skipped');
    const shownChoice = (scope, label) => scope.getByLabel(label).locator('option:checked').textContent();
    assert.equal(await shownChoice(ctrl, '波特率'), '其它 ("fast")');
    assert.equal(await shownChoice(ctrl, '类型'), '继电器分别执行', 'an unknown controller type shows the first choice');
    assert.equal(await shownChoice(ctrlRow(page, 0).locator('.node.link'), '执行方式'), '其它 ("2")', 'text is not a number');
    await page.click('nav button[data-page="danmaku"]');
    assert.equal(await page.textContent('#platformCount'), '共 2 个平台');
    await page.click('nav button[data-page="settings"]');
    await page.click('nav button[data-page="controllers"]');
    await ctrl.getByLabel('串口描述').fill('ok');

    const saved = await saveAndRead(page, editor);
    const [kept, edited] = [original.SerialSettings[2], saved.SerialSettings[2]];
    assert.equal(edited.SerialDesc, 'ok');
    assert.deepEqual(saved.SerialSettings.slice(0, 2), [7, null]);
    assert.deepEqual({ ...edited, SerialDesc: kept.SerialDesc, KeyBoardLinkages: null }, { ...kept, KeyBoardLinkages: null });
    const [plain, link] = edited.KeyBoardLinkages;
    assert.equal(plain, 'not a linkage');
    for (const key of ['Key', 'ExecutionMethod', 'KeyMusics', 'KeySpeaks', 'Desc']) {
      assert.deepEqual(link[key], kept.KeyBoardLinkages[1][key], key);
    }
    assert.equal(saved.WebSoketPath, 42);
    assert.equal(saved.DeviceType, 'KO');
    assert.equal(saved.WebSoketLiveDatas[0], 'x');
  });
});

// Controllers with many linkages each, so one controller's rows run several screens long.
function longConfiguration(controllers, linkages) {
  const relay = (n) => ({ ModbusSubNo: 1, RelayType: 1, RelayNumber: n % 8, TimeType: 1, Duration: 1000,
    CloseDuration: 500, Frequency: 1 });
  return JSON.stringify({ SerialSettings: Array.from({ length: controllers }, (_, c) => ({
    SerialDesc: '设备' + (c + 1), SerialPortNumber: '/dev/ttyUSB' + c, BaudRate: 38400, SerialType: 1,
    KeyBoardLinkages: Array.from({ length: linkages }, (_, l) => ({
      Key: 'K' + (l + 1), ExecutionMethod: 0, RelayModels: [relay(l), relay(l + 1)],
      KeySpeaks: [{ Probability: 1, Speak: '谢谢' }] })),
  })) });
}

// The card's top and bottom on screen, and the bottom of the top bar it must stay below.
const screenBox = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, barBottom: document.querySelector('.topbar').getBoundingClientRect().bottom };
});

// Scrolls so that the window's top lies `at(top, bottom)` pixels down the page, where top and
// bottom are the row's; measured again until the rows built on the way no longer move it.
async function scrollWithinRow(page, index, at) {
  for (let i = 0; i < 4; i++) {
    const span = await ctrlRow(page, index).evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top + window.scrollY, bottom: r.bottom + window.scrollY };
    });
    await page.evaluate((y) => window.scrollTo(0, y), at(span.top, span.bottom));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
}

test('a controller\'s card stays in view while its linkages scroll, and leaves with its row', async () => {
  await withEditor({ content: longConfiguration(2, 30) }, async (page) => {
    const { height } = page.viewportSize();
    const inView = (card) => card.top >= card.barBottom - 1 && card.bottom <= height;
    for (const [name, at] of [['near its top', (top) => top + height], ['near its end', (top, bottom) => bottom - 1.5 * height]]) {
      await scrollWithinRow(page, 0, at);
      const card = await screenBox(ctrlNode(page, 0));
      assert.ok(inView(card), 'controller 1 scrolled ' + name + ': ' + JSON.stringify(card));
    }
    await scrollWithinRow(page, 1, (top) => top + height);
    const second = await screenBox(ctrlNode(page, 1));
    assert.ok(inView(second), 'controller 2: ' + JSON.stringify(second));
    const first = await screenBox(ctrlNode(page, 0));
    assert.ok(first.bottom <= first.barBottom, 'controller 1 left with its row: ' + JSON.stringify(first));
  });
});

test('with the controller or linkage column hidden, each card names its owner', async () => {
  await withEditor({ content: fixture('liveData.json') }, async (page) => {
    const link = ctrlRow(page, 0).locator('.node.link').first();
    const relay = ctrlRow(page, 0).locator('.node.relay').first();
    assert.equal(await link.locator('.owner').isVisible(), false, 'no owner line while every column shows');
    assert.equal(await relay.locator('.owner').isVisible(), false);

    await page.getByLabel('控制器', { exact: true }).uncheck();
    assert.equal(await link.locator('.owner').textContent(), '控制器 1 · 左舞台 · /dev/ttyUSB0');
    assert.ok(await link.locator('.owner').isVisible());

    await page.getByLabel('键盘联动', { exact: true }).uncheck();
    assert.ok(await relay.locator('.owner').isVisible());
    assert.equal(await relay.locator('.owner').textContent(), '控制器 1 · 左舞台 · /dev/ttyUSB0 › 键盘联动 1 · A');
    const box = ctrlRow(page, 1).locator('.node.relay').first().locator('.owner');
    assert.equal(await box.textContent(), '控制器 2 · 右舞台 · /dev/ttyUSB1 › 键盘联动 1 · C');
  });
});

function processState(pid) {
  try {
    return fs.readFileSync('/proc/' + pid + '/stat', 'utf8').split(') ')[1][0];
  } catch (e) {
    return null;
  }
}

async function waitGone(pid) {
  for (let i = 0; i < 100; i++) {
    const st = processState(pid);
    if (st === null || st === 'Z') return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('process ' + pid + ' still runs');
}

async function clickAndToast(page, button, pattern) {
  await page.click(button);
  const text = await waitForToast(page, pattern);
  const m = text.match(/（PID (\d+)）$/);
  return m ? Number(m[1]) : null;
}

test('the start and stop buttons run and end the controller', async () => {
  await withEditor({ content: fixture('liveData.json'), standInMain: true }, async (page, editor) => {
    const first = await clickAndToast(page, '#btnStart', /^服务已启动（PID \d+）$/);
    assert.equal(fs.readlinkSync('/proc/' + first + '/exe'), editor.dir + '/main', 'the working folder\'s main runs');
    assert.equal(await page.textContent('#btnStart'), '▶ 启动服务');

    const second = await clickAndToast(page, '#btnStart', /^已关闭旧程序，服务已启动（PID \d+）$/);
    assert.notEqual(second, first);
    await waitGone(first);
    assert.notEqual(processState(second), null);

    await clickAndToast(page, '#btnStop', /^服务已退出$/);
    await waitGone(second);
    await clickAndToast(page, '#btnStop', /^服务未在运行$/);
  });
});
