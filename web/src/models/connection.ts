import { ReconnectingSocket } from "./socket";
import { Message, StatusRemoved, SyncState, SyncTasks, TaskConfig } from "./types";

// The agent's address for a path, from the page's own address. A
// development server on port 3000 talks to the agent on 3636.
export function buildUrl(path: string, websocket = false, base: string = window.location.href): string {
  const u = new URL(base);
  u.pathname = path;
  u.search = "";
  u.hash = "";
  if (u.port === "3000") u.port = "3636";
  if (websocket) u.protocol = u.protocol === "https:" ? "wss:" : "ws:";
  return u.toString();
}

// An HTTP request to the agent; its 500 answers fail with their "error" text.
export async function agentFetch(path: string, init: RequestInit = {}): Promise<any> {
  const res = await fetch(buildUrl(path), {
    ...init,
    credentials: "omit",
    headers: { "Content-Type": "application/json", ...(init.headers || {}) },
  });
  if (res.status === 500) {
    let text = "";
    try {
      text = (await res.json()).error;
    } catch {
      text = res.statusText;
    }
    throw new Error(text);
  }
  return res.json();
}

export interface ConnectionState {
  syncTasks: SyncTasks;
  connected: boolean;
  connecting: boolean;
  maxAttemptsReached: boolean;
}

// A message that could not be sent; kinds the user asked for are reported.
export interface SendFailure {
  type: string;
  content: any;
}

type Listener = (content: any) => void;

const MAX_TRIES = 10;

export class Connection {
  state: ConnectionState = { syncTasks: {}, connected: false, connecting: true, maxAttemptsReached: false };
  private socket?: ReconnectingSocket;
  private first = true;
  private updateListeners: Listener[] = [];
  private authListeners: Listener[] = [];
  private failureListeners: ((f: SendFailure) => void)[] = [];
  private routeCallback?: (route: string) => void;

  constructor(
    private readonly onStatus: (s: ConnectionState) => void,
    private readonly onTasks: (t: SyncTasks) => void,
    private readonly interval = 3000,
    private readonly maxAttempts = 60,
  ) {}

  start() {
    this.socket = new ReconnectingSocket(
      buildUrl("/status", true),
      {
        onopen: () => {
          this.sendMessage("PING");
          this.change({ connected: true, connecting: false, maxAttemptsReached: false });
        },
        onmessage: (ev) => this.receive(ev.data),
        onclose: () => this.change({ connected: false, connecting: false }),
        onerror: () => this.change({ connected: false, connecting: false }),
        onreconnect: () => this.change({ connecting: true }),
        onmaximum: () => this.change({ maxAttemptsReached: true }),
      },
      this.interval,
      this.maxAttempts,
    );
  }

  forceReconnect() {
    if (this.socket && !this.socket.maxReached) {
      this.socket.reconnect();
      return;
    }
    this.socket?.close();
    this.start();
  }

  firstLoad(): boolean {
    return this.first;
  }

  // Sends at once when connected, else tries again a little later; after ten
  // tries the message is dropped. Resolves to whether it went out.
  sendMessage(type: string, content: any = "", retry = 1): Promise<boolean> {
    return new Promise((resolve) => {
      const attempt = (n: number) => {
        if (this.state.connected && this.socket?.isOpen) {
          try {
            this.socket.send(JSON.stringify({ Type: type, Content: content }));
            resolve(true);
            return;
          } catch (e) {
            if (n < MAX_TRIES) {
              attempt(n + 1);
              return;
            }
            this.dropped(type, content);
            resolve(false);
            return;
          }
        }
        if (n < MAX_TRIES) {
          setTimeout(() => attempt(n + 1), 50 * n);
          return;
        }
        console.error("websocket not connected yet, cannot send message!");
        this.dropped(type, content);
        resolve(false);
      };
      attempt(retry);
    });
  }

  private dropped(type: string, content: any) {
    // Commands and configuration changes are the user's own requests: they
    // must not vanish without a word.
    if (type !== "CMD" && type !== "CONFIG") return;
    this.failureListeners.forEach((l) => l({ type, content }));
  }

  triggerTasksStatus() {
    return this.sendMessage("PING", "");
  }

  deleteTask(config: TaskConfig) {
    return this.sendMessage("CONFIG", { Cmd: "delete", Task: config });
  }

  listenUpdates(l: Listener) {
    this.updateListeners.push(l);
  }
  stopListeningUpdates(l: Listener) {
    this.updateListeners = this.updateListeners.filter((x) => x !== l);
  }
  listenAuthorities(l: Listener) {
    this.authListeners.push(l);
  }
  stopListeningAuthorities(l: Listener) {
    this.authListeners = this.authListeners.filter((x) => x !== l);
  }
  listenSendFailures(l: (f: SendFailure) => void) {
    this.failureListeners.push(l);
  }
  stopListeningSendFailures(l: (f: SendFailure) => void) {
    this.failureListeners = this.failureListeners.filter((x) => x !== l);
  }
  listenExternalRoute(cb: (route: string) => void) {
    this.routeCallback = cb;
  }

  private change(delta: Partial<ConnectionState>) {
    this.state = { ...this.state, ...delta };
    this.onStatus(this.state);
    if (delta.syncTasks) this.onTasks(this.state.syncTasks);
  }

  private receive(text: string) {
    let msg: Message = JSON.parse(text);
    if (!msg) msg = { Type: "ERROR", Content: "Cannot decode " + text };
    console.log(msg);
    switch (msg.Type) {
      case "STATE": {
        this.first = false;
        const content = msg.Content as SyncState | null;
        let tasks: SyncTasks;
        if (!content) {
          tasks = {};
        } else if (content.Status === StatusRemoved) {
          tasks = { ...this.state.syncTasks };
          delete tasks[content.UUID];
        } else {
          tasks = { ...this.state.syncTasks, [content.UUID]: content };
        }
        this.change({ syncTasks: tasks });
        break;
      }
      case "UPDATE":
        this.updateListeners.forEach((l) => l(msg.Content));
        break;
      case "AUTHORITIES":
        this.authListeners.forEach((l) => l(msg.Content));
        break;
      case "WEBVIEW_ROUTE":
        this.routeCallback?.(msg.Content);
        break;
      default:
        break;
    }
  }
}
