// The agent's published records, as the page reads them.
export interface TaskConfig {
  Uuid: string;
  Label: string;
  LeftURI: string;
  RightURI: string;
  Direction: "Bi" | "Left" | "Right" | string;
  SelectiveRoots?: string[] | null;
  Realtime?: boolean;
  RealtimePaused?: boolean;
  LoopInterval?: string;
  HardInterval?: string;
}

export interface ProcessStatus {
  StatusString?: string;
  IsError?: boolean;
  Progress?: number;
  EndpointURI?: string;
  Node?: unknown;
}

export interface EndpointStats {
  HasChildrenInfo?: boolean;
  HasSizeInfo?: boolean;
  Size?: number;
  Folders?: number;
  Files?: number;
}

export interface EndpointInfo {
  Stats?: EndpointStats | null;
  Connected?: boolean;
  WatcherActive?: boolean;
  LastConnection?: string;
}

export interface SyncState {
  UUID: string;
  Config: TaskConfig;
  Status: number;
  LastSyncTime?: string;
  LastOpsTime?: string;
  LastProcessStatus?: ProcessStatus;
  LeftProcessStatus?: ProcessStatus;
  RightProcessStatus?: ProcessStatus;
  LeftInfo?: EndpointInfo;
  RightInfo?: EndpointInfo;
}

export const StatusIdle = 0;
export const StatusPaused = 1;
export const StatusDisabled = 2;
export const StatusProcessing = 3;
export const StatusError = 4;
export const StatusRestarting = 5;
export const StatusStopping = 6;
// Not a status of a running task: the agent announces a removed task with it.
export const StatusRemoved = 7;

export const EmptyTime = "0001-01-01T00:00:00Z";

export function isSet(time?: string): time is string {
  return !!time && time !== EmptyTime;
}

export type SyncTasks = Record<string, SyncState>;
