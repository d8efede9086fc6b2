// Quvanta configuration editor page. Loads liveData.json through the local API,
// edits the parsed document in place on three pages and saves the whole of it,
// so keys the page does not show survive unchanged. Runs on the browser's one
// thread; `state` below is the page's only state and is never stored anywhere.
'use strict';

const PAGE_TITLES = { controllers: '控制器管理', danmaku: '弹幕控制', settings: '系统设置' };
const TOAST_MS = 2600;
const HEARTBEAT_MS = 1000;
const DEFAULT_WS_PATH = 'ws://localhost:8888';
const RESTORED_CLOSE_DURATION = 500;

const SERIAL_TYPES = [[1, '继电器分别执行'], [2, '继电器同时执行']];
const BAUD_RATES = [9600, 19200, 38400, 57600, 115200, 230400].map((b) => [b, String(b)]);
const DATA_BITS = [5, 6, 7, 8].map((b) => [b, String(b)]);
const CHECK_BITS = [[0, '无'], [1, '奇'], [2, '偶'], [3, '标记'], [4, '空格']];
const STOP_BITS = [[0, '1'], [1, '1.5'], [2, '2']];
const METHODS = [[0, '继电器并行'], [2, '继电器串行'], [10, '立即执行盲盒']];
const BLIND_BOX_METHOD = 10;
const RELAY_NUMBERS = [0, 1, 2, 3, 4, 5, 6, 7].map((n) => [n, String(n + 1)]).concat([[52, '全部']]);
const TIME_TYPES = [[0, '秒'], [1, '毫秒']];
const PLATFORMS = [['Bilibili', 'Bilibili'], ['Douyin', '抖音'], ['Kwai', '快手']];
const MSG_TYPES = [[1, '报价排队模式'], [2, '累计积分模式'], [3, '抓钢珠'], [4, '弹珠机'],
  [5, '娃娃机'], [6, '打印机'], [7, 'KO排行榜']];
const DATA_SOURCES = [[0, '默认'], [1, '超人'], [2, '抖音官方数据']];
const REG_TYPES = [['2', '进入直播间'], ['3', '评论'], ['4', '点赞'], ['5', '关注'], ['6', '礼物'], ['7', '分享']];
const GIFT_TYPE = '6';
const SUB_KEYS = [[0, '精确礼物名称'], [1, '模糊礼物名称'], [2, '礼物价值']];
const GIFT_VALUE_SUB_KEY = 2;
const DEVICE_TYPES = [[1, '娃娃机'], [2, 'KO排行'], [3, '热敏打印机'], [4, '激光打红牛'], [5, '打印机猜词语']];
const MSG_TIME_TYPES = [[0, '根据用户ID过滤'], [1, '更新消息Key过滤']];
const SPEAK_LEVELS = [['GiftSpeakSetting', '礼物播报'], ['WelcomeSpeakSetting', '欢迎播报'],
  ['LikeSpeakSetting', '点赞播报'], ['CommentSpeakSetting', '评论播报']];
const KEY_LIST_SEPARATORS = /[,，、\s]+/;
// Relay types the page does not offer (A0 boards, raw frames, LED/overlay only);
// saving leaves them as written, so such a relay keeps driving its own kind of device.
const RELAY_TYPES_KEPT = new Set([0, 2, -1]);

const WIRE = { link: '#4f8cff', music: '#7ee0a5', speak: '#c9a2ff', box: '#ff8fd0', relay: '#ffb86b' };

const state = {
  doc: { SerialSettings: [] },
  dirty: false,
  saving: false,
  page: 'controllers',
  ports: [],
  mp3: [],
  gifts: new Map(),          // platform -> Promise of names
  collapsed: new WeakSet(),  // document objects whose node is folded
  closeMemory: new WeakMap(),// relay -> close duration before a mode change
  hiddenCols: new Set(),
  search: '',
};

const $ = (id) => document.getElementById(id);

// ---------- small helpers ----------

function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'value' || k === 'checked' || k === 'disabled') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c != null && c !== false) el.append(c);
  return el;
}

const isRaw = (v) => typeof JSON.isRawJSON === 'function' && JSON.isRawJSON(v);
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && !isRaw(v);
const listOf = (v) => (Array.isArray(v) ? v : []);

function ensureList(obj, key) {
  if (!Array.isArray(obj[key])) obj[key] = [];
  return obj[key];
}

function ensureObj(obj, key, make) {
  if (!isObj(obj[key])) obj[key] = make();
  return obj[key];
}

// Integers beyond 2^53 would be rounded by a plain parse; keep their digits as written.
const LONG_DIGITS = /\d{16}/;
function parseJson(text) {
  if (typeof JSON.rawJSON !== 'function' || !LONG_DIGITS.test(text)) return JSON.parse(text);
  return JSON.parse(text, (key, value, ctx) => {
    if (typeof value === 'number' && !Number.isSafeInteger(value) && ctx && /^-?\d+$/.test(ctx.source)) {
      return JSON.rawJSON(ctx.source);
    }
    return value;
  });
}

function displayValue(v) {
  if (v == null) return '';
  if (isRaw(v)) return v.rawJSON;
  if (Array.isArray(v) || typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

let toastTimer = 0;
function toast(message, isError) {
  const el = $('toast');
  el.textContent = message;
  el.className = 'toast show' + (isError ? ' error' : '');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.className = 'toast'; }, TOAST_MS);
}

// An error toast says in words what failed, then the system's own detail in brackets.
// `failure` is [words, detail]; the detail may be empty.
function failureToast(action, [words, detail]) {
  toast(action + '失败：' + words + (detail ? '（' + detail + '）' : ''), true);
}

const NO_CONNECTION = '无法连接编辑器服务';

// What went wrong with an API answer, as [words, detail]. `errorWords` names what failed
// when the answer carries the system's `error`; without it that error is taken as words.
function answerFailure(status, raw, body, errorWords) {
  if (isObj(body) && body.error) return errorWords ? [errorWords, String(body.error)] : [String(body.error), ''];
  const text = raw.trim().slice(0, 300);
  const http = 'HTTP ' + status + (text ? ' ' + text : '');
  if (status === 400 && text) return [text, '']; // the editor's own words on what is wrong with the document
  if (status >= 400) return ['编辑器拒绝了请求', http];
  return ['编辑器的回答无法识别', http];
}

// GET or POST an API route; resolves to { body } or { failure: [words, detail] }.
async function callApi(url, init, errorWords) {
  let r;
  let raw;
  try {
    r = await fetch(url, { cache: 'no-store', ...init });
    raw = await r.text();
  } catch (e) {
    return { failure: [NO_CONNECTION, e.message] };
  }
  let body = null;
  try { body = JSON.parse(raw); } catch (e) { body = null; }
  if (!r.ok || !isObj(body) || body.error) return { failure: answerFailure(r.status, raw, body, errorWords) };
  return { body };
}

// ---------- dirty state and title ----------

function markDirty() {
  if (state.dirty) return;
  state.dirty = true;
  updateDirtyUi();
}

function updateDirtyUi() {
  $('btnSave').textContent = state.dirty ? '保存 * (Ctrl+S)' : '保存 (Ctrl+S)';
  $('btnSave').classList.toggle('dirty', state.dirty);
  document.title = (state.dirty ? '* ' : '') + PAGE_TITLES[state.page] + ' · Quvanta';
}

// ---------- field controls ----------

// A labelled control. An action button sits on the label's line, after the control in
// the document so that the label still names the control.
function field(label, control, opts = {}) {
  const cls = 'field' + (opts.wide ? ' wide' : '') + (opts.span ? ' span-' + opts.span : '') +
    (opts.action ? ' has-action' : '');
  return h('label', { class: cls },
    h('span', { class: 'lbl', text: label }), control,
    opts.action ? h('button', { type: 'button', class: 'btn btn-small act', text: opts.action[0], onclick: opts.action[1] }) : null,
    opts.hint ? h('span', { class: 'hint', text: opts.hint }) : null);
}

function textBox(obj, key, opts = {}) {
  const tag = opts.multiline ? 'textarea' : 'input';
  const el = h(tag, { class: 'in', value: displayValue(obj[key]), placeholder: opts.placeholder,
    list: opts.list, rows: opts.multiline ? 2 : null });
  el.addEventListener('input', () => {
    obj[key] = el.value;
    markDirty();
    if (opts.onChange) opts.onChange(el.value);
  });
  return el;
}

// Keeps the caret where it was when the filter drops characters the user typed.
function filterInput(el, pattern) {
  const before = el.value;
  const after = before.replace(pattern, '');
  if (after !== before) {
    const caret = Math.max(0, (el.selectionStart ?? after.length) - (before.length - after.length));
    el.value = after;
    el.setSelectionRange(caret, caret);
  }
  return after;
}

function numberBox(obj, key, opts = {}) {
  const el = h('input', { class: 'in num', inputmode: 'decimal', value: displayValue(obj[key]),
    placeholder: opts.placeholder });
  el.addEventListener('input', () => {
    const text = filterInput(el, /[^0-9.\-]/g);
    const n = Number(text);
    obj[key] = text === '' || !Number.isFinite(n) ? '' : n;
    markDirty();
    if (opts.onChange) opts.onChange(obj[key]);
  });
  return el;
}

function subNoBox(obj, key) {
  const el = h('input', { class: 'in num', inputmode: 'numeric', list: 'subNoSuggestions',
    value: displayValue(obj[key]) });
  el.addEventListener('input', () => {
    const text = filterInput(el, /\D/g);
    obj[key] = text === '' ? '' : Number(text);
    markDirty();
  });
  return el;
}

function splitKeys(text) {
  return text.split(KEY_LIST_SEPARATORS).map((s) => s.trim()).filter((s) => s !== '');
}

function keyListBox(obj, key, opts = {}) {
  const v = obj[key];
  const shown = Array.isArray(v) ? v.map(displayValue).join(', ') : displayValue(v);
  const el = h('input', { class: 'in', value: shown, placeholder: opts.placeholder || '用逗号、顿号或空格分隔' });
  el.addEventListener('input', () => {
    obj[key] = splitKeys(el.value);
    markDirty();
  });
  return el;
}

// A select over fixed options. A stored value outside them gets an extra option so the
// display matches the file; choosing it again leaves the value alone.
function choice(obj, key, options, opts = {}) {
  // Only a number matches a numeric option: the text "2" is not what the controller reads as 2.
  const numericKey = (v) => (v == null ? '0' : typeof v === 'number' || isRaw(v) ? displayValue(v) : JSON.stringify(v));
  const toKey = opts.text ? displayValue : numericKey;
  const current = toKey(obj[key]);
  const known = options.some(([v]) => String(v) === current);
  const el = h('select', { class: 'in' });
  if (!known && !opts.noExtra) {
    const label = opts.extraLabel ? opts.extraLabel(current) : '其它 (' + current + ')';
    el.append(h('option', { value: '\u0000keep', text: label }));
  }
  for (const [v, label] of options) el.append(h('option', { value: String(v), text: label }));
  el.value = known ? current : (opts.noExtra ? String(options[0][0]) : '\u0000keep');
  el.addEventListener('change', () => {
    if (el.value === '\u0000keep') return;
    obj[key] = opts.text ? el.value : Number(el.value);
    markDirty();
    if (opts.onChange) opts.onChange(obj[key]);
  });
  return el;
}

// A select whose long option list (ports, sound files) is built only when the user
// opens it, so a large document renders quickly. The current value is always kept.
function lazyChoice(obj, key, source, emptyLabels) {
  const current = displayValue(obj[key]);
  const el = h('select', { class: 'in' });
  const fill = () => {
    const items = source();
    const names = items.includes(current) || current === '' ? items : [current, ...items];
    el.replaceChildren(h('option', { value: '', text: items.length ? emptyLabels[0] : emptyLabels[1] }),
      ...names.map((n) => h('option', { value: n, text: n })));
    el.value = displayValue(obj[key]);
  };
  el.append(h('option', { value: '', text: source().length ? emptyLabels[0] : emptyLabels[1] }));
  if (current !== '') el.append(h('option', { value: current, text: current }));
  el.value = current;
  let filled = false;
  const fillOnce = () => { if (!filled) { filled = true; fill(); } };
  el.addEventListener('mousedown', fillOnce);
  el.addEventListener('focus', fillOnce);
  el.addEventListener('keydown', fillOnce);
  el.addEventListener('change', () => { obj[key] = el.value; markDirty(); });
  el.refill = () => { filled = true; fill(); };
  return el;
}

// ---------- nodes of the controller flow ----------

// A titled box whose head folds it and starts a drag within its column. `opts.owner`
// is a line naming the card's owner, shown only while the owner's column is hidden.
function nodeBox(kind, title, obj, opts) {
  const folded = state.collapsed.has(obj);
  const toggle = () => {
    if (state.collapsed.has(obj)) state.collapsed.delete(obj); else state.collapsed.add(obj);
    opts.refresh();
  };
  const sub = h('span', { class: 'node-sub', text: opts.subtitle || '' });
  const head = h('div', { class: 'node-head', draggable: 'true' },
    h('span', { class: 'tog', text: folded ? '▸' : '▾', onclick: toggle }),
    h('span', { class: 'node-title', text: title, onclick: toggle }), sub,
    h('span', { class: 'spacer' }),
    deleteButton(opts.onDelete));
  const box = h('div', { class: 'node ' + kind + (folded ? ' collapsed' : ''), 'data-wire': opts.wire || '' },
    opts.owner || null, head);
  if (!folded) box.append(h('div', { class: 'node-body' }, opts.fields, opts.actions ? h('div', { class: 'node-actions' }, opts.actions) : null));
  box.setSubtitle = (t) => { sub.textContent = t; };
  return box;
}

function placeholder(text, wire) {
  return h('div', { class: 'node ph', 'data-wire': wire || '' }, h('span', { text }));
}

function emptyNote(text) {
  return h('div', { class: 'empty-note', text });
}

function removeAt(list, index) {
  list.splice(index, 1);
  markDirty();
}

function ctrlSubtitle(ctrl) {
  return [displayValue(ctrl.SerialDesc), displayValue(ctrl.SerialPortNumber)].filter(Boolean).join(' · ');
}

// Whose card this is, for when the columns of its controller or linkage are hidden.
// `place` is { ctrl, ctrlIndex, link, linkIndex }.
function ctrlOwnerText(place) {
  const sub = ctrlSubtitle(place.ctrl);
  return '控制器 ' + (place.ctrlIndex + 1) + (sub ? ' · ' + sub : '');
}

function linkOwnerText(place) {
  const key = displayValue(place.link.Key);
  return ctrlOwnerText(place) + ' › 键盘联动 ' + (place.linkIndex + 1) + (key ? ' · ' + key : '');
}

function ownerLine(cls, text) {
  const el = h('div', { class: 'owner ' + cls, text: text() });
  el.ownerText = text;
  return el;
}

// After a name changed, the owner lines below `scope` say the new one.
function refreshOwners(scope) {
  if (scope) for (const el of scope.querySelectorAll('.owner')) el.textContent = el.ownerText();
}

function ctrlNode(ctrl, index, refresh) {
  const sub = () => {
    node.setSubtitle(ctrlSubtitle(ctrl));
    refreshOwners(node.closest('.ctrl-row'));
  };
  const port = lazyChoice(ctrl, 'SerialPortNumber', () => state.ports, ['（未选择）', '（无可用串口）']);
  port.addEventListener('change', sub);
  const fields = [
    field('串口描述', textBox(ctrl, 'SerialDesc', { onChange: sub }), { wide: true }),
    field('串口号', port, { wide: true, action: ['刷新', () => refreshPorts(port)] }),
    field('类型', choice(ctrl, 'SerialType', SERIAL_TYPES, { noExtra: true, onChange: refresh }), { wide: true }),
    field('波特率', choice(ctrl, 'BaudRate', BAUD_RATES)),
    field('数据位', choice(ctrl, 'DataBit', DATA_BITS)),
    field('校验', choice(ctrl, 'CheckBit', CHECK_BITS)),
    field('停止位', choice(ctrl, 'StopBits', STOP_BITS)),
    field('下发间隔(ms)', numberBox(ctrl, 'SerialIntervalTime'), { wide: true }),
  ];
  const node = nodeBox('ctrl', '控制器 ' + (index + 1), ctrl, {
    subtitle: ctrlSubtitle(ctrl), refresh, fields,
    actions: [h('button', { type: 'button', class: 'btn btn-add', text: '+ 添加联动', onclick: () => addLinkage(ctrl, refresh) })],
    onDelete: () => {
      if (!confirm('确认删除该控制器及其所有联动？')) return;
      removeAt(state.doc.SerialSettings, index);
      renderControllers();
    },
  });
  return node;
}

const isBlindBoxMethod = (link) => link.ExecutionMethod === BLIND_BOX_METHOD;
const methodLabel = (m) => (METHODS.find(([v]) => v === m) || [0, ''])[1];

function linkNode(place, refreshRow, refreshCtrl) {
  const { ctrl, link, linkIndex: index } = place;
  const links = ctrl.KeyBoardLinkages;
  const outAdd = isBlindBoxMethod(link)
    ? ['+ 盲盒', () => addOutput(link, 'SlotMachineRelays', newBlindBox(), refreshRow)]
    : ['+ 继电器', () => addOutput(link, 'RelayModels', newRelay(), refreshRow)];
  const fields = [
    field('按键 (Key)', textBox(link, 'Key', { onChange: (v) => {
      node.setSubtitle(v);
      refreshOwners(node.closest('.link-row'));
    } })),
    field('执行方式', choice(link, 'ExecutionMethod', METHODS, { onChange: refreshRow })),
    field('备注 (Desc)', textBox(link, 'Desc'), { wide: true }),
  ];
  const actions = [
    h('button', { type: 'button', class: 'btn btn-add', text: '+ 音乐', onclick: () => addOutput(link, 'KeyMusics', newMusic(), refreshRow) }),
    h('button', { type: 'button', class: 'btn btn-add', text: '+ 语音', onclick: () => addOutput(link, 'KeySpeaks', newSpeak(), refreshRow) }),
    h('button', { type: 'button', class: 'btn btn-add', text: outAdd[0], onclick: outAdd[1] }),
  ];
  const node = nodeBox('link', '键盘联动 ' + (index + 1), link, {
    subtitle: displayValue(link.Key), refresh: refreshRow, fields, actions, wire: 'link',
    owner: ownerLine('owner-ctrl', () => ctrlOwnerText(place)),
    onDelete: () => {
      if (!confirm('确认删除该键盘联动？')) return;
      removeAt(links, index);
      refreshCtrl();
    },
  });
  return node;
}

// An output of a linkage: numbered in its list, deleted without asking.
function outputNode(place, kind, title, item, index, list, refresh, fields) {
  return nodeBox(kind, title + ' ' + (index + 1), item, {
    refresh, wire: kind, fields, owner: ownerLine('owner-link', () => linkOwnerText(place)),
    onDelete: () => { removeAt(list, index); refresh(); },
  });
}

function musicNode(place, item, index, list, refresh) {
  const file = lazyChoice(item, 'Music', () => state.mp3, ['（未选择）', '（mp3 目录为空）']);
  return outputNode(place, 'music', '音乐', item, index, list, refresh, [
    field('文件', file, { wide: true, action: ['刷新', () => refreshMp3(file)] }),
    field('概率', numberBox(item, 'Probability')),
    field('播放时长(ms)', numberBox(item, 'MusicPlayTime')),
  ]);
}

function speakNode(place, item, index, list, refresh) {
  return outputNode(place, 'speak', '语音', item, index, list, refresh, [
    field('概率', numberBox(item, 'Probability'), { wide: true }),
    field('播报内容 (Speak)', textBox(item, 'Speak', { multiline: true }), { wide: true }),
  ]);
}

function blindBoxNode(place, item, index, list, refresh) {
  return outputNode(place, 'box', '盲盒', item, index, list, refresh, [
    field('概率 (Probability)', numberBox(item, 'Probability'), { wide: true }),
    field('按键集合 (Keys)', keyListBox(item, 'Keys'), { wide: true }),
    field('播报内容 (SpeakMsg)', textBox(item, 'SpeakMsg', { multiline: true }), { wide: true }),
  ]);
}

// ---------- relays ----------

const MODE_KEEP = 'keep';
const MODE_ALWAYS = 'always';
const MODE_NORMAL = 'normal';

function relayMode(closeDuration) {
  if (closeDuration === -1) return MODE_KEEP;
  if (closeDuration === 0) return MODE_ALWAYS;
  return MODE_NORMAL;
}

// The mode is not stored: it is read from and written to the close duration.
function modeChoice(relay, closeBox) {
  const el = h('select', { class: 'in' },
    h('option', { value: MODE_NORMAL, text: '普通' }),
    h('option', { value: MODE_KEEP, text: '持续执行' }),
    h('option', { value: MODE_ALWAYS, text: '一直执行' }));
  el.value = relayMode(relay.CloseDuration);
  el.addEventListener('change', () => {
    const cd = relay.CloseDuration;
    if (el.value === MODE_NORMAL) {
      relay.CloseDuration = state.closeMemory.has(relay) ? state.closeMemory.get(relay) : RESTORED_CLOSE_DURATION;
    } else {
      if (cd !== -1 && cd !== 0) state.closeMemory.set(relay, cd);
      relay.CloseDuration = el.value === MODE_KEEP ? -1 : 0;
    }
    closeBox.value = displayValue(relay.CloseDuration);
    markDirty();
  });
  return el;
}

function relayNumbersBox(relay) {
  const flags = Array.isArray(relay.RelayNumbers) ? relay.RelayNumbers : (relay.RelayNumbers = [0, 0, 0, 0, 0, 0, 0, 0]);
  const boxes = [];
  for (let i = 0; i < 8; i++) {
    const cb = h('input', { type: 'checkbox', checked: flags[i] === 1 });
    cb.addEventListener('change', () => {
      while (flags.length < 8) flags.push(0);
      flags[i] = cb.checked ? 1 : 0;
      markDirty();
    });
    boxes.push(h('label', { class: 'chk' }, cb, String(i + 1)));
  }
  return h('span', { class: 'chk-row' }, boxes);
}

function relayNode(place, relay, index, list, refresh) {
  const together = place.ctrl.SerialType === 2;
  const unit = relay.TimeType === 1 ? 'ms' : 's';
  let modeBox = null;
  const closeBox = numberBox(relay, 'CloseDuration', { onChange: (v) => { modeBox.value = relayMode(v); } });
  modeBox = modeChoice(relay, closeBox);
  return outputNode(place, 'relay', '继电器', relay, index, list, refresh, [
    field('从站号', subNoBox(relay, 'ModbusSubNo')),
    together ? null : field('继电器编号（第几路）', choice(relay, 'RelayNumber', RELAY_NUMBERS)),
    field('时间类型', choice(relay, 'TimeType', TIME_TYPES, { onChange: refresh })),
    field('时长(' + unit + ')', numberBox(relay, 'Duration')),
    field('执行模式', modeBox),
    field('关闭时长(' + unit + ')', closeBox),
    field('执行次数', numberBox(relay, 'Frequency')),
    together ? field('同时执行的继电器 (RelayNumbers)', relayNumbersBox(relay), { wide: true }) : null,
  ]);
}

// ---------- new records ----------

const newController = () => ({ SerialDesc: '新设备', SerialPortNumber: 'COM1', BaudRate: 38400, DataBit: 8,
  CheckBit: 0, StopBits: 1, SerialType: 1, KeyBoardLinkages: [] });
const newLinkage = () => ({ Key: '1', MonitorCode: '01', ExecutionMethod: 0, KeyMusics: [], KeySpeaks: [], RelayModels: [] });
const newMusic = () => ({ Probability: 1, Music: '', MusicPlayTime: 1000 });
const newSpeak = () => ({ Probability: 1, Speak: '' });
const newRelay = () => ({ ModbusSubNo: 1, RelayType: 1, RelayNumber: 0, TimeType: 1, Duration: 1000,
  CloseDuration: 500, Frequency: 1 });
const newBlindBox = () => ({ Probability: 1, Keys: [], SpeakMsg: '' });
const newPlatform = (wsPath) => ({ Path: wsPath || DEFAULT_WS_PATH, Platform: 'Bilibili', MsgType: 7,
  DataSource: 0, KOGame: { RegistrationMsgs: [], ControlMsgs: [] } });
// Message types are texts in the controller's records, so they are written as texts.
const newRegistration = () => ({ Type: GIFT_TYPE, Key: '', IsJumping: 1, SubKey: 0,
  ExcKey: { ExcKeys: [], ExcKeyMaxCount: 1, Score: 1 } });
const newControlMsg = () => ({ Type: '3', Key: '', UseType: 1 });

function addLinkage(ctrl, refreshCtrl) {
  state.collapsed.delete(ctrl);
  ensureList(ctrl, 'KeyBoardLinkages').push(newLinkage());
  markDirty();
  refreshCtrl();
}

function addOutput(link, key, record, refreshRow) {
  state.collapsed.delete(link);
  ensureList(link, key).push(record);
  markDirty();
  refreshRow();
}

// ---------- the controller flow ----------

function outputGroup(cls, items, empty, make) {
  const group = h('div', { class: 'out-col ' + cls });
  items.forEach((item, i) => {
    if (!isObj(item)) return;
    const node = make(item, i);
    node.dataset.index = i;
    group.append(node);
  });
  if (!group.childElementCount) group.append(emptyNote(empty));
  return group;
}

function foldedLinkSummary(link) {
  const parts = [];
  const add = (n, word) => { if (n) parts.push(n + ' ' + word); };
  add(listOf(link.KeyMusics).length, '音乐');
  add(listOf(link.KeySpeaks).length, '语音');
  if (isBlindBoxMethod(link)) add(listOf(link.SlotMachineRelays).length, '盲盒');
  else add(listOf(link.RelayModels).length, '继电器');
  return parts.length ? parts.join(' / ') + ' 已折叠' : '已折叠';
}

function outputsOf(place, refreshRow) {
  const { link } = place;
  if (state.collapsed.has(link)) {
    return h('div', { class: 'col-outs' }, h('div', { class: 'out-col folded' }, placeholder(foldedLinkSummary(link), 'relay')));
  }
  const speaks = listOf(link.KeySpeaks);
  const musics = listOf(link.KeyMusics);
  const boxes = isBlindBoxMethod(link);
  const relays = listOf(boxes ? link.SlotMachineRelays : link.RelayModels);
  const groups = [
    outputGroup('col-speak', speaks, '无语音', (it, i) => speakNode(place, it, i, speaks, refreshRow)),
    outputGroup('col-music', musics, '无音乐', (it, i) => musicNode(place, it, i, musics, refreshRow)),
    outputGroup('col-relay', relays, boxes ? '无盲盒' : '无继电器', (it, i) => boxes
      ? blindBoxNode(place, it, i, relays, refreshRow) : relayNode(place, it, i, relays, refreshRow)),
  ];
  groups.forEach((g, i) => enableDrag(g, [speaks, musics, relays][i]));
  return h('div', { class: 'col-outs' }, groups);
}

function linkRow(place, refreshCtrl) {
  const refreshRow = () => {
    row.replaceWith(linkRow(place, refreshCtrl));
    afterFlowChange();
  };
  const row = h('div', { class: 'link-row', 'data-index': place.linkIndex, oncontentvisibilityautostatechange: scheduleWires },
    h('div', { class: 'col col-link' }, linkNode(place, refreshRow, refreshCtrl)),
    outputsOf(place, refreshRow));
  row.link = place.link;
  return row;
}

function outputCount(link) {
  const relays = isBlindBoxMethod(link) ? link.SlotMachineRelays : link.RelayModels;
  return listOf(link.KeyMusics).length + listOf(link.KeySpeaks).length + listOf(relays).length;
}

function linksColumn(ctrl, ctrlIndex, refreshCtrl) {
  const links = listOf(ctrl.KeyBoardLinkages);
  const col = h('div', { class: 'col col-links' });
  if (state.collapsed.has(ctrl)) {
    const outputs = links.reduce((n, l) => n + (isObj(l) ? outputCount(l) : 0), 0);
    col.append(h('div', { class: 'link-row folded' },
      h('div', { class: 'col col-link' }, placeholder(links.length + ' 个联动已折叠', 'link')),
      h('div', { class: 'col-outs' }, h('div', { class: 'out-col folded' },
        placeholder(outputs ? outputs + ' 个输出已折叠' : '已折叠', 'relay')))));
    return col;
  }
  links.forEach((link, i) => {
    if (isObj(link)) col.append(linkRow({ ctrl, ctrlIndex, link, linkIndex: i }, refreshCtrl));
  });
  if (!col.childElementCount) col.append(h('div', { class: 'link-row' }, emptyNote('暂无键盘联动')));
  enableDrag(col, links);
  return col;
}

// Rough height of a controller row, so the scroll bar is about right before the row
// is laid out for the first time.
function estimatedRowHeight(ctrl) {
  if (state.collapsed.has(ctrl)) return 440;
  let height = 0;
  for (const link of listOf(ctrl.KeyBoardLinkages)) {
    if (!isObj(link)) continue;
    if (state.collapsed.has(link)) { height += 60; continue; }
    const relays = listOf(isBlindBoxMethod(link) ? link.SlotMachineRelays : link.RelayModels).length;
    const tallest = Math.max(relays * 250, listOf(link.KeySpeaks).length * 150, listOf(link.KeyMusics).length * 140);
    height += Math.max(190, tallest) + 12;
  }
  return Math.max(440, height + 30);
}

function ctrlRow(ctrl, index) {
  const refresh = () => {
    const fresh = ctrlRow(ctrl, index);
    releaseRow(row);
    row.replaceWith(fresh);
    afterFlowChange();
  };
  const row = h('div', { class: 'ctrl-row', 'data-index': index },
    wireLayer(),
    h('div', { class: 'col col-ctrl' }, ctrlNode(ctrl, index, refresh)),
    linksColumn(ctrl, index, refresh));
  row.ctrl = ctrl;
  row.style.containIntrinsicSize = 'auto ' + (rowHeights.get(ctrl) || estimatedRowHeight(ctrl)) + 'px';
  applySearch(row);
  watchRow(row);
  return row;
}

// A controller row is first a placeholder of about its height; its content is built
// when it comes near the screen, so a large document opens at once and costs memory
// only for what the operator has looked at.
const FILL_MARGIN = '1500px 0px';
const rowHeights = new WeakMap(); // controller -> last measured row height
const rowFiller = new IntersectionObserver((entries) => {
  for (const e of entries) if (e.isIntersecting && e.target.isConnected) fillRow(e.target);
}, { rootMargin: FILL_MARGIN });

function placeholderRow(ctrl, index) {
  const row = h('div', { class: 'ctrl-row pending', 'data-index': index });
  row.ctrl = ctrl;
  row.style.minHeight = (rowHeights.get(ctrl) || estimatedRowHeight(ctrl)) + 'px';
  rowFiller.observe(row);
  return row;
}

function fillRow(row) {
  rowFiller.unobserve(row);
  row.replaceWith(ctrlRow(row.ctrl, Number(row.dataset.index)));
}

function renderControllers() {
  const ctrls = listOf(state.doc.SerialSettings);
  $('ctrlCount').textContent = '共 ' + ctrls.length + ' 个控制器';
  const rows = $('flowRows');
  for (const row of rows.children) releaseRow(row);
  rows.replaceChildren();
  ctrls.forEach((c, i) => { if (isObj(c)) rows.append(placeholderRow(c, i)); });
  if (!ctrls.length) rows.append(emptyNote('暂无控制器，点击“+ 添加控制器”开始配置'));
  enableDrag(rows, ctrls);
  afterFlowChange();
}

function afterFlowChange() {
  applySearch($('flowRows'));
  updateCollapseAllLabel();
  scheduleWires();
}

// ---------- search, column toggles, folding all ----------

function linkMatches(link, query) {
  const m = link.ExecutionMethod;
  const text = [displayValue(link.Key), methodLabel(m), displayValue(m), displayValue(link.Desc)].join(' ');
  return text.toLowerCase().includes(query);
}

// Hides the non-matching linkages below `scope` and updates the hit count.
function applySearch(scope) {
  const query = state.search.trim().toLowerCase();
  for (const row of scope.querySelectorAll('.link-row')) {
    if (row.link) row.hidden = query !== '' && !linkMatches(row.link, query);
  }
  if (query === '') { $('searchHits').textContent = ''; return; }
  if (scope !== $('flowRows')) return;
  let hits = 0;
  let total = 0;
  for (const ctrl of listOf(state.doc.SerialSettings)) {
    for (const link of listOf(isObj(ctrl) ? ctrl.KeyBoardLinkages : null)) {
      if (!isObj(link)) continue;
      total++;
      if (linkMatches(link, query)) hits++;
    }
  }
  $('searchHits').textContent = '命中 ' + hits + ' / ' + total;
}

function allLinkages() {
  const out = [];
  for (const ctrl of listOf(state.doc.SerialSettings)) {
    if (isObj(ctrl)) for (const link of listOf(ctrl.KeyBoardLinkages)) if (isObj(link)) out.push(link);
  }
  return out;
}

function updateCollapseAllLabel() {
  const links = allLinkages();
  const allFolded = links.length > 0 && links.every((l) => state.collapsed.has(l));
  $('btnCollapseAll').textContent = allFolded ? '全部展开' : '全部合上';
}

function toggleCollapseAll() {
  const links = allLinkages();
  const fold = !(links.length > 0 && links.every((l) => state.collapsed.has(l)));
  for (const l of links) if (fold) state.collapsed.add(l); else state.collapsed.delete(l);
  renderControllers();
}

function applyColumnToggles() {
  const flow = $('flow');
  for (const col of ['ctrl', 'link', 'speak', 'music']) flow.classList.toggle('hide-' + col, state.hiddenCols.has(col));
  scheduleWires();
}

// ---------- connector lines ----------

// Each controller row draws its own lines, and only while it is on or near the screen:
// off-screen rows are neither laid out nor measured.
const SVG_NS = 'http://www.w3.org/2000/svg';
const onScreenRows = new Set();
const rowVisibility = new IntersectionObserver((entries) => {
  for (const e of entries) {
    if (e.isIntersecting) onScreenRows.add(e.target); else onScreenRows.delete(e.target);
  }
  scheduleWires();
}, { rootMargin: '400px 0px' });
const rowSizes = new ResizeObserver((entries) => {
  for (const e of entries) if (e.target.ctrl) rowHeights.set(e.target.ctrl, e.borderBoxSize[0].blockSize);
  scheduleWires();
});

function wireLayer() {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'wires');
  svg.setAttribute('aria-hidden', 'true');
  return svg;
}

function watchRow(row) {
  rowVisibility.observe(row);
  rowSizes.observe(row);
}

function releaseRow(row) {
  rowFiller.unobserve(row);
  rowVisibility.unobserve(row);
  rowSizes.unobserve(row);
  onScreenRows.delete(row);
}

let wiresPending = false;
function scheduleWires() {
  if (wiresPending) return;
  wiresPending = true;
  requestAnimationFrame(() => { wiresPending = false; drawWires(); });
}

function visibleRect(el) {
  if (!el || el.offsetParent === null) return null;
  const r = el.getBoundingClientRect();
  return r.width && r.height ? r : null;
}

// Linkage rows far off screen are skipped by the browser's layout; measuring them
// would force it, so their lines wait until they are shown.
const isRendered = (el) => typeof el.checkVisibility !== 'function' || el.checkVisibility({ contentVisibilityAuto: true });

function rowPairs(row) {
  const pairs = [];
  const ctrlEl = row.querySelector(':scope > .col-ctrl > .node');
  for (const lr of row.querySelectorAll(':scope > .col-links > .link-row')) {
    if (lr.hidden || !isRendered(lr)) continue;
    const linkEl = lr.querySelector(':scope > .col-link > .node');
    if (linkEl) pairs.push([ctrlEl, linkEl, WIRE.link]);
    for (const out of lr.querySelectorAll(':scope > .col-outs > .out-col > .node')) {
      pairs.push([linkEl, out, WIRE[out.dataset.wire] || WIRE.relay]);
    }
  }
  return pairs;
}

// Curves by colour, in the row's own coordinates.
function rowCurves(row) {
  const origin = row.getBoundingClientRect();
  const paths = new Map();
  for (const [from, to, colour] of rowPairs(row)) {
    const a = visibleRect(from);
    const b = visibleRect(to);
    if (!a || !b) continue;
    const x1 = a.right - origin.left;
    const y1 = a.top + a.height / 2 - origin.top;
    const x2 = b.left - origin.left;
    const y2 = b.top + b.height / 2 - origin.top;
    const dx = Math.max(12, (x2 - x1) / 2);
    const f = (v) => v.toFixed(1);
    paths.set(colour, (paths.get(colour) || '') +
      `M${f(x1)} ${f(y1)}C${f(x1 + dx)} ${f(y1)} ${f(x2 - dx)} ${f(y2)} ${f(x2)} ${f(y2)}`);
  }
  return paths;
}

// All rows are measured before any is redrawn, so the page lays out once.
function drawWires() {
  if (state.page !== 'controllers') return;
  const rows = [...onScreenRows].filter((row) => row.isConnected);
  const plans = rows.map((row) => [row, rowCurves(row)]);
  for (const [row, paths] of plans) {
    row.querySelector(':scope > .wires').replaceChildren(...[...paths].map(([colour, d]) => {
      const p = document.createElementNS(SVG_NS, 'path');
      p.setAttribute('d', d);
      p.setAttribute('stroke', colour);
      return p;
    }));
  }
}

// ---------- drag and drop within a column ----------

let drag = null; // { el, container, list }

function enableDrag(container, list) {
  container.dragList = list;
  container.classList.add('dnd');
}

function dragItemOf(target) {
  let el = target instanceof Element ? target : target.parentElement;
  while (el && el.parentElement !== drag.container) el = el.parentElement;
  return el && el.dataset.index !== undefined ? el : null;
}

function itemOfHead(head) {
  let el = head.parentElement;
  while (el && !(el.parentElement && el.parentElement.classList.contains('dnd') && el.dataset.index !== undefined)) {
    el = el.parentElement;
  }
  return el;
}

function onDragStart(e) {
  const head = e.target.closest && e.target.closest('.node-head');
  if (!head) return;
  const el = itemOfHead(head);
  if (!el) return;
  drag = { el, container: el.parentElement };
  e.dataTransfer.effectAllowed = 'move';
  e.dataTransfer.setData('text/plain', '');
  el.classList.add('dragging');
}

function onDragOver(e) {
  if (!drag) return;
  const over = dragItemOf(e.target);
  if (!over) return;
  e.preventDefault();
  if (over === drag.el) return;
  const r = over.getBoundingClientRect();
  const before = e.clientY < r.top + r.height / 2;
  drag.container.insertBefore(drag.el, before ? over : over.nextSibling);
}

// The new order is taken over only when every entry of the list is still accounted for.
function onDragEnd() {
  if (!drag) return;
  const { el, container } = drag;
  drag = null;
  el.classList.remove('dragging');
  const list = container.dragList;
  const order = [...container.children].filter((c) => c.dataset.index !== undefined).map((c) => Number(c.dataset.index));
  const complete = order.length === list.length && new Set(order).size === list.length;
  if (complete && order.some((v, i) => v !== i)) {
    const reordered = order.map((i) => list[i]);
    list.splice(0, list.length, ...reordered);
    markDirty();
  }
  renderControllers();
}

// ---------- page 2: live messages ----------

function repairRegistration(msg) {
  if (!isObj(msg.ExcKey)) msg.ExcKey = { ExcKeys: [], ExcKeyMaxCount: 1, Score: 1 };
  const exc = msg.ExcKey;
  if (Array.isArray(msg.ExcKeys)) {
    if (!(Array.isArray(exc.ExcKeys) && exc.ExcKeys.length)) exc.ExcKeys = msg.ExcKeys;
    delete msg.ExcKeys;
  }
  if (!Array.isArray(exc.ExcKeys) && typeof exc.ExcKey === 'string' && exc.ExcKey !== '') exc.ExcKeys = [exc.ExcKey];
  delete exc.ExcKey;
}

function regKeyField(msg, platform) {
  const type = displayValue(msg.Type);
  const plain = {
    '2': ['进入直播间 · 匹配关键词 (Key)', '留空 = 任何用户进入都触发'],
    '3': ['评论 · 匹配关键词 (Key)'], '4': ['点赞 · 匹配关键词 (Key)'],
    '5': ['关注 · 匹配关键词 (Key)'], '7': ['分享 · 匹配关键词 (Key)'],
  }[type];
  if (type !== GIFT_TYPE) {
    const [label, hint] = plain || ['关键词 (Key)'];
    return field(label, textBox(msg, 'Key'), { span: 2, hint });
  }
  if (msg.SubKey === GIFT_VALUE_SUB_KEY) return field('礼物价值 (Key)', textBox(msg, 'Key'), { span: 2 });
  const listId = giftListId(platform);
  loadGifts(platform, false);
  const box = textBox(msg, 'Key', { placeholder: '搜索或输入礼物名称', list: listId });
  return field('礼物名称 (Key)', box, { span: 2, action: ['刷新礼物', () => loadGifts(platform, true)] });
}

function deleteButton(onDelete) {
  return h('button', { type: 'button', class: 'del', title: '删除', text: '×', onclick: onDelete });
}

function registrationItem(msg, index, list, platform, refreshCard) {
  repairRegistration(msg);
  const redraw = () => item.replaceWith(registrationItem(msg, index, list, platform, refreshCard));
  const exc = msg.ExcKey;
  const isGift = displayValue(msg.Type) === GIFT_TYPE;
  const item = h('div', { class: 'msg-item' },
    h('div', { class: 'msg-head' }, h('span', { class: 'msg-title', text: '直播消息联动 ' + (index + 1) }),
      deleteButton(() => { removeAt(list, index); refreshCard(); })),
    h('div', { class: 'grid msg-grid' },
      field('类型 (Type)', choice(msg, 'Type', REG_TYPES, { text: true, onChange: redraw })),
      isGift ? field('匹配方式 (SubKey)', choice(msg, 'SubKey', SUB_KEYS, { onChange: redraw })) : null,
      regKeyField(msg, platform),
      field('时间 (Time)', numberBox(msg, 'Time'))),
    h('div', { class: 'exc-block' }, h('div', { class: 'exc-title', text: '执行按键' }),
      h('div', { class: 'grid msg-grid' },
        field('执行按键 (ExcKeys)', keyListBox(exc, 'ExcKeys'), { span: 3 }),
        field('按键执行次数 (ExcKeyMaxCount)', numberBox(exc, 'ExcKeyMaxCount')),
        field('分数 (Score)', numberBox(exc, 'Score')))));
  return item;
}

function controlItem(msg, index, list, refreshCard) {
  return h('div', { class: 'msg-item' },
    h('div', { class: 'msg-head' }, h('span', { class: 'msg-title', text: '控制消息 ' + (index + 1) }),
      deleteButton(() => { removeAt(list, index); refreshCard(); })),
    h('div', { class: 'grid msg-grid' },
      field('类型 (Type)', textBox(msg, 'Type')),
      field('键 (Key)', textBox(msg, 'Key'), { span: 2 }),
      field('使用类型 (UseType)', numberBox(msg, 'UseType'))));
}

function msgSection(title, emptyText, addLabel, list, make, addRecord, refresh) {
  const items = [];
  list.forEach((m, i) => { if (isObj(m)) items.push(make(m, i)); });
  return h('div', { class: 'msg-section' },
    h('div', { class: 'msg-section-head' }, h('span', { class: 'section-title', text: title }),
      h('button', { type: 'button', class: 'btn btn-add', text: addLabel, onclick: () => { list.push(addRecord()); markDirty(); refresh(); } })),
    items.length ? items : emptyNote(emptyText));
}

function platformLabel(p) {
  const raw = displayValue(p);
  if (raw === '') return '未命名';
  return (PLATFORMS.find(([v]) => v === raw) || [raw, raw])[1];
}

function platformCard(entry, index, list) {
  const ko = ensureObj(entry, 'KOGame', () => ({}));
  const regs = ensureList(ko, 'RegistrationMsgs');
  const ctrls = ensureList(ko, 'ControlMsgs');
  const refresh = () => { card.replaceWith(platformCard(entry, index, list)); };
  const platform = displayValue(entry.Platform);
  const body = h('div', { class: 'card-body' },
    h('div', { class: 'grid' },
      field('平台 (Platform)', choice(entry, 'Platform', PLATFORMS, { text: true, extraLabel: (v) => v, onChange: refresh })),
      field('控制类型 (MsgType)', choice(entry, 'MsgType', MSG_TYPES)),
      field('数据来源 (DataSource)', choice(entry, 'DataSource', DATA_SOURCES))),
    msgSection('直播消息联动', '暂无直播消息联动', '+ 直播消息联动', regs,
      (m, i) => registrationItem(m, i, regs, platform, refresh), newRegistration, refresh),
    msgSection('控制消息', '暂无控制消息', '+ 控制消息', ctrls,
      (m, i) => controlItem(m, i, ctrls, refresh), newControlMsg, refresh));
  const card = h('div', { class: 'card platform' },
    h('div', { class: 'card-head' },
      h('span', { class: 'card-title', text: '平台 ' + (index + 1) + '（' + platformLabel(entry.Platform) + '）' }),
      h('span', { class: 'spacer' }),
      deleteButton(() => {
        if (!confirm('确认删除该平台及其所有消息配置？')) return;
        removeAt(list, index);
        renderDanmaku();
      })),
    body);
  return card;
}

function renderDanmaku() {
  const doc = state.doc;
  $('globalBox').replaceChildren(
    field('WebSocket 地址 (WebSoketPath)', textBox(doc, 'WebSoketPath', { placeholder: DEFAULT_WS_PATH }), { wide: true }));
  const list = listOf(doc.WebSoketLiveDatas);
  $('platformCount').textContent = '共 ' + list.length + ' 个平台';
  const cards = [];
  list.forEach((p, i) => { if (isObj(p)) cards.push(platformCard(p, i, list)); });
  $('platforms').replaceChildren(...(cards.length ? cards : [emptyNote('暂无平台，点击“+ 添加平台”添加')]));
}

// ---------- gift names ----------

function giftListId(platform) {
  return 'gifts-' + encodeURIComponent(platform).replace(/%/g, '_');
}

function giftDatalist(platform) {
  const id = giftListId(platform);
  let dl = document.getElementById(id);
  if (!dl) { dl = h('datalist', { id }); $('datalists').append(dl); }
  return dl;
}

async function fetchList(url) {
  try {
    const r = await fetch(url, { cache: 'no-store' });
    const body = await r.json();
    return Array.isArray(body.items) ? body.items.map(String)
      : Array.isArray(body.ports) ? body.ports.map(String) : [];
  } catch (e) {
    return [];
  }
}

function loadGifts(platform, refresh) {
  if (!refresh && state.gifts.has(platform)) return state.gifts.get(platform);
  const pending = fetchList('/api/gifts?platform=' + encodeURIComponent(platform)).then((names) => {
    giftDatalist(platform).replaceChildren(...names.map((n) => h('option', { value: n })));
    if (refresh) toast('已刷新礼物列表（' + names.length + ' 个）');
    return names;
  });
  state.gifts.set(platform, pending);
  return pending;
}

// ---------- page 3: system settings ----------

function levelField(speak, key, name) {
  const rec = ensureObj(speak, key, () => ({ Level: 0 }));
  const hint = h('span', { class: 'hint', text: rec.Level === -1 ? '不播报' : '' });
  const box = numberBox(rec, 'Level', { onChange: (v) => { hint.textContent = v === -1 ? '不播报' : ''; } });
  return h('label', { class: 'field' }, h('span', { class: 'lbl', text: name + ' 用户等级' }), box, hint);
}

function renderSettings() {
  const doc = state.doc;
  $('basicBox').replaceChildren(
    field('设备类型 (DeviceType)', choice(doc, 'DeviceType', DEVICE_TYPES)),
    field('消息时间类型 (MsgTimeType)', choice(doc, 'MsgTimeType', MSG_TIME_TYPES)));
  const speak = ensureObj(doc, 'SpeakSetting', () => ({}));
  $('speakBox').replaceChildren(
    ...SPEAK_LEVELS.map(([key, name]) => levelField(speak, key, name)),
    field('音量 (Volume)', numberBox(speak, 'Volume')));
  renderDeepSeek(doc);
  renderMqtt(doc);
}

// The MQTT broker account. The record joins the document only once a field is edited (its game
// sub-records, when present, stay as they are); the password is masked, and an emptied port
// is stored as 0, which the controller reads as its default.
function renderMqtt(doc) {
  const rec = isObj(doc.MQTT) ? doc.MQTT : {};
  const edited = () => {
    doc.MQTT = rec;
    markDirty();
  };
  const text = (id, key, attrs = {}) => {
    const el = h('input', { class: 'in', id, value: displayValue(rec[key]), spellcheck: 'false', ...attrs });
    el.addEventListener('input', () => {
      rec[key] = el.value;
      edited();
    });
    return el;
  };
  const userHint = h('span', { class: 'hint' });
  const user = text('mqttUserName', 'UserName', { placeholder: '留空不连接' });
  const showUserHint = () => {
    userHint.textContent = /[+#]/.test(user.value) ? '不能含 + 或 #，控制器会拒绝启动' : '';
  };
  user.addEventListener('input', showUserHint);
  showUserHint();
  const port = h('input', { class: 'in num', id: 'mqttPort', inputmode: 'numeric', value: rec.Port ? displayValue(rec.Port) : '',
    placeholder: '1883' });
  port.addEventListener('input', () => {
    const digits = filterInput(port, /\D/g);
    rec.Port = digits === '' ? 0 : Number(digits);
    edited();
  });
  $('mqttBox').replaceChildren(
    h('label', { class: 'field' }, h('span', { class: 'lbl', text: '用户名 (UserName)' }), user, userHint),
    field('密码 (UserPwd)', text('mqttUserPwd', 'UserPwd', { type: 'password', autocomplete: 'new-password',
      placeholder: '未设置' }), { hint: rec.UserPwd ? '已设置' : '未设置' }),
    field('服务器地址 (Host)', text('mqttHost', 'Host', { placeholder: '127.0.0.1' })),
    field('端口 (Port)', port));
}

// The word game's chat-completion service. The record joins the document only once a field is
// edited, so a file without it stays without it; the key is masked.
function renderDeepSeek(doc) {
  const rec = isObj(doc.DeepSeek) ? doc.DeepSeek : {};
  const bind = (el, key) => {
    el.addEventListener('input', () => {
      doc.DeepSeek = rec;
      rec[key] = el.value;
      markDirty();
    });
    return el;
  };
  const url = h('input', { class: 'in', id: 'deepSeekBaseURL', value: displayValue(rec.BaseURL),
    placeholder: 'https://api.deepseek.com/v1', spellcheck: 'false' });
  const key = h('input', { class: 'in', id: 'deepSeekApiKey', type: 'password', autocomplete: 'new-password',
    value: displayValue(rec.ApiKey), placeholder: '未设置', spellcheck: 'false' });
  $('deepSeekBox').replaceChildren(
    field('服务地址 (BaseURL)', bind(url, 'BaseURL'), { wide: true, hint: '须为 https；http 只可用于本机' }),
    field('API 密钥 (ApiKey)', bind(key, 'ApiKey'), { hint: rec.ApiKey ? '已设置' : '未设置' }));
}

function renderAll() {
  renderControllers();
  renderDanmaku();
  renderSettings();
}

// ---------- pickers: ports and sound files ----------

async function fetchPorts() { state.ports = await fetchList('/api/ports'); }
async function fetchMp3() { state.mp3 = await fetchList('/api/mp3'); }

async function refreshPorts(select) {
  await fetchPorts();
  select.refill();
  toast('已刷新串口');
}

async function refreshMp3(select) {
  await fetchMp3();
  select.refill();
  toast('已刷新音乐列表');
}

// ---------- load and save ----------

function showPath(res) {
  $('filePath').textContent = displayValue(res.path) + (res.exists === false ? '  （文件不存在，保存时会自动创建）' : '');
}

function fetchLoad() {
  return callApi('/api/load', {}, '无法读取配置文件');
}

function adoptLoaded({ body: res, failure }) {
  if (failure) { failureToast('读取', failure); return; }
  showPath(res);
  let doc;
  try {
    doc = parseJson(String(res.content));
    if (!isObj(doc)) throw new Error('顶层不是 JSON 对象');
  } catch (e) {
    doc = { SerialSettings: [] };
    toast('配置文件解析失败，已重置为空配置：' + e.message, true);
  }
  state.doc = doc;
  state.dirty = false;
  renderAll();
  updateDirtyUi();
}

async function load() {
  adoptLoaded(await fetchLoad());
}

function reload() {
  if (state.dirty && !confirm('有未保存的修改，确认重新加载？')) return;
  load();
}

// What the controller needs to read the relays and messages the page edits.
function normaliseForSave(doc) {
  for (const ctrl of listOf(doc.SerialSettings)) {
    if (!isObj(ctrl)) continue;
    const together = ctrl.SerialType === 2;
    for (const link of listOf(ctrl.KeyBoardLinkages)) {
      for (const relay of listOf(isObj(link) ? link.RelayModels : null)) {
        if (!isObj(relay)) continue;
        if (!RELAY_TYPES_KEPT.has(relay.RelayType)) relay.RelayType = 1;
        if (together) delete relay.RelayNumber;
      }
    }
  }
  for (const entry of listOf(doc.WebSoketLiveDatas)) {
    const ko = isObj(entry) ? entry.KOGame : null;
    if (!isObj(ko)) continue;
    for (const msg of [...listOf(ko.RegistrationMsgs), ...listOf(ko.ControlMsgs)]) {
      if (isObj(msg) && typeof msg.Type === 'number') msg.Type = String(msg.Type);
    }
  }
}

// View state is remembered per object; after a save the document is new, so it is
// carried over to the objects at the same places.
function collectViewState(root) {
  const folded = [];
  const memory = [];
  const walk = (v, path) => {
    if (v === null || typeof v !== 'object' || isRaw(v)) return;
    if (state.collapsed.has(v)) folded.push(path);
    if (state.closeMemory.has(v)) memory.push([path, state.closeMemory.get(v)]);
    for (const [k, child] of Object.entries(v)) walk(child, path.concat(k));
  };
  walk(root, []);
  return { folded, memory };
}

function applyViewState(root, view) {
  const at = (path) => path.reduce((v, k) => (v !== null && typeof v === 'object' ? v[k] : undefined), root);
  state.collapsed = new WeakSet();
  state.closeMemory = new WeakMap();
  for (const path of view.folded) { const v = at(path); if (v && typeof v === 'object') state.collapsed.add(v); }
  for (const [path, cd] of view.memory) { const v = at(path); if (v && typeof v === 'object') state.closeMemory.set(v, cd); }
}

async function postSave(text) {
  const res = await callApi('/api/save', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ content: text }) }, '无法写入配置文件');
  if (!res.failure && !res.body.ok) res.failure = ['编辑器的回答无法识别', '没有 ok'];
  return res;
}

async function save() {
  if (state.saving) return;
  normaliseForSave(state.doc);
  let text;
  try {
    text = JSON.stringify(state.doc, null, 4);
    parseJson(text);
  } catch (e) {
    toast('配置格式错误，未保存：' + e.message, true);
    return;
  }
  state.saving = true;
  try {
    const { body, failure } = await postSave(text);
    if (failure) { failureToast('保存', failure); return; }
    showPath({ path: body.path, exists: true });
    const view = collectViewState(state.doc);
    state.doc = parseJson(String(body.content));
    applyViewState(state.doc, view);
    state.dirty = false;
    renderAll();
    updateDirtyUi();
    toast('已保存');
  } catch (e) {
    failureToast('保存', ['编辑器返回的内容无法读取', e.message]);
  } finally {
    state.saving = false;
  }
}

// ---------- controller process ----------

// The start and stop answers' errors are the editor's own words ("未找到 …").
function postAction(url) {
  return callApi(url, { method: 'POST' }, null);
}

async function runButton(btn, busyLabel, action) {
  const label = btn.textContent;
  btn.disabled = true;
  btn.textContent = busyLabel;
  try { await action(); } finally { btn.disabled = false; btn.textContent = label; }
}

function startMain() {
  return runButton($('btnStart'), '启动中…', async () => {
    const { body: res, failure } = await postAction('/api/start-main');
    if (failure) { failureToast('启动', failure); return; }
    toast((res.killed ? '已关闭旧程序，' : '') + '服务已启动' + (res.pid ? '（PID ' + res.pid + '）' : ''));
  });
}

function stopMain() {
  return runButton($('btnStop'), '退出中…', async () => {
    const { body: res, failure } = await postAction('/api/stop-main');
    if (failure) failureToast('退出', failure);
    else toast(res.killed ? '服务已退出' : '服务未在运行');
  });
}

// ---------- frame: navigation, buttons, keys ----------

function showPage(page) {
  state.page = page;
  for (const btn of $('nav').querySelectorAll('button')) btn.classList.toggle('active', btn.dataset.page === page);
  for (const name of Object.keys(PAGE_TITLES)) $('page-' + name).hidden = name !== page;
  $('pageTitle').textContent = PAGE_TITLES[page];
  $('btnAddCtrl').hidden = page !== 'controllers';
  updateDirtyUi();
  scheduleWires();
}

function addController() {
  ensureList(state.doc, 'SerialSettings').push(newController());
  markDirty();
  renderControllers();
}

function addPlatform() {
  const doc = state.doc;
  ensureList(doc, 'WebSoketLiveDatas').push(newPlatform(displayValue(doc.WebSoketPath)));
  markDirty();
  renderDanmaku();
}

// Sticky cards stop below the top bar, whose height changes when its buttons wrap.
function trackTopbarHeight() {
  const bar = document.querySelector('.topbar');
  const set = () => document.documentElement.style.setProperty('--topbar-height', bar.offsetHeight + 'px');
  new ResizeObserver(set).observe(bar);
  set();
}

function heartbeat() {
  const ping = () => fetch('/api/ping', { cache: 'no-store' }).catch(() => {});
  ping();
  setInterval(ping, HEARTBEAT_MS);
}

function wireFrame() {
  for (const btn of $('nav').querySelectorAll('button')) btn.addEventListener('click', () => showPage(btn.dataset.page));
  $('btnSave').addEventListener('click', save);
  $('btnReload').addEventListener('click', reload);
  $('btnStart').addEventListener('click', startMain);
  $('btnStop').addEventListener('click', stopMain);
  $('btnAddCtrl').addEventListener('click', addController);
  $('btnAddPlatform').addEventListener('click', addPlatform);
  $('btnCollapseAll').addEventListener('click', toggleCollapseAll);
  $('linkSearch').addEventListener('input', (e) => { state.search = e.target.value; applySearch($('flowRows')); scheduleWires(); });
  for (const cb of $('colToggles').querySelectorAll('input[data-col]')) {
    cb.addEventListener('change', () => {
      if (cb.checked) state.hiddenCols.delete(cb.dataset.col); else state.hiddenCols.add(cb.dataset.col);
      applyColumnToggles();
    });
  }
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && (e.code === 'KeyS' || e.key.toLowerCase() === 's')) { e.preventDefault(); save(); }
  });
  window.addEventListener('beforeunload', (e) => { if (state.dirty) { e.preventDefault(); e.returnValue = ''; } });
  window.addEventListener('resize', scheduleWires);
  // A controller's card stays in view while its linkages scroll, so its lines follow the scroll.
  window.addEventListener('scroll', scheduleWires, { passive: true });
  trackTopbarHeight();
  const flow = $('flow');
  flow.addEventListener('dragstart', onDragStart);
  flow.addEventListener('dragover', onDragOver);
  flow.addEventListener('drop', (e) => { if (drag) e.preventDefault(); });
  flow.addEventListener('dragend', onDragEnd);
  const subNos = h('datalist', { id: 'subNoSuggestions' }, [1, 2, 3, 4, 5, 6, 7, 8].map((n) => h('option', { value: String(n) })));
  $('datalists').append(subNos);
}

async function start() {
  wireFrame();
  showPage('controllers');
  heartbeat();
  const [loaded] = await Promise.all([fetchLoad(), fetchPorts(), fetchMp3()]);
  adoptLoaded(loaded);
}

start();
