// Completes the bundler's output into the interface's fixed set of files
// (page, manifests, service worker, loader, icon, style-sheet map) and fails
// unless exactly that set exists.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { FILES, ALL_FILES } from "./files.mjs";
import { faviconIco } from "./icon.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const out = path.join(root, process.argv[2] || "build");
const file = (name) => path.join(out, name);
const read = (name) => fs.readFileSync(file(name));
const write = (name, data) => {
  fs.mkdirSync(path.dirname(file(name)), { recursive: true });
  fs.writeFileSync(file(name), data);
};
const md5 = (data) => crypto.createHash("md5").update(data).digest("hex");

export function listFiles(dir) {
  const found = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const name = rel ? rel + "/" + e.name : e.name;
      if (e.isDirectory()) walk(name);
      else found.push(name);
    }
  };
  walk("");
  return found.sort();
}

function fail(message) {
  console.error("postbuild: " + message);
  process.exit(1);
}

// The bundler must have made the two chunks, their maps, the style sheet and
// the fonts, and nothing else (a stray chunk would be missing from the box).
const fromBundler = [FILES.main, FILES.main + ".map", FILES.vendor, FILES.vendor + ".map", FILES.css, FILES.fontLight, FILES.fontMedium, FILES.fontRegular];
const made = listFiles(out);
const unexpected = made.filter((f) => !fromBundler.includes(f));
const missing = fromBundler.filter((f) => !made.includes(f));
if (unexpected.length || missing.length) {
  fail(`bundler output differs: unexpected [${unexpected.join(", ")}], missing [${missing.join(", ")}]`);
}

// Style sheet and its map (the bundler writes none for CSS).
const cssName = path.basename(FILES.css);
let css = read(FILES.css).toString("utf8").replace(/\/\*# sourceMappingURL=.*\*\/\s*$/, "");
css += `\n/*# sourceMappingURL=${cssName}.map */\n`;
write(FILES.css, css);
write(
  FILES.css + ".map",
  JSON.stringify({ version: 3, file: cssName, sources: ["src/index.css"], sourcesContent: [fs.readFileSync(path.join(root, "src/index.css"), "utf8")], names: [], mappings: "" }),
);

// The loader: the chunks are modules the browser links itself; the loader
// only reports a chunk that failed to load, which would leave a blank page.
const runtimeSource =
  '!function(){window.addEventListener("error",function(e){var t=e.target;' +
  't&&t.tagName==="SCRIPT"&&console.error("cannot load "+t.src)},true)}();';
const runtimeName = path.basename(FILES.runtime);
write(FILES.runtime, runtimeSource + `\n//# sourceMappingURL=${runtimeName}.map\n`);
write(
  FILES.runtime + ".map",
  JSON.stringify({ version: 3, file: runtimeName, sources: ["runtime.js"], sourcesContent: [runtimeSource], names: [], mappings: "AAAA" }),
);

write(
  FILES.index,
  `<!doctype html><html lang="en"><head><meta charset="utf-8"/>` +
    `<link rel="shortcut icon" href="/${FILES.favicon}"/>` +
    `<meta name="viewport" content="width=device-width,initial-scale=1"/>` +
    `<meta name="theme-color" content="#000000"/>` +
    `<link rel="manifest" href="/${FILES.manifest}"/>` +
    `<title>Tulvo Sync</title>` +
    `<link href="/${FILES.css}" rel="stylesheet"></head>` +
    `<body><noscript>You need to enable JavaScript to run this app.</noscript><div id="root"></div>` +
    `<script>${runtimeSource}</script>` +
    `<script type="module" src="/${FILES.vendor}"></script>` +
    `<script type="module" src="/${FILES.main}"></script>` +
    `</body></html>\n`,
);

write(
  FILES.manifest,
  JSON.stringify(
    {
      short_name: "React App",
      name: "Create React App Sample",
      icons: [{ src: "favicon.ico", sizes: "64x64 32x32 24x24 16x16", type: "image/x-icon" }],
      start_url: ".",
      display: "standalone",
      theme_color: "#000000",
      background_color: "#ffffff",
    },
    null,
    2,
  ) + "\n",
);

write(FILES.favicon, faviconIco([64, 32, 24, 16]));

// The page is kept under "/", the address the agent serves it at: its
// "/index.html" answers with a redirect, and a navigation refuses a
// redirected response.
const precached = [FILES.index, FILES.css, FILES.vendor, FILES.main, FILES.runtime, FILES.fontLight, FILES.fontMedium, FILES.fontRegular];
const entries = precached.map((f) => ({ revision: md5(read(f)), url: f === FILES.index ? "/" : "/" + f }));
write(FILES.precache, `self.__precacheManifest = (self.__precacheManifest || []).concat(${JSON.stringify(entries, null, 2)});\n`);

// A worker of our own: the page must not load code from anywhere else. Each
// build's worker takes over at once and drops every other build's entries,
// so an older worker's cache never outlives it.
write(
  FILES.serviceWorker,
  `importScripts("/${FILES.precache}");
var CACHE = "tulvo-precache-v2";
var entries = self.__precacheManifest || [];
function keyOf(e) { return e.url + "?__rev=" + e.revision; }
// A navigation refuses a response that went through a redirect, so only a
// direct answer is kept.
function servable(res) { return res && res.ok && !res.redirected && res.type === "basic"; }
self.addEventListener("message", function (event) {
  if (event.data && event.data.type === "SKIP_WAITING") self.skipWaiting();
});
self.addEventListener("install", function (event) {
  event.waitUntil(caches.open(CACHE).then(function (cache) {
    return Promise.all(entries.map(function (e) {
      return fetch(e.url, { cache: "no-store", redirect: "error" }).then(function (res) {
        if (!servable(res)) throw new Error("cannot precache " + e.url);
        return cache.put(keyOf(e), res);
      });
    }));
  }).then(function () { return self.skipWaiting(); }));
});
self.addEventListener("activate", function (event) {
  var keep = entries.map(keyOf);
  event.waitUntil(caches.keys().then(function (names) {
    return Promise.all(names.filter(function (n) { return n !== CACHE; }).map(function (n) { return caches.delete(n); }));
  }).then(function () { return caches.open(CACHE); }).then(function (cache) {
    return cache.keys().then(function (keys) {
      return Promise.all(keys.filter(function (k) {
        var u = new URL(k.url);
        return keep.indexOf(u.pathname + u.search) < 0;
      }).map(function (k) { return cache.delete(k); }));
    });
  }).then(function () { return self.clients.claim(); }));
});
function entryFor(pathname) {
  for (var i = 0; i < entries.length; i++) if (entries[i].url === pathname) return entries[i];
  return null;
}
self.addEventListener("fetch", function (event) {
  var req = event.request;
  if (req.method !== "GET") return;
  var url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  var entry = entryFor(url.pathname);
  if (!entry && req.mode === "navigate") {
    var last = url.pathname.split("/").pop();
    if (url.pathname.indexOf("/_") !== 0 && last.indexOf(".") < 0) entry = entryFor("/");
  }
  if (!entry) return;
  event.respondWith(caches.open(CACHE).then(function (cache) {
    return cache.match(keyOf(entry)).then(function (hit) { return servable(hit) ? hit : fetch(req); });
  }));
});
`,
);

write(
  FILES.assetManifest,
  JSON.stringify(
    {
      files: {
        "main.css": "/" + FILES.css,
        "main.js": "/" + FILES.main,
        "main.js.map": "/" + FILES.main + ".map",
        "runtime~main.js": "/" + FILES.runtime,
        "runtime~main.js.map": "/" + FILES.runtime + ".map",
        "static/js/2.ed6bf5cd.chunk.js": "/" + FILES.vendor,
        "static/js/2.ed6bf5cd.chunk.js.map": "/" + FILES.vendor + ".map",
        "index.html": "/" + FILES.index,
        "precache-manifest.js": "/" + FILES.precache,
        "service-worker.js": "/" + FILES.serviceWorker,
        "static/css/main.a30b273a.chunk.css.map": "/" + FILES.css + ".map",
        "static/media/roboto-light.woff": "/" + FILES.fontLight,
        "static/media/roboto-medium.woff": "/" + FILES.fontMedium,
        "static/media/roboto.woff": "/" + FILES.fontRegular,
      },
    },
    null,
    2,
  ) + "\n",
);

const final = listFiles(out);
const want = [...ALL_FILES].sort();
if (JSON.stringify(final) !== JSON.stringify(want)) {
  fail(`build holds [${final.join(", ")}] instead of exactly [${want.join(", ")}]`);
}
console.log(`postbuild: ${final.length} files in ${out}`);
