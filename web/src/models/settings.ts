import { buildUrl } from "./connection";
import { SettingsRecord, settingsFromAnswer } from "../settings/record";

// The application settings of the agent ("/config"), shared by every page
// that follows them; observers hear of every successful load or save.
export type Settings = SettingsRecord;
type Observer = (s: Settings) => void;

async function answer(res: Response): Promise<Settings> {
  const body = await res.json().catch((e) => {
    throw new Error("cannot decode the agent's answer: " + (e.message || e));
  });
  if (res.status === 200) return settingsFromAnswer(body);
  throw new Error((body && body.error) || "cannot decode the agent's answer (status " + res.status + ")");
}

class SettingsModel {
  private observers: Observer[] = [];
  current?: Settings;

  observe(o: Observer) {
    this.observers.push(o);
  }
  unobserve(o: Observer) {
    this.observers = this.observers.filter((x) => x !== o);
  }

  async load(): Promise<Settings> {
    const res = await fetch(buildUrl("/config"), { credentials: "omit", headers: { "Content-Type": "application/json" } });
    return this.set(await answer(res));
  }

  async save(s: Settings): Promise<Settings> {
    const body = JSON.stringify({ Logs: s.Logs, Updates: s.Updates, Debugging: s.Debugging, Service: s.Service });
    const res = await fetch(buildUrl("/config"), { method: "PUT", body, credentials: "omit", headers: { "Content-Type": "application/json" } });
    return this.set(await answer(res));
  }

  private set(s: Settings): Settings {
    this.current = s;
    this.observers.forEach((o) => o(s));
    return s;
  }
}

export const settings = new SettingsModel();
