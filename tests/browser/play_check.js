#!/usr/bin/env node
// Plays media files in a <video> of headless Chromium, from a page served by
// a small local server, and tells for each whether it played to its end and
// how many frames the browser showed.
//
//   node play_check.js FILE[=FRAMES] ...
//
// One JSON line per file: {file, ended, error, frames, dropped, duration}.
// Exit status 0 when every file reached `ended` without a media error and
// showed FRAMES frames where a count is given; 1 otherwise; 77 (skipped)
// when Chromium or the playwright-core package is not installed.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

const SKIP = 77;
const chromiumPath = process.env.ZR_CHROMIUM || '/usr/bin/chromium';

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  console.log('skipped: playwright-core is not installed (npm ci --prefix tests/browser)');
  process.exit(SKIP);
}
if (!fs.existsSync(chromiumPath)) {
  console.log(`skipped: no Chromium at ${chromiumPath}`);
  process.exit(SKIP);
}

const wanted = process.argv.slice(2).map((arg) => {
  const eq = arg.lastIndexOf('=');
  if (eq > 0 && /^\d+$/.test(arg.slice(eq + 1)))
    return { file: path.resolve(arg.slice(0, eq)), frames: Number(arg.slice(eq + 1)) };
  return { file: path.resolve(arg), frames: null };
});
if (!wanted.length) {
  console.error('usage: node play_check.js FILE[=FRAMES] ...');
  process.exit(2);
}

// Serves the page and the files by their index, with byte ranges (the
// media element asks for them).
function serve() {
  const server = http.createServer((req, res) => {
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><video id="v" muted playsinline></video>');
      return;
    }
    const m = /^\/media\/(\d+)$/.exec(req.url);
    const entry = m && wanted[Number(m[1])];
    if (!entry) {
      res.writeHead(404);
      res.end();
      return;
    }
    const size = fs.statSync(entry.file).size;
    const type = entry.file.endsWith('.mp4') ? 'video/mp4' : 'application/octet-stream';
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
    let start = 0;
    let end = size - 1;
    if (range) {
      if (range[1]) start = Number(range[1]);
      if (range[2]) end = Math.min(Number(range[2]), size - 1);
      if (!range[1] && range[2]) {
        start = Math.max(0, size - Number(range[2]));
        end = size - 1;
      }
      if (start > end || start >= size) {
        res.writeHead(416, { 'Content-Range': `bytes */${size}` });
        res.end();
        return;
      }
      res.writeHead(206, {
        'Content-Type': type,
        'Accept-Ranges': 'bytes',
        'Content-Range': `bytes ${start}-${end}/${size}`,
        'Content-Length': end - start + 1,
      });
    } else {
      res.writeHead(200, { 'Content-Type': type, 'Accept-Ranges': 'bytes', 'Content-Length': size });
    }
    fs.createReadStream(entry.file, { start, end }).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// In the page: plays one source to its end (or an error, or the time limit).
async function playInPage({ src, limitMs }) {
  const v = document.getElementById('v');
  return await new Promise((resolve) => {
    const done = (why) => {
      const q = v.getVideoPlaybackQuality();
      resolve({
        ended: why === 'ended',
        error: v.error ? `${v.error.code} ${v.error.message}` : why === 'ended' ? null : why,
        frames: q.totalVideoFrames,
        dropped: q.droppedVideoFrames,
        duration: v.duration,
      });
    };
    const timer = setTimeout(() => done('timed out'), limitMs);
    v.onended = () => {
      clearTimeout(timer);
      done('ended');
    };
    v.onerror = () => {
      clearTimeout(timer);
      done('error');
    };
    v.src = src;
    v.play().catch((e) => {
      clearTimeout(timer);
      done(`play refused: ${e.message}`);
    });
  });
}

(async () => {
  const server = await serve();
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--autoplay-policy=no-user-gesture-required', '--mute-audio'],
  });
  let ok = true;
  try {
    const page = await browser.newPage();
    await page.goto(`${base}/`);
    for (let i = 0; i < wanted.length; ++i) {
      const w = wanted[i];
      const r = await page.evaluate(playInPage, { src: `${base}/media/${i}`, limitMs: 60000 });
      const line = { file: w.file, ...r };
      if (w.frames !== null) line.wantFrames = w.frames;
      console.log(JSON.stringify(line));
      if (!r.ended || r.error || (w.frames !== null && r.frames !== w.frames) || r.frames === 0) ok = false;
    }
  } finally {
    await browser.close();
    server.close();
  }
  process.exit(ok ? 0 : 1);
})().catch((e) => {
  console.error(`failed: ${e.message}`);
  process.exit(1);
});
