// The recordings page: cameras with a day's timeline each, thumbnails under
// the pointer, a player that plays from the clicked moment and goes on
// across segments, and a download of the shown span.
'use strict';

const DAY_MS = 86400000;
const CLIP_S = 300;  // the player asks for clips of this length, one after another
const token = new URLSearchParams(location.search).get('token');

const state = {
  day: startOfDay(Date.now()),  // local midnight of the shown day, in ms
  cameras: [],
  camera: null,                 // camera of the player
  clipStart: 0, clipEnd: 0,     // recorded times of the loaded clip, ms
  viewLen: DAY_MS,              // the timelines show [viewFrom, viewFrom + viewLen) of the day
  viewFrom: 0,
  focus: 0,                     // the moment a zoom centres on: the last click, or the player's
};

// Places the shown span of length len around the moment at, inside the day.
function setView(len, at) {
  state.viewLen = Math.min(len, DAY_MS);
  const dayEnd = addDays(state.day, 1);
  let from = at - state.viewLen / 2;
  from = Math.max(state.day, Math.min(from, dayEnd - state.viewLen));
  state.viewFrom = Math.round(from);
  document.getElementById('zoom').value = String(state.viewLen);
}

function startOfDay(ms) { const d = new Date(ms); d.setHours(0, 0, 0, 0); return d.getTime(); }
function addDays(ms, n) { const d = new Date(ms); d.setDate(d.getDate() + n); d.setHours(0, 0, 0, 0); return d.getTime(); }
function pad(n, w = 2) { return String(n).padStart(w, '0'); }
function dayText(ms) { const d = new Date(ms); return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`; }
function timeText(ms, withMs) {
  const d = new Date(ms);
  const t = `${dayText(ms)} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  return withMs ? `${t}.${pad(d.getMilliseconds(), 3)}` : t;
}

function api(path, params) {
  const q = new URLSearchParams(params);
  if (token) q.set('token', token);
  return `/api/${path}?${q}`;
}

async function getJson(path, params) {
  const r = await fetch(api(path, params));
  const body = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(body.error || `${path}: HTTP ${r.status}`);
  return body;
}

function status(text) { document.getElementById('status').textContent = text || ''; }

async function loadCameras() {
  const box = document.getElementById('cameras');
  try {
    state.cameras = (await getJson('cameras', {})).cameras;
  } catch (e) {
    box.innerHTML = '';
    box.append(Object.assign(document.createElement('p'), { className: 'hint', textContent: e.message }));
    return;
  }
  if (!state.cameras.length) {
    box.innerHTML = '<p class="hint">Nothing has been recorded yet.</p>';
    return;
  }
  await drawDay();
}

async function drawDay() {
  document.getElementById('day').value = dayText(state.day);
  const box = document.getElementById('cameras');
  box.innerHTML = '';
  if (state.viewFrom < state.day || state.viewFrom >= addDays(state.day, 1)) setView(state.viewLen, state.day + DAY_MS / 2);
  const from = state.viewFrom, to = state.viewFrom + state.viewLen;
  for (const cam of state.cameras) {
    const el = document.createElement('div');
    el.className = 'camera';
    el.dataset.camera = cam.name;
    const title = document.createElement('h2');
    title.append(cam.name);
    const range = document.createElement('small');
    range.textContent = `${timeText(cam.first)} \u2013 ${timeText(cam.last)}`;
    title.append(range);
    const line = document.createElement('div');
    line.className = 'timeline';
    line.setAttribute('role', 'slider');
    line.setAttribute('aria-label', `${cam.name} on ${dayText(from)}`);
    const hours = document.createElement('div');
    hours.className = 'hours';
    for (let i = 0; i <= 8; ++i) {
      const t = from + (state.viewLen * i) / 8, d = new Date(t);
      const s = document.createElement('span');
      s.style.left = `${(i / 8) * 100}%`;
      s.textContent = state.viewLen > 600000 ? `${pad(d.getHours())}:${pad(d.getMinutes())}`
        : `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
      hours.append(s);
    }
    el.append(title, line, hours);
    box.append(el);
    let spans = [];
    try {
      spans = (await getJson('recordings', { camera: cam.name, from: state.day, to: addDays(state.day, 1) })).spans;
    } catch (e) {
      range.textContent = e.message;
    }
    const len = to - from;
    for (const sp of spans) {
      const a = Math.max(sp.start, from), b = Math.min(sp.end, to);
      if (b <= a) continue;
      const s = document.createElement('div');
      s.className = 'span';
      s.style.left = `${((a - from) / len) * 100}%`;
      s.style.width = `${((b - a) / len) * 100}%`;
      s.dataset.start = sp.start;
      s.dataset.end = sp.end;
      line.append(s);
    }
    line.spans = spans;
    attachTimeline(line, cam.name, from, len);
  }
}

function timeAt(line, from, len, clientX) {
  const r = line.getBoundingClientRect();
  const x = Math.min(Math.max(clientX - r.left, 0), r.width);
  return Math.round(from + (x / r.width) * len);
}

function spanAt(spans, t) { return spans.find((s) => t >= s.start && t < s.end); }

// The moment under the pointer, snapped into a span that lies within a few
// pixels of it, so that a recording shorter than a pixel can still be hit.
function snapTime(line, spans, t, len) {
  if (spanAt(spans, t)) return t;
  const slack = (len / Math.max(line.getBoundingClientRect().width, 1)) * 4;
  let best = null, bestDist = slack;
  for (const s of spans) {
    const d = t < s.start ? s.start - t : t - s.end;
    if (d <= bestDist) { bestDist = d; best = s; }
  }
  if (!best) return t;
  return t < best.start ? best.start : Math.max(best.start, Math.min(t, best.end - 1));
}

let hoverTimer = 0;
function attachTimeline(line, camera, from, len) {
  const hover = document.getElementById('hover');
  const img = document.getElementById('hover-img');
  const label = document.getElementById('hover-time');
  line.addEventListener('mousemove', (ev) => {
    const t = snapTime(line, line.spans || [], timeAt(line, from, len, ev.clientX), len);
    hover.hidden = false;
    hover.style.left = `${Math.min(ev.clientX + 12, innerWidth - 180)}px`;
    hover.style.top = `${line.getBoundingClientRect().bottom + 6}px`;
    const inside = spanAt(line.spans || [], t);
    label.textContent = inside ? timeText(t) : `${timeText(t)} (nothing recorded)`;
    clearTimeout(hoverTimer);
    if (!inside) { img.removeAttribute('src'); return; }
    // A picture per few seconds of the pointer's place, fetched once it rests.
    const at = Math.floor(t / 5000) * 5000;
    hoverTimer = setTimeout(() => { img.src = api('thumb.jpg', { camera, at: Math.max(at, inside.start) }); }, 80);
  });
  line.addEventListener('mouseleave', () => { hover.hidden = true; clearTimeout(hoverTimer); });
  line.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    const t = timeAt(line, from, len, ev.clientX);
    const steps = [...document.getElementById('zoom').options].map((o) => Number(o.value));
    const i = steps.indexOf(state.viewLen);
    const next = steps[Math.max(0, Math.min(steps.length - 1, i + (ev.deltaY < 0 ? 1 : -1)))];
    if (next === state.viewLen) return;
    // The moment under the pointer stays under it.
    const frac = (t - from) / len;
    state.viewLen = next;
    setView(next, t - next * frac + next / 2);
    drawDay();
  }, { passive: false });
  line.addEventListener('click', (ev) => {
    const t = snapTime(line, line.spans || [], timeAt(line, from, len, ev.clientX), len);
    const spans = line.spans || [];
    const inside = spanAt(spans, t) ? t : (spans.find((s) => s.start > t) || {}).start;
    if (inside === undefined) { status('Nothing was recorded after that moment on this day.'); return; }
    state.focus = inside;
    play(camera, inside);
  });
}

function placeCursor() {
  document.querySelectorAll('.timeline .cursor').forEach((c) => c.remove());
  if (!state.camera || !state.clipStart) return;
  const video = document.getElementById('video');
  const t = state.clipStart + video.currentTime * 1000;
  const el = document.querySelector(`.camera[data-camera="${CSS.escape(state.camera)}"] .timeline`);
  state.focus = t;
  if (!el || t < state.viewFrom || t >= state.viewFrom + state.viewLen) return;
  const c = document.createElement('div');
  c.className = 'cursor';
  c.style.left = `${((t - state.viewFrom) / state.viewLen) * 100}%`;
  el.append(c);
}

// Plays camera from t: the clip begins at the key frame at or before t; its
// recorded start comes with the clip's headers.
async function play(camera, t, autoplay = true) {
  const viewer = document.getElementById('viewer');
  const video = document.getElementById('video');
  viewer.hidden = false;
  state.camera = camera;
  document.getElementById('camera-name').textContent = camera;
  const params = { camera, from: t, len: CLIP_S };
  status(`Preparing ${timeText(t)}\u2026`);
  let r;
  try {
    r = await fetch(api('clip.mp4', params), { method: 'HEAD' });
  } catch (e) { status(e.message); return; }
  if (!r.ok) {
    const why = await fetch(api('clip.mp4', params)).then((x) => x.json()).catch(() => ({}));
    status(why.error || `HTTP ${r.status}`);
    return;
  }
  state.clipStart = Number(r.headers.get('X-Clip-Start')) || t;
  state.clipEnd = Number(r.headers.get('X-Clip-End')) || t + CLIP_S * 1000;
  const download = document.getElementById('download');
  download.href = api('clip.mp4', { ...params, download: 1 });
  download.setAttribute('download', `${camera}_${dayText(t)}.mp4`);
  video.src = api('clip.mp4', params);
  status('');
  if (autoplay) video.play().catch(() => { /* a click on the player starts it */ });
}

function onTime() {
  const video = document.getElementById('video');
  if (!state.clipStart) return;
  document.getElementById('clock').textContent = timeText(state.clipStart + video.currentTime * 1000, true);
  placeCursor();
}

// At the end of a clip the next one follows, from the next recorded moment.
async function onEnded() {
  if (!state.camera) return;
  const from = state.clipEnd + 1;
  let spans = [];
  try {
    spans = (await getJson('recordings', { camera: state.camera, from, to: from + DAY_MS })).spans;
  } catch (e) { status(e.message); return; }
  if (!spans.length) { status('End of the recording.'); return; }
  play(state.camera, Math.max(from, spans[0].start));
}

// The start of the day's first recorded span on any timeline, else noon.
function firstOfDay() {
  let first = Infinity;
  document.querySelectorAll('.timeline').forEach((l) => (l.spans || []).forEach((sp) => {
    const a = Math.max(sp.start, state.day);
    if (a < addDays(state.day, 1)) first = Math.min(first, a);
  }));
  return Number.isFinite(first) ? first : state.day + DAY_MS / 2;
}

function init() {
  const video = document.getElementById('video');
  video.addEventListener('timeupdate', onTime);
  video.addEventListener('seeked', onTime);
  video.addEventListener('ended', onEnded);
  video.addEventListener('error', () => status(video.error ? `The player cannot play this clip (${video.error.code}).` : ''));
  const showDay = (day) => { state.day = day; setView(state.viewLen, day + DAY_MS / 2); drawDay(); };
  document.getElementById('prev').addEventListener('click', () => showDay(addDays(state.day, -1)));
  document.getElementById('next').addEventListener('click', () => showDay(addDays(state.day, 1)));
  document.getElementById('today').addEventListener('click', () => showDay(startOfDay(Date.now())));
  document.getElementById('day').addEventListener('change', (ev) => {
    const [y, m, d] = ev.target.value.split('-').map(Number);
    if (y) showDay(new Date(y, m - 1, d).getTime());
  });
  document.getElementById('zoom').addEventListener('change', (ev) => {
    // Centred on the last moment looked at, else on the day's first recording.
    const at = state.focus >= state.day && state.focus < addDays(state.day, 1) ? state.focus : firstOfDay();
    setView(Number(ev.target.value), at);
    drawDay();
  });
  // A page opened with #day=YYYY-MM-DD shows that day; else the day of the
  // latest recording.
  const m = /day=(\d{4})-(\d{2})-(\d{2})/.exec(location.hash);
  if (m) state.day = new Date(+m[1], +m[2] - 1, +m[3]).getTime();
  setView(DAY_MS, state.day);
  loadCameras().then(() => {
    if (!m && state.cameras.length) {
      const last = Math.max(...state.cameras.map((c) => c.last));
      if (startOfDay(last) !== state.day) { state.day = startOfDay(last); setView(DAY_MS, state.day); drawDay(); }
    }
  });
}

init();
