// Browser test of the administration page: the real orvo-server in a run folder of its own, game
// servers connected over TCP, the local MariaDB, and the system's Chromium driven by
// playwright-core. Usage: node browser_test.mjs <build dir>. Needs ORVO_DB_* (scripts/localdb env).

import { chromium } from 'playwright-core';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const buildDir = path.resolve(process.argv[2] || '');
const serverBinary = path.join(buildDir, 'orvo-server');
const db = {
  host: process.env.ORVO_DB_HOST || '127.0.0.1',
  port: process.env.ORVO_DB_PORT || '3407',
  user: process.env.ORVO_DB_USER || 'orvo',
  password: process.env.ORVO_DB_PASSWORD || '',
};
const PASSWORD = 'browser-test-' + Math.random().toString(36).slice(2);
const LONG = 60000; // generous deadline for anything the server does on its own

// ---- small helpers ------------------------------------------------------------------------------

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, check, limitMs = LONG) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function sql(statement) {
  const out = execFileSync(
    'mariadb',
    ['--no-defaults', '--protocol=tcp', '-h', db.host, '-P', String(db.port), '-u', db.user,
     '--default-character-set=utf8mb4', '--batch', '--skip-column-names', '-e', statement],
    { env: { ...process.env, MYSQL_PWD: db.password }, encoding: 'utf8' });
  return out.split('\n').filter((l) => l.length > 0);
}

// ---- the database behind a TCP relay that the test can take down and bring back -----------------

class DbRelay {
  constructor(targetPort) {
    this.down = false;
    this.pairs = new Set();
    this.server = net.createServer((client) => {
      client.on('error', () => {});
      if (this.down) { client.destroy(); return; }
      const upstream = net.connect(Number(targetPort), db.host);
      upstream.on('error', () => client.destroy());
      client.on('error', () => upstream.destroy());
      const pair = [client, upstream];
      this.pairs.add(pair);
      const drop = () => { client.destroy(); upstream.destroy(); this.pairs.delete(pair); };
      client.on('close', drop);
      upstream.on('close', drop);
      client.pipe(upstream);
      upstream.pipe(client);
    });
  }
  listen(port) { return new Promise((r) => this.server.listen(port, '127.0.0.1', r)); }
  // Every open connection is cut and new ones are refused at once, as a database that went away.
  takeDown() {
    this.down = true;
    for (const [a, b] of this.pairs) { a.destroy(); b.destroy(); }
    this.pairs.clear();
  }
  bringBack() { this.down = false; }
  close() { this.takeDown(); this.server.close(); }
}

// ---- a game server: registers and keeps every kick notice and room message -----------------------

class GameServer {
  constructor(port, gsNo) {
    this.notices = [];
    this.buffer = Buffer.alloc(0);
    this.gsNo = gsNo;
    this.socket = net.connect(port, '127.0.0.1');
    this.socket.on('data', (chunk) => this.onData(chunk));
    this.socket.on('error', () => {});
    this.closed = false;
    this.socket.on('close', () => { this.closed = true; });
  }
  async ready() {
    await new Promise((resolve, reject) => {
      this.socket.once('connect', resolve);
      this.socket.once('error', reject);
      this.socket.once('close', () => reject(new Error('closed')));
    });
    const reg = Buffer.alloc(8);
    reg.writeUInt16LE(8, 0);
    reg[2] = 1;
    reg[3] = 1;
    reg.writeUInt32LE(this.gsNo, 4);
    this.socket.write(reg);
  }
  onData(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    while (this.buffer.length >= 2) {
      const len = this.buffer.readUInt16LE(0);
      if (len < 3) { this.socket.destroy(); return; }
      if (this.buffer.length < len) return;
      const frame = this.buffer.subarray(0, len);
      this.buffer = this.buffer.subarray(len);
      if (frame[2] === 1 && (frame[3] === 6 || frame[3] === 8) && frame.length >= 13) {
        const n = frame[12];
        const text = new TextDecoder('gbk').decode(frame.subarray(13, 13 + n));
        this.notices.push({ kind: frame[3], sn: frame.readUInt32LE(8), text });
      }
    }
  }
  close() { this.socket.destroy(); }
  send(parts) {
    const body = Buffer.concat(parts);
    const len = Buffer.alloc(2);
    len.writeUInt16LE(body.length + 2, 0);
    this.socket.write(Buffer.concat([len, body]));
  }
  // Score result (2, 11); nicknames are plain ASCII here, the lists show the players' userinfo names.
  scoreResult({ sn, room, mode, song, score, team = 0 }) {
    this.send([u8(2), u8(11), u32(0), u32(0), u32(sn), str('p' + sn), u32(room), u8(mode), u16(song),
               i64(score), u8(0), u8(team)]);
  }
  // List query (2, 30): the total list of a key, answered with a list reply.
  listQuery({ sn, room, mode, song }) {
    this.send([u8(2), u8(30), u32(0), u32(0), u32(sn), u32(room), u8(mode), u16(song), u8(0), u16(0), u8(0)]);
  }
  // Couple result (2, 10).
  coupleResult({ m, f, room, mode, song, points }) {
    this.send([u8(2), u8(10), u32(0), u32(0), u32(0), u32(0), u32(0), u32(m), str('m' + m), u32(f), str('f' + f),
               u32(room), u8(mode), u16(song), u32(points), u8(0), u8(0)]);
  }
}

function u8(v) { const b = Buffer.alloc(1); b.writeUInt8(v); return b; }
function u16(v) { const b = Buffer.alloc(2); b.writeUInt16LE(v); return b; }
function u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; }
function i64(v) { const b = Buffer.alloc(8); b.writeBigInt64LE(BigInt(v)); return b; }
function str(text) { const t = Buffer.from(text, 'latin1'); return Buffer.concat([u8(t.length), t]); }

// ---- the test runner: steps in order; after a failure the rest are skipped ----------------------

let passed = 0;
let failed = 0;
let skipped = 0;
async function step(name, fn) {
  if (failed > 0) {
    skipped++;
    console.log('SKIP  ' + name);
    return;
  }
  const t0 = Date.now();
  try {
    await fn();
    passed++;
    console.log('PASS  ' + name + ' (' + (Date.now() - t0) + ' ms)');
  } catch (e) {
    failed++;
    console.log('FAIL  ' + name + '\n      ' + (e && e.stack ? e.stack : e));
  }
}
function expect(cond, message) {
  if (!cond) throw new Error(message);
}
function same(actual, expected, what) {
  const a = JSON.stringify(actual);
  const b = JSON.stringify(expected);
  if (a !== b) throw new Error(what + ': expected ' + b + ', got ' + a);
}

// ---- the run -----------------------------------------------------------------------------------

const runDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-admin-browser-'));
const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-admin-chromium-'));
let server = null;
let serverOut = '';
let context = null;
let foreign = null;
let relay = null;
const gameServers = [];

async function main() {
  const listenPort = await freePort();
  const adminPort = await freePort();
  const foreignPort = await freePort();
  const relayPort = await freePort();
  const adminUrl = 'http://127.0.0.1:' + adminPort;

  await step('the text table has both languages for every text the page uses', async () => {
    const pageDir = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'admin', 'page');
    const js = fs.readFileSync(path.join(pageDir, 'admin.js'), 'utf8');
    const html = fs.readFileSync(path.join(pageDir, 'index.html'), 'utf8');
    const begin = js.indexOf('// texts:begin');
    const end = js.indexOf('// texts:end');
    expect(begin > 0 && end > begin, 'admin.js has no texts:begin / texts:end markers');
    const { TEXTS, SYSTEM_TEXTS } = new Function(js.slice(begin, end) + '; return { TEXTS, SYSTEM_TEXTS };')();
    const code = js.slice(0, begin) + js.slice(end);
    const problems = [];
    const han = /[\u3400-\u9fff]/;
    const holes = (text) => [...text.matchAll(/\{(\d+)\}/g)].map((m) => m[1]).sort().join();
    for (const [key, entry] of Object.entries(TEXTS)) {
      if (!entry.zh || !entry.en) problems.push(key + ': a language is missing');
      else if (han.test(entry.en)) problems.push(key + ': Chinese in the English text');
      else if (!han.test(entry.zh)) problems.push(key + ': no Chinese in the Chinese text');
      else if (holes(entry.zh) !== holes(entry.en)) problems.push(key + ': the languages take different values');
      if (!html.includes('data-t="' + key + '"') && !code.includes("'" + key + "'")) problems.push(key + ': not used');
    }
    for (const [, key, markup] of html.matchAll(/data-t="([^"]*)"[^>]*>([^<]*)</g)) {
      if (!TEXTS[key]) problems.push('index.html: no text ' + key);
      else if (markup !== TEXTS[key].zh) problems.push('index.html: ' + key + ' reads ' + markup + ', the table ' + TEXTS[key].zh);
    }
    // Keys in the code: the quoted first arguments of t(...) (either branch of a choice) and the
    // column lists given to it.
    for (const [, args] of code.matchAll(/\bt\(([^()]*)\)/g))
      for (const [, key] of args.matchAll(/(?:^|\?|:)\s*'([^']*)'/g)) if (!TEXTS[key]) problems.push('admin.js: no text ' + key);
    for (const [, key] of code.matchAll(/\['([a-z]+\.[a-zA-Z]+)'/g)) if (!TEXTS[key]) problems.push('admin.js: no text ' + key);
    // A known server text is Chinese or English and translated into the other language.
    for (const [pattern, translation] of SYSTEM_TEXTS) {
      const langs = Object.keys(translation);
      if (langs.length !== 1 || !['zh', 'en'].includes(langs[0])) problems.push(pattern + ': one translation, zh or en');
      const groups = new RegExp(pattern.source + '|').exec('').length - 1;
      for (const [, n] of (translation[langs[0]] || '').matchAll(/\{(\d+)\}/g))
        if (Number(n) < 1 || Number(n) > groups) problems.push(pattern + ': no group ' + n);
    }
    // Every line the administration writes to its log (and its note on a refused DebugSN), with
    // sample values, is a known text: the page translates it.
    const adminDir = path.join(pageDir, '..');
    for (const file of fs.readdirSync(adminDir).filter((f) => f.endsWith('.cpp'))) {
      const source = fs.readFileSync(path.join(adminDir, file), 'utf8');
      const formats = [...source.matchAll(/ADMIN_LOG\(\s*\d+,\s*"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
      const note = /debugSNRefusedText\(\) \{ return "([^"]*)"/.exec(source);
      if (note) formats.push(note[1]);
      for (const format of formats) {
        const sample = format.replace(/\\"/g, '"').replace(/%[-0-9]*(?:ll|l|z)?[dux]/g, '7').replace(/%s/g, 'ab');
        if (!SYSTEM_TEXTS.some(([pattern]) => pattern.test(sample))) problems.push(file + ': no translation of "' + format + '"');
      }
    }
    same(problems, [], 'text table');
  });

  await step('server starts with its administration page', async () => {
    expect(fs.existsSync(serverBinary), 'no server binary at ' + serverBinary);
    sql('DELETE FROM pelmar.autoblock; DELETE FROM pelmar.broad_msg; DELETE FROM vexoralogin.member;' +
        'DELETE FROM pelmar.hot_music_rank;' +
        ['couple_rank_new', 'couple_rank_month', 'couple_rank_week', 'game_rank_new', 'game_rank_month', 'game_rank_week']
          .map((t) => "DELETE FROM pelmar." + t + " WHERE keyname LIKE '77-%';").join('') +
        'DELETE FROM vexora.userinfo WHERE UserSN BETWEEN 8100 AND 8199;');
    relay = new DbRelay(db.port);
    await relay.listen(relayPort);
    fs.copyFileSync(serverBinary, path.join(runDir, 'orvo-server'));
    fs.chmodSync(path.join(runDir, 'orvo-server'), 0o755);
    fs.writeFileSync(path.join(runDir, 'orvo-server.ini'), [
      '[MYSQL]', 'host=127.0.0.1', 'port=' + relayPort, 'user=' + db.user, 'passwd=' + db.password,
      'dbname=pelmar', 'ConnectCount=4', 'charset=gbk', '',
      '[SET]', 'listenPort=' + listenPort, 'dwDebugSN=10000', 'MuitipleRank=1', 'bUpHotMusicRank=1', 'LockDir=' + path.join(runDir, 'locks'),
      'AdminListen=127.0.0.1:' + adminPort, 'AdminPassword=' + PASSWORD, ''].join('\n'), { mode: 0o600 });
    server = spawn(path.join(runDir, 'orvo-server'), [], { cwd: runDir, stdio: ['ignore', 'pipe', 'pipe'] });
    server.stdout.on('data', (d) => { serverOut += d; });
    server.stderr.on('data', (d) => { serverOut += d; });
    await waitFor('the administration page', () => new Promise((resolve) => {
      http.get(adminUrl + '/', (res) => { res.resume(); resolve(res.statusCode === 200); })
        .on('error', () => resolve(false));
    }));
    expect(!serverOut.includes(PASSWORD), 'the password appears in the server output');
  });

  await step('game servers connect', async () => {
    // The game-server port opens after the page: retry with a new connection until it is there.
    for (const n of [1, 2]) {
      const gs = await waitFor('game server ' + n + ' to connect', async () => {
        const candidate = new GameServer(listenPort, n);
        try { await candidate.ready(); return candidate; } catch (e) { candidate.close(); return null; }
      });
      gameServers.push(gs);
    }
  });

  let page;
  const pageErrors = [];
  await step('a wrong password is refused, the right one logs in', async () => {
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1100, height: 760 },
      // The page follows the browser's language; these steps read its Chinese texts.
      locale: 'zh-CN',
    });
    page = context.pages()[0] || (await context.newPage());
    page.on('console', (m) => { if (m.type() === 'error' && m.text().startsWith('no text')) pageErrors.push(m.text()); });
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(adminUrl + '/');
    await page.locator('#login').waitFor({ state: 'visible' });
    await page.fill('#password', 'not the password');
    await page.click('#login-button');
    await page.locator('#login-error', { hasText: '密码错误' }).waitFor();
    expect(await page.locator('#dialog').isHidden(), 'the dialog shows after a wrong password');
    await page.fill('#password', PASSWORD);
    await page.click('#login-button');
    await page.locator('#dialog').waitFor({ state: 'visible' });
    const cookies = await context.cookies(adminUrl);
    const c = cookies.find((k) => k.name === 'orvo_admin');
    expect(c && c.httpOnly && c.sameSite === 'Strict', 'session cookie not HttpOnly+Strict: ' + JSON.stringify(c));
  });

  await step('load shows the pending bans in the list', async () => {
    sql("INSERT INTO pelmar.autoblock (usersn, usernick) VALUES (9001, 'alpha'), (9002, '舞者'), (9003, 'O''Brien');" +
        "INSERT INTO vexoralogin.member (id, usernick) VALUES (9001, 'alpha'), (9002, '舞者'), (7000, 'O''Brien'), (7001, 'bystander');");
    await page.click('#load');
    await waitFor('three rows in the list', async () => (await page.locator('#list tbody tr').count()) === 3);
    const cells = await page.locator('#list tbody td').allTextContents();
    same(cells, ['9001', 'alpha', '9002', '舞者', '9003', "O'Brien"], 'list');
  });

  await step('OK with blocking on kicks on every game server and marks the rows', async () => {
    await page.check('#ban');
    await page.locator('#log li', { hasText: '已设为封号' }).waitFor();
    await page.click('#ok');
    const expected = [{ kind: 6, sn: 9001, text: 'alpha' }, { kind: 6, sn: 9002, text: '舞者' },
                      { kind: 6, sn: 9003, text: "O'Brien" }];
    for (const gs of gameServers) {
      await waitFor('three kick notices on GS ' + gs.gsNo, () => gs.notices.length >= 3);
      same(gs.notices.splice(0, 3), expected, 'notices of GS ' + gs.gsNo);
    }
    await waitFor('three rows done', () => sql('SELECT block FROM pelmar.autoblock ORDER BY usersn').join() === '1,1,1');
    same(sql('SELECT CONCAT(id, ":", block) FROM vexoralogin.member ORDER BY id'),
         ['7000:1', '7001:0', '9001:1', '9002:1'], 'member rows');
    await waitFor('three done lines in the log',
                  async () => (await page.locator('#log li', { hasText: '设置完成' }).count()) === 3);
    // The handled rows are no longer pending: they leave the list.
    await waitFor('the handled rows to leave the list', async () => (await page.locator('#list tbody tr').count()) === 0);
    await page.screenshot({ path: path.join(path.dirname(new URL(import.meta.url).pathname), 'test-results', 'admin-page.png'), fullPage: true });
  });

  await step('automatic handling takes up a new pending ban', async () => {
    await page.check('#autoProcess');
    await page.locator('#log li', { hasText: '自动处理已开始' }).waitFor();
    await page.locator('#timer1', { hasText: '运行中' }).waitFor();
    sql("INSERT INTO pelmar.autoblock (usersn, usernick) VALUES (9100, 'late')");
    for (const gs of gameServers) {
      await waitFor('the automatic kick on GS ' + gs.gsNo, () => gs.notices.length >= 1, 30000);
      same(gs.notices.splice(0, 1), [{ kind: 6, sn: 9100, text: 'late' }], 'automatic notice');
    }
    await waitFor('the new row done', () => sql('SELECT block FROM pelmar.autoblock WHERE usersn = 9100').join() === '1');
    await page.uncheck('#autoProcess');
    await page.locator('#log li', { hasText: '自动处理已关闭' }).waitFor();
  });

  await step('a long pending-ban list is shown a page at a time', async () => {
    const values = Array.from({ length: 250 }, (_, i) => `(${20000 + i}, 'p${i}')`).join(',');
    sql('INSERT INTO pelmar.autoblock (usersn, usernick) VALUES ' + values);
    await page.click('#load');
    await page.locator('#list-range', { hasText: '1–100 / 250' }).waitFor();
    same(await page.locator('#list tbody tr').count(), 100, 'rows of the first page');
    same(await page.locator('#list-prev').isDisabled(), true, 'no page before the first');
    const firstOfPage1 = await page.locator('#list tbody td').first().textContent();
    await page.click('#list-next');
    await page.locator('#list-range', { hasText: '101–200 / 250' }).waitFor();
    await page.click('#list-next');
    await page.locator('#list-range', { hasText: '201–250 / 250' }).waitFor();
    same(await page.locator('#list tbody tr').count(), 50, 'rows of the last page');
    same(await page.locator('#list-next').isDisabled(), true, 'no page after the last');
    if ((await page.locator('#list tbody td').first().textContent()) === firstOfPage1) throw new Error('the page did not change');
    // Handled elsewhere: the list empties and the pager goes.
    sql('UPDATE pelmar.autoblock SET block = 1 WHERE usersn >= 20000');
    await page.click('#load');
    await page.locator('#list-pager').waitFor({ state: 'hidden' });
    same(await page.locator('#list tbody tr').count(), 0, 'rows once handled');
  });

  await step('a non-numeric DebugSN is refused and leaves the SN', async () => {
    const state = async () => (await page.request.get(adminUrl + '/api/state')).json();
    await page.fill('#debugSN', 'abc');
    await page.click('#setDebugSN');
    await page.locator('#message', { hasText: 'DebugSN' }).waitFor();
    same((await state()).dwDebugSN, 10000, 'dwDebugSN after letters');
    await page.fill('#debugSN', '4242');
    await page.click('#setDebugSN');
    await waitFor('dwDebugSN 4242', async () => (await state()).dwDebugSN === 4242);
  });

  await step('cross-origin posts are refused', async () => {
    // With the operator's own cookie but another Origin.
    const cookie = (await context.cookies(adminUrl)).find((k) => k.name === 'orvo_admin');
    for (const headers of [{ Origin: 'http://evil.example' }, { Referer: 'http://evil.example/x' }, {}]) {
      const res = await fetch(adminUrl + '/api/ok', {
        method: 'POST', headers: { ...headers, Cookie: 'orvo_admin=' + cookie.value, 'Content-Type': 'application/json' }, body: '{}' });
      same(res.status, 403, 'status with ' + JSON.stringify(headers));
    }
    // From a page of another site in the same browser: a form that posts to the page.
    foreign = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<form id="f" method="POST" action="' + adminUrl + '/api/ok" enctype="text/plain">' +
              '<input name="x" value="y"><button id="go">go</button></form>');
    });
    await new Promise((r) => foreign.listen(foreignPort, '127.0.0.1', r));
    const other = await context.newPage();
    await other.goto('http://localhost:' + foreignPort + '/');
    const [response] = await Promise.all([
      other.waitForNavigation(),
      other.click('#go'),
    ]);
    same(response.status(), 403, 'status of the foreign form post');
    await other.close();
    // Nothing was sent: the next notice the game servers see is this room message.
    sql("INSERT INTO pelmar.broad_msg (usersn, msg) VALUES (9200, '房间消息')");
    await page.check('#roomBroadcast');
    for (const gs of gameServers) {
      await waitFor('the room message on GS ' + gs.gsNo, () => gs.notices.length >= 1, 30000);
      same(gs.notices.splice(0, 1), [{ kind: 8, sn: 9200, text: '房间消息' }], 'notice after the refused posts');
    }
    await page.uncheck('#roomBroadcast');
  });

  const text = async (sel) => (await page.locator(sel).textContent()).trim();
  const finishedCount = async () => Number(await text('#st-finished'));

  await step('the status panel shows the connected game servers, the pool and the health', async () => {
    await page.locator('#statusWindow').waitFor({ state: 'visible' });
    await page.locator('#st-health', { hasText: '正常' }).waitFor();
    await waitFor('two game servers in the panel', async () => (await text('#st-gs')) === '2');
    const rows = async () => (await page.locator('#gsTable tbody tr').allTextContents()).sort();
    for (const r of await rows()) expect(/^[12]127\.0\.0\.1已注册/.test(r), 'game server row: ' + r);
    // "in use / idle / configured": four connections configured.
    expect(/^\d+ \/ \d+ \/ 4$/.test(await text('#st-pool')), 'pool: ' + (await text('#st-pool')));
    // A third game server comes and goes.
    const third = new GameServer(listenPort, 3);
    await third.ready();
    await waitFor('three game servers in the panel', async () => (await text('#st-gs')) === '3');
    await waitFor('GS 3 registered', async () => (await rows()).some((r) => r.startsWith('3127.0.0.1已注册')));
    third.close();
    await waitFor('two game servers again', async () => (await text('#st-gs')) === '2');
    // The service's servers (servers of earlier runs on this database may be listed as gone):
    // this one, marked, with its port and its two game servers.
    await waitFor('this server in the service list', async () => {
      const service = await page.locator('#serviceTable tbody tr').allTextContents();
      return service.some((r) => r.includes('(本机)' + listenPort + '127.0.0.1:')) && /\d+ 台在线/.test(await text('#st-service'));
    });
  });

  await step('results from a game server move the panel and show in the leaderboards with nicknames', async () => {
    sql("INSERT INTO vexora.userinfo (UserSN, UserNick) VALUES (8101, '星光'), (8102, 'beta'), (8103, '舞王'), " +
        "(8104, '阿杰'), (8105, '小美')");
    const before = await finishedCount();
    const gs = gameServers[0];
    gs.scoreResult({ sn: 8101, room: 77, mode: 3, song: 4242, score: 900 });
    gs.scoreResult({ sn: 8102, room: 77, mode: 3, song: 4242, score: 700 });
    gs.scoreResult({ sn: 8103, room: 77, mode: 3, song: 4242, score: 800 });
    gs.scoreResult({ sn: 8102, room: 77, mode: 3, song: 4243, score: 500 });
    gs.coupleResult({ m: 8104, f: 8105, room: 77, mode: 3, song: 4242, points: 55 });
    await waitFor('the finished count to take in the five results', async () => (await finishedCount()) >= before + 5);
    // Keep results coming until the rate shows them (it is taken over a few seconds).
    let sn = 8150;
    await waitFor('a rate above zero', async () => {
      // Couple results: they count no plays, so the chart below sees only the songs above.
      if (sn < 8199) gs.coupleResult({ m: sn++, f: 8199, room: 77, mode: 4, song: 1, points: sn });
      await sleep(200);
      return Number(await text('#st-rate')) > 0;
    });

    // Typed as the tools take it: hexadecimal after 0x.
    await page.fill('#bd-room', '');
    await page.locator('#bd-room').pressSequentially('0x4D');
    same(await page.inputValue('#bd-room'), '0x4D', 'the room field as typed');
    await page.fill('#bd-mode', '3');
    await page.fill('#bd-song', '4242');
    await page.selectOption('#bd-family', '0');
    await page.selectOption('#bd-team', '0');
    const board = async (name) => page.locator('#bd-' + name + ' tbody tr').allInnerTexts();
    const scores = ['1\t星光 (8101)\t900', '2\t舞王 (8103)\t800', '3\tbeta (8102)\t700'];
    await waitFor('the three score lists', async () => {
      await page.click('#bd-show');
      await page.locator('#bd-message', { hasText: '77-3-4242-0' }).waitFor();
      for (const name of ['total', 'month', 'week']) if (JSON.stringify(await board(name)) !== JSON.stringify(scores)) return false;
      return true;
    });
    await page.selectOption('#bd-family', '1');
    await page.click('#bd-show');
    await page.locator('#bd-message', { hasText: '77-3-4242-1' }).waitFor();
    for (const name of ['total', 'month', 'week'])
      same(await board(name), ['1\t阿杰 (8104)\t小美 (8105)\t55'], name + ' couple list');
    // A song number out of range is refused by the server, not read.
    await page.fill('#bd-song', '70000');
    await page.click('#bd-show');
    await page.locator('#bd-message', { hasText: '参数错误' }).waitFor();
    // The server's reason as it stands, its translation beside it.
    same(await text('#bd-message'), '参数错误: song must be an integer from 0 to 65535 (decimal or 0x-hexadecimal)' +
         ' — song 须为 0 到 65535 之间的整数 (十进制或 0x 十六进制)', 'the refusal');
    await page.fill('#bd-song', '4242');
  });

  await step('at 1280 px the three boards show every column without a sideways scroll bar', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    for (const [family, key] of [['0', '77-3-4242-0'], ['1', '77-3-4242-1']]) {
      await page.selectOption('#bd-family', family);
      await page.click('#bd-show');
      await page.locator('#bd-message', { hasText: key }).waitFor();
      const scrolled = await page.evaluate(() => {
        const out = [];
        for (const board of document.querySelectorAll('#boardWindow .board')) {
          if (board.scrollWidth > board.clientWidth)
            out.push(board.querySelector('table').id + ' ' + board.scrollWidth + ' > ' + board.clientWidth + ' px');
        }
        if (document.documentElement.scrollWidth > window.innerWidth)
          out.push('the page ' + document.documentElement.scrollWidth + ' px');
        return out;
      });
      same(scrolled, [], 'boards scrolling sideways at 1280 px, family ' + family);
    }
    expect((await text('#bd-rankmode')).includes('RankMode 0'), 'the tie order is not shown: ' + (await text('#bd-rankmode')));
    await page.setViewportSize({ width: 1100, height: 760 });
  });

  // Both languages at 1280 and 390 px: no text of the page's own in the other language (an element
  // marked data-system holds the server's own text or data; the language buttons name their own
  // language), a translation beside each server text in the other language, no sideways scroll,
  // the server list inside its panel, and the charts drawn from the status answers.
  await step('each language shows its own texts only, fits at 1280 and 390 px and draws the charts', async () => {
    const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'test-results');
    const chartPoints = () => page.evaluate(() => [...document.querySelectorAll('#charts .trend')].map((f) =>
      [...f.querySelectorAll('svg polyline')].reduce((n, l) => n + l.getAttribute('points').trim().split(/\s+/).length, 0)));
    for (const lang of ['en', 'zh']) {
      await page.evaluate((l) => localStorage.setItem('orvo-lang', l), lang);
      await page.reload();
      await page.locator('#dialog').waitFor({ state: 'visible' });
      same(await page.evaluate(() => document.documentElement.lang), lang === 'en' ? 'en' : 'zh-CN', 'document language');
      same(await text('#load'), lang === 'en' ? 'Load' : '加载', 'load button');
      // Lists with entries, a server message and a log of the steps above.
      await page.fill('#bd-room', '77');
      await page.fill('#bd-mode', '3');
      await page.fill('#bd-song', '4242');
      await page.selectOption('#bd-family', '1');
      await page.click('#bd-show');
      await page.locator('#bd-message', { hasText: '77-3-4242-1' }).waitFor();
      await page.fill('#debugSN', 'abc');
      await page.click('#setDebugSN');
      await page.locator('#message', { hasText: 'DebugSN' }).waitFor();
      await waitFor('the log', async () => (await page.locator('#log li').count()) > 10);
      await page.locator('#serviceTable tbody tr').first().waitFor();
      // List queries while the chart of list replies waits for a rate above zero.
      await waitFor('list replies in the chart', async () => {
        gameServers[0].listQuery({ sn: 8101, room: 77, mode: 3, song: 4242 });
        await sleep(200);
        return Number(await text('#tr-lists .now')) > 0;
      });
      for (const width of [1280, 390]) {
        await page.setViewportSize({ width, height: 900 });
        // Three more status answers at this width: every chart has points.
        const before = await chartPoints();
        await waitFor('three more points in every chart',
                      async () => (await chartPoints()).every((n, i) => n >= (before[i] || 0) + 3 && n >= 3));
        const found = await page.evaluate(() => {
          const out = [];
          const english = document.documentElement.lang === 'en';
          const han = /[\u3400-\u9fff]/;
          const foreign = (t) => (english ? han.test(t) : /[A-Za-z]{2,}[ ,:;'-]+[A-Za-z]{2,}/.test(t));
          const own = (el) => !el.closest('[data-system]') && el.closest('[lang]').lang === document.documentElement.lang;
          const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
          const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            const el = n.parentElement;
            const t = n.textContent.trim();
            if (t && el.tagName !== 'OPTION' && shown(el) && own(el) && foreign(t)) out.push(t);
          }
          for (const sel of document.querySelectorAll('select'))
            if (shown(sel)) for (const o of sel.options) if (foreign(o.textContent)) out.push('option ' + o.textContent);
          for (const td of document.querySelectorAll('td[data-label]'))
            if (shown(td) && foreign(td.dataset.label)) out.push('column title ' + td.dataset.label);
          if (han.test(document.title) !== !english) out.push('title ' + document.title);
          // A server text in the other language (Chinese, or without a Chinese character) has its
          // translation beside it.
          for (const s of document.querySelectorAll('#log li > span:last-child > span[data-system]:first-child'))
            if (han.test(s.textContent) === english && !(s.nextElementSibling && s.nextElementSibling.classList.contains('tr')))
              out.push('untranslated log line ' + s.textContent);
          if (document.documentElement.scrollWidth > window.innerWidth)
            out.push('the page scrolls sideways: ' + document.documentElement.scrollWidth + ' px');
          const list = document.querySelector('#serviceTable').parentElement;
          if (list.scrollWidth > list.clientWidth)
            out.push('the server list scrolls sideways: ' + list.scrollWidth + ' > ' + list.clientWidth + ' px');
          return out;
        });
        same(found, [], lang + ' at ' + width + ' px');
        await page.screenshot({ path: path.join(shots, 'admin-' + lang + '-' + width + '.png'), fullPage: true });
        await page.locator('#statusWindow').screenshot({ path: path.join(shots, 'status-' + lang + '-' + width + '.png') });
      }
      // A Chinese log line and its English translation, the nickname as it stands.
      if (lang === 'en') {
        const kick = page.locator('#log li', { hasText: '正在广播 踢出 SN 9002 Nick 舞者' });
        same((await kick.locator('.tr').textContent()).trim(), '— broadcasting a kick: SN 9002, nickname 舞者', 'translation');
      }
    }
    same(pageErrors, [], 'errors of the page');
    await page.setViewportSize({ width: 1100, height: 760 });
    // The reload emptied the key fields; the steps below read that key again.
    await page.fill('#bd-room', '77');
    await page.fill('#bd-mode', '3');
    await page.fill('#bd-song', '4242');
  });

  await step('a confirmed week reset archives the week lists and the archive browser shows them', async () => {
    sql('DROP TABLE IF EXISTS pelmar.period_reset, pelmar.game_rank_week_archive, pelmar.couple_rank_week_archive');
    page.once('dialog', (d) => d.accept());
    await page.click('#ar-reset-week');
    await page.locator('#ar-message', { hasText: '周榜已重置' }).waitFor();
    await page.selectOption('#ar-table', 'game_rank_week');
    await waitFor('an archived period', async () => (await page.locator('#ar-period option').count()) > 0);
    await page.fill('#ar-room', '77');
    await page.fill('#ar-mode', '3');
    await page.fill('#ar-song', '4242');
    await page.selectOption('#ar-team', '0');
    await page.click('#ar-show');
    await page.locator('#ar-message', { hasText: '77-3-4242-0' }).waitFor();
    same(await page.locator('#ar-board tbody tr').allInnerTexts(),
         ['1\t星光 (8101)\t900', '2\t舞王 (8103)\t800', '3\tbeta (8102)\t700'], 'archived week list');
    // The week list starts empty; the total list keeps its entries.
    await page.selectOption('#bd-family', '0');
    await page.click('#bd-show');
    await page.locator('#bd-message', { hasText: '77-3-4242-0' }).waitFor();
    same(await page.locator('#bd-week tbody tr').allInnerTexts(), ['暂无记录'], 'week list after the reset');
    same((await page.locator('#bd-total tbody tr').allInnerTexts()).length, 3, 'total list after the reset');
  });

  await step('the chart shows the most played songs', async () => {
    // Each score result counts one play per table (total, month, week).
    await waitFor('the plays in the chart', async () => {
      await page.click('#hot-refresh');
      await sleep(300);
      const labels = await page.locator('#hotChart .label').allTextContents();
      const counts = await page.locator('#hotChart .count').allTextContents();
      return labels[0] === '歌曲 4242 · 房间 77 · 模式 3' && counts[0] === '9' &&
             labels.includes('歌曲 4243 · 房间 77 · 模式 3');
    });
    const widths = await page.locator('#hotChart .bar').evaluateAll((bars) => bars.map((b) => parseFloat(b.style.width)));
    same(widths[0], 100, 'the longest bar (%)');
    const i = (await page.locator('#hotChart .label').allTextContents()).indexOf('歌曲 4243 · 房间 77 · 模式 3');
    same(widths[i], 33.3, 'the bar of a third of the plays (%)');
  });

  await step('a database that went away is shown as such', async () => {
    relay.takeDown();
    await page.click('#load');
    await page.locator('#list-status.down', { hasText: '数据库不可用' }).waitFor();
    await page.locator('#st-health', { hasText: '异常' }).waitFor();
    await page.locator('#st-reason', { hasText: '数据库不可用' }).waitFor();
    await page.click('#bd-show');
    await page.locator('#bd-message', { hasText: '数据库不可用' }).waitFor();
    relay.bringBack();
    await page.locator('#st-health', { hasText: '正常' }).waitFor({ timeout: LONG });
    await waitFor('a load that works again', async () => {
      await page.click('#load');
      await sleep(500);
      return (await text('#list-status')) === '没有待处理的封号';
    });
  });

  await step('at phone width no label is squeezed to a character a line', async () => {
    await page.setViewportSize({ width: 360, height: 740 });
    await page.click('#bd-show');
    await sleep(2500); // a status poll at the new width
    // Every text of the page's labels, buttons, headings and cells, measured by its line boxes:
    // a text of n characters on more than one line must hold at least three characters a line.
    const squeezed = await page.evaluate(() => {
      const out = [];
      const selector = 'label, button, th, td, dt, dd, h3, .caption span, .row > span, .tile-label, .tile-value, ' +
                       '.field > span, .chart .label, .chart .count, .list-status, p, option';
      const range = document.createRange();
      for (const el of document.querySelectorAll(selector)) {
        if (el.getClientRects().length === 0) continue;  // not shown
        for (const node of el.childNodes) {
          if (node.nodeType !== Node.TEXT_NODE) continue;
          const t = node.textContent.trim();
          if (t.length < 2) continue;
          range.selectNodeContents(node);
          const rects = [...range.getClientRects()].filter((r) => r.width > 0);
          if (rects.length === 0) continue;
          const lines = new Set(rects.map((r) => Math.round(r.top))).size;
          const fontSize = parseFloat(getComputedStyle(el).fontSize);
          const widest = Math.max(...rects.map((r) => r.width));
          if ((lines > 1 && t.length / lines < 3) || widest < Math.min(t.length, 3) * fontSize * 0.4)
            out.push(t + ' (' + lines + ' lines, ' + Math.round(widest) + ' px)');
        }
      }
      if (document.documentElement.scrollWidth > window.innerWidth + 1)
        out.push('the page scrolls sideways: ' + document.documentElement.scrollWidth + ' px');
      return out;
    });
    same(squeezed, [], 'squeezed labels at 360 px');
    await page.screenshot({ path: path.join(path.dirname(new URL(import.meta.url).pathname), 'test-results', 'admin-page-360.png'), fullPage: true });
  });
}


try {
  fs.mkdirSync(path.join(path.dirname(new URL(import.meta.url).pathname), 'test-results'), { recursive: true });
  await main();
} catch (e) {
  failed++;
  console.log('FAIL  ' + (e && e.stack ? e.stack : e));
} finally {
  for (const gs of gameServers) gs.close();
  if (context) await context.close().catch(() => {});
  if (foreign) foreign.close();
  if (server && server.exitCode === null) {
    server.kill('SIGTERM');
    await Promise.race([new Promise((r) => server.once('exit', r)), sleep(10000)]);
    if (server.exitCode === null) server.kill('SIGKILL');
  }
  if (relay) relay.close();
  if (failed > 0) console.log('--- server output ---\n' + serverOut.slice(-4000));
  fs.rmSync(profileDir, { recursive: true, force: true });
  fs.rmSync(runDir, { recursive: true, force: true });
}
console.log(passed + ' passed, ' + failed + ' failed' + (skipped ? ', ' + skipped + ' skipped' : ''));
process.exit(failed > 0 ? 1 : 0);
