// The names of the built files. The agent's box, index.html and the service
// worker's precache list all refer to them, so they change together here.
export const FILES = {
  assetManifest: "asset-manifest.json",
  favicon: "favicon.ico",
  index: "index.html",
  manifest: "manifest.json",
  precache: "precache-manifest.849d13c0a8839d5a836c23ff7d48e918.js",
  serviceWorker: "service-worker.js",
  css: "static/css/main.a30b273a.chunk.css",
  vendor: "static/js/2.ed6bf5cd.chunk.js",
  main: "static/js/main.d5710352.chunk.js",
  runtime: "static/js/runtime~main.a8a9905a.js",
  fontLight: "static/media/roboto-light.ecce92d0.woff",
  fontMedium: "static/media/roboto-medium.57af64fc.woff",
  fontRegular: "static/media/roboto.16e1d930.woff",
};

// Every file of a build, in the order the agent registers them.
export const ALL_FILES = [
  FILES.assetManifest,
  FILES.favicon,
  FILES.index,
  FILES.manifest,
  FILES.precache,
  FILES.serviceWorker,
  FILES.css,
  FILES.css + ".map",
  FILES.vendor,
  FILES.vendor + ".map",
  FILES.main,
  FILES.main + ".map",
  FILES.runtime,
  FILES.runtime + ".map",
  FILES.fontLight,
  FILES.fontMedium,
  FILES.fontRegular,
];
