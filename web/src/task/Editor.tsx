import * as React from "react";
import { DefaultButton, Dropdown, FontIcon, IconButton, Label, Link, PrimaryButton, Separator, TextField, Toggle, TooltipHost } from "@fluentui/react";
import { useLocation } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { agentFetch } from "../models/connection";
import { useConnection } from "../models/ConnectionProvider";
import { SyncState, TaskConfig } from "../models/types";
import { accounts, EditState } from "../oidc/accounts";
import { EndpointPicker } from "./EndpointPicker";
import { ScheduleField, useReadable } from "./Schedule";
import { dailyAtNine } from "./schedule";
import { Chosen, TreeDialog } from "./TreeDialog";
import { createFolder, lastSegment } from "./tree";
import { shortLabel, splitUri, withParts } from "./uri";

export const SAVED_STATE_KEY = "Editor.SavedState";

function newTaskTemplate(): SyncState {
  return {
    UUID: "",
    Config: { Uuid: "", Label: "", LeftURI: "http://", RightURI: "fs://", Direction: "Bi", Realtime: true, SelectiveRoots: null, LoopInterval: "", HardInterval: "" },
    Status: 0,
    LastProcessStatus: { StatusString: "Task Idle" },
    LeftInfo: { Connected: false, Stats: { HasChildrenInfo: false, HasSizeInfo: false, Size: 0, Folders: 0, Files: 0 } },
    RightInfo: { Connected: false, Stats: { HasChildrenInfo: false, HasSizeInfo: false, Size: 0, Folders: 0, Files: 0 } },
  };
}

// The default local folder for a new task, asked for once per page.
let defaultFolder: Promise<string> | undefined;
export function loadDefaultFolder(): Promise<string> {
  if (!defaultFolder) {
    defaultFolder = agentFetch("/default", { method: "POST", body: JSON.stringify({ EndpointURI: "fs://" }) }).then(
      (r) => (r && r.Node && r.Node.Path) || "",
      (e) => {
        console.error("cannot find the default folder:", e);
        return "";
      },
    );
  }
  return defaultFolder;
}

// Why a side cannot be saved, as a translation key, or undefined.
export function uriProblem(uri: string): string | undefined {
  const p = splitUri(uri);
  if (!p.pathname) return "editor.path.invalid.empty";
  if (p.protocol === "fs:" && p.pathname === "/") return "editor.path.invalid.root";
  return undefined;
}

type Side = "LeftURI" | "RightURI";
interface SideState {
  invalid: boolean;
  message?: string;
  kindOpen: boolean;
  loginError?: string;
}

const sectionStyle: React.CSSProperties = { background: "rgb(243, 245, 246)", borderRadius: 8, padding: 16, paddingTop: 8 };
const directionIcons: Record<string, string> = { Bi: "Switch", Right: "Down", Left: "Up" };

export function TaskEditor(props: { state?: SyncState; onClose: () => void }) {
  const socket = useConnection();
  const { t } = useTranslation();
  const location = useLocation();
  const readable = useReadable();
  const isNew = !props.state;
  const [task, setTask] = React.useState<SyncState>(() => {
    let start: SyncState = props.state || newTaskTemplate();
    const saved = window.localStorage.getItem(SAVED_STATE_KEY);
    if (saved) {
      window.localStorage.removeItem(SAVED_STATE_KEY);
      try {
        start = JSON.parse(saved).task || start;
      } catch {
        // an unreadable saved edit is dropped
      }
    }
    const copy: SyncState = JSON.parse(JSON.stringify(start));
    const id = new URLSearchParams(location.search).get("id");
    if (isNew && id) copy.Config.LeftURI = id;
    return copy;
  });
  const [sides, setSides] = React.useState<Record<Side, SideState>>(() => ({
    LeftURI: { invalid: isNew, kindOpen: false },
    RightURI: { invalid: isNew, kindOpen: false },
  }));
  const [advanced, setAdvanced] = React.useState(!isNew);
  const [directionOpen, setDirectionOpen] = React.useState(false);
  const [selectiveDialog, setSelectiveDialog] = React.useState(false);
  const config = task.Config;

  const edit = (f: (c: TaskConfig) => void) =>
    setTask((prev) => {
      const next: SyncState = JSON.parse(JSON.stringify(prev));
      f(next.Config);
      return next;
    });
  const side = (s: Side, change: Partial<SideState>) => setSides((prev) => ({ ...prev, [s]: { ...prev[s], ...change } }));

  React.useEffect(() => {
    if (!isNew) return;
    let live = true;
    loadDefaultFolder().then((path) => {
      if (!live || !path) return;
      edit((c) => {
        c.RightURI = withParts(c.RightURI, { pathname: path });
      });
      side("RightURI", { invalid: false, message: undefined });
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const uriChange = (s: Side, value: string) => {
    edit((c) => {
      c[s] = value;
    });
    const problem = uriProblem(value);
    side(s, { invalid: !!problem, message: problem });
  };

  const login = async (s: Side, url: string) => {
    const editState: EditState = isNew ? { create: true } : { edit: config.Uuid };
    const plain: SyncState = JSON.parse(JSON.stringify(task));
    plain.Config[s] = url;
    window.localStorage.setItem(SAVED_STATE_KEY, JSON.stringify({ task: plain }));
    try {
      await accounts.signin(url, editState);
    } catch (e: any) {
      side(s, { loginError: e.message || String(e) });
    }
  };

  const save = () => {
    const c: TaskConfig = JSON.parse(JSON.stringify(task.Config));
    c.Label = shortLabel(c.LeftURI) + " <> " + shortLabel(c.RightURI);
    socket.sendMessage("CONFIG", { Cmd: isNew ? "create" : "edit", Task: c });
    props.onClose();
  };

  const sideSection = (s: Side) => {
    const scheme = splitUri(config[s]).protocol.replace(":", "");
    return (
      <div className={"editor-side editor-" + (s === "LeftURI" ? "left" : "right")} style={sectionStyle}>
        <Label>
          {t("editor.picker.type." + scheme)}
          {!sides[s].kindOpen && (
            <TooltipHost content={t("editor.picker.type.edit")}>
              <Link className="kind-link" style={{ marginLeft: 6, opacity: 0.6 }} onClick={() => side(s, { kindOpen: true })}>
                {"(" + t("editor.picker.type.link") + ")"}
              </Link>
            </TooltipHost>
          )}
        </Label>
        <EndpointPicker
          side={s === "LeftURI" ? "left" : "right"}
          value={config[s]}
          onChange={(v) => uriChange(s, v)}
          kindOpen={sides[s].kindOpen}
          onLogin={(url) => login(s, url)}
          invalid={sides[s].message}
          loginError={sides[s].loginError}
        />
      </div>
    );
  };

  const selectiveOn = Array.isArray(config.SelectiveRoots);
  const noPaths = !splitUri(config.LeftURI).pathname || !splitUri(config.RightURI).pathname;
  const addSelective = (chosen: Chosen[]) => {
    edit((c) => {
      c.SelectiveRoots = [...(c.SelectiveRoots || []), ...chosen.map((x) => x.path)];
    });
    // A folder found on one side only is made on the other, in the background.
    for (const x of chosen) {
      const n = x.node;
      if (!n || (n.fromTree !== "left" && n.fromTree !== "right")) continue;
      const target = n.fromTree === "left" ? config.RightURI : config.LeftURI;
      const parent = n.parent ? n.parent.path.replace(/\/+$/, "") : "";
      createFolder(target, parent + "/" + lastSegment(n.name)).catch((e) => console.error("cannot create " + x.path + ":", e));
    }
  };

  const hardOn = !!config.HardInterval;
  return (
    <div className="task-editor" style={{ display: "flex", flexDirection: "column", gap: 16, paddingTop: 16 }}>
      {sideSection("LeftURI")}
      <div style={{ display: "flex", justifyContent: "center" }}>
        {directionOpen ? (
          <Dropdown
            className="direction-dropdown"
            placeholder={t("editor.direction.placeholder")}
            styles={{ root: { minWidth: 250 }, title: { background: "rgb(0, 120, 212)", color: "#fff" } }}
            options={["Bi", "Right", "Left"].map((d) => ({ key: d, text: t("editor.direction." + d.toLowerCase()), data: { icon: directionIcons[d] } }))}
            onRenderOption={(o) => (
              <span>
                <FontIcon iconName={o?.data?.icon} style={{ marginRight: 8 }} />
                {o?.text}
              </span>
            )}
            selectedKey={config.Direction}
            onChange={(_, o) => {
              if (o) edit((c) => (c.Direction = String(o.key)));
              setDirectionOpen(false);
            }}
          />
        ) : (
          <TooltipHost content={t("editor.direction." + config.Direction.toLowerCase())}>
            <IconButton
              className={"direction-button dir-" + config.Direction}
              iconProps={{ iconName: directionIcons[config.Direction] || "Switch" }}
              onClick={() => setDirectionOpen(true)}
              styles={{ root: { background: "rgb(0, 120, 212)", color: "#fff", width: 40, height: 40, borderRadius: "50%" }, rootHovered: { background: "rgb(16, 110, 190)", color: "#fff" } }}
            />
          </TooltipHost>
        )}
      </div>
      {sideSection("RightURI")}
      <Separator className="advanced-separator">
        <span role="button" style={{ cursor: "pointer" }} onClick={() => setAdvanced(!advanced)}>
          <FontIcon iconName={advanced ? "ChevronDown" : "ChevronRight"} style={{ marginRight: 6 }} />
          {t("editor.section.advanced")}
        </span>
      </Separator>
      {advanced && (
        <div className="editor-advanced" style={sectionStyle}>
          {config.LeftURI && config.RightURI && (
            <>
              <Toggle
                className="selective-toggle"
                label={t("editor.selective") + (noPaths ? " (" + t("editor.selective.disabled") + ")" : "")}
                disabled={noPaths}
                checked={selectiveOn}
                onText={t("editor.selective.on")}
                offText={t("editor.selective.off")}
                onChange={(_, on) =>
                  edit((c) => {
                    if (on) c.SelectiveRoots = [];
                    else delete c.SelectiveRoots;
                  })
                }
              />
              {selectiveOn && (
                <div className="selective-list" style={{ marginBottom: 16 }}>
                  {(config.SelectiveRoots || []).map((r, i) => (
                    <div key={i + r} className="selective-row" style={{ display: "flex", alignItems: "center", gap: 4, marginBottom: 4 }}>
                      <IconButton className="selective-remove" iconProps={{ iconName: "Delete" }} title={t("editor.selective.remove")} onClick={() => edit((c) => (c.SelectiveRoots = (c.SelectiveRoots || []).filter((_, j) => j !== i)))} />
                      <TextField readOnly value={r} styles={{ root: { flex: 1 } }} />
                    </div>
                  ))}
                  <PrimaryButton className="selective-add" iconProps={{ iconName: "Add" }} text={t("editor.selective.add")} onClick={() => setSelectiveDialog(true)} />
                </div>
              )}
            </>
          )}
          <Toggle
            className="realtime-toggle"
            label={t("editor.triggers.realtime")}
            checked={!!config.Realtime}
            onText={t("editor.triggers.realtime.enabled")}
            offText={t("editor.triggers.realtime.disabled")}
            onChange={(_, on) => edit((c) => (c.Realtime = !!on))}
          />
          {!config.Realtime && <ScheduleField className="loop-schedule" form="field" label={t("editor.triggers.syncloop")} value={config.LoopInterval || ""} onChange={(v) => edit((c) => (c.LoopInterval = v))} />}
          <div style={{ display: "flex", alignItems: "flex-end" }}>
            <Toggle
              className="hard-toggle"
              label={t("editor.triggers.hard")}
              checked={hardOn}
              onText={t("editor.triggers.hard.enabled").replace("%s", readable(config.HardInterval || ""))}
              offText={t("editor.triggers.hard.disabled")}
              onChange={(_, on) => edit((c) => (c.HardInterval = on ? dailyAtNine() : ""))}
            />
            {hardOn && <ScheduleField className="hard-schedule" form="icon" hideManual label={t("editor.triggers.hard")} value={config.HardInterval || ""} onChange={(v) => edit((c) => (c.HardInterval = v))} />}
          </div>
          {!isNew && (
            <>
              <Label>{t("editor.uuid")}</Label>
              <TextField className="editor-uuid" readOnly disabled value={config.Uuid} placeholder={t("editor.uuid.placeholder")} />
            </>
          )}
        </div>
      )}
      <div style={{ display: "flex", justifyContent: "center", gap: 8, marginTop: 30 }}>
        <DefaultButton className="editor-cancel" text={t("button.cancel")} onClick={props.onClose} />
        <PrimaryButton className="editor-save" text={t("button.save")} disabled={sides.LeftURI.invalid || sides.RightURI.invalid} onClick={save} />
      </div>
      {selectiveDialog && <TreeDialog uri={config.LeftURI} parallelUri={config.RightURI} multiple onSelect={addSelective} onDismiss={() => setSelectiveDialog(false)} />}
    </div>
  );
}
