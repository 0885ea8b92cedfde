// A websocket that opens again after an abnormal close, every `interval`
// milliseconds, at most `maxAttempts` times in a row.
export interface SocketEvents {
  onopen?: () => void;
  onmessage?: (ev: MessageEvent) => void;
  onclose?: (ev: CloseEvent) => void;
  onerror?: (ev: Event) => void;
  onreconnect?: () => void;
  onmaximum?: () => void;
}

// Normal closure, going away, and no status: the other side meant to close.
const FINAL_CODES = [1000, 1001, 1005];

export class ReconnectingSocket {
  private ws?: WebSocket;
  private attempts = 0;
  private timer?: ReturnType<typeof setTimeout>;
  private closedByUs = false;
  maxReached = false;

  constructor(
    private readonly url: string,
    private readonly events: SocketEvents,
    private readonly interval = 3000,
    private readonly maxAttempts = 60,
  ) {
    this.open();
  }

  private open() {
    const ws = new WebSocket(this.url);
    this.ws = ws;
    ws.onopen = () => {
      this.attempts = 0;
      this.maxReached = false;
      this.events.onopen?.();
    };
    ws.onmessage = (ev) => this.events.onmessage?.(ev);
    ws.onerror = (ev) => this.events.onerror?.(ev);
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      this.events.onclose?.(ev);
      if (this.closedByUs || FINAL_CODES.includes(ev.code)) return;
      this.schedule();
    };
  }

  private schedule() {
    if (this.timer !== undefined) return;
    if (this.attempts >= this.maxAttempts) {
      this.maxReached = true;
      this.events.onmaximum?.();
      return;
    }
    this.attempts++;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.events.onreconnect?.();
      this.open();
    }, this.interval);
  }

  // One more attempt, counted like the others.
  reconnect() {
    this.closedByUs = false;
    if (this.ws && this.ws.readyState === WebSocket.OPEN) return;
    this.schedule();
  }

  get isOpen(): boolean {
    return !!this.ws && this.ws.readyState === WebSocket.OPEN;
  }

  send(text: string) {
    if (!this.ws) throw new Error("no socket");
    this.ws.send(text);
  }

  close() {
    this.closedByUs = true;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.ws?.close(1000);
  }
}
