// Drives the recordings page of `zrrecord serve` in Chromium, as a person
// would, and prints one JSON object of what it saw (the C++ test judges it):
//   node page_check.mjs URL CAMERA SCREENSHOT.png DOWNLOAD.mp4
// Chromium is found on PATH (or CHROMIUM); exit 77 when it or playwright-core
// is absent, so that the test can say it skipped.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log(JSON.stringify({ skipped: 'playwright-core is not installed (npm ci in tests/browser)' }));
  process.exit(77);
}
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try { return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim(); } catch { /* next */ }
  }
  return '';
}
const exe = findChromium();
if (!exe) {
  console.log(JSON.stringify({ skipped: 'no chromium on PATH' }));
  process.exit(77);
}

const [url, camera, shot, downloadTo] = process.argv.slice(2);
const out = { consoleErrors: [], cameras: [] };
const browser = await chromium.launch({
  executablePath: exe,
  args: ['--autoplay-policy=no-user-gesture-required', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-gpu'],
});
try {
  const context = await browser.newContext({ acceptDownloads: true, timezoneId: 'UTC', viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') out.consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => out.consoleErrors.push(String(e)));
  await page.goto(url);
  await page.waitForSelector('.camera .timeline .span', { timeout: 15000 });
  out.cameras = await page.$$eval('.camera', (els) => els.map((e) => e.dataset.camera));
  const line = `.camera[data-camera="${camera}"] .timeline`;
  out.daySpans = await page.$$eval(`${line} .span`, (els) => els.length);
  // Ten minutes around the day's first recording.
  await page.selectOption('#zoom', '600000');
  await page.waitForFunction((sel) => {
    const s = document.querySelector(`${sel} .span`);
    return s && parseFloat(s.style.width) > 0.5;
  }, line, { timeout: 15000 });
  out.spans = await page.$$eval(`${line} .span`, (els) => els.map((e) => ({ left: parseFloat(e.style.left), width: parseFloat(e.style.width) })));

  // The pointer over the first span's middle shows its picture.
  const box = await page.locator(line).boundingBox();
  const first = out.spans[0];
  const x = box.x + (box.width * (first.left + first.width / 2)) / 100;
  await page.mouse.move(x, box.y + box.height / 2);
  await page.waitForFunction(() => {
    const i = document.getElementById('hover-img');
    return i.complete && i.naturalWidth > 0;
  }, null, { timeout: 15000 });
  out.thumbWidth = await page.$eval('#hover-img', (i) => i.naturalWidth);

  // A click plays from there.
  await page.mouse.click(x, box.y + box.height / 2);
  await page.waitForFunction(() => document.getElementById('video').currentTime > 1.0, null, { timeout: 20000 });
  out.play = await page.evaluate(() => {
    const v = document.getElementById('video');
    return { currentTime: v.currentTime, duration: v.duration, frames: v.getVideoPlaybackQuality().totalVideoFrames,
             audioBytes: v.webkitAudioDecodedByteCount, clock: document.getElementById('clock').textContent };
  });
  // A seek to the middle of the clip plays from there.
  out.seek = await page.evaluate(async () => {
    const v = document.getElementById('video');
    const target = v.duration / 2;
    await new Promise((res) => { v.addEventListener('seeked', res, { once: true }); v.currentTime = target; });
    const at = v.currentTime;
    await new Promise((res) => setTimeout(res, 800));
    return { target, at, after: v.currentTime, error: v.error ? v.error.code : 0 };
  });
  await page.screenshot({ path: shot, fullPage: true });

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  await download.saveAs(downloadTo);
  out.downloadBytes = fs.statSync(downloadTo).size;
} catch (e) {
  out.failure = String(e && e.stack || e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
