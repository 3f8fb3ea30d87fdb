// SPDX-License-Identifier: Apache-2.0
// Stands in for open live pages in the serve benchmark: each follows the
// event stream of URL as the page's script does, and fetches a tile's image
// whenever its frame number moves on (one image at a time, as a browser
// shows only the newest). Ends when the stream does; prints what it got.
//   node live-pages.mjs URL [PAGES]
const [url, pagesArg] = process.argv.slice(2);
const pages = Number(pagesArg || 2);
const base = url.slice(0, url.indexOf('?'));
const token = new URL(url).searchParams.get('token');

async function page(n) {
  const res = await fetch(base + 'events?token=' + token);
  const decoder = new TextDecoder();
  const shown = new Map();
  let images = 0, bytes = 0, events = 0, buffer = '';
  let fetching = Promise.resolve();
  for await (const chunk of res.body) {
    buffer += decoder.decode(chunk, {stream: true});
    let end;
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      const name = /^event: (.*)$/m.exec(block);
      const data = /^data: (.*)$/m.exec(block);
      if (!name || !data) continue;
      events += 1;
      if (name[1] !== 'tile') continue;
      const tile = JSON.parse(data[1]);
      if (!tile.frame || shown.get(tile.sensor) === tile.frame) continue;
      shown.set(tile.sensor, tile.frame);
      fetching = fetching.then(async () => {
        const r = await fetch(base + 'image?token=' + token + '&sensor=' +
                              encodeURIComponent(tile.sensor));
        bytes += (await r.arrayBuffer()).byteLength;
        images += 1;
      }).catch(() => {});
    }
  }
  await fetching;
  return {page: n, events, images, bytes};
}

const results = await Promise.all(
    [...Array(pages).keys()].map((n) => page(n).catch((e) => ({page: n,
                                                                error: String(e)}))));
console.log(JSON.stringify(results));
