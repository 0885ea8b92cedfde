// The agent's application settings as the settings page edits them.
export interface LogsSettings {
  Folder?: string;
  MaxFilesNumber?: number;
  MaxFilesSize?: number;
  MaxAgeDays?: number;
}
export interface UpdatesSettings {
  Frequency?: string;
  DownloadAuto?: boolean;
  UpdateChannel?: string;
  UpdateUrl?: string;
  UpdatePublicKey?: string;
}
export interface SettingsRecord {
  Logs: LogsSettings;
  Updates: UpdatesSettings;
  Debugging: { ShowPanels?: boolean };
  Service: { AutoStart?: boolean };
}

export function defaultSettings(): SettingsRecord {
  return {
    Logs: { Folder: "", MaxFilesNumber: 1, MaxFilesSize: 30, MaxAgeDays: 30 },
    Updates: { Frequency: "restart", DownloadAuto: true, UpdateChannel: "", UpdateUrl: "", UpdatePublicKey: "" },
    Debugging: { ShowPanels: false },
    Service: { AutoStart: false },
  };
}

const GROUPS = ["Logs", "Updates", "Debugging", "Service"] as const;

// Each group the data has is copied; a group it lacks keeps its default.
export function buildSettings(data: any): SettingsRecord {
  const out = defaultSettings();
  if (!data || typeof data !== "object") return out;
  for (const g of GROUPS) {
    if (data[g] && typeof data[g] === "object") (out as any)[g] = JSON.parse(JSON.stringify(data[g]));
  }
  return out;
}

// An agent's answer: its groups, a missing Debugging or Service empty.
export function settingsFromAnswer(body: any): SettingsRecord {
  const b = body && typeof body === "object" ? body : {};
  return {
    Logs: b.Logs || {},
    Updates: b.Updates || {},
    Debugging: b.Debugging || {},
    Service: b.Service || {},
  };
}

// The whole number a number field's text starts with ("12abc" is 12);
// undefined when it has none, so that an emptied field is refused.
export function wholeNumber(text: string): number | undefined {
  const n = parseInt(String(text).trim(), 10);
  return Number.isFinite(n) ? n : undefined;
}

// Only an https address may become the update server.
export function updateUrlProblem(url: string): string | undefined {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return "The update server must be an https address";
  }
  if (u.protocol !== "https:" || !u.hostname) return "The update server must be an https address";
  return undefined;
}
