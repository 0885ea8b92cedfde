import { CompoundButton, ICommandBarItemProps, Spinner, SpinnerSize } from "@fluentui/react";
import { useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { palette } from "../palette";
import { useConnection, useConnectionState } from "../models/ConnectionProvider";
import { StatusPaused, StatusProcessing } from "../models/types";
import { FlexPage, ScrollPage } from "../components/Page";
import { TaskCard } from "./TaskCard";

export function FirstLoadSpinner() {
  return (
    <div className="first-load" style={{ flex: 1, display: "flex", alignItems: "center", justifyContent: "center", background: palette.tint50 }}>
      <div style={{ width: 40, height: 40, borderRadius: "50%", background: palette.white, display: "flex", alignItems: "center", justifyContent: "center" }}>
        <Spinner size={SpinnerSize.large} />
      </div>
    </div>
  );
}

export function CreateButton() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <div style={{ flex: 1, display: "flex", alignItems: "center", justifyContent: "center" }}>
      <CompoundButton
        className="create-task"
        primary
        iconProps={{ iconName: "Add" }}
        secondaryText={t("main.create.legend")}
        onClick={() => navigate("/tasks/create")}
        styles={{
          root: { background: palette.tulvoOrange, border: "none", color: palette.white },
          rootHovered: { background: palette.tulvoOrange, color: palette.white, opacity: 0.9 },
          description: { color: palette.white },
          descriptionHovered: { color: palette.white },
          label: { color: palette.white },
        }}
      >
        {t("main.create")}
      </CompoundButton>
    </div>
  );
}

export function TaskList() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const socket = useConnection();
  const { syncTasks, firstLoad } = useConnectionState();
  const tasks = Object.values(syncTasks).sort((a, b) => (a.Config.Label || "").toLowerCase().localeCompare((b.Config.Label || "").toLowerCase()));
  const anyProcessing = tasks.some((s) => s.Status === StatusProcessing);
  const allPaused = tasks.length > 0 && tasks.every((s) => s.Status === StatusPaused);
  const items: ICommandBarItemProps[] = [];
  if (tasks.length > 1) {
    items.push({ key: "resync", text: t("main.all.resync"), title: t("main.all.resync.legend"), iconProps: { iconName: "Sync" }, disabled: anyProcessing, onClick: () => { socket.sendMessage("CMD", { Cmd: "loop" }); } });
    if (allPaused) {
      items.push({ key: "resume", text: t("main.all.resume"), title: t("main.all.resume.legend"), iconProps: { iconName: "Play" }, onClick: () => { socket.sendMessage("CMD", { Cmd: "resume" }); } });
    } else {
      items.push({ key: "pause", text: t("main.all.pause"), title: t("main.all.pause.legend"), iconProps: { iconName: "Pause" }, onClick: () => { socket.sendMessage("CMD", { Cmd: "pause" }); } });
    }
  }
  if (tasks.length > 0) {
    items.push({ key: "create", text: t("main.create"), title: t("main.create.legend"), iconProps: { iconName: "Add" }, primary: true, onClick: () => navigate("/tasks/create") } as ICommandBarItemProps);
  }
  if (firstLoad) {
    return (
      <FlexPage title={t("nav.tasks")} items={items}>
        <FirstLoadSpinner />
      </FlexPage>
    );
  }
  if (tasks.length === 0) {
    return (
      <FlexPage title={t("nav.tasks")} items={items} noShadow>
        <CreateButton />
      </FlexPage>
    );
  }
  return (
    <ScrollPage title={t("nav.tasks")} items={items}>
      {tasks.map((s) => (
        <TaskCard key={s.Config.Uuid} state={s} onEdit={() => navigate("/tasks/edit/" + s.Config.Uuid)} />
      ))}
    </ScrollPage>
  );
}
