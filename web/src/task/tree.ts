import { agentFetch } from "../models/connection";

// A folder of the browser: `name` is the agent's path ("/" for the root).
export type FromTree = "left" | "right" | "both";

export interface AgentNode {
  Path: string;
  Type?: string;
  MetaStore?: Record<string, string> | null;
}

export const CREATE_FOLDER = "__CREATE_FOLDER__";

export class TreeNode {
  children: TreeNode[] = [];
  loading = false;
  loaded = false;
  collapsed = true;
  label?: string;
  fromTree?: FromTree;
  onChange?: () => void;

  constructor(readonly name: string, readonly parent?: TreeNode, meta?: Record<string, string> | null) {
    if (meta && meta.ws_label) this.label = meta.ws_label.replace(/"/g, "");
    if (meta && meta.FROM_TREE) {
      const v = meta.FROM_TREE.replace(/"/g, "");
      if (v === "left" || v === "right" || v === "both") this.fromTree = v;
    }
  }

  get path(): string {
    return withSlash(this.name);
  }

  get isCreate(): boolean {
    return this.name === CREATE_FOLDER;
  }

  root(): TreeNode {
    let n: TreeNode = this;
    while (n.parent) n = n.parent;
    return n;
  }

  notify() {
    this.root().onChange?.();
  }
}

export const withSlash = (p: string) => (p.startsWith("/") ? p : "/" + p);

export function lastSegment(p: string): string {
  const segs = p.split("/").filter((s) => s);
  return segs.length ? segs[segs.length - 1] : "";
}

const listing = (uri: string, path: string) => agentFetch("/tree", { method: "POST", body: JSON.stringify({ EndpointURI: uri, Path: path }) });

export function createFolder(uri: string, path: string) {
  return agentFetch("/tree", { method: "PUT", body: JSON.stringify({ EndpointURI: uri, Path: path }) });
}

// Merges the listings of both sides of a task by path.
export function mergeListings(left: AgentNode[], right: AgentNode[]): AgentNode[] {
  const byPath = new Map<string, AgentNode>();
  const mark = (n: AgentNode, side: FromTree) => ({ ...n, MetaStore: { ...(n.MetaStore || {}), FROM_TREE: JSON.stringify(side) } });
  for (const n of left) byPath.set(n.Path, mark(n, "left"));
  for (const n of right) byPath.set(n.Path, byPath.has(n.Path) ? mark(byPath.get(n.Path)!, "both") : mark(n, "right"));
  return [...byPath.values()].sort((a, b) => a.Path.toLowerCase().localeCompare(b.Path.toLowerCase()));
}

export class TreeLoader {
  closed = false;

  constructor(
    readonly rootLabel: string,
    readonly uri: string,
    readonly allowCreate: boolean,
    private readonly onError: (e: Error) => void,
    readonly parallelUri?: string,
  ) {}

  async list(path: string): Promise<AgentNode[]> {
    try {
      if (!this.parallelUri) {
        const res = await listing(this.uri, path);
        const children: AgentNode[] = (res && res.Children) || [];
        if ((path === "/" || path === "") && children.length === 0) throw new Error("tree.error.empty-root");
        return children;
      }
      const side = (uri: string) => listing(uri, path).then((r) => (r && r.Children) || [], () => []);
      const [l, r] = await Promise.all([side(this.uri), side(this.parallelUri)]);
      return mergeListings(l, r);
    } catch (e: any) {
      if (this.closed) console.error("folder listing after the dialog closed:", e);
      else this.onError(e instanceof Error ? e : new Error(String(e)));
      throw e;
    }
  }

  // Loads a node's folders; `open` is a path to open on the way down.
  async load(node: TreeNode, open?: string): Promise<void> {
    if (node.isCreate) return;
    node.loading = true;
    node.notify();
    let next: TreeNode | undefined;
    try {
      const entries = await this.list(node.name);
      const children = entries.filter((c) => c.Type === "COLLECTION").map((c) => new TreeNode(c.Path, node, c.MetaStore));
      if (open) {
        next = children.find((c) => {
          const p = c.path;
          return open.length > p.length && open.startsWith(p) && open[p.length] === "/";
        });
      }
      if (node.parent && this.allowCreate) children.push(new TreeNode(CREATE_FOLDER, node));
      node.children = children;
      node.loaded = true;
      node.loading = false;
      if (!node.parent || open) node.collapsed = false;
      node.notify();
    } catch {
      node.loaded = true;
      node.loading = false;
      node.collapsed = true;
      node.notify();
      return;
    }
    if (next) await this.load(next, open);
  }
}
