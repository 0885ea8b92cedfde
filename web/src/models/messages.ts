// The messages of the status websocket, {"Type", "Content"}, in the forms
// the agent encodes and decodes them.
import { SyncState, TaskConfig } from "./types";

// An account (an authority of the agent) as AUTHORITIES publishes it: its
// tokens are left empty.
export interface Account {
  id: string;
  uri: string;
  insecureSkipVerify?: boolean;
  serverLabel?: string;
  username?: string;
  loginDate?: string;
  refreshDate?: string;
  token_status?: string;
  refreshStatus?: { valid: boolean; error?: string };
  tasksCount?: number;
  expires_at?: number;
}

// An update package in its plain form; the page reads these fields.
export interface UpdatePackage {
  PackageName?: string;
  Version?: string;
  BinaryURL?: string;
  [k: string]: unknown;
}

export interface UpdateVersion {
  PackageName: string;
  Version: string;
  Revision: string;
  BuildStamp: string;
}
export interface UpdateCheckStatus {
  CheckStatus: "checking" | "up-to-date" | "available" | "error" | string;
  Binaries?: UpdatePackage[] | null;
  error?: string;
}
export interface UpdateApplyStatus {
  ApplyStatus: "downloading" | "done" | "error" | string;
  Package?: UpdatePackage | null;
  Progress?: number;
  Error?: string;
}

// A command for the agent: all tasks without a UUID, else that task.
export interface CmdContent {
  UUID?: string;
  Cmd: string;
}

// The tokens of a login, as the login callback hands them to the agent.
export interface NewAuthority {
  uri: string;
  id_token?: string;
  access_token?: string;
  refresh_token?: string;
  expires_at?: number;
}

export type ConfigContent =
  | { Cmd: "create" | "edit" | "delete"; Task: TaskConfig }
  | { Cmd: "list"; Authority: Record<string, never> }
  | { Cmd: "create"; Authority: NewAuthority }
  | { Cmd: "delete"; Authority: { id: string } };

export type UpdateRequest = { Version: true } | { Check: true } | { Package: UpdatePackage; DryRun: boolean };

// What the interface sends.
export type OutgoingMessage =
  | { Type: "PING"; Content: "" }
  | { Type: "CMD"; Content: CmdContent }
  | { Type: "CONFIG"; Content: ConfigContent }
  | { Type: "UPDATE"; Content: UpdateRequest };

export type OutgoingType = OutgoingMessage["Type"];
export type ContentOf<T extends OutgoingType> = Extract<OutgoingMessage, { Type: T }>["Content"];

// What the agent sends; ERROR also stands for a frame that cannot be read.
export type IncomingMessage =
  | { Type: "PONG"; Content: string }
  | { Type: "STATE"; Content: SyncState | null }
  | { Type: "UPDATE"; Content: UpdateVersion | UpdateCheckStatus | UpdateApplyStatus }
  | { Type: "AUTHORITIES"; Content: Account[] | null }
  | { Type: "WEBVIEW_ROUTE"; Content: string }
  | { Type: "ERROR"; Content: string };

// One received frame. Text that is not JSON, an empty value and a value
// without a text "Type" are reported as a frame that cannot be decoded; a
// type the page does not know goes to the console only, as ERROR does.
export function decodeMessage(text: string): IncomingMessage {
  const undecodable: IncomingMessage = { Type: "ERROR", Content: "Cannot decode " + text };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return undecodable;
  }
  if (!value || typeof value !== "object" || typeof (value as { Type?: unknown }).Type !== "string") return undecodable;
  return value as IncomingMessage;
}
