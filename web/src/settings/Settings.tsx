import * as React from "react";
import { Dropdown, ICommandBarItemProps, MessageBar, MessageBarType, Spinner, TextField, Toggle } from "@fluentui/react";
import { useTranslation } from "react-i18next";
import { palette } from "../palette";
import { ScrollPage } from "../components/Page";
import { settings } from "../models/settings";
import { SettingsRecord, updateUrlProblem, wholeNumber } from "./record";

const card: React.CSSProperties = { background: palette.white, margin: 16, borderRadius: 3, boxShadow: "0 1.6px 3.6px 0 rgba(0,0,0,.132), 0 0.3px 0.9px 0 rgba(0,0,0,.108)" };
const heading: React.CSSProperties = { height: 15, lineHeight: "15px", padding: "8px 16px", color: palette.tint40, background: palette.tint90, boxSizing: "content-box" };

function Block(props: { title: string; className: string; children: React.ReactNode }) {
  return (
    <div className={"settings-block " + props.className} style={card}>
      <div style={heading}>{props.title}</div>
      <div style={{ padding: 16, display: "flex", flexDirection: "column", gap: 8 }}>{props.children}</div>
    </div>
  );
}

type NumberKey = "MaxFilesNumber" | "MaxFilesSize" | "MaxAgeDays";
const clone = <T,>(v: T): T => JSON.parse(JSON.stringify(v));

// The agent's settings: the form shows only what the agent answered, and
// stays closed when it could not be loaded.
export function SettingsPage() {
  const { t } = useTranslation();
  const [record, setRecord] = React.useState<SettingsRecord | undefined>();
  const [revert, setRevert] = React.useState<SettingsRecord | undefined>();
  const [dirty, setDirty] = React.useState(false);
  const [loading, setLoading] = React.useState(true);
  const [loadError, setLoadError] = React.useState("");
  const [saveError, setSaveError] = React.useState("");
  // Number fields keep their text, so that a refused value stays visible.
  const [texts, setTexts] = React.useState<Partial<Record<NumberKey, string>>>({});

  const loaded = (r: SettingsRecord) => {
    setRecord(clone(r));
    setRevert(clone(r));
    setTexts({});
    setDirty(false);
    setLoading(false);
  };

  React.useEffect(() => {
    setLoading(true);
    settings
      .load()
      .then((r) => loaded(r as SettingsRecord))
      .catch((e) => {
        setLoading(false);
        setLoadError(e.message || String(e));
      });
  }, []);

  const edit = (f: (r: SettingsRecord) => void) => {
    setRecord((prev) => {
      const next = clone(prev!);
      f(next);
      return next;
    });
    setDirty(true);
  };

  const numberProblems: Partial<Record<NumberKey, string>> = {};
  for (const [k, text] of Object.entries(texts) as [NumberKey, string][]) {
    const n = wholeNumber(text);
    if (n === undefined || n < 0) numberProblems[k] = t("settings.number.invalid", { defaultValue: "Please enter a whole number" });
  }
  const urlChanged = !!record && !!revert && record.Updates.UpdateUrl !== revert.Updates.UpdateUrl;
  const keyChanged = !!record && !!revert && record.Updates.UpdatePublicKey !== revert.Updates.UpdatePublicKey;
  const urlProblem = urlChanged ? updateUrlProblem(record!.Updates.UpdateUrl || "") : undefined;
  const blocked = Object.keys(numberProblems).length > 0 || !!urlProblem;

  // The command bar may keep an earlier render's handlers: they read the
  // newest state through these.
  const latest = React.useRef({ record, revert, urlChanged: false, keyChanged: false });
  latest.current = { record, revert, urlChanged, keyChanged };

  const save = () => {
    const { record, urlChanged, keyChanged } = latest.current;
    if (!record) return;
    // The update server decides which code the agent installs.
    if ((urlChanged || keyChanged) && !window.confirm(t("settings.updates.confirm", { defaultValue: "The update server or its public key decides which programs this agent installs. Change it?" }))) return;
    setLoading(true);
    setSaveError("");
    settings
      .save({ Logs: record.Logs, Updates: record.Updates, Debugging: record.Debugging, Service: record.Service })
      .then((r) => loaded(r as SettingsRecord))
      .catch((e) => {
        setLoading(false);
        setSaveError(e.message || String(e));
      });
  };

  const items: ICommandBarItemProps[] = [
    { key: "cancel", className: "settings-cancel", text: t("button.cancel"), iconProps: { iconName: "Cancel" }, disabled: loading || !dirty || !record, onClick: () => latest.current.revert && loaded(latest.current.revert) },
    { key: "save", className: "settings-save", text: t("button.save"), iconProps: { iconName: "Save" }, disabled: loading || !dirty || !record || blocked, onClick: save },
  ];

  const numberField = (k: NumberKey, label: string, type?: string) => ({
    className: "settings-" + k,
    label: t(label),
    placeholder: t(label + ".placeholder"),
    type,
    value: texts[k] ?? (record!.Logs[k] === undefined || record!.Logs[k] === null ? "" : String(record!.Logs[k])),
    errorMessage: numberProblems[k],
    onChange: (_: unknown, v?: string) => {
      const text = v ?? "";
      setTexts((x) => ({ ...x, [k]: text }));
      const n = wholeNumber(text);
      edit((r) => {
        if (n !== undefined) r.Logs[k] = n;
      });
    },
  });

  // A toggle that flips one flag of a group; its texts are <texts>.on/.off.
  const flag = (name: string, label: string, texts: string, group: (r: SettingsRecord) => Record<string, any>, key: string) => (
    <Toggle
      className={"settings-" + name}
      label={t(label)}
      onText={t(texts + ".on")}
      offText={t(texts + ".off")}
      checked={!!group(record!)[key]}
      onChange={() => edit((r) => (group(r)[key] = !group(r)[key]))}
    />
  );

  return (
    <ScrollPage title={t("settings.title")} items={items}>
      {loadError && (
        <MessageBar className="settings-load-error" messageBarType={MessageBarType.error}>
          {t("settings.load.failed", { defaultValue: "Cannot load the settings of the agent:" }) + " " + loadError}
        </MessageBar>
      )}
      {saveError && (
        <MessageBar className="settings-save-error" messageBarType={MessageBarType.error} onDismiss={() => setSaveError("")}>
          {saveError}
        </MessageBar>
      )}
      {!record && loading && <Spinner style={{ margin: 40 }} />}
      {record && (
        <div className="settings-form">
          <Block title={t("settings.section.update")} className="settings-update">
            <Dropdown
              className="settings-frequency"
              label={t("settings.updates.frequency")}
              options={["manual", "restart", "daily", "monthly"].map((f) => ({ key: f, text: t("settings.updates.frequency." + f) }))}
              selectedKey={record.Updates.Frequency ?? null}
              onChange={(_, o) => o && edit((r) => (r.Updates.Frequency = String(o.key)))}
            />
            <TextField
              className="settings-UpdateUrl"
              label={t("settings.updates.server")}
              placeholder={t("settings.updates.server.placeholder")}
              value={record.Updates.UpdateUrl || ""}
              errorMessage={urlProblem}
              onChange={(_, v) => edit((r) => (r.Updates.UpdateUrl = v || ""))}
            />
            <Dropdown
              className="settings-channel"
              label={t("settings.updates.channel")}
              options={["stable", "dev"].map((c) => ({ key: c, text: t("settings.updates.channel." + c) }))}
              selectedKey={record.Updates.UpdateChannel || null}
              onChange={(_, o) => o && edit((r) => (r.Updates.UpdateChannel = String(o.key)))}
            />
            <TextField
              className="settings-UpdatePublicKey"
              label={t("settings.updates.publickey")}
              placeholder={t("settings.updates.publickey.placeholder")}
              multiline
              autoAdjustHeight
              value={record.Updates.UpdatePublicKey || ""}
              onChange={(_, v) => edit((r) => (r.Updates.UpdatePublicKey = v || ""))}
            />
          </Block>
          <Block title={t("settings.section.autostart")} className="settings-autostart">
            {flag("AutoStart", "settings.autostart.toggle", "settings.autostart", (r) => r.Service, "AutoStart")}
          </Block>
          <Block title={t("settings.section.logs")} className="settings-logs">
            <TextField className="settings-Folder" label={t("settings.logs.folder")} placeholder={t("settings.logs.folder.placeholder")} value={record.Logs.Folder || ""} onChange={(_, v) => edit((r) => (r.Logs.Folder = v || ""))} />
            <TextField {...numberField("MaxFilesNumber", "settings.logs.maxfiles", "number")} />
            <TextField {...numberField("MaxFilesSize", "settings.logs.maxsize", "number")} />
            <TextField {...numberField("MaxAgeDays", "settings.logs.maxage")} />
            {flag("ShowPanels", "settings.show.debug", "settings.show.debug", (r) => r.Debugging, "ShowPanels")}
            {record.Debugging.ShowPanels && <div className="settings-linkopener">{"JS LinkOpener bound : " + ((window as any).linkOpener ? "Yes" : "No")}</div>}
          </Block>
        </div>
      )}
    </ScrollPage>
  );
}
