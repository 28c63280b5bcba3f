'use strict';
(function () {
  const $ = (id) => document.getElementById(id);

  // ---- texts ----
  // Every text of the page, in both languages: index.html names its key in data-t, the code below
  // calls t(key, ...values), where {0}, {1}, ... stand for the values. The Chinese texts are the
  // page's own; English is shown for a browser that does not ask for Chinese (navigator.language),
  // or when chosen below the login.
  // texts:begin
  const TEXTS = {
    'title': { zh: '批量封号 - Orvo Server', en: 'Batch ban - Orvo Server' },
    'language': { zh: '语言', en: 'Language' },
    'login.caption': { zh: '批量封号 · 登录', en: 'Batch ban · Login' },
    'login.password': { zh: '管理密码', en: 'Administration password' },
    'login.button': { zh: '登录', en: 'Log in' },
    'login.wrong': { zh: '密码错误', en: 'Wrong password' },
    'login.tooMany': { zh: '失败次数过多, 请 {0} 秒后再试', en: 'Too many failed logins, try again in {0} s' },
    'login.failed': { zh: '登录失败 ({0})', en: 'Login failed ({0})' },
    'logout': { zh: '退出登录', en: 'Log out' },
    'ban.caption': { zh: '批量封号', en: 'Batch ban' },
    'ban.load': { zh: '加载', en: 'Load' },
    'ban.loadText': { zh: '从数据库封号表中加载帐号', en: 'Load the accounts of the ban table' },
    'ban.colSN': { zh: '用户 SN (usersn)', en: 'Player SN (usersn)' },
    'ban.colNick': { zh: '昵称 (usernick)', en: 'Nickname (usernick)' },
    'ban.ok': { zh: '确定', en: 'OK' },
    'ban.okText': { zh: '按下确定广播到GS端处理', en: 'OK broadcasts them to the game servers' },
    'ban.auto': { zh: '自动处理', en: 'Handle automatically' },
    'ban.block': { zh: '封号', en: 'Block accounts' },
    'ban.room': { zh: '房间广播', en: 'Room broadcast' },
    'ban.timer1': { zh: '定时器 1 (自动处理)', en: 'Timer 1 (automatic handling)' },
    'ban.timer2': { zh: '定时器 2 (房间广播)', en: 'Timer 2 (room broadcast)' },
    'ban.state': { zh: '状态', en: 'State' },
    'ban.loadNoConnection': { zh: '数据库不可用: 加载失败, 列表未更新', en: 'Database unavailable: load failed, the list is unchanged' },
    'ban.loadQueryFailed': { zh: '数据库不可用: 加载失败, 读取封号表出错', en: 'Database unavailable: load failed, the ban table could not be read' },
    'ban.loadEmpty': { zh: '没有待处理的封号', en: 'No pending bans' },
    'ban.prev': { zh: '上一页', en: 'Previous' },
    'ban.next': { zh: '下一页', en: 'Next' },
    'timer.off': { zh: '未运行', en: 'not running' },
    'timer.on': { zh: '运行中, 周期 {0} 秒, {1} 秒后触发', en: 'running, every {0} s, {1} s to the next run' },
    'busy.waiting': { zh: '等待配置与数据库…', en: 'Waiting for the settings and the database…' },
    'busy.working': { zh: '处理中', en: 'working' },
    'busy.workingQueued': { zh: '处理中, 另有 {0} 个操作排队', en: 'working, {0} more queued' },
    'busy.queued': { zh: '{0} 个操作排队', en: '{0} queued' },
    'busy.idle': { zh: '空闲', en: 'Idle' },
    'lost': { zh: '与服务器的连接中断', en: 'The connection to the server was lost' },
    'requestFailed': { zh: '请求失败 ({0})', en: 'Request failed ({0})' },
    'st.caption': { zh: '服务器状态', en: 'Server status' },
    'st.health': { zh: '健康状态', en: 'Health' },
    'st.gs': { zh: '已连接 GS', en: 'Game servers' },
    'st.queue': { zh: '排名队列', en: 'Ranking queue' },
    'st.rate': { zh: '每秒完成', en: 'Done per second' },
    'st.finished': { zh: '已完成任务', en: 'Tasks done' },
    'st.pool': { zh: '连接池 使用/空闲/配置', en: 'Pool in use/idle/configured' },
    'st.ok': { zh: '正常', en: 'OK' },
    'st.down': { zh: '异常', en: 'Down' },
    'st.lost': { zh: '连接中断', en: 'Connection lost' },
    'st.noDatabase': { zh: '数据库不可用: ', en: 'Database unavailable: ' },
    'tr.rate': { zh: '每秒完成的成绩', en: 'Results per second' },
    'tr.queue': { zh: '排名队列长度', en: 'Ranking queue depth' },
    'tr.lists': { zh: '每秒回复的排行榜', en: 'List replies per second' },
    'tr.pool': { zh: '使用中的数据库连接', en: 'Database connections in use' },
    'tr.help': { zh: '曲线: 最近 5 分钟, 每 2 秒一点, 只保存在本页中.',
                 en: 'Charts: the last 5 minutes, a point every 2 s, kept in this page only.' },
    'tr.since': { zh: '5 分钟前', en: '5 min ago' },
    'tr.now': { zh: '现在', en: 'now' },
    'tr.max': { zh: '最高 {0}', en: 'top {0}' },
    'tr.poolMax': { zh: '配置 {0}', en: 'configured {0}' },
    'gs.no': { zh: 'GS 编号', en: 'GS number' },
    'gs.address': { zh: '地址', en: 'Address' },
    'gs.registered': { zh: '注册', en: 'Registered' },
    'gs.idle': { zh: '空闲', en: 'Idle' },
    'gs.connected': { zh: '连接时长', en: 'Connected for' },
    'gs.isRegistered': { zh: '已注册', en: 'registered' },
    'gs.notRegistered': { zh: '未注册', en: 'not registered' },
    'sec': { zh: '{0} 秒', en: '{0} s' },
    'minSec': { zh: '{0} 分 {1} 秒', en: '{0} min {1} s' },
    'hourMin': { zh: '{0} 时 {1} 分', en: '{0} h {1} min' },
    'sv.server': { zh: '服务器', en: 'Server' },
    'sv.gsPort': { zh: 'GS 端口', en: 'GS port' },
    'sv.page': { zh: '管理页', en: 'Page' },
    'sv.version': { zh: '版本', en: 'Version' },
    'sv.started': { zh: '启动 (UTC)', en: 'Started (UTC)' },
    'sv.gs': { zh: '已连接 GS', en: 'Game servers' },
    'sv.queue': { zh: '排名队列', en: 'Ranking queue' },
    'sv.health': { zh: '健康状态', en: 'Health' },
    'sv.heartbeat': { zh: '心跳', en: 'Heartbeat' },
    'sv.self': { zh: '(本机)', en: '(this server)' },
    'sv.ago': { zh: '{0} 秒前', en: '{0} s ago' },
    'sv.stopped': { zh: '已停止 ({0})', en: 'stopped ({0})' },
    'sv.lost': { zh: '已失联 ({0})', en: 'lost ({0})' },
    'sv.live': { zh: '服务中的服务器: {0} 台在线', en: 'Servers of the service: {0} live' },
    'sv.error': { zh: '无法读取服务器列表: ', en: 'The server list cannot be read: ' },
    'bd.caption': { zh: '排行榜', en: 'Leaderboards' },
    'key.room': { zh: '房间类型', en: 'Room type' },
    'key.mode': { zh: '模式', en: 'Mode' },
    'key.song': { zh: '歌曲 MusicCode', en: 'Song MusicCode' },
    'key.family': { zh: '类别', en: 'Family' },
    'key.couple': { zh: '情侣 (心数)', en: 'Couple (points)' },
    'key.single': { zh: '个人 (分数)', en: 'Single (score)' },
    'key.team': { zh: '团队', en: 'Team' },
    'key.help': { zh: '数字可写成十进制或 0x 开头的十六进制 (如 0x10).',
                  en: 'Numbers in decimal or in hexadecimal after 0x (such as 0x10).' },
    'no': { zh: '否', en: 'No' },
    'yes': { zh: '是', en: 'Yes' },
    'show': { zh: '查询', en: 'Show' },
    'bd.nickHelp': { zh: '昵称取自 vexora.userinfo: 玩家不在该表中时昵称为空, 只显示 SN.',
                     en: 'Nicknames come from vexora.userinfo: a player missing there shows an empty nickname and the SN only.' },
    'bd.total': { zh: '总榜', en: 'Total' },
    'bd.month': { zh: '月榜', en: 'Month' },
    'bd.week': { zh: '周榜', en: 'Week' },
    'bd.rank': { zh: '名次', en: '#' },
    'bd.male': { zh: '男', en: 'Male' },
    'bd.female': { zh: '女', en: 'Female' },
    'bd.points': { zh: '心数', en: 'Points' },
    'bd.player': { zh: '玩家', en: 'Player' },
    'bd.score': { zh: '分数', en: 'Score' },
    'bd.empty': { zh: '暂无记录', en: 'No entries' },
    'bd.reading': { zh: '查询中…', en: 'Reading…' },
    'bd.badParameter': { zh: '参数错误: ', en: 'Bad parameter: ' },
    'bd.noDatabase': { zh: '数据库不可用, 无法读取排行榜 ', en: 'Database unavailable, the leaderboard cannot be read ' },
    'bd.key': { zh: '排名键 {0}', en: 'Ranking key {0}' },
    'bd.tiesAfter': { zh: '同分排序 (RankMode {0}): 新成绩排在同分记录之后; 每次读取时同分记录按此规则重新排列.',
                      en: 'Ties (RankMode {0}): a new result goes below the entries it ties with; tied entries are ordered by this rule on every read.' },
    'bd.tiesBefore': { zh: '同分排序 (RankMode {0}): 新成绩排在同分记录之前 (同分第一名除外); 每次读取时同分记录按此规则重新排列.',
                       en: 'Ties (RankMode {0}): a new result goes above the entries it ties with (below a tied first place); tied entries are ordered by this rule on every read.' },
    'ar.caption': { zh: '周榜 / 月榜 存档', en: 'Week / month archive' },
    'ar.table': { zh: '表', en: 'Table' },
    'ar.period': { zh: '周期', en: 'Period' },
    'ar.resetWeek': { zh: '立即重置周榜', en: 'Reset the week tables now' },
    'ar.resetMonth': { zh: '立即重置月榜', en: 'Reset the month tables now' },
    'ar.cannotRead': { zh: '无法读取存档 ', en: 'The archive cannot be read ' },
    'ar.none': { zh: '暂无存档', en: 'No archived periods' },
    'ar.week': { zh: '周榜', en: 'week tables' },
    'ar.month': { zh: '月榜', en: 'month tables' },
    'ar.confirm': { zh: '立即重置{0}? 当前数据将存入存档, 表将清空.',
                    en: 'Reset the {0} now? The current rows go to the archive and the tables are emptied.' },
    'ar.done': { zh: '{0}已重置 {1} ', en: 'The {0} were reset: {1} ' },
    'ar.failed': { zh: '{0}重置失败 {1} ', en: 'Resetting the {0} failed: {1} ' },
    'hot.caption': { zh: '热门歌曲', en: 'Most played songs' },
    'hot.refresh': { zh: '刷新', en: 'Refresh' },
    'hot.text': { zh: '播放次数最多的歌曲 (hot_music_rank)', en: 'The songs played most (hot_music_rank)' },
    'hot.noDatabase': { zh: '数据库不可用, 无法读取播放次数', en: 'Database unavailable, the play counts cannot be read' },
    'hot.none': { zh: '暂无播放记录', en: 'No plays counted yet' },
    'hot.song': { zh: '歌曲 {0} · 房间 {1} · 模式 {2}', en: 'Song {0} · room {1} · mode {2}' },
    'hot.team': { zh: ' · 团队', en: ' · team' },
    'log.caption': { zh: '管理日志', en: 'Administration log' },
    'log.help': { zh: '日志原文照录; 已知的英文行后附中文译文.',
                  en: 'The log lines stand as the server wrote them; known Chinese lines are followed by a translation.' },
  };

  // The server's own texts the page knows (its administration log lines, the messages and reasons
  // of its answers): each shown as it stands, followed by a translation when the page's language is
  // not the text's own. {1}, {2}, ... stand for the pattern's groups, shown as they stand.
  const SYSTEM_TEXTS = [
    [/^读取到0行!$/, { en: 'no rows read' }],
    [/^正在广播 踢出 SN (-?\d+) Nick (.*)$/s, { en: 'broadcasting a kick: SN {1}, nickname {2}' }],
    [/^SN (-?\d+) Nick (.*) 已封号$/s, { en: 'SN {1}, nickname {2}: account blocked' }],
    [/^设置完成$/, { en: 'done' }],
    [/^未设置\.\.$/, { en: 'not set' }],
    [/^正在广播 房间消息 SN (-?\d+) msg (.*)$/s, { en: 'broadcasting a room message: SN {1}, message {2}' }],
    [/^room message SN (-?\d+) cut from (\d+) to (\d+) bytes to fit its packet$/,
     { zh: '房间消息 SN {1} 由 {2} 字节截短为 {3} 字节, 以装入数据包' }],
    [/^bup 设置完成$/, { en: 'bup done' }],
    [/^bup 未设置\.\.$/, { en: 'bup not set' }],
    [/^自动处理已开始$/, { en: 'automatic handling started' }],
    [/^自动处理已关闭$/, { en: 'automatic handling stopped' }],
    [/^房间广播已开始$/, { en: 'room broadcast started' }],
    [/^房间广播已关闭$/, { en: 'room broadcast stopped' }],
    [/^已设为封号$/, { en: 'set to block accounts' }],
    [/^封号已关闭$/, { en: 'blocking accounts off' }],
    [/^读取 (\d+) 组 待处理$/, { en: '{1} pending bans read' }],
    [/^房间消息 (\d+) 组 待处理$/, { en: '{1} pending room messages read' }],
    [/^DebugSN 须为 0 到 4294967295 之间的无符号整数, 未修改$/,
     { en: 'DebugSN must be an unsigned integer from 0 to 4294967295; unchanged' }],
    [/^mysql Pool IsEmpty, ConnectCount \[(-?\d+)\]!$/, { zh: '数据库连接池为空, ConnectCount [{1}]' }],
    [/^(\w+) SN (-?\d+): job (\d+) for (-?\d+) servers$/, { zh: '{1} SN {2}: 任务 {3}, 共 {4} 台服务器' }],
    [/^administration page: login from (.*) refused, (\d+) ms to wait after failed logins$/s,
     { zh: '管理页: 拒绝来自 {1} 的登录, 登录失败过多, 须等待 {2} 毫秒' }],
    [/^administration page: failed login from (.*)$/s, { zh: '管理页: 来自 {1} 的登录失败' }],
    [/^ok$/, { zh: '正常' }],
    [/^the game-server listener is not running$/, { zh: 'GS 监听未运行' }],
    [/^the database connections are not open yet$/, { zh: '数据库连接尚未打开' }],
    [/^the database does not answer \(error (-?\d+)\)$/, { zh: '数据库无应答 (错误 {1})' }],
    [/^the database node is not ready for statements \(wsrep_ready is not ON\)$/,
     { zh: '数据库节点尚不能执行语句 (wsrep_ready 不为 ON)' }],
    [/^database not ready$/, { zh: '数据库尚未就绪' }],
    [/^no database connection$/, { zh: '没有数据库连接' }],
    [/^the server registry could not be read$/, { zh: '无法读取服务器登记表' }],
    [/^the ranking could not be read$/, { zh: '无法读取排行榜' }],
    [/^the archive could not be read$/, { zh: '无法读取存档' }],
    [/^the play counts could not be read$/, { zh: '无法读取播放次数' }],
    [/^table must be a week or month ranking table$/, { zh: '表须为周榜或月榜的排名表' }],
    [/^period must be a label such as (\S+) or (\S+)$/, { zh: '周期须为 {1} 或 {2} 这样的标签' }],
    [/^(\w+) is missing$/, { zh: '缺少 {1}' }],
    [/^(\w+) must be an integer from (-?\d+) to (\d+) \(decimal or 0x-hexadecimal\)(, or couple or score)?$/,
     { zh: '{1} 须为 {2} 到 {3} 之间的整数 (十进制或 0x 十六进制)' }],
  ];
  // texts:end

  const chosenLanguage = (() => { try { return localStorage.getItem('orvo-lang'); } catch (e) { return null; } })();
  const english = chosenLanguage ? chosenLanguage === 'en'
                                 : !/^zh\b/i.test(navigator.language || (navigator.languages || [])[0] || 'zh');
  const lang = english ? 'en' : 'zh';
  const HAN = /[\u3400-\u9fff\uf900-\ufaff]/;

  function t(key, ...values) {
    const entry = TEXTS[key];
    if (!entry) {
      console.error('no text for the key ' + key);
      return key;
    }
    return entry[lang].replace(/\{(\d+)\}/g, (m, i) => String(values[Number(i)]));
  }

  // A text of the server's own (a log line, a message or reason of an answer): shown as it stands,
  // marked data-system, with the translation of a known text after it when the page's language is
  // not the text's own. Returns the nodes to append.
  function systemText(text) {
    text = String(text);
    const own = document.createElement('span');
    own.dataset.system = '';
    own.lang = HAN.test(text) ? 'zh-CN' : 'en';
    own.textContent = text;
    const textLang = HAN.test(text) ? 'zh' : 'en';
    if (textLang === lang || !text) return [own];
    for (const [pattern, translations] of SYSTEM_TEXTS) {
      const m = pattern.exec(text);
      if (!m || !translations[lang]) continue;
      const tr = document.createElement('span');
      tr.className = 'tr';
      tr.append(' — ');
      // The groups are data (SNs, nicknames, addresses): shown as they stand.
      for (const part of translations[lang].split(/(\{\d+\})/)) {
        const g = /^\{(\d+)\}$/.exec(part);
        if (!g) { if (part) tr.append(part); continue; }
        const data = document.createElement('span');
        data.dataset.system = '';
        data.textContent = m[Number(g[1])] || '';
        tr.appendChild(data);
      }
      return [own, tr];
    }
    return [own];
  }

  // A message element's text: the page's own text, then a text of the server's own, if any.
  function showMessage(el, pageText, serverText) {
    el.replaceChildren(pageText || '');
    if (serverText !== undefined && serverText !== null && serverText !== '') el.append(...systemText(serverText));
  }

  // The page's own texts in the chosen language: every element that names a key.
  function translatePage() {
    document.documentElement.lang = english ? 'en' : 'zh-CN';
    document.title = t('title');
    for (const el of document.body.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  }

  function chooseLanguage(choice) {
    try { localStorage.setItem('orvo-lang', choice); } catch (e) { /* private mode: this load only */ }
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
    if (s < 60) return t('sec', s);
    if (s < 3600) return t('minSec', Math.floor(s / 60), s % 60);
    return t('hourMin', Math.floor(s / 3600), Math.floor((s % 3600) / 60));
  }

  // One row of a table whose cells are text or nodes; each cell carries its column's title for the
  // stacked layout of narrow screens.
  function tableRow(heads, cells) {
    const tr = document.createElement('tr');
    cells.forEach((cell, i) => {
      const td = document.createElement('td');
      td.dataset.label = t(heads[i]);
      if (Array.isArray(cell)) td.append(...cell); else td.textContent = cell;
      tr.appendChild(td);
    });
    return tr;
  }

  const gsHeads = ['gs.no', 'gs.address', 'gs.registered', 'gs.idle', 'gs.connected'];
  const serviceHeads = ['sv.server', 'sv.gsPort', 'sv.page', 'sv.version', 'sv.started', 'sv.gs', 'sv.queue',
                        'sv.health', 'sv.heartbeat'];

  function renderStatus(st) {
    const h = st.health || {};
    const health = $('st-health');
    health.textContent = h.ok ? t('st.ok') : t('st.down');
    health.className = 'tile-value ' + (h.ok ? 'ok' : 'down');
    if (h.ok) $('st-reason').replaceChildren();
    else showMessage($('st-reason'), !h.database ? t('st.noDatabase') : '', h.reason || '');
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
      fresh.appendChild(tableRow(gsHeads, [g.gsNo === undefined ? '-' : String(g.gsNo), systemText(g.address),
                                           g.registered ? t('gs.isRegistered') : t('gs.notRegistered'),
                                           duration(g.idleMs), duration(g.connectedMs)]));
    }
    $('gsTable').tBodies[0].replaceWith(fresh);
    renderService(st.service || {});
    addTrendSample(st);
  }

  // Every server of the service, this one marked, the ones gone within the hour greyed.
  function renderService(sv) {
    const servers = sv.servers || [];
    if (sv.error) showMessage($('st-service'), t('sv.error'), sv.error);
    else $('st-service').textContent = t('sv.live', sv.live || 0);
    const body = document.createElement('tbody');
    for (const s of servers) {
      const state = s.live ? t('sv.ago', s.heartbeatAgeSeconds) : t(s.stopped ? 'sv.stopped' : 'sv.lost', s.heartbeat);
      const host = systemText(s.host);
      if (s.self) host.push(' ' + t('sv.self'));
      const tr = tableRow(serviceHeads, [host, String(s.gsPort), systemText(s.page || '-'), systemText(s.version),
                                         s.started, String(s.gameServers), String(s.queueDepth), systemText(s.health),
                                         state]);
      if (!s.live) tr.className = 'gone';
      body.appendChild(tr);
    }
    $('serviceTable').tBodies[0].replaceWith(body);
  }

  // ---- time charts of the status answers ----
  // The last minutes of the answers to /api/status, kept in this page: results per second, the
  // ranking queue, list replies per second (from the server's count of list replies) and the
  // database connections in use. Drawn as plain SVG: a few polylines need no chart library, and
  // the page loads nothing from elsewhere.

  const TREND_SPAN_MS = 5 * 60 * 1000;
  const trend = [];
  // The count of list replies of an earlier answer, at least a second old, and the rate last drawn
  // from it: two answers close together (a login, a slow answer) would make a rate of a moment.
  let lastReplies = null;
  let listsRate = null;

  function addTrendSample(st) {
    const now = Date.now();
    if (typeof st.listReplies !== 'number' || (lastReplies && st.listReplies < lastReplies.count)) {
      lastReplies = null;  // a server without the count, or one that started again
      listsRate = null;
    }
    if (typeof st.listReplies === 'number') {
      if (!lastReplies) {
        lastReplies = { at: now, count: st.listReplies };
      } else if (now - lastReplies.at >= 1000) {
        listsRate = (st.listReplies - lastReplies.count) * 1000 / (now - lastReplies.at);
        lastReplies = { at: now, count: st.listReplies };
      }
    }
    const p = st.pool || {};
    trend.push({
      at: now,
      rate: typeof st.resultsPerSecond === 'number' ? st.resultsPerSecond : null,
      queue: st.queue ? st.queue.pending : null,
      lists: listsRate,
      pool: typeof p.inUse === 'number' ? p.inUse : null,
    });
    while (trend.length && trend[0].at < now - TREND_SPAN_MS) trend.shift();
    drawTrend('tr-rate', 'rate', (v) => v.toFixed(1), null);
    drawTrend('tr-queue', 'queue', String, null);
    drawTrend('tr-lists', 'lists', (v) => v.toFixed(1), null);
    // The pool's chart reaches up to the configured connections.
    drawTrend('tr-pool', 'pool', String, typeof p.configured === 'number' && p.configured > 0 ? p.configured : null);
  }

  // A round top for the chart: 1, 2 or 5 times a power of ten, at least the largest value.
  function roundTop(v) {
    if (v <= 1) return 1;
    const step = Math.pow(10, Math.floor(Math.log10(v)));
    for (const f of [1, 2, 5, 10]) if (f * step >= v) return f * step;
    return 10 * step;
  }

  const SVG = 'http://www.w3.org/2000/svg';
  const W = 300;
  const H = 60;

  // One chart: its current value, a line of the kept answers from 5 minutes ago (left) to now
  // (right), scaled to fixedTop or to a round top above the largest value, and the axis texts.
  function drawTrend(id, field, format, fixedTop) {
    const fig = $(id);
    const last = trend.length ? trend[trend.length - 1][field] : null;
    fig.querySelector('.now').textContent = last === null ? '-' : format(last);
    const top = fixedTop || roundTop(trend.reduce((m, s) => (s[field] === null ? m : Math.max(m, s[field])), 1));
    const now = trend.length ? trend[trend.length - 1].at : Date.now();
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', fig.querySelector('figcaption span').textContent);
    for (const y of [0, H / 2]) {
      const grid = document.createElementNS(SVG, 'line');
      grid.setAttribute('x1', 0); grid.setAttribute('x2', W);
      grid.setAttribute('y1', y + 0.5); grid.setAttribute('y2', y + 0.5);
      grid.setAttribute('class', 'grid');
      svg.appendChild(grid);
    }
    // One polyline for each run of answers without a gap (a missing value or a pause in polling).
    let points = [];
    let previous = null;
    const flush = () => {
      if (points.length) {
        const line = document.createElementNS(SVG, 'polyline');
        line.setAttribute('points', points.join(' '));
        line.setAttribute('class', 'line');
        svg.appendChild(line);
      }
      points = [];
    };
    for (const s of trend) {
      if (s[field] === null || (previous && s.at - previous.at > 10000)) flush();
      previous = s;
      if (s[field] === null) continue;
      const x = W - (now - s.at) * W / TREND_SPAN_MS;
      const y = H - Math.min(s[field], top) * (H - 2) / top - 1;
      points.push(x.toFixed(1) + ',' + y.toFixed(1));
    }
    flush();
    const old = fig.querySelector('svg');
    if (old) old.replaceWith(svg); else fig.appendChild(svg);
    let axis = fig.querySelector('.axis');
    if (!axis) {
      axis = document.createElement('div');
      axis.className = 'axis';
      fig.appendChild(axis);
    }
    const span = (text) => { const s = document.createElement('span'); s.textContent = text; return s; };
    axis.replaceChildren(span(t('tr.since')), span(t(fixedTop ? 'tr.poolMax' : 'tr.max', top)),
                         span(t('tr.now')));
  }

  async function refreshStatus() {
    let res;
    try {
      res = await fetch('/api/status', { credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      $('st-health').textContent = t('st.lost');
      $('st-health').className = 'tile-value down';
      return;
    }
    if (res.status === 401) { showLogin(); return; }
    if (!res.ok) return;
    renderStatus(await res.json());
  }

  // ---- leaderboard browser ----

  // A cell of a player: the nickname as the server has it, then the SN.
  const player = (nick, sn) => {
    const s = document.createElement('span');
    s.dataset.system = '';
    s.textContent = nick;
    return [s, ' (' + sn + ')'];
  };
  const boardColumns = {
    couple: [['bd.rank', (e) => e.rank], ['bd.male', (e) => player(e.m_nick, e.m_sn)],
             ['bd.female', (e) => player(e.f_nick, e.f_sn)], ['bd.points', (e) => e.points]],
    score: [['bd.rank', (e) => e.rank], ['bd.player', (e) => player(e.nick, e.sn)], ['bd.score', (e) => e.score]],
  };

  function renderBoard(table, family, entries) {
    const cols = boardColumns[family];
    const head = document.createElement('thead');
    const hr = document.createElement('tr');
    for (const [title] of cols) {
      const th = document.createElement('th');
      th.textContent = t(title);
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
      td.textContent = t('bd.empty');
      tr.appendChild(td);
      body.appendChild(tr);
    }
    for (const e of entries) {
      const tr = document.createElement('tr');
      for (const [, value] of cols) {
        const td = document.createElement('td');
        const v = value(e);
        if (Array.isArray(v)) td.append(...v); else td.textContent = String(v);
        td.title = td.textContent;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
    table.tBodies[0].replaceWith(body);
  }

  // A key field as typed: decimal, or hexadecimal after 0x, as the server and the tools read it.
  const keyField = (id) => $(id).value.trim();

  async function showBoard() {
    const msg = $('bd-message');
    msg.className = 'error';
    const q = new URLSearchParams({
      room: keyField('bd-room'), mode: keyField('bd-mode'), song: keyField('bd-song'),
      family: $('bd-family').value, team: $('bd-team').value,
    });
    msg.textContent = t('bd.reading');
    let res;
    try {
      res = await fetch('/api/leaderboard?' + q, { credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      msg.textContent = t('lost');
      return;
    }
    if (res.status === 401) { showLogin(); return; }
    let data = {};
    try { data = await res.json(); } catch (e) { /* empty reply */ }
    if (res.status === 400) { showMessage(msg, t('bd.badParameter'), data.error || ''); return; }
    if (res.status === 503) { showMessage(msg, t('bd.noDatabase'), data.error || ''); return; }
    if (!res.ok) { msg.textContent = t('requestFailed', res.status); return; }
    msg.className = 'note';
    msg.textContent = t('bd.key', data.key);
    if (typeof data.rankMode === 'number')
      $('bd-rankmode').textContent = t(data.rankMode === 0 ? 'bd.tiesAfter' : 'bd.tiesBefore', data.rankMode);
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
      msg.textContent = t('lost');
      return;
    }
    if (res.status === 401) { showLogin(); return; }
    let data = {};
    try { data = await res.json(); } catch (e) { /* empty reply */ }
    if (!res.ok) { msg.className = 'error'; showMessage(msg, t('ar.cannotRead'), data.error || res.status); return; }
    select.replaceChildren();
    for (const p of data.periods || []) {
      const o = document.createElement('option');
      o.value = p;
      o.textContent = p;
      select.appendChild(o);
    }
    msg.className = 'note';
    msg.textContent = (data.periods || []).length ? '' : t('ar.none');
  }

  async function showArchive() {
    const msg = $('ar-message');
    msg.className = 'error';
    if (!$('ar-period').value) { msg.textContent = t('ar.none'); return; }
    const table = $('ar-table').value;
    const q = new URLSearchParams({
      table, period: $('ar-period').value, room: keyField('ar-room'), mode: keyField('ar-mode'),
      song: keyField('ar-song'), team: $('ar-team').value,
    });
    let res;
    try {
      res = await fetch('/api/archive?' + q, { credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      msg.textContent = t('lost');
      return;
    }
    if (res.status === 401) { showLogin(); return; }
    let data = {};
    try { data = await res.json(); } catch (e) { /* empty reply */ }
    if (res.status === 400) { showMessage(msg, t('bd.badParameter'), data.error || ''); return; }
    if (!res.ok) { showMessage(msg, t('ar.cannotRead'), data.error || res.status); return; }
    msg.className = 'note';
    msg.textContent = t('bd.key', data.key) + ' · ' + data.period;
    renderBoard($('ar-board'), data.family, data.entries || []);
  }

  async function resetPeriod(period) {
    const msg = $('ar-message');
    const name = t(period === 'week' ? 'ar.week' : 'ar.month');
    if (!window.confirm(t('ar.confirm', name))) return;
    const { status, data } = await post('/api/period-reset', { period, confirm: true });
    if (status === 401) return;
    const tables = (data.tables || []).map((x) => x.table + ': ' + x.rows + (x.error ? ' (' + x.error + ')' : ''));
    await loadPeriods();
    msg.className = status === 200 ? 'note' : 'error';
    showMessage(msg, t(status === 200 ? 'ar.done' : 'ar.failed', name, data.period || ''),
                tables.join(', ') || data.error || '');
  }

  // ---- most played songs ----

  async function refreshHotMusic() {
    const msg = $('hot-message');
    let res;
    try {
      res = await fetch('/api/hotmusic?top=10', { credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      msg.className = 'error';
      msg.textContent = t('lost');
      return;
    }
    if (res.status === 401) { showLogin(); return; }
    let data = {};
    try { data = await res.json(); } catch (e) { /* empty reply */ }
    msg.className = res.ok ? 'note' : 'error';
    if (!res.ok) {
      msg.textContent = res.status === 503 ? t('hot.noDatabase') : t('requestFailed', res.status);
      return;
    }
    const songs = data.songs || [];
    msg.textContent = songs.length ? '' : t('hot.none');
    const max = songs.reduce((m, x) => Math.max(m, x.plays), 0) || 1;
    const chart = document.createElement('ol');
    chart.id = 'hotChart';
    chart.className = 'chart';
    for (const x of songs) {
      const li = document.createElement('li');
      const label = document.createElement('span');
      label.className = 'label';
      if (x.song === undefined) label.append(...systemText(x.key));
      else label.textContent = t('hot.song', x.song, x.room, x.mode) + (x.team ? t('hot.team') : '');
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

  function timerText(timer) {
    if (!timer || !timer.running) return t('timer.off');
    return t('timer.on', timer.periodMs / 1000, (timer.dueInMs / 1000).toFixed(1));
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
    $('busy').textContent = !state.ready ? t('busy.waiting')
      : state.busy ? (state.pending ? t('busy.workingQueued', state.pending) : t('busy.working'))
      : (state.pending ? t('busy.queued', state.pending) : t('busy.idle'));

    const listStatus = $('list-status');
    const load = state.load || 'none';
    listStatus.className = 'list-status' + (load === 'noConnection' || load === 'queryFailed' ? ' down' : '');
    listStatus.textContent = load === 'noConnection' ? t('ban.loadNoConnection')
      : load === 'queryFailed' ? t('ban.loadQueryFailed')
      : load === 'empty' ? t('ban.loadEmpty') : '';

    const body = $('list').tBodies[0];
    const rows = state.list || [];
    const fresh = document.createElement('tbody');
    fresh.dataset.system = '';  // the rows as the ban table holds them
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
      const time = document.createElement('span');
      time.className = 't';
      time.textContent = line.time;
      li.appendChild(time);
      const c = document.createElement('span');
      c.className = 'c';
      c.textContent = line.channel >= 0 ? '[' + line.channel + ']' : '[!]';
      li.appendChild(c);
      const text = document.createElement('span');
      if (line.channel < 0) text.className = 'note';
      text.append(...systemText(line.text));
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
      $('busy').textContent = t('lost');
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
      if (data.error) showMessage($('message'), '', data.error);
      else $('message').textContent = t('requestFailed', status);
      return;
    }
    if (data.message) showMessage($('message'), '', data.message);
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
        $('login-error').textContent = t('login.tooMany', Math.ceil((data.retryAfterMs || 1000) / 1000));
      } else if (status === 401) {
        $('login-error').textContent = t('login.wrong');
      } else if (data.error) {
        showMessage($('login-error'), '', data.error);
      } else {
        $('login-error').textContent = t('login.failed', status);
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
