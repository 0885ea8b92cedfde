// A stand-in for the agent's control server: serves the built interface
// with the agent's serving contract and plays scripted states on "/status".
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

const buildDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../build");
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".json": "application/json", ".map": "application/json", ".ico": "image/vnd.microsoft.icon", ".woff": "font/woff" };

function staticFile(urlPath) {
  const clean = path.posix.normalize(decodeURIComponent(urlPath));
  if (clean.startsWith("/..")) return null;
  const name = clean === "/" ? "index.html" : clean.slice(1);
  const file = path.join(buildDir, name);
  if (!file.startsWith(buildDir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return null;
  return { name, file };
}

// Listings are keyed by the path without its leading slash ("/" for the root).
const folderKey = (p) => (p || "/").replace(/^\/(?=.)/, "") || "/";

export class FakeAgent {
  constructor() {
    this.states = [];
    this.authorities = [];
    this.patches = {}; // uuid -> raw JSON text, or function(offset, limit) -> text
    this.settings = { Logs: {}, Updates: {}, Debugging: { ShowPanels: false }, Service: {} };
    this.received = [];
    this.defaultPath = "/C:/Users/me/Sync";
    // Folder listings by "<uri>|<path>": a list of paths, or an error text.
    this.folders = {};
    this.requests = []; // {method, path, body} of the folder and settings routes
    this.logLines = [];
    this.configStatus = 200;
    this.publishTasks = true; // a CONFIG create or edit comes back as a STATE
    this.nextUuid = 1;
    this.upgrades = 0;
    this.accepting = true;
    this.holding = false; // upgrades wait unanswered until release()
    this.held = [];
    this.waiters = [];
    this.stateGap = 0; // milliseconds between the states answering a PING
    this.files = {}; // path -> JavaScript text served in place of the built file
  }

  async start(port = 0) {
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.wss = new WebSocketServer({ noServer: true });
    this.server.on("upgrade", (req, socket, head) => {
      this.upgrades++;
      this.notify();
      if (this.holding) {
        this.held.push([req, socket, head]);
        return;
      }
      this.answer(req, socket, head);
    });
    await new Promise((resolve) => this.server.listen(port, "127.0.0.1", resolve));
    this.port = this.server.address().port;
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  // Answers the held upgrades as the agent now would.
  release() {
    this.holding = false;
    for (const h of this.held.splice(0)) this.answer(...h);
  }

  answer(req, socket, head) {
    if (req.url.startsWith("/logs")) {
      this.wss.handleUpgrade(req, socket, head, (ws) => {
        this.logClients = (this.logClients || new Set()).add(ws);
        ws.on("close", () => this.logClients.delete(ws));
        for (const l of this.logLines) ws.send(l);
      });
      return;
    }
    if (!req.url.startsWith("/status")) {
      socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (!this.accepting) {
      socket.destroy();
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.session(ws));
  }

  session(ws) {
    ws.on("message", (data) => {
      const text = data.toString();
      let msg;
      try {
        msg = JSON.parse(text);
      } catch {
        return;
      }
      this.received.push(msg);
      this.notify();
      if (msg.Type === "PING") {
        this.send(ws, "PONG", "Hello new client!");
        if (this.states.length === 0) this.send(ws, "STATE", null);
        // The agent sends each task's state as that task answers, then the
        // authorities.
        const answers = [...this.states.map((s) => ["STATE", s]), ["AUTHORITIES", this.authorities]];
        const next = () => {
          const [type, content] = answers.shift();
          if (ws.readyState === ws.OPEN) this.send(ws, type, content);
          if (answers.length) this.stateGap ? setTimeout(next, this.stateGap) : next();
        };
        next();
      }
      if (msg.Type === "CONFIG" && msg.Content && msg.Content.Authority && msg.Content.Cmd === "list") this.send(ws, "AUTHORITIES", this.authorities);
      if (msg.Type === "CONFIG" && msg.Content && msg.Content.Task && this.publishTasks && (msg.Content.Cmd === "create" || msg.Content.Cmd === "edit")) {
        const task = { ...msg.Content.Task };
        if (!task.Uuid) task.Uuid = "task-" + this.nextUuid++;
        // The agent never gives a URI's password back.
        for (const k of ["LeftURI", "RightURI"]) task[k] = String(task[k]).replace(/^(\w+:\/\/[^:/@]*):[^@/]*@/, "$1:xxxxx@");
        const state = { UUID: task.Uuid, Config: task, Status: 0, LastSyncTime: "0001-01-01T00:00:00Z", LastOpsTime: "0001-01-01T00:00:00Z", LeftInfo: { Connected: true }, RightInfo: { Connected: true } };
        this.states = [...this.states.filter((x) => x.UUID !== task.Uuid), state];
        this.broadcast("STATE", state);
      }
      if (msg.Type === "UPDATE" && msg.Content && msg.Content.Version) this.send(ws, "UPDATE", { PackageName: "TulvoSync", Version: "9.8.7", Revision: "abc123", BuildStamp: "2026-12-01T00:00:00Z" });
    });
  }

  send(ws, type, content) {
    ws.send(JSON.stringify({ Type: type, Content: content }));
  }

  broadcast(type, content) {
    for (const ws of this.wss.clients) if (!this.logClients?.has(ws)) this.send(ws, type, content);
  }

  // A frame as it is, to every status client.
  broadcastRaw(text) {
    for (const ws of this.wss.clients) if (!this.logClients?.has(ws)) ws.send(text);
  }

  log(line) {
    this.logLines.push(line);
    for (const ws of this.logClients || []) ws.send(line);
  }

  body(req) {
    return new Promise((resolve) => {
      let data = "";
      req.on("data", (d) => (data += d));
      req.on("end", () => {
        try {
          resolve(JSON.parse(data));
        } catch {
          resolve(data);
        }
      });
    });
  }

  json(res, status, value) {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(value));
  }

  async routes(req, res, url) {
    const body = await this.body(req);
    this.requests.push({ method: req.method, path: url.pathname, body });
    this.notify();
    if (url.pathname === "/default") return this.json(res, 200, { Node: { Path: this.defaultPath, Type: "COLLECTION" } });
    if (url.pathname === "/tree" && req.method === "PUT") {
      const key = body.EndpointURI + "|" + folderKey(body.Path.replace(/\/[^/]*$/, ""));
      if (typeof this.folders[key] === "string") return this.json(res, 500, { error: this.folders[key], stack: "" });
      this.folders[key] = [...(this.folders[key] || []), body.Path];
      return this.json(res, 200, { Node: { Path: body.Path, Type: "COLLECTION" } });
    }
    if (url.pathname === "/tree") {
      const entry = this.folders[body.EndpointURI + "|" + folderKey(body.Path)];
      if (typeof entry === "string") return this.json(res, 500, { error: entry, stack: "" });
      const children = (entry || []).map((p) => ({ Path: p, Type: p.endsWith(".txt") ? "LEAF" : "COLLECTION", MetaStore: null }));
      return this.json(res, 200, children.length ? { Node: { Path: body.Path }, Children: children } : { Node: { Path: body.Path } });
    }
    if (url.pathname === "/config" && req.method === "PUT") {
      if (this.configStatus !== 200) return this.json(res, this.configStatus, { error: "refused by the fake agent" });
      for (const g of ["Logs", "Updates", "Debugging", "Service"]) if (body[g]) this.settings[g] = body[g];
      return this.json(res, 200, this.settings);
    }
  }

  // Ends every session as a lost connection would (no close frame).
  drop() {
    for (const ws of this.wss.clients) ws.terminate();
  }

  handle(req, res) {
    const url = new URL(req.url, this.url);
    if (req.method === "GET" && this.files[url.pathname] !== undefined) {
      res.writeHead(200, { "Content-Type": types[".js"], "Cache-Control": "no-cache" });
      return res.end(this.files[url.pathname]);
    }
    const file = req.method === "GET" ? staticFile(url.pathname) : null;
    if (file) {
      if (file.name === "index.html" && url.pathname !== "/") {
        res.writeHead(301, { Location: "/" + url.search });
        return res.end();
      }
      res.writeHead(200, { "Content-Type": types[path.extname(file.name)] || "application/octet-stream" });
      return res.end(fs.readFileSync(file.file));
    }
    const m = /^\/patches\/([^/]*)\/([^/]*)\/([^/]*)$/.exec(url.pathname);
    if (req.method === "GET" && m) {
      const script = this.patches[decodeURIComponent(m[1])];
      const offset = parseInt(m[2], 10) || 0;
      const limit = parseInt(m[3], 10) || 10;
      const text = typeof script === "function" ? script(offset, limit) : script;
      if (text === undefined) {
        res.writeHead(500, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ error: "cannot load store" }));
      }
      res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-cache, no-store" });
      return res.end(text);
    }
    if (url.pathname === "/config" && req.method === "GET") {
      if (this.configStatus !== 200) return this.json(res, this.configStatus, { error: "cannot read the settings" });
      return this.json(res, 200, this.settings);
    }
    if (["/default", "/tree", "/config"].includes(url.pathname) && req.method !== "GET") return this.routes(req, res, url);
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(fs.readFileSync(path.join(buildDir, "index.html")));
  }

  notify() {
    const still = [];
    for (const w of this.waiters) {
      if (w.pred()) w.resolve();
      else still.push(w);
    }
    this.waiters = still;
  }

  // Resolves once pred() holds (checked on every frame and upgrade).
  waitFor(pred, what = "condition", timeout = 15000) {
    if (pred()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("timed out waiting for " + what)), timeout);
      this.waiters.push({ pred, resolve: () => { clearTimeout(timer); resolve(); } });
    });
  }

  frames(type) {
    return this.received.filter((m) => m.Type === type);
  }

  // Moves a still page clock by the PING's retry (100 ms) until `count`
  // PINGs have arrived: a socket that opens after a retry found it still
  // opening is only tried again at the next one.
  async runClockUntilPings(page, count, what, timeout = 15000) {
    const end = Date.now() + timeout;
    while (this.frames("PING").length < count) {
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await page.clock.runFor(100);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async stop() {
    for (const [, socket] of this.held.splice(0)) socket.destroy();
    for (const ws of this.wss.clients) ws.terminate();
    await new Promise((resolve) => this.server.close(resolve));
    this.server.closeAllConnections?.();
  }
}
