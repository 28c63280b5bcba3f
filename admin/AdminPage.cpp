// The administration page. The files are UTF-8 (u8 literals are not re-encoded to GBK).

#include "admin/AdminPage.h"

namespace {

// Compiles the whole administration page into the program as three UTF-8 strings, one each for
// markup, styles and script, and exposes them at the end as plain char pointers. The markup asks
// for /admin.css and /admin.js, so the server has to answer those paths with the other two
// strings. In the browser the script requests /api/state, then shows either the login or the six
// work windows. From there it polls the state every second and the status every two seconds, and
// posts the operator's actions as JSON. The three strings are one unit: the script finds elements
// by id and sets class names that the style sheet defines.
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
    <p class="lang"><span>语言</span> <button id="lang-zh" type="button" class="link" lang="zh-CN">中文</button> <button id="lang-en" type="button" class="link" lang="en">English</button></p>
  </form>
</section>

<section id="dialog" class="window" hidden>
  <header class="caption"><span>批量封号</span><button id="logout" type="button" class="link">退出登录</button></header>
  <div class="body">
    <div class="row">
      <button id="load" type="button">加载</button>
      <span>从数据库封号表中加载帐号</span>
    </div>
    <p id="list-status" class="list-status" role="status"></p>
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

<section id="statusWindow" class="window" hidden>
  <header class="caption">服务器状态</header>
  <div class="body">
    <div class="tiles">
      <div class="tile"><span class="tile-label">健康状态</span><span id="st-health" class="tile-value">-</span></div>
      <div class="tile"><span class="tile-label">已连接 GS</span><span id="st-gs" class="tile-value">-</span></div>
      <div class="tile"><span class="tile-label">排名队列</span><span id="st-queue" class="tile-value">-</span></div>
      <div class="tile"><span class="tile-label">每秒完成</span><span id="st-rate" class="tile-value">-</span></div>
      <div class="tile"><span class="tile-label">已完成任务</span><span id="st-finished" class="tile-value">-</span></div>
      <div class="tile"><span class="tile-label">连接池 使用/空闲/配置</span><span id="st-pool" class="tile-value">-</span></div>
    </div>
    <p id="st-reason" class="error" role="status"></p>
    <div class="list short">
      <table id="gsTable" class="wide">
        <thead><tr><th>GS 编号</th><th>地址</th><th>注册</th><th>空闲</th><th>连接时长</th></tr></thead>
        <tbody></tbody>
      </table>
    </div>
    <p id="st-service" class="note" role="status"></p>
    <div class="list short">
      <table id="serviceTable" class="wide">
        <thead><tr><th>服务器</th><th>GS 端口</th><th>管理页</th><th>版本</th><th>启动 (UTC)</th><th>已连接 GS</th><th>排名队列</th><th>健康状态</th><th>心跳</th></tr></thead>
        <tbody></tbody>
      </table>
    </div>
  </div>
</section>

<section id="boardWindow" class="window" hidden>
  <header class="caption">排行榜</header>
  <form id="board-form" class="body" novalidate>
    <div class="fields">
      <label class="field"><span>房间类型</span><input id="bd-room" type="number" min="0" max="2147483647" step="1" value="0" required></label>
      <label class="field"><span>模式</span><input id="bd-mode" type="number" min="0" max="255" step="1" value="0" required></label>
      <label class="field"><span>歌曲 MusicCode</span><input id="bd-song" type="number" min="0" max="65535" step="1" value="0" required></label>
      <label class="field"><span>类别</span><select id="bd-family"><option value="1">情侣 (心数)</option><option value="0">个人 (分数)</option></select></label>
      <label class="field"><span>团队</span><select id="bd-team"><option value="0">否</option><option value="1">是</option></select></label>
      <button id="bd-show" type="submit">查询</button>
    </div>
    <p id="bd-message" class="note" role="status"></p>
    <p class="help">昵称取自 vexora.userinfo: 玩家不在该表中时昵称为空, 只显示 SN.</p>
    <p id="bd-rankmode" class="help"></p>
    <div class="boards">
      <div class="board"><h3>总榜</h3><table id="bd-total" class="ranks"><thead></thead><tbody></tbody></table></div>
      <div class="board"><h3>月榜</h3><table id="bd-month" class="ranks"><thead></thead><tbody></tbody></table></div>
      <div class="board"><h3>周榜</h3><table id="bd-week" class="ranks"><thead></thead><tbody></tbody></table></div>
    </div>
  </form>
</section>

<section id="archiveWindow" class="window" hidden>
  <header class="caption">周榜 / 月榜 存档</header>
  <form id="archive-form" class="body" novalidate>
    <div class="fields">
      <label class="field"><span>表</span><select id="ar-table"><option value="couple_rank_week">couple_rank_week</option><option value="game_rank_week">game_rank_week</option><option value="couple_rank_month">couple_rank_month</option><option value="game_rank_month">game_rank_month</option></select></label>
      <label class="field"><span>周期</span><select id="ar-period"></select></label>
      <label class="field"><span>房间类型</span><input id="ar-room" type="number" min="0" max="2147483647" step="1" value="0" required></label>
      <label class="field"><span>模式</span><input id="ar-mode" type="number" min="0" max="255" step="1" value="0" required></label>
      <label class="field"><span>歌曲 MusicCode</span><input id="ar-song" type="number" min="0" max="65535" step="1" value="0" required></label>
      <label class="field"><span>团队</span><select id="ar-team"><option value="0">否</option><option value="1">是</option></select></label>
      <button id="ar-show" type="submit">查询</button>
    </div>
    <p id="ar-message" class="note" role="status"></p>
    <div class="boards">
      <div class="board"><table id="ar-board" class="ranks"><thead></thead><tbody></tbody></table></div>
    </div>
    <div class="fields">
      <button id="ar-reset-week" type="button">立即重置周榜</button>
      <button id="ar-reset-month" type="button">立即重置月榜</button>
    </div>
  </form>
</section>

<section id="chartWindow" class="window" hidden>
  <header class="caption">热门歌曲</header>
  <div class="body">
    <div class="row">
      <button id="hot-refresh" type="button">刷新</button>
      <span>播放次数最多的歌曲 (hot_music_rank)</span>
    </div>
    <p id="hot-message" class="note" role="status"></p>
    <ol id="hotChart" class="chart"></ol>
  </div>
</section>

<section id="logWindow" class="window" hidden>
  <header class="caption">管理日志</header>
  <ol id="log" class="log"></ol>
</section>
</body>
</html>
)PAGE";

// The [hidden] rule needs !important because an ordinary display rule on the same element would
// otherwise override the browser's own style for hidden, and the script switches windows with that
// attribute alone. The empty message lines keep a min-height of 1.4em so that a text appearing or
// vanishing does not move the controls below. The classes ok, down, gone, empty, note and error
// are set by the script, so renaming one means changing both strings.
const char8_t kCss[] = u8R"PAGE(
:root { --face: #f0f0f0; --edge: #a0a0a0; --accent: #1f5fa8; }
* { box-sizing: border-box; }
body { margin: 0; padding: 24px; background: #dde3ea; font: 13px/1.4 "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei", sans-serif; color: #111; display: flex; flex-wrap: wrap; gap: 20px; align-items: flex-start; }
[hidden] { display: none !important; }
.window { background: var(--face); border: 1px solid #6d7b8a; box-shadow: 0 4px 14px rgba(0,0,0,.18); width: 480px; max-width: 100%; min-width: 0; }
.caption { background: linear-gradient(#3d74b8, #2a5a97); color: #fff; padding: 5px 10px; font-weight: bold; display: flex; justify-content: space-between; align-items: center; }
.body { padding: 12px; }
.row { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 10px; margin: 6px 0; }
.row > span, label, dt, th, .tile-label, h3 { white-space: nowrap; }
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
.check { display: inline-flex; align-items: center; gap: 4px; margin-left: auto; flex: none; }
.lower { display: flex; flex-wrap: wrap; gap: 10px; justify-content: space-between; align-items: flex-end; margin-top: 12px; }
.lower .check { margin: 0; }
.checks { display: flex; flex-direction: column; gap: 6px; }
.group { border: 1px solid var(--edge); padding: 8px 10px; margin: 0; display: flex; flex-wrap: wrap; align-items: center; gap: 8px; min-width: 0; }
.group input { width: 110px; min-width: 0; font: inherit; padding: 2px 4px; border: 1px solid #7a7a7a; }
form.body { display: grid; gap: 8px; }
form.body input { font: inherit; padding: 4px; }
.error { color: #b00020; min-height: 1.4em; margin: 8px 0 0; }
.status { display: grid; grid-template-columns: auto 1fr; gap: 2px 12px; margin: 8px 0 0; color: #333; }
.status dd { margin: 0; min-width: 0; }
.note { color: #333; min-height: 1.4em; margin: 8px 0 0; }
tr.gone { color: #888; }
.list-status { margin: 4px 0 0; min-height: 1.4em; color: #555; }
.list-status.down { color: #b00020; font-weight: bold; }
.list.short { height: auto; max-height: 220px; }
table.wide th, table.wide td { width: auto; max-width: none; }
.tiles { display: flex; flex-wrap: wrap; gap: 8px; }
.tile { flex: 1 1 130px; background: #fff; border: 1px solid var(--edge); padding: 6px 8px; display: flex; flex-direction: column; }
.tile-label { color: #555; font-size: 12px; }
.tile-value { font-size: 18px; font-weight: bold; }
.tile-value.ok { color: #1b7a2e; }
.tile-value.down { color: #b00020; }
.fields { display: flex; flex-wrap: wrap; gap: 8px 12px; align-items: flex-end; }
.field { display: flex; flex-direction: column; gap: 2px; min-width: 96px; }
.field input, .field select { font: inherit; padding: 2px 4px; width: 120px; max-width: 100%; }
.boards { display: flex; flex-wrap: wrap; gap: 10px; margin-top: 8px; }
.board { flex: 1 1 140px; min-width: 140px; overflow-x: auto; }
/* Three boards side by side need more than a dialog's width: at 1280 px each shows its points
   column without a scroll bar. */
#boardWindow { width: 1180px; }
#boardWindow .board { flex-basis: 320px; }
.help { color: #555; margin: 0; font-size: 12px; }
.lang { margin: 4px 0 0; color: #555; }
.lang .link { color: var(--accent); }
.board h3 { margin: 4px 0; font-size: 13px; }
table.ranks { width: 100%; background: #fff; }
table.ranks th, table.ranks td { width: auto; max-width: 120px; }
table.ranks td.empty { color: #777; }
.chart { list-style: none; margin: 8px 0 0; padding: 0; display: grid; gap: 4px; }
.chart li { display: flex; flex-wrap: wrap; align-items: center; gap: 2px 8px; }
.chart .label { flex: 0 0 auto; min-width: 9em; white-space: nowrap; }
.chart .track { flex: 1 1 120px; min-width: 80px; height: 14px; background: #fff; border: 1px solid var(--edge); }
.chart .bar { height: 100%; background: var(--accent); }
.chart .count { flex: none; min-width: 3em; text-align: right; font-variant-numeric: tabular-nums; }
@media (max-width: 520px) {
  body { padding: 8px; gap: 12px; }
  .body { padding: 8px; }
  .check { margin-left: 0; }
}
.log { list-style: none; margin: 0; padding: 8px; height: 540px; overflow: auto; background: #111; color: #d6d6d6; font: 12px/1.45 ui-monospace, "DejaVu Sans Mono", monospace; }
.log li { white-space: pre-wrap; word-break: break-all; }
.log .t { color: #7f8c99; margin-right: 6px; }
.log .c { color: #e0b34f; margin-right: 6px; }
.log .note { color: #ff8a80; }
)PAGE";

// Everything lives in one function scope, so the page gets no globals. The shared state is small:
// lastSeq is the newest log line shown, shownDebugSN the last value the script itself wrote into
// that box, the two polling variables hold interval handles or null, and pendingChecks holds
// clicks the server has not confirmed yet. All of it is lost on a reload; only the language choice
// is kept in the browser.
const char8_t kJs[] = u8R"PAGE(
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  // English for a browser that does not ask for Chinese (navigator.language), or when chosen below the
  // login; the Chinese texts are the page's own and stay as they are.
  const EN = {
    ' 秒': ' s',
    ' 分 ': ' min ',
    ' 时 ': ' h ',
    ' 分': ' min',
    '正常': 'OK',
    '异常': 'Down',
    '数据库不可用: ': 'Database unavailable: ',
    '已注册': 'registered',
    '未注册': 'not registered',
    '连接中断': 'Connection lost',
    '名次': '#',
    '男': 'Male',
    '女': 'Female',
    '心数': 'Points',
    '玩家': 'Player',
    '分数': 'Score',
    '暂无记录': 'No entries',
    '查询中…': 'Reading…',
    '与服务器的连接中断': 'The connection to the server was lost',
    '参数错误: ': 'Bad parameter: ',
    '数据库不可用, 无法读取排行榜 (': 'Database unavailable, the leaderboard cannot be read (',
    '请求失败 (': 'Request failed (',
    '排名键 ': 'Ranking key ',
    '无法读取存档 (': 'The archive cannot be read (',
    '暂无存档': 'No archived periods',
    '周榜': 'Week',
    '月榜': 'Month',
    '立即重置': 'Reset now: ',
    '? 当前数据将存入存档, 表将清空.': '? The current rows go to the archive and the tables are emptied.',
    '已重置 ': 'Reset ',
    '重置失败 ': 'Reset failed ',
    '数据库不可用, 无法读取播放次数': 'Database unavailable, the play counts cannot be read',
    '暂无播放记录': 'No plays counted yet',
    '歌曲 ': 'Song ',
    ' · 房间 ': ' · room ',
    ' · 模式 ': ' · mode ',
    ' · 团队': ' · team',
    '未运行': 'not running',
    '运行中, 周期 ': 'running, every ',
    ' 秒, ': ' s, ',
    ' 秒后触发': ' s to the next run',
    '等待配置与数据库…': 'Waiting for the settings and the database…',
    '处理中': 'working',
    ', 另有 ': ', ',
    ' 个操作排队': ' more queued',
    '空闲': 'Idle',
    '数据库不可用: 加载失败, 列表未更新': 'Database unavailable: load failed, the list is unchanged',
    '数据库不可用: 加载失败, 读取封号表出错': 'Database unavailable: load failed, the ban table could not be read',
    '没有待处理的封号': 'No pending bans',
    '失败次数过多, 请 ': 'Too many failed logins, try again in ',
    ' 秒后再试': ' s',
    '密码错误': 'Wrong password',
    '登录失败 (': 'Login failed (',
    '批量封号 - Orvo Server': 'Batch ban - Orvo Server',
    '批量封号 · 登录': 'Batch ban · Login',
    '管理密码': 'Administration password',
    '登录': 'Log in',
    '批量封号': 'Batch ban',
    '退出登录': 'Log out',
    '加载': 'Load',
    '从数据库封号表中加载帐号': 'Load the accounts of the ban table',
    '确定': 'OK',
    '按下确定广播到GS端处理': 'OK broadcasts them to the game servers',
    '自动处理': 'Handle automatically',
    '封号': 'Ban',
    '房间广播': 'Room broadcast',
    '定时器 1 (自动处理)': 'Timer 1 (automatic handling)',
    '定时器 2 (房间广播)': 'Timer 2 (room broadcast)',
    '状态': 'State',
    '服务器状态': 'Server status',
    '健康状态': 'Health',
    '已连接 GS': 'Game servers',
    '排名队列': 'Ranking queue',
    '每秒完成': 'Done per second',
    '已完成任务': 'Tasks done',
    '连接池 使用/空闲/配置': 'Pool in use/idle/configured',
    'GS 编号': 'GS number',
    '地址': 'Address',
    '注册': 'Registered',
    '连接时长': 'Connected for',
    '排行榜': 'Leaderboards',
    '房间类型': 'Room type',
    '模式': 'Mode',
    '歌曲 MusicCode': 'Song MusicCode',
    '类别': 'Family',
    '情侣 (心数)': 'Couple (points)',
    '个人 (分数)': 'Single (score)',
    '团队': 'Team',
    '否': 'No',
    '是': 'Yes',
    '查询': 'Show',
    '总榜': 'Total',
    '周榜 / 月榜 存档': 'Week / month archive',
    '表': 'Table',
    '周期': 'Period',
    '立即重置周榜': 'Reset the week tables now',
    '立即重置月榜': 'Reset the month tables now',
    '热门歌曲': 'Most played songs',
    '刷新': 'Refresh',
    '播放次数最多的歌曲 (hot_music_rank)': 'The songs played most (hot_music_rank)',
    '管理日志': 'Administration log',
    '昵称取自 vexora.userinfo: 玩家不在该表中时昵称为空, 只显示 SN.': 'Nicknames come from vexora.userinfo: a player missing there shows an empty nickname and the SN only.',
    '同分排序 (RankMode ': 'Ties (RankMode ',
    '): 新成绩排在同分记录之后; 每次读取时同分记录按此规则重新排列.': '): a new result goes below the entries it ties with; tied entries are ordered by this rule on every read.',
    '): 新成绩排在同分记录之前 (同分第一名除外); 每次读取时同分记录按此规则重新排列.': '): a new result goes above the entries it ties with (below a tied first place); tied entries are ordered by this rule on every read.',
    '语言': 'Language',
  };
  const chosenLanguage = (() => { try { return localStorage.getItem('orvo-lang'); } catch (e) { return null; } })();
  const english = chosenLanguage ? chosenLanguage === 'en'
                                 : !/^zh\b/i.test(navigator.language || (navigator.languages || [])[0] || 'zh');
  const say = (text) => (english && Object.prototype.hasOwnProperty.call(EN, text) ? EN[text] : text);

  // The page's own texts in the chosen language: every text node, option and title of the document.
  function translatePage() {
    document.documentElement.lang = english ? 'en' : 'zh-CN';
    if (!english) return;
    document.title = say(document.title);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      if (text && Object.prototype.hasOwnProperty.call(EN, text)) node.textContent = node.textContent.replace(text, EN[text]);
    }
  }

  function chooseLanguage(lang) {
    try { localStorage.setItem('orvo-lang', lang); } catch (e) { /* private mode: this load only */ }
    location.reload();
  }

  let lastSeq = 0;
  let shownDebugSN = null;
  let polling = null;
  let statusPolling = null;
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

  const windows = ['dialog', 'statusWindow', 'boardWindow', 'archiveWindow', 'chartWindow', 'logWindow'];

  function showLogin() {
    if (polling) { clearInterval(polling); polling = null; }
    if (statusPolling) { clearInterval(statusPolling); statusPolling = null; }
    for (const id of windows) $(id).hidden = true;
    $('login').hidden = false;
    $('password').focus();
  }

  function showDialog() {
    $('login').hidden = true;
    for (const id of windows) $(id).hidden = false;
    lastSeq = 0;
    $('log').textContent = '';
    if (!polling) polling = setInterval(refresh, 1000);
    if (!statusPolling) statusPolling = setInterval(refreshStatus, 2000);
    refresh();
    refreshStatus();
    refreshHotMusic();
    loadPeriods();
  }

  // ---- status panel ----

  function duration(ms) {
    const s = Math.floor(ms / 1000);
    if (s < 60) return s + say(' 秒');
    if (s < 3600) return Math.floor(s / 60) + say(' 分 ') + (s % 60) + say(' 秒');
    return Math.floor(s / 3600) + say(' 时 ') + Math.floor((s % 3600) / 60) + say(' 分');
  }

  function renderStatus(st) {
    const h = st.health || {};
    const health = $('st-health');
    health.textContent = h.ok ? say('正常') : say('异常');
    health.className = 'tile-value ' + (h.ok ? 'ok' : 'down');
    $('st-reason').textContent = h.ok ? '' : (!h.database ? say('数据库不可用: ') : '') + (h.reason || '');
    const gs = st.gameServers || { count: 0, list: [] };
    $('st-gs').textContent = String(gs.count);
    $('st-queue').textContent = String(st.queue ? st.queue.pending : '-');
    $('st-finished').textContent = String(st.queue ? st.queue.finished : '-');
    $('st-rate').textContent = st.resultsPerSecond === null || st.resultsPerSecond === undefined
      ? '-' : st.resultsPerSecond.toFixed(1);
    const p = st.pool || {};
    $('st-pool').textContent = p.inUse + ' / ' + p.idle + ' / ' + p.configured;
    const fresh = document.createElement('tbody');
    for (const g of gs.list || []) {
      const tr = document.createElement('tr');
      const cells = [g.gsNo === undefined ? '-' : String(g.gsNo), g.address, g.registered ? say('已注册') : say('未注册'),
                     duration(g.idleMs), duration(g.connectedMs)];
      for (const text of cells) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      }
      fresh.appendChild(tr);
    }
    $('gsTable').tBodies[0].replaceWith(fresh);
    renderService(st.service || {});
  }

  // Every server of the service, this one marked, the ones gone within the hour greyed.
  function renderService(sv) {
    const servers = sv.servers || [];
    $('st-service').textContent = sv.error ? '无法读取服务器列表: ' + sv.error
      : '服务中的服务器: ' + (sv.live || 0) + ' 台在线';
    const body = document.createElement('tbody');
    for (const s of servers) {
      const tr = document.createElement('tr');
      if (!s.live) tr.className = 'gone';
      const state = s.live ? s.heartbeatAgeSeconds + ' 秒前' : (s.stopped ? '已停止' : '已失联') + ' (' + s.heartbeat + ')';
      const cells = [s.host + (s.self ? ' (本机)' : ''), String(s.gsPort), s.page || '-', s.version, s.started,
                     String(s.gameServers), String(s.queueDepth), s.health, state];
      for (const text of cells) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
    $('serviceTable').tBodies[0].replaceWith(body);
  }

  async function refreshStatus() {
    let res;
    try {
      res = await fetch('/api/status', { credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      $('st-health').textContent = say('连接中断');
      $('st-health').className = 'tile-value down';
      return;
    }
    if (res.status === 401) { showLogin(); return; }
    if (!res.ok) return;
    renderStatus(await res.json());
  }

  // ---- leaderboard browser ----

  const boardColumns = {
    couple: [[say('名次'), (e) => e.rank], [say('男'), (e) => e.m_nick + ' (' + e.m_sn + ')'],
             [say('女'), (e) => e.f_nick + ' (' + e.f_sn + ')'], [say('心数'), (e) => e.points]],
    score: [[say('名次'), (e) => e.rank], [say('玩家'), (e) => e.nick + ' (' + e.sn + ')'], [say('分数'), (e) => e.score]],
  };

  function renderBoard(table, family, entries) {
    const cols = boardColumns[family];
    const head = document.createElement('thead');
    const hr = document.createElement('tr');
    for (const [title] of cols) {
      const th = document.createElement('th');
      th.textContent = title;
      hr.appendChild(th);
    }
    head.appendChild(hr);
    table.tHead.replaceWith(head);
    const body = document.createElement('tbody');
    if (!entries.length) {
      const tr = document.createElement('tr');
      const td = document.createElement('td');
      td.colSpan = cols.length;
      td.className = 'empty';
      td.textContent = say('暂无记录');
      tr.appendChild(td);
      body.appendChild(tr);
    }
    for (const e of entries) {
      const tr = document.createElement('tr');
      for (const [, value] of cols) {
        const td = document.createElement('td');
        td.textContent = String(value(e));
        td.title = td.textContent;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
    table.tBodies[0].replaceWith(body);
  }

  async function showBoard() {
    const msg = $('bd-message');
    msg.className = 'error';
    const q = new URLSearchParams({
      room: $('bd-room').value.trim(), mode: $('bd-mode').value.trim(), song: $('bd-song').value.trim(),
      family: $('bd-family').value, team: $('bd-team').value,
    });
    msg.textContent = say('查询中…');
    let res;
    try {
      res = await fetch('/api/leaderboard?' + q, { credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      msg.textContent = say('与服务器的连接中断');
      return;
    }
    if (res.status === 401) { showLogin(); return; }
    let data = {};
    try { data = await res.json(); } catch (e) { /* empty reply */ }
    if (res.status === 400) { msg.textContent = say('参数错误: ') + (data.error || ''); return; }
    if (res.status === 503) { msg.textContent = say('数据库不可用, 无法读取排行榜 (') + (data.error || '') + ')'; return; }
    if (!res.ok) { msg.textContent = say('请求失败 (') + res.status + ')'; return; }
    msg.className = 'note';
    msg.textContent = say('排名键 ') + data.key;
    if (typeof data.rankMode === 'number') {
      $('bd-rankmode').textContent = say('同分排序 (RankMode ') + data.rankMode +
          (data.rankMode === 0 ? say('): 新成绩排在同分记录之后; 每次读取时同分记录按此规则重新排列.')
                               : say('): 新成绩排在同分记录之前 (同分第一名除外); 每次读取时同分记录按此规则重新排列.'));
    }
    for (const name of ['total', 'month', 'week']) renderBoard($('bd-' + name), data.family, data.lists[name] || []);
  }

  // ---- archive browser and resets ----

  async function loadPeriods() {
    const msg = $('ar-message');
    const select = $('ar-period');
    let res;
    try {
      res = await fetch('/api/archive/periods?' + new URLSearchParams({ table: $('ar-table').value }),
                        { credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      msg.className = 'error';
      msg.textContent = say('与服务器的连接中断');
      return;
    }
    if (res.status === 401) { showLogin(); return; }
    let data = {};
    try { data = await res.json(); } catch (e) { /* empty reply */ }
    if (!res.ok) { msg.className = 'error'; msg.textContent = say('无法读取存档 (') + (data.error || res.status) + ')'; return; }
    select.replaceChildren();
    for (const p of data.periods || []) {
      const o = document.createElement('option');
      o.value = p;
      o.textContent = p;
      select.appendChild(o);
    }
    msg.className = 'note';
    msg.textContent = (data.periods || []).length ? '' : say('暂无存档');
  }

  async function showArchive() {
    const msg = $('ar-message');
    msg.className = 'error';
    if (!$('ar-period').value) { msg.textContent = say('暂无存档'); return; }
    const table = $('ar-table').value;
    const q = new URLSearchParams({
      table, period: $('ar-period').value, room: $('ar-room').value.trim(), mode: $('ar-mode').value.trim(),
      song: $('ar-song').value.trim(), team: $('ar-team').value,
    });
    let res;
    try {
      res = await fetch('/api/archive?' + q, { credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      msg.textContent = say('与服务器的连接中断');
      return;
    }
    if (res.status === 401) { showLogin(); return; }
    let data = {};
    try { data = await res.json(); } catch (e) { /* empty reply */ }
    if (res.status === 400) { msg.textContent = say('参数错误: ') + (data.error || ''); return; }
    if (!res.ok) { msg.textContent = say('无法读取存档 (') + (data.error || res.status) + ')'; return; }
    msg.className = 'note';
    msg.textContent = say('排名键 ') + data.key + ' · ' + data.period;
    renderBoard($('ar-board'), data.family, data.entries || []);
  }

  async function resetPeriod(period) {
    const msg = $('ar-message');
    const name = period === 'week' ? say('周榜') : say('月榜');
    if (!window.confirm(say('立即重置') + name + say('? 当前数据将存入存档, 表将清空.'))) return;
    const { status, data } = await post('/api/period-reset', { period, confirm: true });
    if (status === 401) return;
    const tables = (data.tables || []).map((t) => t.table + ': ' + t.rows + (t.error ? ' (' + t.error + ')' : ''));
    await loadPeriods();
    msg.className = status === 200 ? 'note' : 'error';
    msg.textContent = (status === 200 ? name + say('已重置 ') : name + say('重置失败 ')) + (data.period || '') + ' ' +
                      (tables.join(', ') || data.error || '');
  }

  // ---- most played songs ----

  async function refreshHotMusic() {
    const msg = $('hot-message');
    let res;
    try {
      res = await fetch('/api/hotmusic?top=10', { credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      msg.className = 'error';
      msg.textContent = say('与服务器的连接中断');
      return;
    }
    if (res.status === 401) { showLogin(); return; }
    let data = {};
    try { data = await res.json(); } catch (e) { /* empty reply */ }
    msg.className = res.ok ? 'note' : 'error';
    if (!res.ok) {
      msg.textContent = res.status === 503 ? say('数据库不可用, 无法读取播放次数') : say('请求失败 (') + res.status + ')';
      return;
    }
    const songs = data.songs || [];
    msg.textContent = songs.length ? '' : say('暂无播放记录');
    const max = songs.reduce((m, x) => Math.max(m, x.plays), 0) || 1;
    const chart = document.createElement('ol');
    chart.id = 'hotChart';
    chart.className = 'chart';
    for (const x of songs) {
      const li = document.createElement('li');
      const label = document.createElement('span');
      label.className = 'label';
      label.textContent = x.song === undefined ? x.key
        : say('歌曲 ') + x.song + say(' · 房间 ') + x.room + say(' · 模式 ') + x.mode + (x.team ? say(' · 团队') : '');
      label.title = x.key;
      const track = document.createElement('div');
      track.className = 'track';
      const bar = document.createElement('div');
      bar.className = 'bar';
      bar.style.width = (100 * x.plays / max).toFixed(1) + '%';
      track.appendChild(bar);
      const count = document.createElement('span');
      count.className = 'count';
      count.textContent = String(x.plays);
      li.append(label, track, count);
      chart.appendChild(li);
    }
    $('hotChart').replaceWith(chart);
  }

  function timerText(t) {
    if (!t || !t.running) return say('未运行');
    return say('运行中, 周期 ') + (t.periodMs / 1000) + say(' 秒, ') + (t.dueInMs / 1000).toFixed(1) + say(' 秒后触发');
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
    $('busy').textContent = !state.ready ? say('等待配置与数据库…')
      : state.busy ? say('处理中') + (state.pending ? say(', 另有 ') + state.pending + say(' 个操作排队') : '')
      : (state.pending ? state.pending + say(' 个操作排队') : say('空闲'));

    const listStatus = $('list-status');
    const load = state.load || 'none';
    listStatus.className = 'list-status' + (load === 'noConnection' || load === 'queryFailed' ? ' down' : '');
    listStatus.textContent = load === 'noConnection' ? say('数据库不可用: 加载失败, 列表未更新')
      : load === 'queryFailed' ? say('数据库不可用: 加载失败, 读取封号表出错')
      : load === 'empty' ? say('没有待处理的封号') : '';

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
      $('busy').textContent = say('与服务器的连接中断');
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
      $('message').textContent = data.error || (say('请求失败 (') + status + ')');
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
    translatePage();
    $('lang-zh').addEventListener('click', () => chooseLanguage('zh'));
    $('lang-en').addEventListener('click', () => chooseLanguage('en'));
    $('login-form').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      $('login-error').textContent = '';
      const { status, data } = await post('/api/login', { password: $('password').value });
      $('password').value = '';
      if (status === 200) { showDialog(); return; }
      if (status === 429) {
        $('login-error').textContent = say('失败次数过多, 请 ') + Math.ceil((data.retryAfterMs || 1000) / 1000) + say(' 秒后再试');
      } else if (status === 401) {
        $('login-error').textContent = say('密码错误');
      } else {
        $('login-error').textContent = data.error || (say('登录失败 (') + status + ')');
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
    $('board-form').addEventListener('submit', (ev) => { ev.preventDefault(); showBoard(); });
    $('bd-family').addEventListener('change', () => { $('bd-team').disabled = $('bd-family').value === '1'; });
    $('bd-team').disabled = $('bd-family').value === '1';
    $('archive-form').addEventListener('submit', (ev) => { ev.preventDefault(); showArchive(); });
    $('ar-table').addEventListener('change', loadPeriods);
    $('ar-reset-week').addEventListener('click', () => resetPeriod('week'));
    $('ar-reset-month').addEventListener('click', () => resetPeriod('month'));
    $('hot-refresh').addEventListener('click', refreshHotMusic);

    fetch('/api/state', { credentials: 'same-origin', cache: 'no-store' })
      .then((res) => (res.status === 200 ? showDialog() : showLogin()))
      .catch(showLogin);
  });
})();
)PAGE";

}  // namespace

// In C++20 a u8 literal has the element type char8_t, which does not convert to const char*
// implicitly; the cast changes only the type, and reading the bytes through char is allowed. A
// const object at namespace scope has internal linkage unless an extern declaration is already
// visible, so the include of the header has to stay above these definitions.
const char* const kAdminPageHtml = reinterpret_cast<const char*>(kHtml);
// The pointer refers to an array with static storage duration: it stays valid for the whole run
// and must not be freed or written through. The array's size is lost here, so sizeof gives the
// size of a pointer; the length has to come from the terminating zero, for instance with strlen.
const char* const kAdminPageCss = reinterpret_cast<const char*>(kCss);
// Lengths are in bytes, not characters: each Chinese character in the script takes three bytes in
// UTF-8, so an HTTP content length has to be the byte count. If the reply for the script names no
// charset, the browser decodes it with the encoding of the page, which its meta tag sets to UTF-8.
const char* const kAdminPageJs = reinterpret_cast<const char*>(kJs);
