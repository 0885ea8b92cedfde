import { buildUrl } from "../models/connection";
import { TaskConfig } from "../models/types";

export interface Operation {
  OpType: number;
  Dir?: number;
  ProcessingErrorString?: string;
  ConflictType?: number;
}

export interface TreeNode {
  Base: string;
  Node: { Path?: string; Type?: number; Size?: number; Etag?: string; MTime?: number };
  Children?: TreeNode[];
  PathOperation?: Operation;
  DataOperation?: Operation;
  Conflict?: Operation;
  MoveTargetPath?: string;
  MoveSourcePath?: string;
  Stamp?: Date;
}

export interface PatchStats {
  Type?: string;
  Source?: string;
  Target?: string;
  Processed?: Record<string, number>;
  Errors?: Record<string, number>;
  Pending?: Record<string, number>;
}

export interface PatchRecord {
  Root: TreeNode;
  Stats?: PatchStats;
  Error?: string;
}

// The members of a JSON object in the order of its text, duplicates kept:
// the agent keys patches by whole seconds, so two patches of one second
// share a key.
export function objectEntries(text: string): [string, any][] {
  const whole = JSON.parse(text);
  if (!whole || typeof whole !== "object" || Array.isArray(whole)) return [];
  const s = text;
  let i = s.indexOf("{") + 1;
  const out: [string, any][] = [];
  const skipWs = () => {
    while (i < s.length && " \t\r\n".includes(s[i])) i++;
  };
  const stringEnd = (from: number) => {
    let j = from + 1;
    while (s[j] !== '"') j += s[j] === "\\" ? 2 : 1;
    return j + 1;
  };
  for (;;) {
    skipWs();
    if (s[i] === "}") break;
    const keyEnd = stringEnd(i);
    const key = JSON.parse(s.slice(i, keyEnd));
    i = keyEnd;
    skipWs();
    i++; // ':'
    skipWs();
    const start = i;
    let depth = 0;
    while (i < s.length) {
      const c = s[i];
      if (c === '"') {
        i = stringEnd(i);
        continue;
      }
      if (c === "{" || c === "[") depth++;
      else if (c === "}" || c === "]") {
        if (depth === 0) break;
        depth--;
      } else if (c === "," && depth === 0) break;
      i++;
    }
    out.push([key, JSON.parse(s.slice(start, i))]);
    skipWs();
    if (s[i] === ",") i++;
  }
  return out;
}

function reverseDirs(node: TreeNode) {
  const flip = (op?: Operation) => {
    if (op && (op.Dir === 0 || op.Dir === 1 || op.Dir === undefined)) op.Dir = op.Dir === 1 ? 0 : 1;
  };
  if (node.DataOperation) flip(node.DataOperation);
  else flip(node.PathOperation);
  (node.Children || []).forEach(reverseDirs);
}

// Decodes an answer of the patch route into patch records, oldest first.
export function patchesFromText(text: string, config: TaskConfig): PatchRecord[] {
  const entries = objectEntries(text)
    .map(([key, value], index) => ({ stamp: Number(key), value, index }))
    .filter((e) => e.value && typeof e.value === "object" && e.value.Root);
  entries.sort((a, b) => a.stamp - b.stamp || a.index - b.index);
  return entries.map((e) => {
    const root: TreeNode = e.value.Root;
    root.Stamp = new Date(e.stamp * 1000);
    const stats: PatchStats | undefined = e.value.Stats;
    if (stats && stats.Source === config.RightURI) reverseDirs(root);
    return { Root: root, Stats: stats, Error: e.value.Error };
  });
}

export async function loadPatches(config: TaskConfig, offset = 0, limit = 10): Promise<PatchRecord[]> {
  const url = buildUrl("/patches/" + encodeURIComponent(config.Uuid) + "/" + offset + "/" + limit) + "?r=" + Math.random();
  const res = await fetch(url, { credentials: "omit", headers: { "Content-Type": "application/json" } });
  const text = await res.text();
  return patchesFromText(text, config);
}

export function hasOwnOp(n: TreeNode): boolean {
  return !!(n.PathOperation || n.DataOperation);
}

export function hasOperations(n: TreeNode): boolean {
  if (n.PathOperation || n.DataOperation || n.Conflict) return true;
  return (n.Children || []).some(hasOperations);
}

export const operationNames: Record<number, string> = {
  0: "transfer",
  1: "update",
  2: "mkdir",
  3: "mvdir",
  4: "mvfile",
  5: "delete",
  7: "conflict",
};

