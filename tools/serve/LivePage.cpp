// SPDX-License-Identifier: Apache-2.0
// LivePage: the page, in three parts (a strict Content-Security-Policy
// allows no inline script or style).
#include "tools/serve/LivePage.h"

// Supplies the live page as three texts: markup with the token spliced in, then a constant script
// and a constant style sheet. The markup holds mostly empty elements whose ids are the contract
// between the parts: the script looks them up to fill in tiles, log lines, the end summary and the
// viewer, and sets the classes and data attributes that the style sheet selects on. The script is
// given no values here, so it takes the token from the page's own address. An id, class or data
// attribute renamed in one part has to be renamed in the others too.
std::string livePageHtml(const std::string& token) {
  // The literal is closed and reopened around the token three times: a token of abc gives
  // favicon.ico?token=abc, live.css?token=abc and live.js?token=abc. It goes in as it is, so it
  // must consist of characters that need no escaping in a URL query or a double-quoted attribute.
  // With the plain delimiter, a closing parenthesis directly followed by a double quote would end
  // the literal inside the markup. The script tag needs defer because the script looks up viewer
  // elements as soon as it runs. The no-referrer policy keeps the address, token included, out of
  // Referer headers.
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>kvcapture live</title>
<link rel="icon" href="favicon.ico?token=)" +
         token + R"(">
<link rel="stylesheet" href="live.css?token=)" +
         token + R"(">
<script src="live.js?token=)" +
         token + R"(" defer></script>
</head>
<body>
<header class="top">
<h1>kvcapture live</h1>
<p id="status" role="status" aria-live="polite">connecting&hellip;</p>
</header>
<section id="ended" hidden>
<h2>The run has ended</h2>
<p id="ended-text"></p>
<ul id="ended-sensors"></ul>
</section>
<p class="private">Fingerprint images are biometric data. This page and its
address are for you alone: do not share the address, which holds the key to
it.</p>
<div class="layout">
<main id="tiles"></main>
<section class="log">
<h2>Event log</h2>
<ol id="log"></ol>
</section>
</div>
<dialog id="viewer" aria-labelledby="viewer-title">
<header class="viewer-top">
<h2 id="viewer-title"></h2>
<button type="button" id="viewer-scale">Show at 1:1</button>
<a id="viewer-download" download>Download PNG</a>
<button type="button" id="viewer-close">Close</button>
</header>
<div class="viewer-image"><img id="viewer-img" alt=""></div>
<p id="viewer-facts"></p>
<figure>
<canvas id="viewer-histogram" width="256" height="100"
 aria-describedby="viewer-histogram-caption"></canvas>
<figcaption id="viewer-histogram-caption">Grey levels: how many pixels
of each, from black (left) to white (right).</figcaption>
</figure>
</dialog>
<footer>Under each image: the share of the window the finger covers, the
contrast of its greys (0&ndash;1) and how clearly its ridges run one way
(orientation coherence, 0&ndash;1). These are plain figures about the image,
not a quality score.</footer>
</body>
</html>
)";
}

// Returns a string literal, so the pointer stays valid for the whole run and must not be freed. In
// the script, stream events go through pass() to apply(), which hands them to showTile, logLine or
// showEnd; tabs that follow another tab call apply() directly on relayed messages. A tile is made
// on the first event that names its sensor. Frame 0 means no image yet, and an image is requested
// only when the frame number changes, so a state change alone does not reload it. The end handler
// closes the stream first, since an EventSource reconnects by itself when the server hangs up.
const char* livePageScript() {
  return R"JS('use strict';
// Everything shown comes from the stream as JSON and goes into the page as
// text: textContent and attribute values only, never markup.
const token = new URLSearchParams(location.search).get('token') || '';
const query = (extra) => '?token=' + encodeURIComponent(token) + (extra || '');
const tiles = new Map();
const maxLogLines = 500;
let ended = false;  // the run's summary has come: no more retrying
let retry = null;

function make(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function fact(list, label) {
  list.append(make('dt', '', label));
  const value = make('dd');
  list.append(value);
  return value;
}

const stateText = {
  plugged: 'plugged',
  waiting: 'waiting for a finger',
  placed: 'finger placed',
  removed: 'finger removed',
  stopped: 'capture stopped',
  unplugged: 'unplugged',
};

function tileFor(name) {
  let t = tiles.get(name);
  if (t) return t;
  t = {name: name, capturing: false, frame: 0};
  t.root = make('section', 'tile');
  t.root.dataset.sensor = name;
  const head = make('header');
  t.title = make('h2', 'name', name);
  t.id = make('p', 'scanner-id');
  head.append(t.title, t.id);
  // A button, so that the keyboard reaches the single-image view too.
  t.frameBox = make('button', 'frame');
  t.frameBox.type = 'button';
  t.frameBox.setAttribute('aria-label', 'show the image of ' + name);
  t.frameBox.addEventListener('click', () => openViewer(t));
  t.img = make('img');
  t.img.alt = 'latest image from ' + name;
  t.img.hidden = true;
  t.none = make('p', 'none', 'no image yet');
  t.frameBox.append(t.img, t.none);
  t.figures = make('p', 'figures', '');
  t.ago = make('p', 'ago', '');
  const facts = make('dl', 'facts');
  t.state = fact(facts, 'state');
  t.images = fact(facts, 'images');
  t.drops = fact(facts, 'drops');
  t.button = make('button', 'toggle', 'Stop capture');
  t.button.type = 'button';
  t.note = make('p', 'note', '');
  t.note.setAttribute('role', 'alert');
  t.button.addEventListener('click', () => {
    const action = t.capturing ? 'stop' : 'start';
    t.button.disabled = true;
    t.note.textContent = '';
    fetch('capture' + query('&sensor=' + encodeURIComponent(name) +
                            '&action=' + action), {method: 'POST'})
        .then((r) => {
          if (r.ok) return;
          return r.text().then((text) => {
            t.note.textContent = 'refused (' + r.status + '): ' + text.trim();
          });
        })
        .catch(() => {
          t.note.textContent = 'request failed: the run may have ended';
        })
        .finally(() => { t.button.disabled = ended; });
  });
  t.img.addEventListener('error', () => {
    if (!ended) t.note.textContent = 'image ' + t.frame + ' did not load';
  });
  t.img.addEventListener('load', () => {
    t.img.hidden = false;
    t.none.hidden = true;
  });
  t.root.append(head, t.frameBox, t.figures, t.ago, facts, t.button, t.note);
  // Tiles in name order.
  const names = [...tiles.keys(), name].sort();
  const next = names[names.indexOf(name) + 1];
  document.getElementById('tiles').insertBefore(
      t.root, next ? tiles.get(next).root : null);
  tiles.set(name, t);
  // Many scanners: smaller tiles, so that 16 and the log fit a screen.
  document.getElementById('tiles').classList.toggle('compact', tiles.size > 6);
  return t;
}

function percent(v) { return Math.round(v * 100) + ' %'; }

function showTile(s) {
  const t = tileFor(s.sensor);
  t.id.textContent = s.scannerId || '(no scanner ID)';
  t.state.textContent = stateText[s.state] || s.state;
  t.root.dataset.state = s.state;
  t.images.textContent = String(s.images);
  t.drops.textContent = String(s.drops);
  t.capturing = s.capturing;
  t.root.dataset.capturing = s.capturing ? 'yes' : 'no';
  t.button.textContent = s.capturing ? 'Stop capture' : 'Restart capture';
  t.button.disabled = ended || s.state === 'unplugged';
  if (s.width > 0 && s.height > 0 && s.xDpi > 0 && s.yDpi > 0) {
    // True aspect ratio: the window's size in inches, not in pixels.
    t.frameBox.style.aspectRatio =
        (s.width * s.yDpi) + ' / ' + (s.height * s.xDpi);
  }
  t.width = s.width, t.height = s.height, t.xDpi = s.xDpi, t.yDpi = s.yDpi;
  if (s.frame && s.frame !== t.frame) {
    t.frame = s.frame;
    t.shownAt = Date.now();
    showAgo(t);
    t.img.dataset.frame = String(s.frame);
    t.img.src = 'image' + query('&sensor=' + encodeURIComponent(s.sensor) +
                                '&frame=' + s.frame);
    t.figures.textContent = 'finger covers ' + percent(s.coverage) +
        ' of the window \u00b7 contrast ' + s.contrast.toFixed(2) +
        ' \u00b7 ridge clarity ' + s.clarity.toFixed(2);
  }
}

// "newest image 3 s ago" under each image, once a second.
function showAgo(t) {
  if (!t.shownAt) return;
  const s = Math.max(0, Math.round((Date.now() - t.shownAt) / 1000));
  t.ago.textContent = 'image ' + t.frame + ', ' +
      (s < 60 ? s + ' s ago' : Math.floor(s / 60) + ' min ago');
}
setInterval(() => tiles.forEach(showAgo), 1000);

// The single-image view: the tile's image fitted or at 1:1 (one image pixel
// to one screen pixel), its grey-level histogram, and a download of it as
// the PNG the server sent, resolution included.
let viewing = null;
let actualSize = false;
function openViewer(t) {
  if (!t.frame) return;
  viewing = t;
  const img = document.getElementById('viewer-img');
  const src = 'image' + query('&sensor=' + encodeURIComponent(t.name) +
                              '&frame=' + t.frame);
  img.alt = 'image ' + t.frame + ' from ' + t.name;
  img.src = src;
  const download = document.getElementById('viewer-download');
  download.href = src;
  download.download = t.name.replace(/[^A-Za-z0-9._-]/g, '_') + '-' +
      String(t.frame).padStart(4, '0') + '.png';
  document.getElementById('viewer-title').textContent =
      t.name + ' \u00b7 image ' + t.frame;
  document.getElementById('viewer-facts').textContent =
      t.width + ' \u00d7 ' + t.height + ' pixels at ' + t.xDpi +
      (t.yDpi !== t.xDpi ? ' \u00d7 ' + t.yDpi : '') + ' dpi';
  scaleViewer();
  const dialog = document.getElementById('viewer');
  if (!dialog.open) dialog.showModal();
}
function scaleViewer() {
  const img = document.getElementById('viewer-img');
  const t = viewing;
  document.getElementById('viewer-scale').textContent =
      actualSize ? 'Fit to the window' : 'Show at 1:1';
  img.dataset.scale = actualSize ? '1:1' : 'fit';
  if (!t) return;
  if (actualSize) {
    img.style.width = (t.width / window.devicePixelRatio) + 'px';
    img.style.height = (t.height / window.devicePixelRatio) + 'px';
  } else {
    // Fitted at its true aspect ratio (the window's size in inches).
    img.style.width = 'auto';
    img.style.height = '68vh';
    img.style.aspectRatio = t.xDpi > 0 && t.yDpi > 0
        ? (t.width * t.yDpi) + ' / ' + (t.height * t.xDpi) : '';
  }
}
function drawHistogram(img) {
  const w = img.naturalWidth, h = img.naturalHeight;
  if (!w || !h) return;
  const work = document.createElement('canvas');
  work.width = w;
  work.height = h;
  const c = work.getContext('2d');
  c.drawImage(img, 0, 0);
  const data = c.getImageData(0, 0, w, h).data;
  const counts = new Array(256).fill(0);
  for (let i = 0; i < data.length; i += 4) counts[data[i]] += 1;
  const most = Math.max(...counts);
  const chart = document.getElementById('viewer-histogram');
  chart.dataset.pixels = String(w * h);
  chart.dataset.counted = String(counts.reduce((a, b) => a + b, 0));
  const g = chart.getContext('2d');
  g.clearRect(0, 0, chart.width, chart.height);
  g.fillStyle = getComputedStyle(chart).color;
  for (let v = 0; v < 256; ++v) {
    const bar = Math.round(counts[v] / most * chart.height);
    g.fillRect(v, chart.height - bar, 1, bar);
  }
}
document.getElementById('viewer-img').addEventListener('load', (ev) => {
  drawHistogram(ev.target);
});
document.getElementById('viewer-scale').addEventListener('click', () => {
  actualSize = !actualSize;
  scaleViewer();
});
document.getElementById('viewer-close').addEventListener('click', () => {
  document.getElementById('viewer').close();
});
document.getElementById('viewer').addEventListener('close', () => {
  if (viewing) viewing.frameBox.focus();
  viewing = null;
});

function logLine(e) {
  let text = e.t.toFixed(3).padStart(9) + ' s  ' + e.sensor + '  ' +
      (e.scannerId || '-') + '  ' + e.event;
  if (e.dropped) text += ' dropped: ' + e.dropped;
  else if (e.width) text += ' ' + e.width + 'x' + e.height + ' -> ' + e.file;
  else if (e.file) text += ' ' + e.file + (e.error ? ': ' + e.error : '');
  const list = document.getElementById('log');
  const item = make('li', '', text);
  item.dataset.sensor = e.sensor;
  item.dataset.event = e.event;
  list.prepend(item);
  while (list.childElementCount > maxLogLines) list.lastElementChild.remove();
}

function showEnd(s) {
  ended = true;
  const status = document.getElementById('status');
  status.textContent = 'the run has ended';
  status.className = 'ended';
  document.getElementById('ended-text').textContent =
      'Stopped (' + s.why + ') after ' + s.seconds.toFixed(3) + ' s' +
      (s.ok ? '.' : ', with errors (see the terminal).') +
      (s.saved ? '' : ' Nothing was saved (--no-save).');
  const list = document.getElementById('ended-sensors');
  list.replaceChildren();
  for (const sensor of s.sensors) {
    let text = sensor.sensor + ' (' + (sensor.scannerId || 'no scanner ID') +
        '): ' + sensor.captured + (sensor.captured === 1 ? ' image' : ' images');
    if (s.saved) text += ', ' + sensor.saved + ' saved';
    if (sensor.failed) text += ', ' + sensor.failed + ' not saved';
    if (sensor.dropped) text += ', ' + sensor.dropped + ' dropped';
    list.append(make('li', '', text));
  }
  document.getElementById('ended').hidden = false;
  for (const t of tiles.values()) t.button.disabled = true;
}

// One stream for every tab of this browser: a browser opens at most six
// connections to a server, and each stream holds one. The tab holding the
// lock (the leader) opens the stream and passes every event on to the
// others over a BroadcastChannel; a tab that opens later asks for what has
// been shown so far; when the leader closes, the next tab in the lock's
// queue takes over. Without the lock API (a page not served from this
// machine) each tab opens its own stream.
const share = typeof BroadcastChannel === 'function' && navigator.locks;
const channel = share ? new BroadcastChannel('kvcapture-' + token) : null;
const me = Math.random().toString(36).slice(2);
let leading = false;
// A tab that is not leading shows what the leader passes on once it has
// what came before: the leader's answer to its hello, or a stream's start
// (which begins with everything).
let synced = false;
// What the leader has passed on, for the tabs that open later.
const shownTiles = new Map();
let shownLog = [];
let shownEnd = null;
let shownStatus = null;

function setStatus(text, className) {
  const status = document.getElementById('status');
  status.textContent = text;
  status.className = className;
}

// Every event, from the stream or from the leader.
function apply(type, data) {
  if (type === 'tile') {
    showTile(data);
  } else if (type === 'log') {
    logLine(data);
  } else if (type === 'missed') {
    logLine({t: 0, sensor: '', scannerId: '', event:
             '(' + data.lines + ' older log lines not shown)'});
  } else if (type === 'end') {
    showEnd(data);
  } else if (type === 'open') {
    // A new stream starts with everything again.
    document.getElementById('log').replaceChildren();
    setStatus(leading || !share ? 'live' : 'live (with another tab)', 'live');
  } else if (type === 'down') {
    if (!ended) {
      setStatus('not connected (the run may have ended); retrying', 'down');
    }
  }
}

// The leader: applies an event here and passes it on.
function pass(type, data) {
  apply(type, data);
  if (!channel) return;
  if (type === 'tile') shownTiles.set(data.sensor, data);
  if (type === 'log') {
    shownLog.push(data);
    if (shownLog.length > maxLogLines) shownLog.shift();
  }
  if (type === 'open') shownLog = [];
  if (type === 'end') shownEnd = data;
  if (type === 'open' || type === 'down') shownStatus = type;
  channel.postMessage({type, data});
}

function connect() {
  retry = null;
  const stream = new EventSource('events' + query());
  stream.addEventListener('open', () => pass('open', null));
  stream.addEventListener('error', () => {
    if (ended) return;
    pass('down', null);
    // Refused (too many pages open) or failed outright: the browser gives
    // up on it, this page does not.
    if (stream.readyState === EventSource.CLOSED && !retry) {
      retry = setTimeout(connect, 2000);
    }
  });
  stream.addEventListener('end', (ev) => {
    stream.close();
    pass('end', JSON.parse(ev.data));
  });
  for (const type of ['tile', 'log', 'missed']) {
    stream.addEventListener(type, (ev) => pass(type, JSON.parse(ev.data)));
  }
}

if (share) {
  channel.addEventListener('message', (ev) => {
    const m = ev.data;
    if (m.hello) {
      if (!leading) return;
      channel.postMessage({to: m.hello, status: shownStatus, log: shownLog,
                           tiles: [...shownTiles.values()], end: shownEnd});
    } else if (m.to !== undefined) {
      if (m.to !== me || leading || synced) return;
      synced = true;
      if (m.status) apply(m.status, null);
      m.tiles.forEach((t) => apply('tile', t));
      m.log.forEach((l) => apply('log', l));
      if (m.end) apply('end', m.end);
    } else if (!leading) {
      if (m.type === 'open') synced = true;
      if (synced) apply(m.type, m.data);
    }
  });
  channel.postMessage({hello: me});
  // Held for as long as this tab is open.
  navigator.locks.request('kvcapture-stream-' + token, () => {
    leading = true;
    connect();
    return new Promise(() => {});
  });
} else {
  connect();
}
)JS";
}

// Also a literal that lives as long as the program. Colours are custom properties, and the dark
// block redefines each of them, so a new colour needs a value in both places. The compact rules
// apply once the script counts more than six tiles. With a 16 px root font, a 1280 px screen
// leaves 1280 - 48 (body margins) - 336 (log) - 16 (gap) = 880 px for tiles; eight 100 px columns
// with seven 6.4 px gaps take 844.8 px, and a ninth would not fit. Widening the log, the gaps or
// the column minimum can cost a column.
const char* livePageStyle() {
  // The script shows and hides the end section, the tile image and its placeholder with the hidden
  // attribute, and the browser hides a closed dialog; a display rule on any of these would
  // override that and leave them visible. The 2 / 3 frame shape holds until showTile sets the real
  // one inline, and object-fit: fill then stretches the image to it, which is right for unequal
  // dpi. The first dd in a tile is coloured by state, so tileFor must keep adding the state fact
  // first. The histogram's bars are drawn in the canvas's own text colour, read when the image
  // loads.
  return R"CSS(:root {
  color-scheme: light dark;
  --text: #1d2125;
  --muted: #5f6672;
  --page: #f4f5f7;
  --card: #fff;
  --line: #d0d5dd;
  --well: #e5e7eb;
  --good: #0a7d32;
  --bad: #b42318;
  --warn: #b54708;
  --focus: #2563eb;
}
/* The system's dark setting. */
@media (prefers-color-scheme: dark) {
  :root {
    --text: #e6e8eb;
    --muted: #9aa3ae;
    --page: #111418;
    --card: #1b1f24;
    --line: #343a42;
    --well: #262b31;
    --good: #4ade80;
    --bad: #f87171;
    --warn: #fbbf24;
    --focus: #60a5fa;
  }
}
body {
  font-family: system-ui, sans-serif;
  margin: 0.75rem 1.5rem;
  color: var(--text);
  background: var(--page);
}
.top { display: flex; align-items: baseline; gap: 1.5rem; }
h1 { font-size: 1.3rem; margin: 0; }
#status { margin: 0; color: var(--muted); }
#status.live { color: var(--good); }
#status.down { color: var(--bad); }
#status.ended { color: var(--text); font-weight: 600; }
#ended { background: var(--card); border: 1px solid var(--line);
         border-radius: 8px; padding: 0.5rem 1rem; margin: 0.5rem 0 1rem; }
#ended h2 { font-size: 1.05rem; margin: 0.25rem 0; }
.private { font-size: 0.8rem; color: var(--muted); max-width: 60rem;
           margin: 0.25rem 0 0.75rem; }
/* The log beside the tiles on a wide screen, under them on a narrow one. */
.layout { display: grid; gap: 1rem; }
@media (min-width: 1100px) {
  .layout { grid-template-columns: minmax(0, 1fr) 21rem; align-items: start; }
  .log { position: sticky; top: 0.5rem; }
  #log { max-height: calc(100vh - 9rem); }
}
#tiles {
  display: grid;
  grid-template-columns: repeat(auto-fill, minmax(15rem, 1fr));
  gap: 1rem;
}
.tile {
  background: var(--card);
  border: 1px solid var(--line);
  border-radius: 8px;
  padding: 0.75rem;
}
.tile[data-state="unplugged"] { opacity: 0.55; }
.tile header { display: flex; justify-content: space-between; gap: 0.5rem;
               flex-wrap: wrap; }
.tile h2 { font-size: 1.05rem; margin: 0; overflow-wrap: anywhere; }
.scanner-id { margin: 0; color: var(--muted); font-family: monospace;
              overflow-wrap: anywhere; }
.frame {
  margin: 0.5rem auto;
  width: 70%;
  aspect-ratio: 2 / 3;
  background: var(--well);
  display: flex;
  align-items: center;
  justify-content: center;
  border: 0;
  padding: 0;
  cursor: zoom-in;
  color: inherit;
  font: inherit;
}
.frame:focus-visible, button:focus-visible, a:focus-visible {
  outline: 3px solid var(--focus);
  outline-offset: 2px;
}
.frame img { width: 100%; height: 100%; object-fit: fill;
             image-rendering: auto; }
.none { color: var(--muted); }
.figures { font-size: 0.85rem; min-height: 1.2em; margin: 0.25rem 0; }
.ago { font-size: 0.8rem; color: var(--muted); margin: 0; min-height: 1em; }
.facts { display: grid; grid-template-columns: auto 1fr; gap: 0 0.75rem;
         margin: 0.25rem 0 0.5rem; font-size: 0.9rem; }
.facts dt { color: var(--muted); }
.facts dd { margin: 0; }
.tile[data-state="placed"] .facts dd:first-of-type { color: var(--good); }
.tile[data-state="stopped"] .facts dd:first-of-type { color: var(--warn); }
.toggle { font: inherit; padding: 0.25rem 0.75rem; }
.note { font-size: 0.85rem; color: var(--bad); min-height: 1em;
        margin: 0.25rem 0 0; }
/* Seven scanners or more: eight tiles to a row on a 1280 px screen. */
#tiles.compact {
  grid-template-columns: repeat(auto-fill, minmax(6.25rem, 1fr));
  gap: 0.4rem;
}
#tiles.compact .tile { padding: 0.35rem; font-size: 0.7rem; }
#tiles.compact .tile h2 { font-size: 0.8rem; }
#tiles.compact .frame { width: 100%; margin: 0.25rem 0; }
#tiles.compact .figures { font-size: 0.65rem; margin: 0.1rem 0; }
#tiles.compact .ago { font-size: 0.65rem; }
#tiles.compact .facts { font-size: 0.7rem; margin: 0.1rem 0 0.25rem;
                        gap: 0 0.3rem; }
#tiles.compact .toggle { padding: 0.1rem 0.3rem; font-size: 0.7rem; }
.log h2 { font-size: 1.05rem; margin: 0 0 0.4rem; }
#log {
  list-style: none;
  padding: 0.5rem;
  margin: 0;
  font-family: monospace;
  font-size: 0.75rem;
  background: var(--card);
  border: 1px solid var(--line);
  max-height: 16rem;
  overflow-y: auto;
  white-space: pre-wrap;
  overflow-wrap: anywhere;
}
footer { margin-top: 1rem; font-size: 0.8rem; color: var(--muted);
         max-width: 60rem; }
#viewer {
  color: var(--text);
  background: var(--card);
  border: 1px solid var(--line);
  border-radius: 8px;
  max-width: 95vw;
  max-height: 95vh;
}
#viewer::backdrop { background: rgba(0, 0, 0, 0.6); }
.viewer-top { display: flex; align-items: center; gap: 0.75rem;
              flex-wrap: wrap; }
.viewer-top h2 { font-size: 1.05rem; margin: 0 auto 0 0; }
.viewer-top button, .viewer-top a { font: inherit; padding: 0.25rem 0.75rem; }
.viewer-image { overflow: auto; max-height: 70vh; margin: 0.5rem 0;
                background: var(--well); text-align: center; }
#viewer-img[data-scale="fit"] { max-height: 68vh; max-width: 100%; }
#viewer-img[data-scale="1:1"] { image-rendering: pixelated; }
#viewer-histogram { width: 256px; height: 100px; color: var(--text);
                    background: var(--well); display: block; }
#viewer figure { margin: 0; }
#viewer figcaption { font-size: 0.8rem; color: var(--muted); }
)CSS";
}
