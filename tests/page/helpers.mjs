// Shared fixtures of the page tests: the real client and reference service as
// child processes, a tiny Node HTTP service for replies the reference service
// cannot give, and Debian's Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const BUILD_DIR = process.env.QUORLEN_BUILD_DIR || path.resolve(here, '../../build/release');
export const CLIENT_BIN = path.join(BUILD_DIR, 'src', 'quorlen');
export const REFSERVICE_BIN = path.join(BUILD_DIR, 'refservice', 'quorlen-refservice');
export const SCREENSHOTS = path.join(here, 'screenshots');

// Real connects create an adapter: only as root, and only inside the private
// network namespace that run.sh sets up.
export const CAN_CONNECT =
  process.getuid?.() === 0 && process.env.QUORLEN_PAGE_NETNS === '1' ? true : 'needs root inside a network namespace (run.sh)';

const START_TIMEOUT_MS = 15000;

export function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `quorlen-page-${tag}-`));
}

// Reads stdout lines until `done` returns true for one of them, bounded in time.
function readLines(child, what, done) {
  return new Promise((resolve, reject) => {
    const lines = [];
    const rl = readline.createInterface({ input: child.stdout });
    const fail = (why) => {
      clearTimeout(timer);
      rl.close();
      reject(new Error(`${what}: ${why}; output so far: ${JSON.stringify(lines)}`));
    };
    const timer = setTimeout(() => fail('no start line in time'), START_TIMEOUT_MS);
    child.once('exit', (code) => fail(`exited with ${code}`));
    rl.on('line', (line) => {
      lines.push(line);
      if (done(line, lines)) {
        clearTimeout(timer);
        child.removeAllListeners('exit');
        rl.close();
        child.stdout.resume();  // keep draining so the child never blocks on a full pipe
        resolve(lines);
      }
    });
  });
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

// The reference service: registry, room servers and data endpoints.
export async function startRefservice({ servers = 'main', accounts = [], rooms = [] } = {}) {
  const dir = tempDir('svc');
  const adminToken = crypto.randomBytes(16).toString('hex');
  const tokenFile = path.join(dir, 'admin-token');
  fs.writeFileSync(tokenFile, adminToken, { mode: 0o600 });
  const accountsFile = path.join(dir, 'accounts');
  fs.writeFileSync(accountsFile, accounts.join('\n') + '\n', { mode: 0o600 });
  const args = ['--print-ports', '--servers', servers, '--accounts-file', accountsFile, '--admin-token-file', tokenFile];
  for (const r of rooms) args.push('--room', r);
  const child = spawn(REFSERVICE_BIN, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = await readLines(child, 'quorlen-refservice', (l) => l === 'ready');
  const svc = { child, dir, adminToken, registry: '', admin: '', servers: {} };
  for (const l of lines) {
    const w = l.split(' ');
    if (w[0] === 'registry') svc.registry = w[1];
    else if (w[0] === 'admin') svc.admin = w[1];
    else if (w[0] === 'server') svc.servers[w[1]] = { api: w[3], data: w[5] };
  }
  svc.adminCall = async (what, query = '') => {
    const r = await fetch(`${svc.admin}/admin/${what}${query ? '?' + query : ''}`, {
      method: 'POST', headers: { Authorization: `Bearer ${adminToken}` },
    });
    if (!r.ok) throw new Error(`admin ${what}: ${r.status} ${await r.text()}`);
    return r.json();
  };
  svc.stop = async () => {
    await stopChild(child);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return svc;
}

// The client program, with its own configuration folder and an xdg-open
// stand-in that records what the client asked to open.
export async function startClient(registry) {
  const dir = tempDir('client');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const opened = path.join(dir, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const env = { ...process.env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), PATH: `${bin}:${process.env.PATH}` };
  delete env.SUDO_USER;
  const child = spawn(CLIENT_BIN, ['-no-browser', '-listen', '127.0.0.1:0', '-registry', registry], {
    env, stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = await readLines(child, 'quorlen', (l) => l.startsWith('Quorlen GUI: '));
  const m = /^Quorlen GUI: (http:\/\/[^/]+)\/#(\S+)$/.exec(lines.at(-1));
  if (!m) throw new Error(`unexpected start line ${lines.at(-1)}`);
  const client = { child, dir, origin: m[1], token: m[2], pageUrl: `${m[1]}/#${m[2]}` };
  client.opened = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
  client.configFile = () => JSON.parse(fs.readFileSync(path.join(dir, 'config', 'quorlen', 'config.json'), 'utf8'));
  // Test set-up straight through the control API.
  client.api = async (method, p, body) => {
    const r = await fetch(client.origin + p, {
      method, headers: { 'X-Token': client.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await r.json();
    if (!r.ok) throw new Error(`${method} ${p}: ${r.status} ${JSON.stringify(data)}`);
    return data;
  };
  client.stop = async () => {
    await stopChild(child);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return client;
}

// A loopback HTTP service answering from a table of handlers keyed by
// "METHOD /path"; every request is recorded.
export async function startFakeService(handlers) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', async () => {
      const url = new URL(req.url, 'http://x');
      requests.push({ method: req.method, path: url.pathname, query: url.search, body, auth: req.headers.authorization });
      const h = handlers[`${req.method} ${url.pathname}`];
      const [status, reply] = h ? await h({ url, body, req }) : [404, { error: 'not found' }];
      const text = typeof reply === 'string' ? reply : JSON.stringify(reply);
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base, requests, port: server.address().port,
    stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

export async function launchBrowser() {
  const profile = tempDir('chromium');
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 900, height: 1100 },
  });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write']);
  return {
    ctx,
    close: async () => {
      await ctx.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page and records every browser dialog (alert, confirm) it raises;
// `answer` decides confirmations.
export async function openPage(browser, url) {
  const page = await browser.ctx.newPage();
  const dialogs = [];
  page.answer = true;
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && !page.answer) await d.dismiss();
    else await d.accept();
  });
  page.dialogs = dialogs;
  page.pageErrors = [];
  page.on('pageerror', (e) => page.pageErrors.push(e.message));
  await page.goto(url);
  return page;
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

// Persian digits as the page writes them with the fa-IR locale.
export function faDigits(s) {
  return String(s).replace(/[0-9]/g, (d) => '۰۱۲۳۴۵۶۷۸۹'[d]);
}

// Waits, bounded, for a condition that no browser event announces.
export async function until(cond, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
