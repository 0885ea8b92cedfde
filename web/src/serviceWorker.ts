// The offline cache, in browsers and in the web window alike. The
// agent's host is always a loopback host, so the worker file is checked
// before it is registered: a stale worker of another build goes away.
export function registerServiceWorker() {
  if (!import.meta.env.PROD || !("serviceWorker" in navigator)) return;
  window.addEventListener("load", () => {
    const url = "/service-worker.js";
    fetch(url)
      .then((res) => {
        const type = res.headers.get("content-type") || "";
        if (res.status === 404 || type.indexOf("javascript") === -1) {
          navigator.serviceWorker.ready.then((reg) => reg.unregister().then(() => window.location.reload()));
          return;
        }
        navigator.serviceWorker
          .register(url)
          .then((reg) => {
            reg.onupdatefound = () => {
              const worker = reg.installing;
              if (!worker) return;
              worker.onstatechange = () => {
                if (worker.state !== "installed") return;
                if (navigator.serviceWorker.controller) console.log("New content is available and will be used when all tabs for this page are closed.");
                else console.log("Content is cached for offline use.");
              };
            };
          })
          .catch((e) => console.error("Error during service worker registration:", e));
      })
      .catch(() => console.log("No internet connection found. App is running in offline mode."));
  });
}
