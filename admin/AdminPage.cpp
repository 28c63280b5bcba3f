// The administration page. The files are UTF-8 (u8 literals are not re-encoded to GBK).

#include "admin/AdminPage.h"

namespace {

const char8_t kHtml[] = u8R"PAGE(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>批量封号 - Orvo Server</title>
<link rel="stylesheet" href="/admin.css">
<script src="/admin.js" defer></script>
</head>
<body>
<section id="login" class="window" hidden>
  <header class="caption">批量封号 · 登录</header>
  <form id="login-form" class="body">
    <label for="password">管理密码</label>
    <input id="password" name="password" type="password" autocomplete="current-password" required autofocus>
    <button id="login-button" type="submit">登录</button>
    <p id="login-error" class="error" role="alert"></p>
  </form>
</section>

<section id="dialog" class="window" hidden>
  <header class="caption"><span>批量封号</span><button id="logout" type="button" class="link">退出登录</button></header>
  <div class="body">
    <div class="row">
      <button id="load" type="button">加载</button>
      <span>从数据库封号表中加载帐号</span>
    </div>
    <div class="list">
      <table id="list">
        <thead><tr><th>usersn</th><th>usernick</th></tr></thead>
        <tbody></tbody>
      </table>
    </div>
    <div class="row">
      <button id="ok" type="button" class="default">确定</button>
      <span>按下确定广播到GS端处理</span>
      <label class="check"><input id="autoProcess" type="checkbox">自动处理</label>
    </div>
    <div class="lower">
      <div class="checks">
        <label class="check"><input id="ban" type="checkbox">封号</label>
        <label class="check"><input id="roomBroadcast" type="checkbox">房间广播</label>
      </div>
      <fieldset class="group">
        <label for="debugSN">DebugSN</label>
        <input id="debugSN" type="text" inputmode="numeric" autocomplete="off" spellcheck="false">
        <button id="setDebugSN" type="button">SET</button>
      </fieldset>
    </div>
    <p id="message" class="error" role="alert"></p>
    <dl class="status">
      <dt>定时器 1 (自动处理)</dt><dd id="timer1">-</dd>
      <dt>定时器 2 (房间广播)</dt><dd id="timer2">-</dd>
      <dt>状态</dt><dd id="busy">-</dd>
    </dl>
  </div>
</section>

<section id="logWindow" class="window" hidden>
  <header class="caption">管理日志</header>
  <ol id="log" class="log"></ol>
</section>
</body>
</html>
)PAGE";

const char8_t kCss[] = u8R"PAGE(
:root { --face: #f0f0f0; --edge: #a0a0a0; --accent: #1f5fa8; }
* { box-sizing: border-box; }
body { margin: 0; padding: 24px; background: #dde3ea; font: 13px/1.4 "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei", sans-serif; color: #111; display: flex; flex-wrap: wrap; gap: 20px; align-items: flex-start; }
[hidden] { display: none !important; }
.window { background: var(--face); border: 1px solid #6d7b8a; box-shadow: 0 4px 14px rgba(0,0,0,.18); width: 480px; }
.caption { background: linear-gradient(#3d74b8, #2a5a97); color: #fff; padding: 5px 10px; font-weight: bold; display: flex; justify-content: space-between; align-items: center; }
.body { padding: 12px; }
.row { display: flex; align-items: center; gap: 10px; margin: 6px 0; }
button { font: inherit; min-width: 72px; padding: 3px 12px; background: #fdfdfd; border: 1px solid #8a8a8a; border-radius: 2px; cursor: pointer; }
button:hover { background: #e5f1fb; border-color: #3c7fb1; }
button:disabled { color: #888; cursor: default; }
button.default { border: 2px solid var(--accent); }
button.link { min-width: 0; background: none; border: none; color: #fff; text-decoration: underline; font-weight: normal; padding: 0; }
.list { height: 264px; overflow: auto; background: #fff; border: 1px solid var(--edge); margin: 8px 0; }
table { border-collapse: collapse; }
th, td { width: 100px; max-width: 100px; border: 1px solid #d0d0d0; padding: 1px 6px; text-align: left; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
th { background: #f7f7f7; font-weight: normal; position: sticky; top: 0; }
tbody tr:hover { background: #cce8ff; }
.check { display: inline-flex; align-items: center; gap: 4px; margin-left: auto; }
.lower { display: flex; justify-content: space-between; align-items: flex-end; margin-top: 12px; }
.lower .check { margin: 0; }
.checks { display: flex; flex-direction: column; gap: 6px; }
.group { border: 1px solid var(--edge); padding: 8px 10px; margin: 0; display: flex; align-items: center; gap: 8px; }
.group input { width: 110px; font: inherit; padding: 2px 4px; border: 1px solid #7a7a7a; }
form.body { display: grid; gap: 8px; }
form.body input { font: inherit; padding: 4px; }
.error { color: #b00020; min-height: 1.4em; margin: 8px 0 0; }
.status { display: grid; grid-template-columns: auto 1fr; gap: 2px 12px; margin: 8px 0 0; color: #333; }
.status dd { margin: 0; }
.log { list-style: none; margin: 0; padding: 8px; height: 540px; overflow: auto; background: #111; color: #d6d6d6; font: 12px/1.45 ui-monospace, "DejaVu Sans Mono", monospace; }
.log li { white-space: pre-wrap; word-break: break-all; }
.log .t { color: #7f8c99; margin-right: 6px; }
.log .c { color: #e0b34f; margin-right: 6px; }
.log .note { color: #ff8a80; }
)PAGE";

const char8_t kJs[] = u8R"PAGE(
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  let lastSeq = 0;
  let shownDebugSN = null;
  let polling = null;
  // Check boxes the operator just changed: shown as clicked until the server holds that value.
  const pendingChecks = {};

  function controls() {
    return {
      autoProcess: $('autoProcess').checked,
      ban: $('ban').checked,
      roomBroadcast: $('roomBroadcast').checked,
      debugSN: $('debugSN').value,
    };
  }

  async function post(path, body) {
    const res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
      credentials: 'same-origin',
    });
    let data = {};
    try { data = await res.json(); } catch (e) { /* empty reply */ }
    if (res.status === 401 && path !== '/api/login') showLogin();
    return { status: res.status, data };
  }

  function showLogin() {
    if (polling) { clearInterval(polling); polling = null; }
    $('dialog').hidden = true;
    $('logWindow').hidden = true;
    $('login').hidden = false;
    $('password').focus();
  }

  function showDialog() {
    $('login').hidden = true;
    $('dialog').hidden = false;
    $('logWindow').hidden = false;
    lastSeq = 0;
    $('log').textContent = '';
    if (!polling) polling = setInterval(refresh, 1000);
    refresh();
  }

  function timerText(t) {
    if (!t || !t.running) return '未运行';
    return '运行中, 周期 ' + (t.periodMs / 1000) + ' 秒, ' + (t.dueInMs / 1000).toFixed(1) + ' 秒后触发';
  }

  function render(state) {
    for (const id of ['autoProcess', 'ban', 'roomBroadcast']) {
      const held = !!state['b' + id[0].toUpperCase() + id.slice(1)];
      const p = pendingChecks[id];
      if (p && p.value !== held && Date.now() < p.until) continue;
      delete pendingChecks[id];
      $(id).checked = held;
    }
    const box = $('debugSN');
    if (state.dwDebugSN !== undefined) {
      const value = String(state.dwDebugSN);
      // The operator's unsent typing is left alone.
      if (document.activeElement !== box && (shownDebugSN === null || box.value === shownDebugSN)) {
        box.value = value;
        shownDebugSN = value;
      }
      box.disabled = false;
    } else {
      box.disabled = true;
    }
    $('timer1').textContent = timerText(state.timers && state.timers['1']);
    $('timer2').textContent = timerText(state.timers && state.timers['2']);
    $('busy').textContent = !state.ready ? '等待配置与数据库…'
      : state.busy ? '处理中' + (state.pending ? ', 另有 ' + state.pending + ' 个操作排队' : '')
      : (state.pending ? state.pending + ' 个操作排队' : '空闲');

    const body = $('list').tBodies[0];
    const rows = state.list || [];
    const fresh = document.createElement('tbody');
    for (const r of rows) {
      const tr = document.createElement('tr');
      for (const text of [r.usersn, r.usernick]) {
        const td = document.createElement('td');
        td.textContent = text;
        td.title = text;
        tr.appendChild(td);
      }
      fresh.appendChild(tr);
    }
    body.replaceWith(fresh);

    const log = $('log');
    const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    for (const line of state.log || []) {
      if (line.seq <= lastSeq) continue;
      lastSeq = line.seq;
      const li = document.createElement('li');
      const t = document.createElement('span');
      t.className = 't';
      t.textContent = line.time;
      li.appendChild(t);
      const c = document.createElement('span');
      c.className = 'c';
      c.textContent = line.channel >= 0 ? '[' + line.channel + ']' : '[!]';
      li.appendChild(c);
      const text = document.createElement('span');
      if (line.channel < 0) text.className = 'note';
      text.textContent = line.text;
      li.appendChild(text);
      log.appendChild(li);
    }
    while (log.children.length > 200) log.removeChild(log.firstChild);
    if (atBottom) log.scrollTop = log.scrollHeight;
  }

  async function refresh() {
    let res;
    try {
      res = await fetch('/api/state?since=' + lastSeq, { credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      $('busy').textContent = '与服务器的连接中断';
      return;
    }
    if (res.status === 401) { showLogin(); return; }
    if (!res.ok) return;
    render(await res.json());
  }

  async function act(path, withControls) {
    $('message').textContent = '';
    const { status, data } = await post(path, withControls ? controls() : {});
    if (status !== 200) {
      $('message').textContent = data.error || ('请求失败 (' + status + ')');
      return;
    }
    if (data.message) $('message').textContent = data.message;
    if (path === '/api/debugsn' && !data.message) shownDebugSN = null;
    refresh();
  }

  function checkBox(id, path) {
    $(id).addEventListener('change', () => {
      pendingChecks[id] = { value: $(id).checked, until: Date.now() + 15000 };
      act(path, true);
    });
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('login-form').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      $('login-error').textContent = '';
      const { status, data } = await post('/api/login', { password: $('password').value });
      $('password').value = '';
      if (status === 200) { showDialog(); return; }
      if (status === 429) {
        $('login-error').textContent = '失败次数过多, 请 ' + Math.ceil((data.retryAfterMs || 1000) / 1000) + ' 秒后再试';
      } else if (status === 401) {
        $('login-error').textContent = '密码错误';
      } else {
        $('login-error').textContent = data.error || ('登录失败 (' + status + ')');
      }
    });
    $('logout').addEventListener('click', async () => { await post('/api/logout'); showLogin(); });
    $('load').addEventListener('click', () => act('/api/load', false));
    $('ok').addEventListener('click', () => act('/api/ok', false));
    $('setDebugSN').addEventListener('click', () => act('/api/debugsn', true));
    $('debugSN').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') act('/api/debugsn', true); });
    checkBox('autoProcess', '/api/autoprocess');
    checkBox('ban', '/api/ban');
    checkBox('roomBroadcast', '/api/roombroadcast');

    fetch('/api/state', { credentials: 'same-origin', cache: 'no-store' })
      .then((res) => (res.status === 200 ? showDialog() : showLogin()))
      .catch(showLogin);
  });
})();
)PAGE";

}  // namespace

const char* const kAdminPageHtml = reinterpret_cast<const char*>(kHtml);
const char* const kAdminPageCss = reinterpret_cast<const char*>(kCss);
const char* const kAdminPageJs = reinterpret_cast<const char*>(kJs);
