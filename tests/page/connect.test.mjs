// Real connects from the page: the client opens a TAP/TUN adapter and joins a
// room of the reference service. Runs only as root inside the network
// namespace that run.sh creates.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  CAN_CONNECT, launchBrowser, openPage, screenshot, startClient, startFakeService, startRefservice,
} from './helpers.mjs';

const CODE = 'main.ABCDE-FGHIJ';
const NICK = '<svg onload=alert(1)>';
// Traffic figures sit in left-to-right isolates (U+2066 … U+2069).
const META = /^(TAP|TUN) · (DTLS|TLS) رمزگذاری‌شده · دریافت \u2066\d+(\.\d)? (B|KB|MB)\u2069 · ارسال \u2066\d+(\.\d)? (B|KB|MB)\u2069$/;

const text = (page, id) => page.$eval(`#${id}`, (e) => e.textContent);
const waitFor = (page, fn, arg, timeout = 20000) => page.waitForFunction(fn, arg, { timeout });
const pillIs = (page, want, timeout) =>
  waitFor(page, (w) => document.getElementById('pill').textContent === w, want, timeout);

describe('connecting from the page', { skip: CAN_CONNECT === true ? false : CAN_CONNECT }, () => {
  let svc;
  let client;
  let browser;
  let page;

  before(async () => {
    svc = await startRefservice({ rooms: [`${CODE}:10`] });
    client = await startClient(svc.registry);
    browser = await launchBrowser();
    page = await openPage(browser, client.pageUrl);
    await page.waitForFunction(() => document.getElementById('pill').textContent !== '…');
  });

  after(async () => {
    await browser?.close();
    await client?.stop();
    await svc?.stop();
  });

  test('a room the server does not know shows its error in joinmsg', async () => {
    await page.fill('#code', 'main.ZZZZZ-ZZZZZ');
    await page.fill('#nick', NICK);
    await page.click('#joinbtn');
    await waitFor(page, () => document.getElementById('joinmsg').textContent !== '');
    const msg = await text(page, 'joinmsg');
    await pillIs(page, msg);
    assert.ok(await page.isVisible('#v_off'));
  });

  test('a good code switches to the connected view with room, address, members and meta', async () => {
    await page.fill('#code', `  ${CODE}`);
    await page.click('#pw0');
    await page.waitForSelector('#v_on:not(.hide)', { timeout: 20000 });
    assert.ok(await page.isHidden('#v_off'));
    assert.equal(await text(page, 'joinmsg'), '');
    await pillIs(page, 'متصل');
    assert.equal(await page.getAttribute('#pill', 'class'), 'pill ok');
    assert.equal(await page.getAttribute('#pw1', 'class'), 'power on');
    assert.equal(await text(page, 'c_state'), 'متصل');

    const st = await client.api('GET', '/api/state');
    assert.equal(await text(page, 'c_room'), st.tunnel.room);
    assert.equal(await text(page, 'c_ip'), st.tunnel.ip);
    assert.match(st.tunnel.ip, /^\d+\.\d+\.\d+\.\d+$/);
    await waitFor(page, () => document.querySelectorAll('#members li').length === 1);
    const row = await page.$eval('#members li', (li) => [...li.children].map((c) => [c.tagName, c.className, c.textContent]));
    assert.deepEqual(row, [['SPAN', 'dot', ''], ['B', '', NICK], ['SPAN', 'ip', st.tunnel.ip]]);
    assert.equal(await page.locator('#members svg, [onload]').count(), 0);
    assert.match(await text(page, 'c_meta'), META);
    assert.ok((await text(page, 'c_meta')).startsWith(st.tunnel.mode === 'tap' ? 'TAP · ' : 'TUN · '));
    // The nickname of a successful connect is saved and survives a reload of the state.
    assert.equal(client.configFile().nickname, NICK);
    await screenshot(page, 'connected');

    // Clicking the own address or a member copies the address.
    await page.click('#c_ip');
    await page.waitForSelector('#toast.show');
    assert.equal(await text(page, 'toast'), `کپی شد: ${st.tunnel.ip}`);
    await page.evaluate(() => navigator.clipboard.writeText(''));
    await page.click('#members li');
    await waitFor(page, (ip) => navigator.clipboard.readText().then((t) => t === ip), st.tunnel.ip, 5000);
    assert.deepEqual(page.dialogs, []);
  });

  test('a lost link shows the reconnecting look until the server answers again', async () => {
    await svc.adminCall('silent', 'on=true');
    await svc.adminCall('drop-links');
    await pillIs(page, 'اتصال دوباره…', 30000);
    assert.equal(await page.getAttribute('#pill', 'class'), 'pill warn');
    assert.equal(await page.getAttribute('#pw1', 'class'), 'power warn');
    assert.notEqual(await text(page, 'c_state'), 'متصل');
    await screenshot(page, 'reconnecting');
    await svc.adminCall('silent', 'on=false');
    await pillIs(page, 'متصل', 40000);
    assert.equal(await page.getAttribute('#pw1', 'class'), 'power on');
  });

  test('disconnect returns to the disconnected view', async () => {
    await page.click('#pw1');
    await page.waitForSelector('#v_off:not(.hide)', { timeout: 10000 });
    assert.ok(await page.isHidden('#v_on'));
    const st = await client.api('GET', '/api/state');
    assert.equal(st.connected, false);
  });

  test('a room that ends while joined leaves its stop message in the pill', async () => {
    await page.click('#joinbtn');
    await page.waitForSelector('#v_on:not(.hide)', { timeout: 20000 });
    await svc.adminCall('end-room', `server=main&code=${CODE.split('.')[1]}`);
    await page.waitForSelector('#v_off:not(.hide)', { timeout: 40000 });
    await waitFor(page, () => document.getElementById('pill').textContent.startsWith('قطع شد: '));
    assert.equal(await page.getAttribute('#pill', 'class'), 'pill err');
    const st = await client.api('GET', '/api/state');
    assert.equal(await text(page, 'pill'), `قطع شد: ${st.last_stop}`);
    await screenshot(page, 'room-ended');
    assert.deepEqual(page.pageErrors, []);
  });

  test('a slow join shows the connecting pill while the disconnected view stays', async () => {
    // A room server of our own whose join answers only when released.
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    const fake = await startFakeService({
      'GET /v1/servers': () => [200, { servers: [{ id: 'slow', name: 'Slow', api_url: fake.base, data_addr: `127.0.0.1:${fake.port}`, capacity: 10, load: 0, rooms: 0, last_seen: '2024-01-01T00:00:00Z' }] }],
      'POST /v1/join': async () => { await gate; return [404, { error: 'no such room here' }]; },
    });
    const slow = await startClient(fake.base);
    const p2 = await openPage(browser, slow.pageUrl);
    try {
      await p2.fill('#code', 'slow.ABCDE-FGHIJ');
      await p2.click('#joinbtn');
      await pillIs(p2, 'در حال اتصال…');
      assert.equal(await p2.getAttribute('#pill', 'class'), 'pill warn');
      assert.ok(await p2.isVisible('#v_off'));
      assert.equal(await p2.isDisabled('#joinbtn'), true);
      release();
      await waitFor(p2, () => document.getElementById('joinmsg').textContent !== '');
      assert.match(await text(p2, 'joinmsg'), /no such room here/);
      assert.equal(await p2.isEnabled('#joinbtn'), true);
      await waitFor(p2, () => document.getElementById('pill').className === 'pill err');
    } finally {
      release();
      await p2.close();
      await slow.stop();
      await fake.stop();
    }
  });
});
