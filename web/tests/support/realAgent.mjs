// The agent built by CMake, started headless in a home of its own.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";

const here = path.dirname(fileURLToPath(import.meta.url));
export const agentExe = process.env.TULVO_AGENT || path.resolve(here, "../../../build/default/src/tulvo-sync/tulvo-sync");
export const haveAgent = fs.existsSync(agentExe);

export async function eventually(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Agents of parallel runs compete for the same ports, so one that lost the
// race is started again.
export async function startAgent(home) {
  for (let attempt = 0; attempt < 10; attempt++) {
    const env = { ...process.env, HOME: home };
    delete env.XDG_CONFIG_HOME;
    delete env.APPDATA;
    delete env.DISPLAY;
    const child = spawn(agentExe, ["start", "--headless"], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    let port = 0;
    try {
      await eventually(async () => {
        if (out.includes("Cannot start server") || child.exitCode !== null) throw new Error("lost the port");
        const m = /Starting HttpServer on localhost:(\d+)/.exec(out);
        if (!m) return false;
        const res = await fetch(`http://localhost:${m[1]}/config`).catch(() => null);
        if (!res || res.status !== 200 || !(await res.text()).includes(home)) return false;
        port = +m[1];
        return true;
      }, "the control server");
      return { child, port, output: () => out };
    } catch {
      child.kill("SIGKILL");
      await new Promise((r) => setTimeout(r, 50 * (attempt + 1)));
    }
  }
  throw new Error("the agent did not start");
}

export async function stopAgent(agent) {
  if (!agent || agent.child.exitCode !== null) return;
  const exited = new Promise((r) => agent.child.on("exit", r));
  agent.child.kill("SIGTERM");
  await exited;
}

// Sends CONFIG create messages for the tasks, as a client of the agent would.
export function configure(port, tasks) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://localhost:${port}/status`);
    ws.on("error", reject);
    ws.on("open", () => {
      for (const t of tasks) ws.send(JSON.stringify({ Type: "CONFIG", Content: { Cmd: "create", Task: t } }));
      ws.close();
      resolve();
    });
  });
}
