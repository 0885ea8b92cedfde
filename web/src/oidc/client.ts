// The OpenID Connect authorisation-code flow with PKCE (S256), run in the
// page: the request state lives in local storage between the redirect to
// the server and the callback.
export interface LoginSettings {
  authority: string;
  client_id: string;
  redirect_uri: string;
  response_type: string;
  scope: string;
  serverUrl: string;
}

export interface LoginTokens {
  id_token: string;
  access_token: string;
  refresh_token: string;
  expires_at: number; // seconds since the epoch
}

interface PendingRequest {
  verifier: string;
  nonce: string;
  token_endpoint: string;
  redirect_uri: string;
  client_id: string;
  created: number;
}

const REQUEST_PREFIX = "oidc.request.";
const REQUEST_LIFETIME_MS = 24 * 3600 * 1000;

export function base64Url(bytes: Uint8Array): string {
  let s = "";
  bytes.forEach((b) => (s += String.fromCharCode(b)));
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function randomText(bytes = 32): string {
  const b = new Uint8Array(bytes);
  crypto.getRandomValues(b);
  return base64Url(b);
}

export async function codeChallenge(verifier: string): Promise<string> {
  if (!crypto.subtle) throw new Error("the login needs a secure page (http://localhost or https)");
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

// The claims of a JWT, unverified: the nonce is all the page checks; the
// agent and the server check the rest.
export function jwtClaims(token: string): Record<string, any> {
  const part = (token || "").split(".")[1];
  if (!part) throw new Error("the ID token is not a JWT");
  const b64 = part.replace(/-/g, "+").replace(/_/g, "/");
  const text = decodeURIComponent(
    Array.from(atob(b64 + "===".slice((b64.length + 3) % 4)))
      .map((c) => "%" + c.charCodeAt(0).toString(16).padStart(2, "0"))
      .join(""),
  );
  return JSON.parse(text);
}

async function errorText(res: Response): Promise<string> {
  try {
    const body = await res.json();
    return body.error_description || body.error || res.statusText;
  } catch {
    return res.status + " " + res.statusText;
  }
}

export class LoginClient {
  constructor(readonly settings: LoginSettings, private readonly storage: Storage = window.localStorage) {}

  private async discovery(): Promise<any> {
    const url = this.settings.authority.replace(/\/+$/, "") + "/.well-known/openid-configuration";
    const res = await fetch(url, { credentials: "omit" });
    if (!res.ok) throw new Error("cannot read " + url + ": " + (await errorText(res)));
    return res.json();
  }

  private dropStale() {
    const now = Date.now();
    for (let i = this.storage.length - 1; i >= 0; i--) {
      const key = this.storage.key(i);
      if (!key || !key.startsWith(REQUEST_PREFIX)) continue;
      try {
        const r: PendingRequest = JSON.parse(this.storage.getItem(key) || "");
        if (now - r.created < REQUEST_LIFETIME_MS) continue;
      } catch {
        // unreadable: dropped
      }
      this.storage.removeItem(key);
    }
  }

  // The address of the server's authorisation endpoint for a new login.
  async authorizeUrl(): Promise<string> {
    const meta = await this.discovery();
    if (!meta.authorization_endpoint || !meta.token_endpoint) throw new Error("the server's discovery document has no authorization or token endpoint");
    this.dropStale();
    const state = randomText(16);
    const pending: PendingRequest = {
      verifier: randomText(32),
      nonce: randomText(16),
      token_endpoint: meta.token_endpoint,
      redirect_uri: this.settings.redirect_uri,
      client_id: this.settings.client_id,
      created: Date.now(),
    };
    this.storage.setItem(REQUEST_PREFIX + state, JSON.stringify(pending));
    const u = new URL(meta.authorization_endpoint);
    const q = u.searchParams;
    q.set("client_id", this.settings.client_id);
    q.set("redirect_uri", this.settings.redirect_uri);
    q.set("response_type", this.settings.response_type);
    q.set("scope", this.settings.scope);
    q.set("state", state);
    q.set("nonce", pending.nonce);
    q.set("code_challenge", await codeChallenge(pending.verifier));
    q.set("code_challenge_method", "S256");
    return u.toString();
  }

  async signinRedirect(): Promise<void> {
    window.location.assign(await this.authorizeUrl());
  }

  // Completes the login from the callback's address: the code is exchanged
  // for tokens with the verifier of the request the state names.
  async signinCallback(address: string): Promise<LoginTokens> {
    const q = new URL(address).searchParams;
    if (q.get("error")) throw new Error(q.get("error_description") || q.get("error") || "login refused");
    const state = q.get("state");
    const code = q.get("code");
    if (!state || !code) throw new Error("the callback has no code or state");
    const raw = this.storage.getItem(REQUEST_PREFIX + state);
    if (!raw) throw new Error("No matching state found in storage");
    this.storage.removeItem(REQUEST_PREFIX + state);
    const pending: PendingRequest = JSON.parse(raw);
    const body = new URLSearchParams({
      grant_type: "authorization_code",
      code,
      redirect_uri: pending.redirect_uri,
      client_id: pending.client_id,
      code_verifier: pending.verifier,
    });
    const res = await fetch(pending.token_endpoint, {
      method: "POST",
      credentials: "omit",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: body.toString(),
    });
    if (!res.ok) throw new Error(await errorText(res));
    const tokens = await res.json();
    if (!tokens.access_token) throw new Error("the server answered no access token");
    if (tokens.id_token) {
      const claims = jwtClaims(tokens.id_token);
      if (claims.nonce !== pending.nonce) throw new Error("the ID token does not carry the login's nonce");
    }
    const expiresIn = Number(tokens.expires_in);
    return {
      id_token: tokens.id_token || "",
      access_token: tokens.access_token,
      refresh_token: tokens.refresh_token || "",
      expires_at: Math.floor(Date.now() / 1000) + (Number.isFinite(expiresIn) ? expiresIn : 0),
    };
  }
}
