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
    '上一页': 'Previous',
    '下一页': 'Next',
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
  // The pending-ban list is read a page at a time: it may hold far more rows than one answer should.
  const LIST_PAGE = 100;
  let listOffset = 0;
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
    const total = typeof state.listTotal === 'number' ? state.listTotal : rows.length;
    if (listOffset > 0 && listOffset >= total) listOffset = Math.max(0, Math.floor((total - 1) / LIST_PAGE) * LIST_PAGE);
    $('list-pager').hidden = total <= LIST_PAGE;
    $('list-range').textContent = rows.length ? (listOffset + 1) + '–' + (listOffset + rows.length) + ' / ' + total : '';
    $('list-prev').disabled = listOffset === 0;
    $('list-next').disabled = listOffset + LIST_PAGE >= total;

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
      res = await fetch('/api/state?since=' + lastSeq + '&listOffset=' + listOffset + '&listLimit=' + LIST_PAGE,
        { credentials: 'same-origin', cache: 'no-store' });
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
    $('list-prev').addEventListener('click', () => { listOffset = Math.max(0, listOffset - LIST_PAGE); refresh(); });
    $('list-next').addEventListener('click', () => { listOffset += LIST_PAGE; refresh(); });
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
