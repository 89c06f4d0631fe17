// vortan-host panel in a real browser: Debian's Chromium, headless, driven
// by playwright-core (which downloads no browser of its own), against the
// virtual card of the example configuration, whose loopback wiring makes
// DI n follow DO n and AI2/AI4 follow D/A 0/1.
//
// Environment: VORTAN_HOST (the program), VORTAN_EXAMPLE_CONFIG, and
// VORTAN_CHROMIUM (default /usr/bin/chromium); VORTAN_SCREENSHOTS, a folder
// for the screenshots the tests take.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';

const HOST = process.env.VORTAN_HOST;
const CONFIG = process.env.VORTAN_EXAMPLE_CONFIG;
const BROWSER = process.env.VORTAN_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.VORTAN_SCREENSHOTS || os.tmpdir();
assert.ok(HOST && CONFIG, 'VORTAN_HOST and VORTAN_EXAMPLE_CONFIG must be set');

// Waits are generous upper bounds for a loaded machine; nothing is timed.
const WAIT = 20000;

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A configuration: the example with some keys changed ({"Section.Key": value}).
function config(changes = {}) {
  let text = fs.readFileSync(CONFIG, 'utf8');
  for (const [k, v] of Object.entries(changes)) {
    const [section, key] = k.split('.');
    const re = new RegExp('(\\[' + section + '\\][^\\[]*?^)' + key + '\\s*=.*$', 'm');
    if (re.test(text)) text = text.replace(re, '$1' + key + ' = ' + v);
    else text = text.replace('[' + section + ']', '[' + section + ']\n' + key + ' = ' + v);
  }
  const file = path.join(tempDir('vortan-cfg-'), 'vortan.ini');
  fs.writeFileSync(file, text);
  return file;
}

// Starts vortan-host and waits for the panel's start-up line.
async function startHost(args, {cfg = CONFIG, before = []} = {}) {
  const dir = tempDir('vortan-panel-');
  const cardLog = path.join(dir, 'card.log');
  const argv = ['--config', cfg, '--card-log', cardLog, ...before, ...args];
  const child = spawn(HOST, argv, {stdio: ['ignore', 'pipe', 'pipe']});
  const host = {child, cardLog, out: '', err: '', exited: null};
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { host.out += d; });
  child.stderr.on('data', (d) => { host.err += d; });
  // 'close', not 'exit': it comes once the program's output has been read
  // to its end, so that its last lines are in host.out and host.err.
  host.done = new Promise((resolve) => child.on('close', (code, signal) => {
    host.exited = {code, signal};
    resolve(host.exited);
  }));
  const deadline = Date.now() + WAIT;
  for (;;) {
    const m = host.out.match(/panel on (http:\/\/\S+)/);
    if (m) {
      host.url = m[1];
      host.base = new URL(host.url).origin;
      break;
    }
    if (host.exited || Date.now() > deadline) {
      throw new Error('no panel start-up line; out:\n' + host.out + '\nerr:\n' + host.err);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return host;
}

async function stopHost(host) {
  if (!host.exited) {
    host.child.kill('SIGINT');
    const t = setTimeout(() => host.child.kill('SIGKILL'), WAIT);
    await host.done;
    clearTimeout(t);
  }
}

function cardLog(host) {
  return fs.existsSync(host.cardLog) ? fs.readFileSync(host.cardLog, 'utf8') : '';
}

// A plain HTTP request from outside the browser.
function request(url, {method = 'GET', headers = {}, body} = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {method, headers}, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body: data}));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function state(host) {
  const r = await request(host.base + '/api/state');
  assert.equal(r.status, 200, r.body);
  return JSON.parse(r.body);
}

async function tokenOf(host) {
  const r = await request(host.base + '/');
  const m = r.body.match(/name="vortan-token" content="([0-9a-f]+)"/);
  assert.ok(m, 'the page carries its token');
  return m[1];
}

async function withBrowser(fn) {
  const profile = tempDir('vortan-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: BROWSER,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: {width: 1280, height: 1100},
  });
  try {
    return await fn(context);
  } finally {
    await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

async function openPanel(context, host, url = host.url) {
  const page = await context.newPage();
  page.on('pageerror', (e) => { throw e; });
  await page.goto(url);
  await page.waitForFunction(() => window.vortanPanel && window.vortanPanel.state &&
                                   window.vortanPanel.state.points.DI.sampled, null, {timeout: WAIT});
  return page;
}

async function until(what, fn) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('gave up waiting: ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('do3_lights_di3: switching DO3 on lights DI3 and reaches the card', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0']);
  try {
    await withBrowser(async (context) => {
      const page = await openPanel(context, host);
      assert.equal(await page.locator('#di-3').getAttribute('class'), 'led');
      // The monitor trace of every frame but reads: the write's frames,
      // decoded, in the page's list.
      await page.selectOption('#monitor', '1');
      await until('monitor 1 set', async () =>
        (await page.evaluate(() => window.vortanPanel.state.monitor)) === 1);
      await page.click('#do-3');
      await page.waitForSelector('#di-3.led.on', {timeout: WAIT});
      await page.waitForSelector('#do-3.switch.on[aria-pressed="true"]', {timeout: WAIT});
      // Only DI3 lit, as the loopback wiring has it.
      const lit = await page.$$eval('.led.on', (els) => els.map((e) => e.id));
      assert.deepEqual(lit, ['di-3']);
      assert.match(cardLog(host), /^DO 0x0008$/m);
      const s = await state(host);
      assert.equal(s.points.DO.words[0], 8);
      const trace = await page.evaluate(() => window.vortanPanel.trace.join('\n'));
      assert.match(trace, /"DIGITAL OUTPUT: Write Request " \[44 4F 02 00 03 01 00 01\] write DO address 3 count 1 value 1/);
      assert.match(trace, /"Receive" \[6F 6B\] reply ok/);
      assert.doesNotMatch(trace, /Read Request/);
      // The channel's statistics are shown.
      assert.ok(await page.locator('#stats tbody tr').count() >= 3);
      // And off again.
      await page.click('#do-3');
      await page.waitForSelector('#di-3.led:not(.on)', {timeout: WAIT});
      assert.match(cardLog(host), /^DO 0x0000$/m);
    });
  } finally {
    await stopHost(host);
  }
  assert.match(host.out, /panel: write DO3 <- 1 from 127\.0\.0\.1: ok/);
});

test('ao0_slider_moves_ai2: the D/A 0 slider at 2048 brings AI2 to 3072 within the wiring tolerance', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0']);
  try {
    await withBrowser(async (context) => {
      const page = await openPanel(context, host);
      await page.locator('#ao-slider-0').fill('2048');
      assert.equal(await page.inputValue('#ao-value-0'), '2048');
      await until('AO0 read back as 2048', async () =>
        (await page.evaluate(() => window.vortanPanel.state.points.AO.words[0])) === 2048);
      // 2048 of 4095 is 2.5006 V; AI2 (+-5 V) gives floor((2.5006 + 5) / 10 * 4096) = 3072.
      const ai2 = await until('AI2 near 3072', async () => {
        const v = await page.evaluate(() => window.vortanPanel.state.points.AI.words[2]);
        return Math.abs(v - 3072) <= 8 ? v : 0;
      });
      assert.ok(Math.abs(ai2 - 3072) <= 8, 'AI2 ' + ai2);
      const shown = Number(await page.textContent('#ai-count-2'));
      assert.ok(Math.abs(shown - 3072) <= 8, 'AI2 shown as ' + shown);
      assert.match(cardLog(host), /^AO0 2048$/m);
      // The number field writes too.
      await page.fill('#ao-value-1', '4095');
      await page.click('#ao-set-1');
      await until('AI4 near 4095', async () =>
        (await page.evaluate(() => window.vortanPanel.state.points.AI.words[4])) >= 4095 - 8);
      assert.match(cardLog(host), /^AO1 4095$/m);
    });
  } finally {
    await stopHost(host);
  }
});

// The pixels of a PNG that are neither white nor grey (the traces), counted
// in a blank page of the same browser.
async function colouredPixels(context, png) {
  const page = await context.newPage();
  const n = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let coloured = 0;
    for (let i = 0; i < d.length; i += 4) {
      const [r, gr, b] = [d[i], d[i + 1], d[i + 2]];
      if (Math.max(r, gr, b) - Math.min(r, gr, b) > 40) ++coloured;
    }
    return coloured;
  }, png.toString('base64'));
  await page.close();
  return n;
}

test('chart_shows_the_ai0_sine: the chart of AI0 shows the 4 V sine, exports it, and pauses', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0', '--rate', '20']);
  try {
    await withBrowser(async (context) => {
      const page = await openPanel(context, host);
      // Only AI0 on the chart, a 5 s window: more than two periods of 2 s.
      await page.uncheck('#ai-show-3');
      await page.check('#ai-show-0');
      await until('a full window of samples', async () => page.evaluate(() => {
        const s = window.vortanPanel.samples;
        return s.length > 2 && s[s.length - 1].t - s[0].t > 5000;
      }));
      // Paused, the chart keeps its window while samples go on coming.
      await page.click('#pause');
      const [shown, csv, times] = await page.evaluate(() => [
        window.vortanPanel.shown().map((s) => s.v[0]), window.vortanPanel.csv(),
        window.vortanPanel.shown().map((s) => s.t)]);
      const max = Math.max(...shown), min = Math.min(...shown);
      // A 4 V sine sampled 20 times a second over 2.5 periods: its peaks
      // within 0.2 V, and values never beyond the amplitude plus a count.
      assert.ok(max > 3.8 && max <= 4.01, 'max ' + max);
      assert.ok(min < -3.8 && min >= -4.01, 'min ' + min);
      // The page's CSV export holds what the chart shows.
      const lines = csv.trim().split('\n');
      assert.equal(lines[0], 'time_ms,AI0_V');
      assert.equal(lines.length - 1, shown.length);
      lines.slice(1).forEach((l, i) => {
        const [t, v] = l.split(',').map(Number);
        assert.ok(Math.abs(t - times[i]) < 0.1 && Math.abs(v - shown[i]) < 1e-4, l);
      });
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
      const text = fs.readFileSync(await download.path(), 'utf8');
      assert.equal(text, csv);
      await until('more samples', async () => page.evaluate((n) =>
        window.vortanPanel.samples[window.vortanPanel.samples.length - 1].t > n, times[times.length - 1]));
      const after = await page.evaluate(() => window.vortanPanel.shown().map((s) => s.t));
      assert.deepEqual(after, times);
      await page.click('#pause');
      // A screenshot of the chart is not blank: the trace is drawn in colour.
      const chart = await page.locator('#chart').screenshot({path: path.join(SHOTS, 'panel-chart.png')});
      assert.ok(await colouredPixels(context, chart) > 500, 'the chart has a trace');
      // The whole page, as the README shows it: AI3's ramp on the chart
      // too, and DO3 on.
      await page.check('#ai-show-3');
      await page.click('#do-3');
      await page.waitForSelector('#di-3.led.on', {timeout: WAIT});
      const n = await page.evaluate(() => window.vortanPanel.samples.length);
      await until('the chart redrawn', async () => page.evaluate((k) =>
        window.vortanPanel.samples.length > k + 10, n));
      await page.screenshot({path: path.join(SHOTS, 'panel.png'), fullPage: false});
    });
  } finally {
    await stopHost(host);
  }
});

test('paused_chart_keeps_its_window: a pause longer than the samples kept loses nothing the chart shows', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0', '--rate', '20']);
  try {
    await withBrowser(async (context) => {
      const page = await openPanel(context, host);
      // Samples kept for 3 s instead of 60, so that a pause outlasts them
      // in a few seconds; a 1 s window.
      await page.evaluate(() => { window.vortanPanel.keepMs = 3000; });
      await page.selectOption('#window', '1');
      await page.check('#ai-show-0');
      // A full window, with more than a few samples in it (a loaded machine
      // may sample slower than asked).
      await until('a full window of samples', async () => page.evaluate(() => {
        const s = window.vortanPanel.samples;
        return s.length > 2 && s[s.length - 1].t - s[0].t > 1000 && window.vortanPanel.shown().length > 5;
      }));
      await page.click('#pause');
      const [times, csv] = await page.evaluate(() => [
        window.vortanPanel.shown().map((x) => x.t), window.vortanPanel.csv()]);
      assert.ok(times.length > 5, 'samples shown: ' + times.length);
      // Samples go on coming for longer than they are kept.
      await until('samples past the time kept', async () => page.evaluate((end) => {
        const s = window.vortanPanel.samples;
        return s[s.length - 1].t > end + 4000;
      }, times[times.length - 1]));
      const [after, csvAfter] = await page.evaluate(() => [
        window.vortanPanel.shown().map((x) => x.t), window.vortanPanel.csv()]);
      assert.deepEqual(after, times);
      assert.equal(csvAfter, csv);
      // Resumed, the chart shows the newest samples, and memory is bounded
      // again once the next sample comes.
      await page.click('#pause');
      const newest = await page.evaluate(() => window.vortanPanel.samples[window.vortanPanel.samples.length - 1].t);
      await until('a sample after the resume', async () => page.evaluate((n) =>
        window.vortanPanel.samples[window.vortanPanel.samples.length - 1].t > n, newest));
      const [first, last, shownLast] = await page.evaluate(() => {
        const p = window.vortanPanel, sh = p.shown();
        return [p.samples[0].t, p.samples[p.samples.length - 1].t, sh[sh.length - 1].t];
      });
      assert.ok(last - first <= 3000, 'kept ' + (last - first) + ' ms');
      assert.equal(shownLast, last);
    });
  } finally {
    await stopHost(host);
  }
});

test('counter_load_and_statistics_reset: the page loads the counter and resets the statistics', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0', '--rate', '20']);
  try {
    await withBrowser(async (context) => {
      const page = await openPanel(context, host);
      await page.fill('#cn-load', '1234');
      await page.click('#cn-set');
      await until('the counter load on the card', async () => /^CN 1234$/m.test(cardLog(host)));
    });
  } finally {
    await stopHost(host);
  }
  assert.match(host.out, /panel: write CN0 <- 1234 from 127\.0\.0\.1: ok/);

  // A converter that never ends a conversion makes retries to count; after
  // the reset the count starts again from 0.
  const cfg = config({'VirtualCard.ConversionPolls': '1000'});
  const failing = await startHost(['panel', '--listen', '127.0.0.1:0'], {cfg});
  try {
    await withBrowser(async (context) => {
      const page = await openPanel(context, failing);
      const retries = async () => (await state(failing)).stats.find((x) => x.index === 1).value;
      await until('retries counted', async () => (await retries()) >= 6);
      const before = await retries();
      await page.click('#stats-reset');
      await until('the statistics reset', async () => (await retries()) < before);
      await page.waitForFunction((b) => {
        const row = [...document.querySelectorAll('#stats tbody tr')].find((r) => r.cells[0].textContent === '1');
        return row && Number(row.cells[3].textContent) < b;
      }, before, {timeout: WAIT});
    });
  } finally {
    await stopHost(failing);
  }
});

test('selftest_button_34_pass: the self-test button ends with 34 PASS, each step shown', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0']);
  try {
    await withBrowser(async (context) => {
      const page = await openPanel(context, host);
      await page.click('#selftest');
      await page.waitForFunction(() => window.vortanPanel.selfTestEnd !== undefined, null, {timeout: 60000});
      const end = await page.evaluate(() => window.vortanPanel.selfTestEnd);
      assert.deepEqual([end.steps, end.failed, end.skipped, end.ok], [34, 0, 0, true]);
      assert.match(await page.textContent('#selftest-result'), /34 steps, 34 PASS, 0 FAIL/);
      assert.equal(await page.locator('#selftest-steps li.pass').count(), 34);
      assert.equal(await page.locator('#selftest-steps li.fail').count(), 0);
      // Sampling goes on afterwards, with the outputs left at 0.
      const cycles = (await state(host)).cycles;
      await until('sampling again', async () => (await state(host)).cycles > cycles + 2);
      assert.equal((await state(host)).points.DO.words[0], 0);
    });
  } finally {
    await stopHost(host);
  }
  assert.match(host.out, /selftest: 34 steps, 34 PASS, 0 FAIL, 0 skipped; outputs left at 0/);
});

test('two_pages_one_sampling_loop: two pages see the same samples from one sampling loop', async () => {
  // The monitor trace of every frame, from the start: every DI read the
  // card gets is in the output.
  const host = await startHost(['panel', '--listen', '127.0.0.1:0'], {before: ['-c', 'monitor 0']});
  let seen;
  try {
    await withBrowser(async (context) => {
      const a = await openPanel(context, host);
      const b = await openPanel(context, host);
      const collect = () => {
        window.vortanSeen = [];
        const es = new EventSource('/events');
        es.addEventListener('state', (e) => {
          const s = JSON.parse(e.data);
          if (s.points.AI.ok) window.vortanSeen.push([s.points.AI.at, s.points.AI.words[0]]);
        });
      };
      await a.evaluate(collect);
      await b.evaluate(collect);
      await until('both pages have 20 samples', async () =>
        (await a.evaluate(() => window.vortanSeen.length)) > 20 &&
        (await b.evaluate(() => window.vortanSeen.length)) > 20);
      const sa = await a.evaluate(() => window.vortanSeen);
      const sb = await b.evaluate(() => window.vortanSeen);
      // The same sample instants with the same values on both pages.
      const mapB = new Map(sb.map(([t, v]) => [t, v]));
      const common = sa.filter(([t]) => mapB.has(t));
      assert.ok(common.length >= 15, 'common samples: ' + common.length);
      for (const [t, v] of common) assert.equal(mapB.get(t), v, 'at ' + t);
      const s = await state(host);
      assert.ok(s.viewers >= 4, 'viewers ' + s.viewers);
    });
  } finally {
    await stopHost(host);
  }
  // One loop: the card got exactly one DI read per sampling cycle, whatever
  // the number of viewers, and five requests per cycle in all.
  const m = host.out.match(/panel ended: (\d+) sampling cycles, (\d+) module requests/);
  assert.ok(m, host.out.slice(-2000));
  const cycles = Number(m[1]), requests = Number(m[2]);
  const diReads = host.out.split('\n').filter((l) => l.includes('"DIGITAL INPUT Read Request "')).length;
  assert.equal(diReads, cycles);
  assert.equal(requests, 5 * cycles);
});

test('failed_point_shows_its_error: a failed point shows its error, never a stale value', async () => {
  // An A/D converter that never ends a conversion.
  const cfg = config({'VirtualCard.ConversionPolls': '1000'});
  const host = await startHost(['panel', '--listen', '127.0.0.1:0'], {cfg});
  try {
    await withBrowser(async (context) => {
      const page = await openPanel(context, host);
      await page.waitForSelector('#ai-error:not([hidden])', {timeout: 60000});
      const text = await page.textContent('#ai-error');
      assert.match(text, /read AI: driver error \d+ \(.+\)/);
      const s = await page.evaluate(() => window.vortanPanel.state.points.AI);
      assert.equal(s.ok, false);
      assert.equal(s.words, null);
      for (let i = 0; i < 16; ++i) {
        assert.equal(await page.textContent('#ai-count-' + i), '—');
        assert.equal(await page.textContent('#ai-volts-' + i), 'error');
        assert.match(await page.getAttribute('#ai-row-' + i, 'class'), /stale/);
      }
      // The chart gets a gap, not an old value.
      const last = await page.evaluate(() => window.vortanPanel.samples.at(-1));
      assert.equal(last.v, null);
      // The other points are still live.
      assert.equal(await page.isHidden('#di-error'), true);
      assert.equal(await page.evaluate(() => window.vortanPanel.state.points.DI.ok), true);
      const errors = await page.evaluate(() => window.vortanPanel.errors.join('\n'));
      assert.match(errors, /read AI: driver error/);
    });
  } finally {
    await stopHost(host);
  }
});

test('token_and_cross_origin_writes: on a network address the token is required; a cross-origin write is refused', async () => {
  // Listening on every address, reached through loopback: the panel counts
  // as reachable from the network.
  const host = await startHost(['panel', '--listen', '0.0.0.0:0']);
  const port = new URL(host.url).port;
  const token = new URL(host.url).searchParams.get('token');
  assert.match(token, /^[0-9a-f]{32}$/);
  assert.match(host.out, /reachable from the network: the token in the address is required/);
  const base = 'http://127.0.0.1:' + port;
  // An attacker's page on another origin: another service of the same
  // host name, on another port. What it is sent is kept.
  const seen = [];
  const evil = http.createServer((req, res) => {
    seen.push(JSON.stringify(req.headers) + ' ' + req.url);
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>evil</title><form id="f" method="POST" enctype="text/plain" action="' + base +
            '/api/write"><input name=\'{"type":"DO","address":5,"value":1,"x":"\' value=\'"}\'></form>');
  });
  await new Promise((r) => evil.listen(0, '127.0.0.1', r));
  const evilUrl = 'http://127.0.0.1:' + evil.address().port + '/';
  try {
    for (const p of ['/', '/panel.js', '/events', '/api/state']) {
      assert.equal((await request(base + p)).status, 403, p);
      assert.equal((await request(base + p + '?token=' + 'f'.repeat(32))).status, 403, p);
    }
    await withBrowser(async (context) => {
      const blocked = await context.newPage();
      const r = await blocked.goto(base + '/');
      assert.equal(r.status(), 403);
      assert.match(await blocked.textContent('body'), /token/);
      // With the token the page opens and is live; the token stays in the
      // page's own address and its requests, never in a cookie.
      const page = await openPanel(context, host, base + '/?token=' + token);
      await page.click('#do-2');
      await page.waitForSelector('#di-2.led.on', {timeout: WAIT});

      // Another origin's page: a form post and fetches, with and without
      // the token, change nothing.
      const attacker = await context.newPage();
      await attacker.goto(evilUrl);
      const results = await attacker.evaluate(async ([target, tok]) => {
        const out = [];
        const tries = [
          {mode: 'no-cors', method: 'POST', body: '{"type":"DO","address":6,"value":1}',
           headers: {'Content-Type': 'text/plain'}},
          {method: 'POST', body: '{"type":"DO","address":7,"value":1}',
           headers: {'Content-Type': 'application/json', 'X-Vortan-Token': tok}},
          {method: 'POST', credentials: 'include', body: '{"type":"DO","address":8,"value":1}',
           headers: {'X-Vortan-Token': tok}},
        ];
        for (const t of tries) {
          try {
            const r = await fetch(target + '/api/write', t);
            out.push(r.type === 'opaque' ? 'opaque' : r.status);
          } catch (e) {
            out.push('blocked');
          }
        }
        return out;
      }, [base, token]);
      assert.equal(results[1], 'blocked');
      // The other service of this host name was sent nothing of the token.
      await attacker.goto(evilUrl + 'again');
      assert.ok(seen.length >= 2);
      for (const s of seen) assert.ok(!s.includes(token), s);
      assert.deepEqual(await context.cookies(), []);
      await Promise.all([attacker.waitForNavigation().catch(() => {}),
                         attacker.evaluate(() => document.getElementById('f').submit()).catch(() => {})]);
      // Nothing but DO2 was ever written.
      const s = await page.evaluate(() => window.vortanPanel.state);
      assert.equal(s.points.DO.words[0], 1 << 2, JSON.stringify(results));
    });
    // Writes from outside a browser: a foreign Origin, or no token, refused.
    const write = (headers) => request(base + '/api/write', {
      method: 'POST', body: '{"type":"DO","address":9,"value":1}',
      headers: {'Content-Type': 'application/json', ...headers}});
    assert.equal((await write({'X-Vortan-Token': token, Origin: 'http://evil.example'})).status, 403);
    assert.equal((await write({'X-Vortan-Token': token, 'Sec-Fetch-Site': 'cross-site'})).status, 403);
    assert.equal((await write({Cookie: 'vortan_panel_' + port + '=' + token})).status, 403);
    assert.equal((await write({'X-Vortan-Token': token.replace(/.$/, (c) => (c === '0' ? '1' : '0'))})).status, 403);
    assert.equal((await write({'X-Vortan-Token': token})).status, 200);
  } finally {
    evil.close();
    await stopHost(host);
  }
  const writes = cardLog(host).split('\n').filter((l) => l.startsWith('DO ') && l !== 'DO 0x0000');
  assert.deepEqual([...new Set(writes)], ['DO 0x0004', 'DO 0x0204']);
});

test('loopback_refuses_other_host_names: on loopback a page reached through another name is refused (DNS rebinding); bad requests get their reason', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0']);
  try {
    const port = new URL(host.url).port;
    const r = await request(host.base + '/', {headers: {Host: 'rebind.example:' + port}});
    assert.equal(r.status, 403);
    const ok = await request(host.base + '/', {headers: {Host: 'localhost:' + port}});
    assert.equal(ok.status, 200);
    assert.match(ok.headers['content-security-policy'], /default-src 'none'/);
    const token = await tokenOf(host);
    const w = await request(host.base + '/api/write', {
      method: 'POST', body: '{"type":"DO","address":1,"value":1}',
      headers: {'Content-Type': 'application/json', 'X-Vortan-Token': token, Host: 'rebind.example:' + port}});
    assert.equal(w.status, 403);
    // Bad requests get a clear reason and write nothing.
    const post = (p, body) => request(host.base + p, {method: 'POST', body,
      headers: {'Content-Type': 'application/json', 'X-Vortan-Token': token}});
    const refused = [
      ['/api/write', '{"type":"DO","address":16,"value":1}', 409, /DO16 is not a point of this card: DO0 \.\. DO15/],
      ['/api/write', '{"type":"AO","address":0,"value":4096}', 409, /from 0 to 4095/],
      ['/api/write', '{"type":"CN","address":1,"value":5}', 409, /CN1 is not a point of this card/],
      ['/api/write', '{"type":"DI","address":0,"value":1}', 409, /only DO, AO and CN are written/],
      ['/api/write', '{"type":"DO","address":-1,"value":1}', 400, /out of range/],
      ['/api/write', '{"type":"DO","address":"3","value":1}', 400, /a write is/],
      ['/api/write', 'DO 3 on', 400, /JSON object/],
      ['/api/rate', '{"hz":1000}', 409, /0\.5 to 50/],
      ['/api/rate', '{"hz":0.1}', 409, /0\.5 to 50/],
      ['/api/monitor', '{"mode":3}', 409, /0, 1, 2 or off/],
    ];
    for (const [p, body, status, why] of refused) {
      const r = await post(p, body);
      assert.equal(r.status, status, body + ': ' + r.body);
      assert.match(JSON.parse(r.body).error, why, body);
    }
    const rate = await post('/api/rate', '{"hz":25}');
    assert.equal(rate.status, 200, rate.body);
    assert.equal((await state(host)).rateHz, 25);
  } finally {
    await stopHost(host);
  }
  // Only what start-up puts on the outputs reached the card.
  const lines = cardLog(host).split('\n').filter((l) => l !== '');
  assert.ok(lines.every((l) => /^(DO 0x0000|AO[01] 0|CN 32767)$/.test(l)), lines.join('\n'));
});

test('read_only_refuses_writes: --read-only shows everything and refuses every write', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0', '--read-only']);
  try {
    const token = await tokenOf(host);
    await withBrowser(async (context) => {
      const page = await openPanel(context, host);
      await page.waitForSelector('#readonly:not([hidden])');
      assert.equal(await page.isDisabled('#do-3'), true);
      assert.equal(await page.isDisabled('#rate-set'), true);
      assert.equal(await page.isDisabled('#monitor'), true);
      assert.equal(await page.isVisible('#selftest'), false);
      assert.equal(await page.isVisible('#ao-set-0'), false);
      // The values are live all the same.
      await page.waitForFunction(() => window.vortanPanel.state.points.AI.ok, null, {timeout: WAIT});
      // The page's own write, forced: refused.
      const r = await page.evaluate(() => window.vortanPanel.write('DO', 3, 1));
      assert.equal(r.ok, false);
      assert.match(r.error, /read-only/);
    });
    // Nothing a read-only viewer sends changes what the card or the other
    // viewers see: the sampling rate and the monitor mode included.
    const before = await state(host);
    for (const [p, body] of [['/api/write', '{"type":"AO","address":0,"value":100}'],
                             ['/api/selftest', '{}'], ['/api/stats/reset', '{}'],
                             ['/api/rate', '{"hz":0.5}'], ['/api/monitor', '{"mode":"off"}'],
                             ['/api/monitor', '{"mode":0}']]) {
      const r = await request(host.base + p, {method: 'POST', body,
        headers: {'Content-Type': 'application/json', 'X-Vortan-Token': token}});
      assert.equal(r.status, 403, p + ' ' + body);
    }
    const after = await state(host);
    assert.equal(after.rateHz, before.rateHz);
    assert.equal(after.monitor, before.monitor);
  } finally {
    await stopHost(host);
  }
  // Only what start-up puts on the outputs.
  const lines = cardLog(host).split('\n').filter((l) => l !== '');
  assert.ok(lines.every((l) => /^(DO 0x0000|AO[01] 0|CN 32767)$/.test(l)), lines.join('\n'));
});

test('ctrl_c_closes_the_channel: Ctrl-C ends the panel with the channel closed, a page still open', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0']);
  await withBrowser(async (context) => {
    const page = await openPanel(context, host);
    host.child.kill('SIGINT');
    const exit = await host.done;
    assert.equal(exit.signal, 'SIGINT');
    await page.waitForSelector('#conn.down', {timeout: WAIT});
  });
  assert.match(host.out, /panel ended: \d+ sampling cycles/);
  assert.match(host.out, /channel CH1 closed\n/);
  assert.match(host.err, /ended by Ctrl-C/);
  // Nothing listens any more.
  await assert.rejects(request(host.base + '/api/state'));
  // SIGTERM and SIGHUP end it the same way, each named.
  for (const sig of ['SIGTERM', 'SIGHUP']) {
    const other = await startHost(['panel', '--listen', '127.0.0.1:0']);
    other.child.kill(sig);
    const end = await other.done;
    assert.equal(end.signal, sig);
    assert.match(other.out, /panel ended: \d+ sampling cycles/);
    assert.match(other.out, /channel CH1 closed\n/);
    assert.match(other.err, new RegExp('ended by ' + sig));
  }
});

test('serve_with_panel: serve --panel shows what a Modbus client writes, and refuses the self-test', async () => {
  const host = await startHost(['serve', '--listen', '127.0.0.1:0', '--panel-listen', '127.0.0.1:0']);
  try {
    const port = Number(await until('the Modbus port', async () => {
      const m = host.out.match(/serving Modbus TCP on 127\.0\.0\.1:(\d+)/);
      return m ? m[1] : null;
    }));
    await withBrowser(async (context) => {
      const page = await openPanel(context, host);
      // Write Single Coil 4 on, as SCADA would.
      const net = await import('node:net');
      await new Promise((resolve, reject) => {
        const s = net.connect(port, '127.0.0.1', () => {
          s.write(Buffer.from([0, 1, 0, 0, 0, 6, 1, 5, 0, 4, 0xff, 0]));
        });
        s.on('data', () => { s.end(); resolve(); });
        s.on('error', reject);
      });
      await page.waitForSelector('#di-4.led.on', {timeout: WAIT});
      await page.waitForSelector('#do-4.switch.on', {timeout: WAIT});
      assert.equal(await page.isDisabled('#selftest'), true);
      const r = await page.evaluate(() => fetch('/api/selftest', {method: 'POST',
        headers: {'X-Vortan-Token': document.querySelector('meta[name="vortan-token"]').content}}).then((x) => x.json()));
      assert.match(r.error, /does not run beside the Modbus gateway/);
    });
  } finally {
    await stopHost(host);
  }
  assert.match(host.out, /serving ended by Ctrl-C: /);
  assert.match(host.out, /panel ended: /);
  assert.match(host.out, /channel CH1 closed/);
});

test('bad_options_end_before_the_card_is_touched: a bad rate or address, or a port taken', async () => {
  const run = (args) => new Promise((resolve) => {
    const child = spawn(HOST, ['--config', CONFIG, ...args], {stdio: ['ignore', 'pipe', 'pipe']});
    let out = '', err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (code) => resolve({code, out, err}));
  });
  for (const [args, why] of [[['panel', '--rate', 'abc'], /'abc' is not a rate from 0\.5 to 50/],
                             [['panel', '--rate', '60'], /'60' is not a rate/],
                             [['panel', '--listen', 'nope'], /'nope' is not ADDRESS:PORT/],
                             [['panel', '--listen', '127.0.0.1:70000'], /not a port/],
                             [['serve', '--listen', '127.0.0.1:0', '--panel-listen', 'nope'],
                              /'nope' is not ADDRESS:PORT/]]) {
    const r = await run(args);
    assert.equal(r.code, 2, args.join(' '));
    assert.match(r.err, why);
    assert.match(r.err, /the driver was not started/);
    assert.doesNotMatch(r.out, /driver: Vortan/);
  }
  // A port already taken: a configuration error found before the card is
  // brought up, naming the panel.
  const blocker = http.createServer(() => {});
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  try {
    const r = await run(['panel', '--listen', '127.0.0.1:' + blocker.address().port]);
    assert.equal(r.code, 2);
    assert.match(r.err, /panel: the panel cannot listen on 127\.0\.0\.1:\d+: Address already in use/);
    assert.match(r.err, /the driver was not started/);
    assert.doesNotMatch(r.out, /driver: Vortan/);
  } finally {
    blocker.close();
  }
});

test('page_after_the_end_shows_nothing_current: once the program is gone the page shows no value as current and sets nothing', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0']);
  await withBrowser(async (context) => {
    const page = await openPanel(context, host);
    await page.waitForFunction(() => window.vortanPanel.state.points.AO.ok && window.vortanPanel.state.stats.length,
                               null, {timeout: WAIT});
    assert.equal(await page.isDisabled('#ao-set-0'), false);
    host.child.kill('SIGTERM');
    await host.done;
    await page.waitForSelector('#conn.down', {timeout: WAIT});
    const shown = await page.evaluate(() => ({
      words: document.getElementById('di-word').textContent + document.getElementById('do-word').textContent,
      ao: [0, 1].map((c) => document.getElementById('ao-read-' + c).textContent),
      cn: document.getElementById('cn-value').textContent,
      stats: document.getElementById('stats').classList.contains('stale'),
      cycle: document.getElementById('cycle').textContent,
    }));
    assert.deepEqual(shown, {words: '', ao: ['—', '—'], cn: '—', stats: true, cycle: 'not current'});
    for (const id of ['#ao-set-0', '#ao-set-1', '#ao-slider-0', '#cn-set', '#selftest', '#stats-reset', '#rate-set', '#do-3']) {
      assert.equal(await page.isDisabled(id), true, id);
    }
  });
});

test('refused_viewer_is_told_and_tries_again: a page past the viewer limit says why, sets nothing, and connects once a place is free', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0']);
  const streams = [];
  try {
    for (let i = 0; i < 32; ++i) {
      streams.push(await new Promise((resolve, reject) => {
        const req = http.get(host.base + '/events', (res) => resolve({req, res}));
        req.on('error', reject);
      }));
    }
    await withBrowser(async (context) => {
      const page = await context.newPage();
      await page.goto(host.url);
      await page.waitForFunction(() => /too many viewers/.test(document.getElementById('conn').textContent),
                                 null, {timeout: WAIT});
      assert.equal(await page.isDisabled('#do-3'), true);
      assert.equal(await page.isDisabled('#ao-set-0'), true);
      // A place comes free: the page connects by itself.
      const {req} = streams.pop();
      req.destroy();
      await page.waitForSelector('#conn.up', {timeout: WAIT});
      await page.waitForFunction(() => window.vortanPanel.state, null, {timeout: WAIT});
      assert.equal(await page.isDisabled('#do-3'), false);
    });
  } finally {
    for (const {req} of streams) req.destroy();
    await stopHost(host);
  }
});

test('page_follows_what_the_card_holds: the D/A sliders show the card, and the monitor mode set before the panel shows as such', async () => {
  const host = await startHost(['panel', '--listen', '127.0.0.1:0'], {before: ['-c', 'write AO 1 3000; monitor 2']});
  try {
    assert.equal((await state(host)).monitor, 2);
    await withBrowser(async (context) => {
      const page = await openPanel(context, host);
      await page.waitForFunction(() => document.getElementById('ao-slider-1').value === '3000' &&
                                       document.getElementById('ao-value-1').value === '3000', null, {timeout: WAIT});
      assert.equal(await page.inputValue('#monitor'), '2');
      // Set from elsewhere (a script's write), the slider follows.
      await page.evaluate(() => window.vortanPanel.write('AO', 1, 1000));
      await page.waitForFunction(() => document.getElementById('ao-slider-1').value === '1000', null, {timeout: WAIT});
      await page.waitForFunction(() => /values \d+\.\d s old/.test(document.getElementById('age').textContent),
                                 null, {timeout: WAIT});
    });
  } finally {
    await stopHost(host);
  }
});
