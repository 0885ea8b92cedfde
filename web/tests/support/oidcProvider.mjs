// A small OpenID Connect provider: discovery, an authorisation endpoint that
// logs in at once, and a token endpoint that checks the PKCE S256 verifier.
import crypto from "node:crypto";
import http from "node:http";

const b64url = (buf) => Buffer.from(buf).toString("base64url");

export class OidcProvider {
  constructor() {
    this.codes = new Map();
    this.authorizations = [];
    this.exchanges = [];
    this.expiresIn = 3600;
  }

  async start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    await new Promise((r) => this.server.listen(0, "127.0.0.1", r));
    this.port = this.server.address().port;
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  idToken(claims) {
    return [b64url(JSON.stringify({ alg: "none", typ: "JWT" })), b64url(JSON.stringify(claims)), ""].join(".");
  }

  handle(req, res) {
    const url = new URL(req.url, this.url);
    const cors = { "Access-Control-Allow-Origin": req.headers.origin || "*", "Access-Control-Allow-Headers": "Content-Type" };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      return res.end();
    }
    if (url.pathname === "/oidc/.well-known/openid-configuration") {
      res.writeHead(200, { ...cors, "Content-Type": "application/json" });
      return res.end(JSON.stringify({ issuer: this.url + "/oidc", authorization_endpoint: this.url + "/oidc/oauth2/auth", token_endpoint: this.url + "/oidc/oauth2/token" }));
    }
    if (url.pathname === "/oidc/oauth2/auth") {
      const q = Object.fromEntries(url.searchParams);
      this.authorizations.push(q);
      const code = crypto.randomBytes(8).toString("hex");
      this.codes.set(code, q);
      const back = new URL(q.redirect_uri);
      back.searchParams.set("code", code);
      back.searchParams.set("state", q.state);
      res.writeHead(302, { Location: back.toString() });
      return res.end();
    }
    if (url.pathname === "/oidc/oauth2/token" && req.method === "POST") {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        const q = Object.fromEntries(new URLSearchParams(body));
        const auth = this.codes.get(q.code);
        this.codes.delete(q.code);
        const verified = !!auth && auth.code_challenge_method === "S256" && b64url(crypto.createHash("sha256").update(q.code_verifier || "").digest()) === auth.code_challenge && q.redirect_uri === auth.redirect_uri && q.client_id === auth.client_id;
        this.exchanges.push({ ...q, verified });
        if (!verified) {
          res.writeHead(400, { ...cors, "Content-Type": "application/json" });
          return res.end(JSON.stringify({ error: "invalid_grant", error_description: "the code verifier does not match" }));
        }
        res.writeHead(200, { ...cors, "Content-Type": "application/json" });
        res.end(JSON.stringify({ access_token: "access-" + q.code, refresh_token: "refresh-" + q.code, id_token: this.idToken({ sub: "admin", name: "admin", nonce: auth.nonce }), token_type: "bearer", expires_in: this.expiresIn }));
      });
      return;
    }
    res.writeHead(404);
    res.end();
  }

  async stop() {
    this.server.closeAllConnections?.();
    await new Promise((r) => this.server.close(r));
  }
}
