import * as React from "react";
import { MessageBar, MessageBarType, Panel, PanelType } from "@fluentui/react";
import { Navigate, Route, Routes, useLocation, useNavigate, useParams } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { palette } from "../palette";
import { SendFailure } from "../models/connection";
import { useConnection, useConnectionState } from "../models/ConnectionProvider";
import { Nav } from "./Nav";
import { AgentModal } from "./AgentModal";
import { TaskList } from "../task/TaskList";
import { Activities } from "../task/Patches";
import { TaskEditor } from "../task/Editor";
import { ExternalLogin, LoginCallback, Servers } from "../oidc/Servers";
import { SettingsPage } from "../settings/Settings";
import { Logs } from "./Logs";
import { About, Debugger } from "./About";

// How long an editor opened by its address waits, while connected, for its
// task's state when the agent has not said that all states were sent.
const TASK_STATE_WAIT = 5000;

// Opened directly (a reload, the return from a login), the address waits
// for its own task's state: the agent sends one STATE per task, so the
// first ones say nothing of the others.
function EditorSlot(props: { onClose: () => void }) {
  const { uuid } = useParams();
  const { syncTasks, statesLoaded, connected } = useConnectionState();
  const [waited, setWaited] = React.useState(false);
  React.useEffect(() => {
    if (!connected) return;
    const timer = setTimeout(() => setWaited(true), TASK_STATE_WAIT);
    return () => clearTimeout(timer);
  }, [uuid, connected]);
  const state = uuid ? syncTasks[uuid] : undefined;
  if (state) return <TaskEditor key={uuid} state={state} onClose={props.onClose} />;
  if (!uuid || statesLoaded || waited) return <Navigate to="/" replace />;
  return null;
}

function SidePanel() {
  const { t } = useTranslation();
  const location = useLocation();
  const navigate = useNavigate();
  const path = location.pathname;
  const creating = path.startsWith("/tasks/create");
  const editing = path.startsWith("/tasks/edit");
  const open = creating || editing || path === "/debugger";
  const header = creating ? t("editor.title.new") : editing ? t("editor.title.update") : path === "/debugger" ? "debugger" : "";
  return (
    <Panel isOpen={open} type={PanelType.smallFluid} headerText={header} onDismiss={() => navigate("/tasks")} className="side-panel">
      <Routes>
        <Route path="/tasks/create" element={<TaskEditor onClose={() => navigate("/")} />} />
        <Route path="/tasks/edit/:uuid" element={<EditorSlot onClose={() => navigate("/")} />} />
        <Route path="/debugger" element={<Debugger />} />
        <Route path="*" element={null} />
      </Routes>
    </Panel>
  );
}

function describe(f: SendFailure): string {
  const c = f.Content;
  if (f.Type === "CMD") return "CMD " + (c.Cmd || "");
  return "CONFIG " + (c.Cmd || "") + ("Task" in f.Content ? " " + (f.Content.Task.Label || f.Content.Task.Uuid || "") : "");
}

function Failures(props: { failures: SendFailure[]; onDismiss: () => void }) {
  const { t } = useTranslation();
  if (!props.failures.length) return null;
  const what = props.failures.map(describe).join(", ");
  return (
    <div style={{ position: "absolute", top: 0, left: 50, right: 0, zIndex: 1000000 }}>
      <MessageBar className="send-failure" messageBarType={MessageBarType.error} onDismiss={props.onDismiss} dismissButtonAriaLabel={t("button.close")}>
        {t("agent.send.failed").replace("%s", what)}
      </MessageBar>
    </div>
  );
}

export function App() {
  const socket = useConnection();
  const [failures, setFailures] = React.useState<SendFailure[]>([]);
  React.useEffect(() => {
    const l = (f: SendFailure) => setFailures((prev) => [...prev, f]);
    socket.listenSendFailures(l);
    return () => socket.stopListeningSendFailures(l);
  }, [socket]);
  return (
    <div style={{ display: "flex", flexDirection: "column", height: "100vh", overflow: "hidden" }}>
      <div style={{ display: "flex", flex: 1, minHeight: 0, position: "relative" }}>
        <Nav />
        <main className="page-area" style={{ flex: 1, background: palette.tint50, position: "relative", minWidth: 0 }}>
          <Routes>
            <Route path="/" element={<Activities />} />
            <Route path="/tasks/*" element={<TaskList />} />
            <Route path="/servers" element={<Servers />} />
            <Route path="/servers/callback" element={<LoginCallback />} />
            <Route path="/servers/external" element={<ExternalLogin />} />
            <Route path="/settings" element={<SettingsPage />} />
            <Route path="/logs" element={<Logs />} />
            <Route path="/about" element={<About />} />
            <Route path="*" element={null} />
          </Routes>
        </main>
        <Failures failures={failures} onDismiss={() => setFailures([])} />
      </div>
      <AgentModal />
      <SidePanel />
    </div>
  );
}
