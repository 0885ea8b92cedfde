import { SyncState } from "../models/types";
import { openExternal } from "../components/external";

export interface EndpointKind {
  key: string;
  icon: string;
}

const kinds: Record<string, EndpointKind> = {
  "http:": { key: "http", icon: "Server" },
  "https:": { key: "http", icon: "Server" },
  "fs:": { key: "fs", icon: "SyncFolder" },
  "s3:": { key: "s3", icon: "Database" },
  "router:": { key: "router", icon: "ServerEnviroment" },
};

export interface ParsedUri {
  protocol: string;
  host: string;
  pathname: string;
  kind?: EndpointKind;
}

// Endpoint URIs are not all URLs a browser knows ("fs:///home/x"), so they
// are split by hand: scheme, optional credentials and host, path, query.
export function parseUri(uri: string): ParsedUri {
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*:)(?:\/\/([^/?#]*))?([^?#]*)/.exec(uri || "");
  if (!m) return { protocol: "", host: "", pathname: "" };
  const protocol = m[1].toLowerCase();
  let host = m[2] || "";
  const at = host.lastIndexOf("@");
  if (at >= 0) host = host.substring(at + 1);
  let pathname = m[3] || "";
  try {
    pathname = decodeURI(pathname);
  } catch {
    // keep the raw path
  }
  return { protocol, host, pathname, kind: kinds[protocol] };
}

// The address a side of a task opens at, without credentials, query or
// fragment; a local folder has one only where the web window can open it.
export function openLink(uri: string): string | undefined {
  const p = parseUri(uri);
  if (p.protocol === "fs:") {
    if (!(window as any).linkOpener) return undefined;
    return p.host + p.pathname;
  }
  if (p.protocol === "http:" || p.protocol === "https:") return p.protocol + "//" + p.host + p.pathname;
  return undefined;
}

function linkOf(uri: string): { link: string; local: boolean } | undefined {
  if (!uri) return undefined;
  const noQuery = uri.split("?")[0];
  if (noQuery.startsWith("fs:")) return { link: noQuery.replace(/^fs:\/\//, ""), local: true };
  if (noQuery.startsWith("http")) return { link: noQuery, local: false };
  return undefined;
}

export function bestRoot(state: SyncState): string | undefined {
  const left = linkOf(state.Config.LeftURI);
  if (left && left.local) return left.link;
  const right = linkOf(state.Config.RightURI);
  return right ? right.link : undefined;
}

// Opens a path of a task, relative to its best root unless it is a full address.
export function openPath(path: string, state: SyncState, fullAddress = false) {
  let link: string;
  if (fullAddress) {
    link = path;
  } else {
    const root = bestRoot(state);
    if (!root) return;
    link = root.replace(/\/+$/, "") + "/" + path.replace(/^\/+/, "");
  }
  openExternal(link);
}

// "0 bytes", "512 bytes", "1.50 KB", "1,024.00 MB" ...
export function humanFileSize(size: number): string {
  if (!size) return "0 bytes";
  if (size < 1024) return Math.floor(size) + " bytes";
  const units = ["KB", "MB", "GB", "TB", "PB"];
  let i = Math.min(units.length, Math.floor(Math.log(size) / Math.log(1024)));
  // Guard against rounding in the logarithm at exact powers.
  while (i > 1 && size < Math.pow(1024, i)) i--;
  while (i < units.length && size >= Math.pow(1024, i + 1)) i++;
  const value = size / Math.pow(1024, i);
  const [whole, dec] = value.toFixed(2).split(".");
  return whole.replace(/\B(?=(\d{3})+(?!\d))/g, ",") + "." + dec + " " + units[i - 1];
}

// A short name of a side for headers: the host of a server, else the last
// segment of the path.
export function shortLabel(uri: string): string {
  const p = parseUri(uri);
  if (p.protocol.startsWith("http")) return p.host;
  const segs = p.pathname.split("/").filter((s) => s);
  return segs.length ? segs[segs.length - 1] : p.host;
}

// An endpoint URI taken apart for editing, and put back together.
export interface EndpointParts {
  protocol: string; // "fs:", "http:", "s3:", ... or ""
  username: string;
  password: string;
  host: string;
  pathname: string;
  query: string; // without its "?"
}

export function splitUri(uri: string): EndpointParts {
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*:)(?:\/\/([^/?#]*))?([^?#]*)(?:\?([^#]*))?/.exec(uri || "");
  if (!m) return { protocol: "", username: "", password: "", host: "", pathname: "", query: "" };
  let authority = m[2] || "";
  let username = "";
  let password = "";
  const at = authority.lastIndexOf("@");
  if (at >= 0) {
    const info = authority.substring(0, at);
    authority = authority.substring(at + 1);
    const colon = info.indexOf(":");
    const dec = (s: string) => {
      try {
        return decodeURIComponent(s);
      } catch {
        return s;
      }
    };
    username = dec(colon >= 0 ? info.substring(0, colon) : info);
    password = colon >= 0 ? dec(info.substring(colon + 1)) : "";
  }
  let pathname = m[3] || "";
  try {
    pathname = decodeURIComponent(pathname);
  } catch {
    // keep the raw path
  }
  return { protocol: m[1].toLowerCase(), username, password, host: authority, pathname, query: m[4] || "" };
}

// Credentials are escaped whole (secret keys hold "/" and "+"); a path
// keeps its characters but those that would end it.
export function joinUri(p: EndpointParts): string {
  let out = p.protocol + "//";
  if (p.username || p.password) {
    out += encodeURIComponent(p.username);
    if (p.password) out += ":" + encodeURIComponent(p.password);
    out += "@";
  }
  out += p.host;
  out += p.pathname.replace(/[%?#]/g, (c) => encodeURIComponent(c));
  if (p.query) out += "?" + p.query;
  return out;
}

export function withParts(uri: string, change: Partial<EndpointParts>): string {
  return joinUri({ ...splitUri(uri), ...change });
}
