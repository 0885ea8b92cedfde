import { ReconnectingSocket } from "./socket";
import { ContentOf, decodeMessage, IncomingMessage, OutgoingMessage, OutgoingType } from "./messages";
import { StatusRemoved, SyncTasks, TaskConfig } from "./types";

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

// What the pages read of the connection: one record, replaced on every
// change, so that it can be compared by identity.
export interface ConnectionSnapshot extends ConnectionState {
  // No STATE has arrived yet.
  firstLoad: boolean;
  // The connection has never been up.
  firstAttempt: boolean;
  // Since the last open, the agent answered the PING with every task's
  // state: it sends AUTHORITIES once they are all out.
  statesLoaded: boolean;
}

// A message that could not be sent; kinds the user asked for are reported.
export type SendFailure = Extract<OutgoingMessage, { Type: "CMD" | "CONFIG" }>;

type Content<T extends IncomingMessage["Type"]> = Extract<IncomingMessage, { Type: T }>["Content"];
type Listener<T> = (content: T) => void;

const MAX_TRIES = 10;

// The page's link to the agent, as an external store: `subscribe` and
// `getSnapshot` are what React's useSyncExternalStore takes. `start` and
// `stop` bound its life; a stopped connection neither reconnects nor
// reports.
export class Connection {
  private snapshot: ConnectionSnapshot = {
    syncTasks: {},
    connected: false,
    connecting: true,
    maxAttemptsReached: false,
    firstLoad: true,
    firstAttempt: true,
    statesLoaded: false,
  };
  private socket?: ReconnectingSocket;
  private ponged = false;
  private subscribers = new Set<() => void>();
  private updateListeners: Listener<Content<"UPDATE">>[] = [];
  private authListeners: Listener<Content<"AUTHORITIES">>[] = [];
  private failureListeners: ((f: SendFailure) => void)[] = [];
  private routeCallback?: (route: string) => void;

  constructor(
    private readonly interval = 3000,
    private readonly maxAttempts = 60,
  ) {}

  subscribe = (onChange: () => void): (() => void) => {
    this.subscribers.add(onChange);
    return () => this.subscribers.delete(onChange);
  };

  getSnapshot = (): ConnectionSnapshot => this.snapshot;

  get state(): ConnectionState {
    return this.snapshot;
  }

  start() {
    if (this.socket) return;
    const socket: ReconnectingSocket = new ReconnectingSocket(
      buildUrl("/status", true),
      {
        // Events of a socket that was replaced or stopped are old news.
        onopen: () => {
          if (this.socket !== socket) return;
          this.ponged = false;
          this.sendMessage("PING", "");
          this.change({ connected: true, connecting: false, maxAttemptsReached: false, firstAttempt: false, statesLoaded: false });
        },
        onmessage: (ev) => this.socket === socket && this.receive(String(ev.data)),
        onclose: () => this.socket === socket && this.change({ connected: false, connecting: false }),
        onerror: () => this.socket === socket && this.change({ connected: false, connecting: false }),
        onreconnect: () => this.socket === socket && this.change({ connecting: true }),
        onmaximum: () => this.socket === socket && this.change({ maxAttemptsReached: true }),
      },
      this.interval,
      this.maxAttempts,
    );
    this.socket = socket;
  }

  // Closes the socket for good; `start` opens a new one.
  stop() {
    const socket = this.socket;
    this.socket = undefined;
    socket?.close();
    if (this.snapshot.connected) this.change({ connected: false, connecting: false });
  }

  forceReconnect() {
    if (this.socket && !this.socket.maxReached) {
      this.socket.reconnect();
      return;
    }
    this.stop();
    this.start();
  }

  firstLoad(): boolean {
    return this.snapshot.firstLoad;
  }

  // Sends at once when connected, else tries again a little later; after ten
  // tries the message is dropped. Resolves to whether it went out.
  sendMessage<T extends OutgoingType>(type: T, content: ContentOf<T>, retry = 1): Promise<boolean> {
    const message = { Type: type, Content: content } as OutgoingMessage;
    return new Promise((resolve) => {
      const attempt = (n: number) => {
        if (this.snapshot.connected && this.socket?.isOpen) {
          try {
            this.socket.send(JSON.stringify(message));
            resolve(true);
            return;
          } catch (e) {
            if (n < MAX_TRIES) {
              attempt(n + 1);
              return;
            }
            this.dropped(message);
            resolve(false);
            return;
          }
        }
        if (n < MAX_TRIES) {
          setTimeout(() => attempt(n + 1), 50 * n);
          return;
        }
        console.error("websocket not connected yet, cannot send message!");
        this.dropped(message);
        resolve(false);
      };
      attempt(retry);
    });
  }

  private dropped(message: OutgoingMessage) {
    // Commands and configuration changes are the user's own requests: they
    // must not vanish without a word.
    if (message.Type !== "CMD" && message.Type !== "CONFIG") return;
    this.failureListeners.forEach((l) => l(message));
  }

  triggerTasksStatus() {
    return this.sendMessage("PING", "");
  }

  deleteTask(config: TaskConfig) {
    return this.sendMessage("CONFIG", { Cmd: "delete", Task: config });
  }

  listenUpdates(l: Listener<Content<"UPDATE">>) {
    this.updateListeners.push(l);
  }
  stopListeningUpdates(l: Listener<Content<"UPDATE">>) {
    this.updateListeners = this.updateListeners.filter((x) => x !== l);
  }
  listenAuthorities(l: Listener<Content<"AUTHORITIES">>) {
    this.authListeners.push(l);
  }
  stopListeningAuthorities(l: Listener<Content<"AUTHORITIES">>) {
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

  private change(delta: Partial<ConnectionSnapshot>) {
    this.snapshot = { ...this.snapshot, ...delta };
    this.subscribers.forEach((s) => s());
  }

  private receive(text: string) {
    const msg = decodeMessage(text);
    console.log(msg);
    switch (msg.Type) {
      case "PONG":
        this.ponged = true;
        break;
      case "STATE": {
        const content = msg.Content;
        let tasks: SyncTasks;
        if (!content) {
          tasks = {};
        } else if (content.Status === StatusRemoved) {
          tasks = { ...this.snapshot.syncTasks };
          delete tasks[content.UUID];
        } else {
          tasks = { ...this.snapshot.syncTasks, [content.UUID]: content };
        }
        this.change({ syncTasks: tasks, firstLoad: false });
        break;
      }
      case "UPDATE":
        this.updateListeners.forEach((l) => l(msg.Content));
        break;
      case "AUTHORITIES":
        if (this.ponged && !this.snapshot.statesLoaded) this.change({ statesLoaded: true });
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
