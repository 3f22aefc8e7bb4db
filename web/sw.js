// The page's service worker: the page, its module and its worker kept on
// this device, so that the page works with no network in the field. One
// cache a version, named by the digest of all its files; a version is
// installed whole, each file checked against the digest it was built with,
// or not at all (a server caught between two versions is no version), and it
// takes over only once no tab of the old one is open, which then goes.
'use strict';

// Filled in by the build: each file's SHA-256, and a digest of them all.
const FILES = /*PEL_FILES*/{};
const CACHE = 'pelupdate-' + /*PEL_DIGEST*/'';
const BASE = new URL('./', self.location).href;

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

async function fetchChecked(name) {
  const response = await fetch(new Request(BASE + name, { cache: 'no-store' }));
  if (!response.ok) throw new Error(name + ': ' + response.status);
  const digest = hex(await crypto.subtle.digest('SHA-256', await response.clone().arrayBuffer()));
  if (digest !== FILES[name]) throw new Error(name + ': not the file this version was built with');
  return response;
}

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    // All files fetched and checked before any is kept.
    const names = Object.keys(FILES);
    const responses = await Promise.all(names.map(fetchChecked));
    const cache = await caches.open(CACHE);
    await Promise.all(names.map((name, i) => cache.put(BASE + name, responses[i])));
  })().catch(async (e) => {
    await caches.delete(CACHE);
    throw e;
  }));
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name.startsWith('pelupdate-') && name !== CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

// The version's own files from its cache; anything else (an update file
// published beside the page) from the network, as without this worker.
self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || !request.url.startsWith(BASE)) return;
  let name = request.url.slice(BASE.length).split(/[?#]/)[0];
  if (name === '') name = 'index.html';
  if (!Object.prototype.hasOwnProperty.call(FILES, name)) return;
  event.respondWith((async () => {
    const cached = await caches.match(BASE + name, { cacheName: CACHE });
    return cached || fetch(request);
  })());
});
