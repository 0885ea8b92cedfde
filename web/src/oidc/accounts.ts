import { Connection } from "../models/connection";
import { Account } from "../models/messages";
import { LoginClient, LoginSettings, LoginTokens } from "./client";

export type { Account };

export type EditState = { create: true } | { edit: string };

export const CONFIG_KEY = "oidc.new";
export const EDIT_STATE_KEY = "edit.state";
export const CLOSE_KEY = "closeAfterCallback";

function port(): string {
  const p = window.location.port;
  return p || (window.location.protocol === "https:" ? "443" : "80");
}

export function loginSettings(serverUrl: string): LoginSettings {
  return {
    authority: serverUrl.replace(/\/+$/, "") + "/oidc",
    client_id: "tulvo-sync",
    redirect_uri: "http://localhost:" + port() + "/servers/callback",
    response_type: "code",
    scope: "openid email profile dovra offline",
    serverUrl,
  };
}

// The server address of a typed text, without its path, or undefined when
// it is no http(s) address with a host.
export function serverAddress(text: string): string | undefined {
  let u: URL;
  try {
    u = new URL(text.trim());
  } catch {
    return undefined;
  }
  if (!u.protocol.startsWith("http") || !u.host) return undefined;
  return u.protocol + "//" + u.host;
}

class AccountStore {
  private socket?: Connection;

  setConnection(c: Connection) {
    // The first caller's connection is kept.
    if (!this.socket) this.socket = c;
  }

  listServers() {
    return this.socket?.sendMessage("CONFIG", { Cmd: "list", Authority: {} });
  }

  storeServer(serverUrl: string, tokens: LoginTokens) {
    return this.socket?.sendMessage("CONFIG", {
      Cmd: "create",
      Authority: { uri: serverUrl, id_token: tokens.id_token, access_token: tokens.access_token, refresh_token: tokens.refresh_token, expires_at: tokens.expires_at },
    });
  }

  deleteServer(id: string) {
    return this.socket?.sendMessage("CONFIG", { Cmd: "delete", Authority: { id } });
  }

  newManager(serverUrl: string, editState?: EditState): LoginClient {
    const s = loginSettings(serverUrl);
    window.localStorage.setItem(CONFIG_KEY, JSON.stringify(s));
    if (editState) window.localStorage.setItem(EDIT_STATE_KEY, JSON.stringify(editState));
    return new LoginClient(s);
  }

  // In the web window the login goes on in the default browser; in a plain
  // browser this page leaves for the server.
  async signin(serverUrl: string, editState?: EditState): Promise<void> {
    const client = this.newManager(serverUrl, editState);
    const w = window as any;
    if (w.linkOpener) {
      w.linkOpener.open("http://localhost:" + port() + "/servers/external?manager=" + encodeURIComponent(serverUrl));
      return;
    }
    await client.signinRedirect();
  }

  getCurrentConfig(): LoginSettings | null {
    const raw = window.localStorage.getItem(CONFIG_KEY);
    if (!raw) return null;
    try {
      return JSON.parse(raw);
    } catch {
      return null;
    }
  }

  getLastEditState(): EditState | null {
    const raw = window.localStorage.getItem(EDIT_STATE_KEY);
    window.localStorage.removeItem(EDIT_STATE_KEY);
    if (!raw) return null;
    try {
      return JSON.parse(raw);
    } catch {
      return null;
    }
  }
}

export const accounts = new AccountStore();
