// The host and settings dialogs against the real client and the reference
// service: login, balance, quote, the rooms table and its actions, the
// contribution, purchase and logout.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  CAN_CONNECT, launchBrowser, openPage, screenshot, startClient, startRefservice, until,
} from './helpers.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const PASSWORD = 'correct horse';
const fa = (n) => new Intl.NumberFormat('fa-IR', { maximumFractionDigits: 3 }).format(n);
const faDate = (t, withTime) => (withTime ? new Date(t).toLocaleString('fa-IR') : new Date(t).toLocaleDateString('fa-IR'));

const text = (page, id) => page.$eval(`#${id}`, (e) => e.textContent);
const cls = (page, id) => page.$eval(`#${id}`, (e) => e.className);
const waitText = (page, id, want) =>
  page.waitForFunction(([i, w]) => document.getElementById(i).textContent === w, [id, want], { timeout: 10000 })
    .catch(async () => assert.equal(await text(page, id), want, id));
const waitChanged = (page, id, from) =>
  page.waitForFunction(([i, f]) => document.getElementById(i).textContent !== f, [id, from], { timeout: 10000 });

describe('account dialogs', () => {
  let svc;
  let client;
  let browser;
  let page;

  before(async () => {
    svc = await startRefservice({ accounts: [`alice:${PASSWORD}:40.125`, `bob:${PASSWORD}:40`] });
    client = await startClient(svc.registry);
    browser = await launchBrowser();
    page = await openPage(browser, client.pageUrl);
    await page.waitForFunction(() => document.getElementById('pill').textContent !== '…');
  });

  const reopenHost = async () => {
    await page.mouse.click(8, 8);
    await page.click('text=ساخت شبکهٔ جدید');
  };

  after(async () => {
    await browser?.close();
    await client?.stop();
    await svc?.stop();
  });

  test('a refused login shows the service message and keeps the password', async () => {
    await page.click('text=ساخت شبکهٔ جدید');
    await page.fill('#u', 'alice');
    await page.fill('#p', 'wrong');
    await page.click('#h_login button');
    await waitChanged(page, 'lmsg', '');
    assert.notEqual(await text(page, 'lmsg'), '');
    assert.equal(await page.inputValue('#p'), 'wrong');
    assert.ok(await page.isVisible('#h_login'));
    assert.ok(await page.isHidden('#h_main'));
  });

  test('a login shows the greeting, the balance in Persian digits, the free day and the quote', async () => {
    await page.fill('#p', PASSWORD);
    await page.press('#p', 'Enter');
    await page.waitForSelector('#h_main:not(.hide)');
    assert.ok(await page.isHidden('#h_login'));
    assert.equal(await page.inputValue('#p'), '');
    assert.equal(await text(page, 'lmsg'), '');
    assert.equal(await text(page, 'who'), 'alice');
    // 40.125 rounds to two decimals: 40.13.
    await waitText(page, 'bal', '۴۰٫۱۳ کورل‌روز');
    await waitText(page, 'trialtxt', ' · یک روز رایگان دارید');
    assert.ok(await page.isVisible('#trialbtn'));
    // 5 people × 1 day at 50,000 rials: 250,000 rials, 25,000 tomans, 5 quorl-days.
    await waitText(page, 'cost', 'هزینه: ۲۵٬۰۰۰ تومان (۵ کورل‌روز)');
    await waitText(page, 'rooms', 'هنوز شبکه‌ای نساخته‌اید');
    assert.equal(await page.$eval('#rooms td', (e) => e.className), 'note mut');
    assert.equal(client.configFile().username, 'alice');
    // The settings dialog shows the account too.
    assert.ok(await page.$eval('#s_acct', (e) => !e.classList.contains('hide')));
    assert.equal(await text(page, 's_who'), 'alice');
    await screenshot(page, 'host-dialog-account');
  });

  test('the quote follows the capacity and days fields, an empty field asks for 0', async () => {
    await page.fill('#r_cap', '10');
    await page.fill('#r_days', '3');
    await waitText(page, 'cost', 'هزینه: ۱۵۰٬۰۰۰ تومان (۳۰ کورل‌روز)');
    const asked = page.waitForRequest((r) => r.url().includes('/api/quote?capacity=0&days=3'));
    await page.fill('#r_cap', '');
    await asked;
    // The service refuses capacity 0; its message replaces the price.
    await waitChanged(page, 'cost', 'هزینه: ۱۵۰٬۰۰۰ تومان (۳۰ کورل‌روز)');
    assert.match(await text(page, 'cost'), /capacity/);
    await page.fill('#r_cap', '5');
    await page.fill('#r_days', '1');
  });

  test('a refused room creation shows the message in hmsg', async () => {
    await page.fill('#r_cap', '1');
    await page.click('text=ساخت و اتصال');
    await waitChanged(page, 'hmsg', '');
    assert.match(await text(page, 'hmsg'), /capacity must be between/);
    assert.equal(await cls(page, 'hmsg'), 'small err');
    await page.fill('#r_cap', '5');
  });

  test('the rooms table shows rooms as text and runs its actions', async () => {
    const room = await client.api('POST', '/api/rooms', { name: HOSTILE, capacity: 5, days: 2, trial: false });
    // Re-opening the dialog reloads the table and the balance (40.125 - 10).
    await reopenHost();
    await waitText(page, 'bal', '۳۰٫۱۳ کورل‌روز');
    await page.waitForSelector('#rooms td.acts');
    const cells = await page.$$eval('#rooms tr td', (tds) => tds.map((td) => td.textContent));
    assert.deepEqual(cells.slice(0, 3), [`${HOSTILE}${room.code}`, '۰/۵', faDate(room.expires, false)]);
    assert.equal(await page.locator('img, [onerror]').count(), 0);
    assert.equal(await page.$eval('#rooms .code', (e) => e.textContent), room.code);
    await screenshot(page, 'rooms-table');

    // The code box copies the code and says so in the toast, which then fades.
    await page.click('#rooms .code');
    await page.waitForSelector('#toast.show');
    assert.equal(await text(page, 'toast'), `کپی شد: ${room.code}`);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), room.code);
    await page.waitForSelector('#toast:not(.show)', { state: 'attached', timeout: 4000 });

    // +1 day extends the room by one day at its capacity: 5 quorl-days.
    const extend = page.waitForRequest((r) => r.url().endsWith('/api/rooms/action'));
    await page.click('#rooms button:has-text("+۱ روز")');
    assert.deepEqual(JSON.parse((await extend).postData()), { server: 'main', id: room.id, action: 'contribute', days: 1 });
    await waitText(page, 'bal', '۲۵٫۱۳ کورل‌روز');

    // A failed action lands in an alert: the row is stale, its room is gone.
    await client.api('POST', '/api/rooms/action', { server: 'main', id: room.id, action: 'delete' });
    await page.click('#rooms button:has-text("+۱ روز")');
    await until(() => page.dialogs.some((d) => d.type === 'alert'), 'an alert for the refused extension');
    assert.equal(page.dialogs.find((d) => d.type === 'alert').message, 'room not found');
    // Every action reloads the table afterwards.
    await waitText(page, 'rooms', 'هنوز شبکه‌ای نساخته‌اید');

    const second = await client.api('POST', '/api/rooms', { name: 'second', capacity: 2, days: 1, trial: false });
    await reopenHost();
    await page.waitForSelector('#rooms td.acts');

    // Cancelling the delete confirmation sends nothing.
    const actions = [];
    const listen = (r) => { if (r.url().endsWith('/api/rooms/action')) actions.push(r.postData()); };
    page.on('request', listen);
    page.answer = false;
    const seen = page.dialogs.length;
    await page.click('#rooms button.d');
    await until(() => page.dialogs.length > seen, 'the delete confirmation');
    assert.equal(page.dialogs.at(-1).type, 'confirm');
    assert.match(page.dialogs.at(-1).message, /حذف/);
    // A request after the refusal would go out at once, before the next poll.
    await page.waitForResponse((r) => r.url().endsWith('/api/state'));
    assert.deepEqual(actions, []);
    assert.equal(await page.locator('#rooms td.acts').count(), 1);

    page.answer = true;
    await page.click('#rooms button.d');
    await waitText(page, 'rooms', 'هنوز شبکه‌ای نساخته‌اید');
    page.off('request', listen);
    assert.deepEqual(JSON.parse(actions[0]), { server: 'main', id: second.id, action: 'delete', days: 1 });
  });

  test('a contribution reports the new end date, a code without server id its error', async () => {
    const room = await client.api('POST', '/api/rooms', { name: 'friends', capacity: 2, days: 1, trial: false });
    await page.fill('#c_code', room.code);
    await page.fill('#c_days', '1');
    await page.click('text=افزودن روز');
    await waitChanged(page, 'cmsg', '');
    assert.equal(await cls(page, 'cmsg'), 'small ok');
    const rooms = await client.api('GET', '/api/rooms');
    const expires = rooms.find((r) => r.id === room.id).expires;
    assert.equal(await text(page, 'cmsg'), `انجام شد؛ اتاق تا ${faDate(expires, true)} فعال است.`);

    const code = room.code.slice(room.code.lastIndexOf('.') + 1);
    await page.fill('#c_code', code);
    await page.click('text=افزودن روز');
    await page.waitForFunction(() => document.getElementById('cmsg').className === 'small err');
    assert.equal(await text(page, 'cmsg'), 'the room code must look like serverid.XXXXX-XXXXX (server "" not found)');
  });

  test('the free trial creates a room of three and connects to it', { skip: CAN_CONNECT === true ? false : CAN_CONNECT }, async () => {
    await page.fill('#r_cap', '10');
    await page.fill('#r_name', 'trial night');
    const created = page.waitForRequest((r) => r.url().endsWith('/api/rooms') && r.method() === 'POST');
    const connected = page.waitForRequest((r) => r.url().endsWith('/api/connect'));
    await page.fill('#nick', '');
    await page.click('#trialbtn');
    const body = JSON.parse((await created).postData());
    assert.deepEqual(body, { name: 'trial night', capacity: 3, days: 1, trial: true });
    // An empty nickname field falls back to the account's user name.
    assert.equal(JSON.parse((await connected).postData()).nickname, 'alice');
    await page.waitForSelector('#v_on:not(.hide)', { timeout: 20000 });
    assert.ok(await page.isHidden('#m_host'));
    await waitText(page, 'c_room', 'trial night');
    await page.click('#members + button');
    await page.waitForSelector('#v_off:not(.hide)', { timeout: 10000 });
    await page.click('text=ساخت شبکهٔ جدید');
    await page.waitForSelector('#trialbtn.hide', { state: 'attached' });
    await page.fill('#r_cap', '5');
  });

  test('buying opens the payment page through the client; an empty count is sent as null', async () => {
    await page.mouse.click(8, 8);
    await page.click('header .gear');
    await page.fill('#buydays', '3');
    const buy = page.waitForRequest((r) => r.url().endsWith('/api/buy'));
    await page.click('#s_acct button:has-text("خرید")');
    assert.deepEqual(JSON.parse((await buy).postData()), { quorl_days: 3 });
    await waitText(page, 'smsg', 'صفحهٔ پرداخت در مرورگر باز شد؛ پس از پرداخت، موجودی خود را بررسی کنید.');
    assert.equal(await cls(page, 'smsg'), 'small mut');
    await until(() => client.opened().length > 0, 'the client to open the payment page');
    assert.equal(client.opened().length, 1);
    assert.ok(client.opened()[0].startsWith(`${svc.registry}/pay/`), client.opened()[0]);
    await screenshot(page, 'settings-account');

    await page.fill('#buydays', '');
    const empty = page.waitForRequest((r) => r.url().endsWith('/api/buy'));
    await page.click('#s_acct button:has-text("خرید")');
    assert.deepEqual(JSON.parse((await empty).postData()), { quorl_days: null });
    await page.waitForFunction(() => document.getElementById('smsg').className === 'small err');
    assert.match(await text(page, 'smsg'), /quorl_days/);
    assert.equal(client.opened().length, 1);
  });

  test('logging out closes the settings and brings the login form back', async () => {
    await page.click('text=خروج از حساب');
    await page.waitForSelector('#m_set.hide', { state: 'attached' });
    assert.ok(await page.$eval('#s_acct', (e) => e.classList.contains('hide')));
    await page.click('text=ساخت شبکهٔ جدید');
    assert.ok(await page.isVisible('#h_login'));
    assert.ok(await page.isHidden('#h_main'));
    assert.equal(client.configFile().token ?? '', '');
    // A later poll agrees: still logged out.
    await page.waitForResponse((r) => r.url().endsWith('/api/state'));
    assert.ok(await page.isVisible('#h_login'));
    assert.deepEqual(page.pageErrors, []);
    assert.equal(page.dialogs.filter((d) => d.type === 'alert').length, 1);
  });
});
