// SPDX-License-Identifier: Apache-2.0
// kvcapture's live page in headless Chromium: runs kvcapture --serve on the
// simulator with the two-scanner scenario beside this file, and checks what
// a person would see: a tile per sensor whose image changes (read from its
// pixels) with each finger, the stop button that stops that sensor and the
// restart that starts it again, a hostile scanner ID shown as text with no
// script run, eight tabs at once (more than a browser's six connections to
// one server: they share one stream), 403 without the token, and the end of
// the run shown on every tab; then sixteen scanners, every tile and the log
// in view on a 1280x900 screen. Saves a screenshot of the page.
//
//   node live-page.mjs KVCAPTURE SCREENSHOT.png
// Exit status 77 (skipped) when there is no Chromium on this machine.
import {spawn} from 'node:child_process';
import {existsSync, mkdtempSync, rmSync, statSync, writeFileSync}
    from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [kvcapture, screenshot] = process.argv.slice(2);
const hostileId = '<img/src=x/onerror=window.pwned=1>';
const hostileSensor = 'Supr' + hostileId.slice(-6);
const leftSensor = 'Supr012345';

const chromium = [process.env.CHROMIUM, '/usr/bin/chromium',
                  '/usr/bin/chromium-browser']
                     .find((p) => p && existsSync(p));
if (!chromium) {
  console.log('SKIP: no Chromium (apt-get install chromium)');
  process.exit(77);
}
const {default: puppeteer} = await import('puppeteer-core');

let failures = 0;
function check(ok, what) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what);
  if (!ok) failures += 1;
}

// Bounded waits everywhere: a hang fails the test.
const deadline = setTimeout(() => {
  console.log('FAIL the test ran out of time');
  process.exit(1);
}, 180000);

const out = mkdtempSync(path.join(tmpdir(), 'kv-live-'));
const tool = spawn(kvcapture, [
  '--simulate', path.join(here, 'two-scanners'), '--serve', '0',
  '--out', path.join(out, 'captures'), '--seconds', '100',
], {stdio: ['ignore', 'pipe', 'inherit']});
const toolExit = new Promise((r) => tool.once('exit', r));
let toolOutput = '';
const url = await new Promise((resolve, reject) => {
  tool.stdout.on('data', (chunk) => {
    toolOutput += chunk;
    const m = /live page at (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/
                  .exec(toolOutput);
    if (m) resolve(m[1]);
  });
  tool.on('exit', (code) => reject(new Error('kvcapture exited ' + code)));
  setTimeout(() => reject(new Error('no URL printed')), 20000);
});
check(new URL(url).searchParams.get('token').length >= 32,
      'the printed URL carries a token of at least 128 bits');

// Without the right token: 403 for the page, the stream and the images.
const base = url.slice(0, url.indexOf('?'));
for (const p of ['', 'events', 'image?sensor=' + leftSensor, 'live.js']) {
  for (const token of ['', '?token=0123', '?token=' + '0'.repeat(64)]) {
    const sep = token && p.includes('?') ? '&' + token.slice(1) : token;
    const res = await fetch(base + p + sep);
    check(res.status === 403, `403 for /${p} with token "${token}"`);
  }
}

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--window-size=1200,1000'],
});
try {
  const page = await browser.newPage();
  await page.setViewport({width: 1200, height: 1000});
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('dialog', async (d) => {
    problems.push('dialog: ' + d.message());
    await d.dismiss();
  });
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console: ' + m.text());
  });
  await page.goto(url, {waitUntil: 'load', timeout: 20000});
  await page.waitForFunction(
      () => document.querySelectorAll('.tile').length === 2, {timeout: 20000});
  check(true, 'two tiles');

  // The tile's latest image as the page shows it: frame number and a sum of
  // its pixels, read back through a canvas.
  const pixels = (sensor) => page.evaluate((name) => {
    const tile = [...document.querySelectorAll('.tile')]
                     .find((t) => t.dataset.sensor === name);
    const img = tile && tile.querySelector('img');
    if (!img || img.hidden || !img.complete || !img.naturalWidth) return null;
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let sum = 0, dark = 0;
    for (let i = 0; i < data.length; i += 4) {
      sum = (sum * 31 + data[i]) % 1000000007;
      dark += data[i] < 128 ? 1 : 0;
    }
    const box = tile.querySelector('.frame').getBoundingClientRect();
    return {
      frame: Number(img.dataset.frame), sum, dark,
      width: img.naturalWidth, aspect: box.width / box.height,
      images: Number(tile.querySelector('dd:nth-of-type(2)').textContent),
      capturing: tile.dataset.capturing,
      state: tile.querySelector('dd').textContent,
      figures: tile.querySelector('.figures').textContent,
    };
  }, sensor);
  // The same once the image has loaded (null while a new one loads).
  const shownPixels = async (sensor) => {
    for (let tries = 0; tries < 100; ++tries) {
      const p = await pixels(sensor);
      if (p) return p;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`${sensor}: no image loaded within 5 s`);
  };
  const waitFor = async (what, test, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const value = await test();
      if (value) return value;
      if (Date.now() > end) {
        check(false, what);
        return null;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  };

  for (const sensor of [leftSensor, hostileSensor]) {
    const first = await waitFor(`${sensor}: an image`, async () => {
      const p = await pixels(sensor);
      return p && p.frame >= 1 ? p : null;
    }, 20000);
    if (!first) continue;
    check(first.dark > 1000 && first.width === 320,
          `${sensor}: the image has ridges (${first.dark} dark pixels)`);
    check(Math.abs(first.aspect - 320 / 480) < 0.02,
          `${sensor}: shown at its aspect ratio (${first.aspect.toFixed(3)})`);
    check(/covers \d+ %.*contrast 0\.\d\d.*clarity 0\.\d\d/.test(first.figures),
          `${sensor}: figures under the image (${first.figures})`);
    await waitFor(`${sensor}: the image changes with the next finger`,
                  async () => {
                    const p = await pixels(sensor);
                    return p && p.frame > first.frame && p.sum !== first.sum;
                  }, 10000) &&
        check(true, `${sensor}: the image changes with the next finger`);
  }

  // The hostile ID: shown as the very text, no element made of it, no
  // script run.
  const shown = await page.evaluate((name) => {
    const tile = [...document.querySelectorAll('.tile')]
                     .find((t) => t.dataset.sensor === name);
    return {
      id: tile ? tile.querySelector('.scanner-id').textContent : null,
      title: tile ? tile.querySelector('h2').textContent : null,
      stray: document.querySelectorAll('img[src="x"], img:not([alt])').length,
      pwned: window.pwned === undefined ? 'no' : 'yes',
      logShows: [...document.querySelectorAll('#log li')]
                    .some((li) => li.textContent.includes(name)),
    };
  }, hostileSensor);
  check(shown.id === hostileId, 'the hostile scanner ID is shown as text');
  check(shown.title === hostileSensor, 'its sensor name too');
  check(shown.stray === 0 && shown.pwned === 'no', 'no script of it ran');
  check(shown.logShows, 'the log shows it as text');

  // The single-image view: a click (or Enter on the image) opens it, with
  // the grey-level histogram of every pixel, 1:1 and fitted, and a download
  // of the PNG with its resolution; Escape closes it and the keyboard is
  // back on the image.
  const frameButton = (name) => page.evaluateHandle((n) =>
        [...document.querySelectorAll('.tile')]
            .find((t) => t.dataset.sensor === n).querySelector('.frame'),
      name);
  await (await frameButton(leftSensor)).focus();
  await page.keyboard.press('Enter');
  const viewed = await waitFor('the image view opens with its histogram',
                               () => page.evaluate(() => {
    const d = document.getElementById('viewer');
    const h = document.getElementById('viewer-histogram');
    const img = document.getElementById('viewer-img');
    if (!d.open || !h.dataset.pixels) return null;
    return {pixels: Number(h.dataset.pixels), counted: Number(h.dataset.counted),
            width: img.naturalWidth, height: img.naturalHeight,
            href: document.getElementById('viewer-download').href,
            name: document.getElementById('viewer-download').download,
            facts: document.getElementById('viewer-facts').textContent};
  }), 10000);
  if (viewed) {
    check(viewed.pixels === 320 * 480 && viewed.counted === viewed.pixels,
          `the histogram counts every pixel (${viewed.counted})`);
    check(/^Supr012345-\d{4}\.png$/.test(viewed.name) &&
              viewed.facts.includes('500 dpi'),
          `the view names its download ${viewed.name}: ${viewed.facts}`);
    const png = Buffer.from(await (await fetch(viewed.href)).arrayBuffer());
    const at = png.indexOf('pHYs');
    check(at > 0 && png.readUInt32BE(at + 4) === 19685 && png[at + 12] === 1,
          'the downloaded PNG carries 500 dpi');
    await page.click('#viewer-scale');
    const actual = await page.evaluate(() => {
      const img = document.getElementById('viewer-img');
      return img.getBoundingClientRect().width * window.devicePixelRatio;
    });
    check(Math.abs(actual - 320) < 1, `1:1 shows 320 pixels as ${actual}`);
    await page.click('#viewer-scale');
    await page.keyboard.press('Escape');
    const after = await page.evaluate(() => ({
      open: document.getElementById('viewer').open,
      focus: document.activeElement.className,
    }));
    check(!after.open && after.focus === 'frame',
          'Escape closes the view, the focus back on the image');
  }
  // The keyboard reaches every control: Tab goes through each tile's image
  // and button.
  const reached = new Set();
  await page.focus('body');
  for (let i = 0; i < 12; ++i) {
    await page.keyboard.press('Tab');
    reached.add(await page.evaluate(() => {
      const e = document.activeElement;
      const tile = e.closest('.tile');
      return (tile ? tile.dataset.sensor : '') + ' ' + e.className;
    }));
  }
  check([leftSensor, hostileSensor].every((n) => reached.has(n + ' frame') &&
                                             reached.has(n + ' toggle')),
        'Tab reaches every image and button: ' + [...reached].join(', '));
  const extras = await page.evaluate(() => ({
    ago: [...document.querySelectorAll('.ago')].map((e) => e.textContent),
    live: document.getElementById('status').getAttribute('aria-live'),
  }));
  check(extras.ago.length === 2 &&
            extras.ago.every((a) => /^image \d+, \d+ s ago$/.test(a)),
        'each tile says how long ago its image came: ' + extras.ago.join('; '));
  check(extras.live === 'polite', 'the status line is announced (aria-live)');
  await page.emulateMediaFeatures(
      [{name: 'prefers-color-scheme', value: 'dark'}]);
  const dark = await page.evaluate(
      () => getComputedStyle(document.body).backgroundColor);
  check(dark === 'rgb(17, 20, 24)', `the dark theme follows the system (${dark})`);
  await page.emulateMediaFeatures(
      [{name: 'prefers-color-scheme', value: 'light'}]);

  // Stop the left sensor: the log says so, its image no longer changes
  // while the other's does; restart brings images back.
  const clickToggle = (name) => page.evaluate((n) => {
    [...document.querySelectorAll('.tile')]
        .find((t) => t.dataset.sensor === n)
        .querySelector('button.toggle')
        .click();
  }, name);
  const logHas = (name, event) => page.evaluate((n, e) =>
    [...document.querySelectorAll('#log li')]
        .some((li) => li.dataset.sensor === n && li.dataset.event === e),
    name, event);
  await clickToggle(leftSensor);
  await waitFor('the log says the left sensor stopped',
                () => logHas(leftSensor, 'capture stopped from the live page'),
                10000) &&
      check(true, 'the log says the left sensor stopped');
  await waitFor('its tile shows it stopped', async () =>
    (await shownPixels(leftSensor)).capturing === 'no', 5000);
  const stopped = await shownPixels(leftSensor);
  check(stopped.state === 'capture stopped',
        `the stopped tile says so (${stopped.state})`);
  const other = await shownPixels(hostileSensor);
  await new Promise((r) => setTimeout(r, 4500));  // two of its fingers
  const later = await shownPixels(leftSensor);
  check(later.frame === stopped.frame && later.images === stopped.images,
        `no image follows for the stopped sensor (frame ${stopped.frame} ` +
        `-> ${later.frame})`);
  check((await shownPixels(hostileSensor)).frame > other.frame,
        'the other sensor goes on');
  await clickToggle(leftSensor);
  await waitFor('the log says the left sensor restarted',
                () => logHas(leftSensor,
                             'capture restarted from the live page'),
                10000) &&
      check(true, 'the log says the left sensor restarted');
  await waitFor('images come again after the restart', async () => {
    const p = await pixels(leftSensor);
    return p && p.frame > later.frame;
  }, 10000) && check(true, 'images come again after the restart');

  // Seven more tabs: eight in all, each with both tiles, their images and
  // new images as they come.
  const tabs = [];
  for (let i = 0; i < 7; ++i) {
    const tab = await browser.newPage();
    try {
      await tab.goto(url, {waitUntil: 'load', timeout: 20000});
    } catch (e) {
      check(false, `tab ${i + 2} loads: ${e.message}`);
      continue;
    }
    tabs.push(tab);
  }
  for (const [i, tab] of tabs.entries()) {
    const frames = () => tab.evaluate(() =>
      [...document.querySelectorAll('.tile img:not([hidden])')]
          .filter((img) => img.complete && img.naturalWidth > 0)
          .map((img) => Number(img.dataset.frame)));
    const first = await waitFor(`tab ${i + 2}: both images`, async () => {
      const f = await frames();
      return f.length === 2 ? f : null;
    }, 20000);
    if (!first) continue;
    await waitFor(`tab ${i + 2}: the images move on`, async () => {
      const f = await frames();
      return f.length === 2 && f[0] > first[0] && f[1] > first[1];
    }, 20000) && check(true, `tab ${i + 2} of 8 shows both tiles, live`);
  }
  check(problems.length === 0, 'no page errors: ' + problems.join('; '));
  if (screenshot) {
    await page.screenshot({path: screenshot, fullPage: true});
    check(statSync(screenshot).size > 10000, 'screenshot saved: ' + screenshot);
  }

  // The end of the run (Ctrl-C): every tab shows it, with the summary, and
  // its buttons are disabled.
  tool.kill('SIGINT');
  for (const [i, tab] of [page, ...tabs].entries()) {
    const end = await waitFor(`tab ${i + 1}: the end is shown`, () =>
      tab.evaluate(() => {
        const box = document.getElementById('ended');
        if (box.hidden) return null;
        return {
          status: document.getElementById('status').textContent,
          text: box.textContent,
          enabled: [...document.querySelectorAll('.tile button.toggle')]
                       .filter((b) => !b.disabled).length,
        };
      }), 10000);
    if (!end) continue;
    check(end.status === 'the run has ended' &&
              /interrupted by/.test(end.text) && end.enabled === 0 &&
              end.text.includes(leftSensor) &&
              end.text.includes(hostileSensor),
          `tab ${i + 1}: the run's end, its summary, no button enabled`);
  }
} finally {
  await browser.close();
  if (tool.exitCode === null && tool.signalCode === null) tool.kill('SIGINT');
  await toolExit;
  rmSync(out, {recursive: true, force: true});
}
// Sixteen scanners on a 1280x900 screen: every tile and the log in view.
{
  const work = mkdtempSync(path.join(tmpdir(), 'kv-live-'));
  const scenario = path.join(work, 'sixteen');
  let text = '';
  for (let i = 1; i <= 16; ++i) {
    const n = String(i).padStart(2, '0');
    text += `at 0 attach S${n} SIM-000000${n} size 320x480 dpi 500\n`;
  }
  text += 'at 0 repeat 1000 every 2\n';
  for (let i = 1; i <= 16; ++i) {
    const n = String(i).padStart(2, '0');
    text += `  at 0.3 place S${n} finger ${i % 4 + 1}\n  at 0.8 lift S${n}\n`;
  }
  writeFileSync(scenario, text + 'end\n');
  const many = spawn(kvcapture, ['--simulate', scenario, '--serve', '0',
                                 '--no-save', '--seconds', '60'],
                     {stdio: ['ignore', 'pipe', 'ignore']});
  const manyExit = new Promise((r) => many.once('exit', r));
  let printed = '';
  const manyUrl = await new Promise((resolve, reject) => {
    many.stdout.on('data', (chunk) => {
      printed += chunk;
      const m = /live page at (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/
                    .exec(printed);
      if (m) resolve(m[1]);
    });
    setTimeout(() => reject(new Error('no URL printed')), 20000);
  });
  const browser2 = await puppeteer.launch({
    executablePath: chromium, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--window-size=1280,900'],
  });
  try {
    const page = await browser2.newPage();
    await page.setViewport({width: 1280, height: 900});
    await page.goto(manyUrl, {waitUntil: 'load', timeout: 20000});
    await page.waitForFunction(
        () => document.querySelectorAll('.tile img:not([hidden])').length === 16,
        {timeout: 30000});
    const fit = await page.evaluate(() => {
      const rects = [...document.querySelectorAll('.tile')]
                        .map((t) => t.getBoundingClientRect());
      const log = document.getElementById('log').getBoundingClientRect();
      return {
        tilesBottom: Math.max(...rects.map((r) => r.bottom)),
        tilesRight: Math.max(...rects.map((r) => r.right)),
        log: [log.left, log.top, log.right, log.bottom],
        height: innerHeight, width: innerWidth,
      };
    });
    if (process.env.SIXTEEN_SHOT) await page.screenshot({path: process.env.SIXTEEN_SHOT});
    check(fit.tilesBottom <= fit.height && fit.tilesRight <= fit.width &&
              fit.log[1] < fit.height - 100 && fit.log[2] <= fit.width,
          `16 tiles and the log in view at 1280x900 (tiles to ` +
          `${Math.round(fit.tilesBottom)} px, log at ${fit.log.map(Math.round)})`);
  } finally {
    await browser2.close();
    many.kill('SIGINT');
    await manyExit;
    rmSync(work, {recursive: true, force: true});
  }
}
clearTimeout(deadline);

const passed = failures === 0;
console.log(passed ? 'all checks passed' : failures + ' checks failed');
process.exit(passed ? 0 : 1);
