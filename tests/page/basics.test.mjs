// The page against the real client and a fake registry: loading, the token,
// the document's shape, the server list, joining errors, dialogs, formatting
// and a lost or wrong token.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  faDigits, launchBrowser, openPage, screenshot, startClient, startFakeService,
} from './helpers.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

// Document order and shape of every element the script uses.
const ELEMENTS = [
  ['pill', 'SPAN'], ['v_off', 'SECTION'], ['pw0', 'BUTTON'], ['code', 'INPUT'], ['nick', 'INPUT'],
  ['joinbtn', 'BUTTON'], ['joinmsg', 'DIV'], ['v_on', 'SECTION'], ['pw1', 'BUTTON'], ['c_room', 'B'],
  ['c_state', 'DIV'], ['c_ip', 'SPAN'], ['members', 'UL'], ['c_meta', 'DIV'], ['m_host', 'DIV'],
  ['h_login', 'DIV'], ['u', 'INPUT'], ['p', 'INPUT'], ['lmsg', 'DIV'], ['h_main', 'DIV'], ['who', 'B'],
  ['bal', 'B'], ['trialtxt', 'SPAN'], ['r_name', 'INPUT'], ['r_cap', 'INPUT'], ['r_days', 'INPUT'],
  ['cost', 'DIV'], ['trialbtn', 'BUTTON'], ['hmsg', 'DIV'], ['rooms', 'TABLE'], ['c_code', 'INPUT'],
  ['c_days', 'INPUT'], ['cmsg', 'DIV'], ['m_set', 'DIV'], ['server', 'SELECT'], ['srvmsg', 'DIV'],
  ['s_acct', 'DIV'], ['s_who', 'B'], ['buydays', 'INPUT'], ['smsg', 'DIV'], ['toast', 'DIV'],
];

// Attributes that bound what the user can type and what the fields start with.
const FIELDS = {
  code: { type: 'text', dir: 'ltr', placeholder: 'main.ABCDE-FGHIJ', autocomplete: 'off' },
  nick: { type: 'text', maxLength: 24 },
  u: { dir: 'ltr', autocomplete: 'username' },
  p: { type: 'password', dir: 'ltr', autocomplete: 'current-password' },
  r_cap: { type: 'number', dir: 'ltr', min: '5', max: '100', value: '5' },
  r_days: { type: 'number', dir: 'ltr', min: '1', max: '365', value: '1' },
  c_code: { dir: 'ltr', placeholder: 'main.ABCDE-FGHIJ' },
  c_days: { type: 'number', dir: 'ltr', min: '1', value: '1' },
  buydays: { type: 'number', dir: 'ltr', min: '1', value: '5' },
};

const LOST = 'ارتباط با برنامه قطع شد';

describe('page basics', () => {
  let registry;
  let client;
  let browser;

  before(async () => {
    // Two servers answer the round-trip measurement (the fake's own port),
    // one does not and carries a hostile display name.
    registry = await startFakeService({
      'GET /v1/servers': () => [200, {
        version: 1,
        servers: [
          { id: 'evil', name: HOSTILE, api_url: 'http://127.0.0.1:1', data_addr: '127.0.0.1:1', capacity: 50, load: 0, rooms: 0, last_seen: '2024-01-01T00:00:00Z' },
          { id: 'main', name: 'Tehran 1', api_url: registry.base, data_addr: `127.0.0.1:${registry.port}`, capacity: 1200, load: 7, rooms: 3, last_seen: '2024-01-01T00:00:00Z' },
        ],
      }],
    });
    client = await startClient(registry.base);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await client?.stop();
    await registry?.stop();
  });

  test('loads with the token, drops it from the address and uses only its own origin', async () => {
    const page = await browser.ctx.newPage();
    const foreign = [];
    page.on('request', (r) => { if (!r.url().startsWith(client.origin + '/')) foreign.push(r.url()); });
    await page.goto(client.pageUrl);
    assert.equal(page.url(), client.origin + '/');
    await page.waitForFunction(() => document.getElementById('pill').textContent === 'آماده');
    assert.equal(await page.getAttribute('#pill', 'class'), 'pill');
    assert.deepEqual(foreign, []);
    // The address bar lost the token, yet the page still talks to the client.
    assert.equal(await page.evaluate(() => location.hash), '');
    await screenshot(page, 'disconnected');
    await page.close();
  });

  test('is a Persian right-to-left document with every element in order', async () => {
    const page = await openPage(browser, client.pageUrl);
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang, dir: document.documentElement.dir, title: document.title,
      ids: [...document.querySelectorAll('[id]')].map((e) => [e.id, e.tagName]),
      external: [...document.querySelectorAll('script[src], link[href], img[src], iframe')].length,
    }));
    assert.equal(doc.lang, 'fa');
    assert.equal(doc.dir, 'rtl');
    assert.equal(doc.title, 'Quorlen');
    assert.deepEqual(doc.ids, ELEMENTS);
    assert.equal(doc.external, 0);

    for (const [id, want] of Object.entries(FIELDS)) {
      const got = await page.$eval(`#${id}`, (e, keys) => Object.fromEntries(keys.map((k) => [k, e[k]])), Object.keys(want));
      assert.deepEqual(got, want, id);
    }
    // Hidden at first: the connected view, both dialogs, the account parts and the trial button.
    for (const id of ['v_on', 'm_host', 'm_set', 'h_main', 's_acct', 'trialbtn']) {
      assert.ok(await page.$eval(`#${id}`, (e) => e.classList.contains('hide') && getComputedStyle(e).display === 'none'), id);
    }
    // A centred column of at most 560 pixels.
    const box = await page.$eval('.wrap', (e) => { const r = e.getBoundingClientRect(); return [r.left, r.width, innerWidth]; });
    assert.equal(box[1], 560);
    assert.ok(Math.abs(box[0] - (box[2] - 560) / 2) <= 1);
    assert.deepEqual(await page.$eval('#pw0', (e) => [e.offsetWidth, e.offsetHeight, getComputedStyle(e).borderRadius]), [150, 150, '50%']);
    await page.setViewportSize({ width: 400, height: 900 });
    assert.deepEqual(await page.$eval('.wrap', (e) => { const r = e.getBoundingClientRect(); return [r.left, r.width]; }), [16, 368]);
    await page.close();
  });

  test('fills the server list from the state poll and leaves it alone between polls', async () => {
    const page = await openPage(browser, client.pageUrl);
    await page.waitForFunction(() => document.getElementById('server').options.length === 3);
    const state = await client.api('GET', '/api/state');
    const want = [['auto', 'خودکار (کمترین پینگ)']];
    for (const s of state.servers) {
      const ping = s.rtt_ms ? `${faDigits(s.rtt_ms)} ms` : 'بدون پینگ';
      want.push([s.id, `${s.name} — ${ping} · ${faDigits(s.load)}/${s.capacity === 1200 ? '۱٬۲۰۰' : faDigits(s.capacity)}`]);
    }
    const options = () => page.$$eval('#server option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(await options(), want);
    assert.equal(state.servers.at(-1).id, 'evil');  // unmeasured, last
    assert.equal(await page.$eval('#server', (s) => s.value), 'auto');
    assert.equal(await page.locator('img, [onerror]').count(), 0);

    // The same list on later polls keeps the very same option elements.
    await page.$eval('#server', (s) => { s.options[1].marked = true; });
    for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith('/api/state'));
    assert.equal(await page.$eval('#server', (s) => s.options[1].marked), true);

    // Choosing a server saves it; the next poll shows it selected.
    await page.click('header .gear');
    const saved = page.waitForRequest((r) => r.url().endsWith('/api/settings'));
    await page.selectOption('#server', 'main');
    assert.deepEqual(JSON.parse((await saved).postData()), { server: 'main' });
    await page.waitForFunction(() => document.getElementById('server').options[1].marked === undefined);
    assert.equal(await page.$eval('#server', (s) => s.value), 'main');
    assert.equal(client.configFile().server, 'main');
    await screenshot(page, 'settings-dialog');

    // Refresh asks the registry again and clears its progress line.
    const before = registry.requests.filter((r) => r.path === '/v1/servers').length;
    await page.click('text=به‌روزرسانی فهرست و پینگ');
    await page.waitForFunction(() => document.getElementById('srvmsg').textContent === '');
    assert.ok(registry.requests.filter((r) => r.path === '/v1/servers').length > before);
    await page.selectOption('#server', 'auto');
    await page.waitForFunction(() => document.getElementById('server').value === 'auto');
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  });

  test('joining with a bad code shows the error, and the power button asks for a code', async () => {
    const page = await openPage(browser, client.pageUrl);
    await page.waitForFunction(() => document.getElementById('pill').textContent !== '…');
    const connects = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/connect')) connects.push(r.postData()); });

    await page.click('#pw0');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
    assert.deepEqual(connects, []);

    await page.fill('#nick', 'sara');
    await page.fill('#code', 'nowhere.ABCDE-FGHIJ');
    await page.press('#code', 'Enter');
    await page.waitForFunction(() => document.getElementById('joinmsg').textContent !== '');
    const msg = await page.textContent('#joinmsg');
    assert.match(msg, /nowhere/);
    assert.deepEqual(connects.map((b) => JSON.parse(b)), [{ code: 'nowhere.ABCDE-FGHIJ', nickname: 'sara' }]);
    assert.equal(await page.isEnabled('#joinbtn'), true);
    // The failed attempt is the client's last error: the pill shows it in red.
    await page.waitForFunction((m) => document.getElementById('pill').textContent === m, msg);
    assert.equal(await page.getAttribute('#pill', 'class'), 'pill err');
    assert.ok(await page.isVisible('#v_off'));
    await screenshot(page, 'join-error');
    await page.close();
  });

  test('dialogs open by their buttons and close on the backdrop, not inside the card', async () => {
    const page = await openPage(browser, client.pageUrl);
    await page.click('text=ساخت شبکهٔ جدید');
    assert.ok(await page.isVisible('#m_host'));
    assert.ok(await page.isVisible('#h_login'));  // logged out
    await screenshot(page, 'host-dialog-login');
    await page.click('#m_host h2');
    assert.ok(await page.isVisible('#m_host'));
    await page.mouse.click(8, 8);
    assert.ok(await page.isHidden('#m_host'));

    await page.click('header .gear');
    assert.ok(await page.isVisible('#m_set'));
    assert.ok(await page.isHidden('#s_acct'));
    await page.mouse.click(8, 600);
    assert.ok(await page.isHidden('#m_set'));
    await page.click('header .gear');
    await page.click('#m_set >> text=بستن');
    assert.ok(await page.isHidden('#m_set'));
    await page.close();
  });

  test('formats numbers, amounts and traffic as the page shows them', async () => {
    const page = await openPage(browser, client.pageUrl);
    const got = await page.evaluate(() => ({
      bytes: [999, 1000, 1001, 1500, 1e6, 1.5e6, 0].map(bytes),
      tm: [125000, 15, 14].map(tm),
      fa: [3.5, 1234567, 0.12345].map(fa),
    }));
    assert.deepEqual(got.bytes, ['999 B', '1000 B', '1 KB', '2 KB', '1000 KB', '1.5 MB', '0 B']);
    assert.deepEqual(got.tm, ['۱۲٬۵۰۰', '۲', '۱']);
    assert.deepEqual(got.fa, ['۳٫۵', '۱٬۲۳۴٬۵۶۷', '۰٫۱۲۳']);
    await page.close();
  });

  test('a wrong or missing token shows the lost-contact pill and the page keeps working', async () => {
    for (const url of [`${client.origin}/#wrong-token`, `${client.origin}/`]) {
      const page = await openPage(browser, url);
      const refused = await page.waitForResponse((r) => r.url().endsWith('/api/state'));
      assert.equal(refused.status(), 403);
      await page.waitForFunction((t) => document.getElementById('pill').textContent === t, LOST);
      assert.equal(await page.getAttribute('#pill', 'class'), 'pill err');
      // The guard's plain-text refusal yields the HTTP reason phrase.
      assert.equal(await page.evaluate(() => api('GET', '/api/state').catch((e) => e.message)), 'Forbidden');
      await page.click('header .gear');
      assert.ok(await page.isVisible('#m_set'));
      assert.deepEqual(page.pageErrors, []);
      if (url.includes('wrong')) await screenshot(page, 'wrong-token');
      await page.close();
    }
  });

  test('losing the client turns the pill red and leaves the rest as it was', async () => {
    const page = await openPage(browser, client.pageUrl);
    await page.waitForFunction(() => document.getElementById('pill').textContent !== '…');
    await page.fill('#code', 'main.ABCDE-FGHIJ');
    await client.stop();
    await page.waitForFunction((t) => document.getElementById('pill').textContent === t, LOST);
    assert.equal(await page.inputValue('#code'), 'main.ABCDE-FGHIJ');
    assert.ok(await page.isVisible('#v_off'));
    assert.equal(await page.$eval('#server', (s) => s.options.length), 3);
    await page.close();
  });
});
