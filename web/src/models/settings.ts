import { agentFetch } from "./connection";

// The application settings of the agent ("/config"), shared by every page
// that follows them; observers hear of every successful load or save.
export type Settings = Record<string, any>;
type Observer = (s: Settings) => void;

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
    const s = await agentFetch("/config");
    this.set(s);
    return s;
  }

  async save(s: Settings): Promise<Settings> {
    const saved = await agentFetch("/config", { method: "PUT", body: JSON.stringify(s) });
    this.set(saved);
    return saved;
  }

  private set(s: Settings) {
    this.current = s;
    this.observers.forEach((o) => o(s));
  }
}

export const settings = new SettingsModel();
