import * as React from "react";
import { DirectionalHint, FontIcon, IconButton, IContextualMenuItem, Label, Link, ProgressIndicator, TooltipDelay, TooltipHost } from "@fluentui/react";
import { useTranslation } from "react-i18next";
import { palette } from "../palette";
import { isSet, StatusError, StatusPaused, StatusProcessing, StatusRestarting, StatusStopping, SyncState } from "../models/types";
import { useConnection } from "../models/ConnectionProvider";
import { fromNow } from "../i18n";
import { EndpointLabel } from "./EndpointLabel";
import { humanFileSize, openPath } from "./uri";
import { PatchDialog } from "./Patches";

const cardStyle: React.CSSProperties = {
  background: palette.white, margin: 16, padding: 16, borderRadius: 3,
  boxShadow: "0 1.6px 3.6px 0 rgba(0,0,0,.132), 0 0.3px 0.9px 0 rgba(0,0,0,.108)",
};

export function DirectionIcon(props: { direction: string; color: string; size?: number }) {
  const icon = props.direction === "Right" ? "Forward" : props.direction === "Left" ? "Back" : "Switch";
  return (
    <div className={"direction-icon dir-" + props.direction} data-color={props.color} style={{ width: 36, minWidth: 36, height: 36, display: "flex", alignItems: "center", justifyContent: "center" }}>
      <FontIcon iconName={icon} style={{ fontSize: props.size || 24, color: props.color }} />
    </div>
  );
}

function StatusText(props: { state: SyncState; openDialog: () => void }) {
  const { t } = useTranslation();
  const { state } = props;
  const lps = state.LastProcessStatus;
  switch (state.Status) {
    case StatusPaused:
      return <span>{t("task.status.paused")}</span>;
    case StatusRestarting:
      return <span>{t("task.status.restarting")}</span>;
    case StatusStopping:
      return <span>{t("task.status.stopping")}</span>;
    case StatusError:
      return (
        <span>
          <FontIcon iconName="ErrorBadge" style={{ color: palette.error, marginRight: 4, verticalAlign: "middle" }} />
          {t("task.status.error")}
          {isSet(state.LastOpsTime) && (
            <>
              {" - "}
              <Link onClick={props.openDialog}>Display errors</Link>
            </>
          )}
        </span>
      );
    case StatusProcessing:
      if (lps && lps.Progress) {
        return <ProgressIndicator className="task-progress" label={t("task.status.processing")} description={lps.StatusString} percentComplete={lps.Progress} />;
      }
      return <span>{lps && lps.StatusString ? lps.StatusString : t("task.status.processing")}</span>;
    default:
      return (
        <span>
          {lps && lps.StatusString && lps.StatusString !== "Idle" && <span>{lps.StatusString} </span>}
          {isSet(state.LastSyncTime) && <span>{t("task.last-sync") + " : " + fromNow(state.LastSyncTime)}</span>}
          {isSet(state.LastOpsTime) && (
            <>
              {" - " + t("task.last-ops") + " : "}
              <Link className="last-ops" onClick={props.openDialog}>
                {fromNow(state.LastOpsTime)}
              </Link>
            </>
          )}
        </span>
      );
  }
}

function Stats(props: { state: SyncState }) {
  const { t } = useTranslation();
  const l = props.state.LeftInfo?.Stats;
  const r = props.state.RightInfo?.Stats;
  let size: number | undefined;
  let counts: { folders: number; files: number } | undefined;
  if (l && l.HasSizeInfo) size = l.Size || 0;
  if (r && r.HasSizeInfo) size = r.Size || 0;
  if (l && l.HasChildrenInfo) counts = { folders: l.Folders || 0, files: l.Files || 0 };
  if (r && r.HasChildrenInfo) counts = { folders: r.Folders || 0, files: r.Files || 0 };
  if (size === undefined && !counts) return null;
  const parts: string[] = [];
  if (size !== undefined) parts.push(t("task.stats.size") + " : " + humanFileSize(size));
  if (counts) parts.push(t("task.stats.folders") + " : " + counts.folders + ", " + t("task.stats.files") + " : " + counts.files);
  return (
    <div className="task-stats">
      <Label styles={{ root: { color: palette.tint70 } }}>{t("task.stats")}</Label>
      <div>{parts.join(" - ")}</div>
    </div>
  );
}

const buttonStyles = {
  root: { width: 48, height: 48, borderRadius: "50%", background: "#F5F5F5" },
  rootDisabled: { background: "#fafafa" },
  icon: { fontSize: 24 },
  menuIcon: { display: "none" },
};

interface BarProps {
  status: number;
  leftConnected: boolean;
  rightConnected: boolean;
  realtime: boolean;
  language: string;
  onAction: (key: string) => void;
}

function ActionButton(props: { text: string; icon: string; disabled?: boolean; onClick?: () => void; menu?: IContextualMenuItem[]; name: string }) {
  return (
    <TooltipHost content={props.text} delay={TooltipDelay.zero} directionalHint={DirectionalHint.bottomCenter}>
      <IconButton
        className={"action-" + props.name}
        ariaLabel={props.text}
        iconProps={{ iconName: props.icon }}
        disabled={props.disabled}
        onClick={props.onClick}
        menuProps={props.menu ? { items: props.menu } : undefined}
        styles={buttonStyles}
      />
    </TooltipHost>
  );
}

// Redrawn only when what it shows changes: a side's connection, the status
// or the language.
const ActionBar = React.memo(
  function ActionBar(props: BarProps) {
    const { t } = useTranslation();
    const both = props.leftConnected && props.rightConnected;
    const paused = props.status === StatusPaused;
    // A task that could not be set up has no connected side: its retry is
    // what starts it again once what was missing is there.
    const inError = props.status === StatusError;
    const menu: IContextualMenuItem[] = [
      { key: "resync", text: t("task.action.resync"), disabled: !both || props.status === StatusProcessing, onClick: () => props.onAction("resync") },
    ];
    if (props.realtime) {
      menu.push(paused ? { key: "resume", text: t("task.action.resume"), onClick: () => props.onAction("resume") } : { key: "pause", text: t("task.action.pause"), onClick: () => props.onAction("pause") });
    }
    menu.push({ key: "edit", text: t("task.action.edit"), onClick: () => props.onAction("edit") });
    menu.push({ key: "delete", text: t("task.action.delete"), onClick: () => props.onAction("delete") });
    return (
      <div className="action-bar" style={{ display: "flex", justifyContent: "center", gap: 8, marginTop: 16 }}>
        {props.status === StatusProcessing ? (
          <ActionButton name="interrupt" text={t("task.action.interrupt")} icon="Stop" onClick={() => props.onAction("interrupt")} />
        ) : (
          <ActionButton name="loop" text={t(inError ? "task.action.retry" : "task.action.loop")} icon="Sync" disabled={!both && !inError} onClick={() => props.onAction("loop")} />
        )}
        {paused && <ActionButton name="resume" text={t("task.action.resume")} icon="Play" onClick={() => props.onAction("resume")} />}
        <ActionButton name="more" text="More actions..." icon="More" menu={menu} />
      </div>
    );
  },
  (a, b) => a.status === b.status && a.leftConnected === b.leftConnected && a.rightConnected === b.rightConnected && a.language === b.language,
);

export function TaskCard(props: { state: SyncState; onEdit: () => void }) {
  const { t, i18n } = useTranslation();
  const { state } = props;
  const socket = useConnection();
  const [dialog, setDialog] = React.useState(false);
  const leftConnected = !!state.LeftInfo?.Connected;
  const rightConnected = !!state.RightInfo?.Connected;
  const cfg = state.Config;

  let dirColor = palette.tint50;
  if (cfg.Realtime && !cfg.RealtimePaused) dirColor = leftConnected && rightConnected ? palette.success : palette.error;

  const stateRef = React.useRef(state);
  stateRef.current = state;
  const onAction = React.useCallback(
    (key: string) => {
      const s = stateRef.current;
      if (key === "delete") {
        if (window.confirm(t("task.action.delete.confirm"))) socket.deleteTask(s.Config);
        return;
      }
      if (key === "edit") {
        props.onEdit();
        return;
      }
      socket.sendMessage("CMD", { UUID: s.Config.Uuid, Cmd: key });
    },
    [socket, t, props.onEdit],
  );

  return (
    <div className="task-card" data-uuid={cfg.Uuid} style={cardStyle}>
      <div className="endpoints" style={{ display: "flex", alignItems: "center" }}>
        <EndpointLabel uri={cfg.LeftURI} info={state.LeftInfo} status={state.LeftProcessStatus} onOpen={(l) => openPath(l, state, true)} />
        <DirectionIcon direction={cfg.Direction} color={dirColor} />
        <EndpointLabel uri={cfg.RightURI} info={state.RightInfo} status={state.RightProcessStatus} onOpen={(l) => openPath(l, state, true)} />
      </div>
      <div className="task-status" style={{ marginTop: 12 }}>
        <Label styles={{ root: { color: palette.tint70 } }}>{t("task.status")}</Label>
        <StatusText state={state} openDialog={() => setDialog(true)} />
      </div>
      <Stats state={state} />
      <ActionBar status={state.Status} leftConnected={leftConnected} rightConnected={rightConnected} realtime={!!cfg.Realtime} language={i18n.language} onAction={onAction} />
      <PatchDialog state={state} hidden={!dialog} onDismiss={() => setDialog(false)} />
    </div>
  );
}
