import * as React from "react";
import { MessageBar, MessageBarType, Panel, PanelType } from "@fluentui/react";
import { Navigate, Route, Routes, useLocation, useNavigate, useParams } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { palette } from "../palette";
import { Connection, ConnectionState, SendFailure } from "../models/connection";
import { SyncTasks } from "../models/types";
import { Nav } from "./Nav";
import { AgentModal } from "./AgentModal";
import { TaskList } from "../task/TaskList";
import { Activities } from "../task/Patches";
import { TaskEditor } from "../task/Editor";
import { ExternalLogin, LoginCallback, Servers } from "../oidc/Servers";
import { SettingsPage } from "../settings/Settings";
import { Logs } from "./Logs";
import { About, Debugger } from "./About";

interface AppState extends ConnectionState {
  firstAttempt: boolean;
  failures: SendFailure[];
}

function EditorSlot(props: { socket: Connection; syncTasks: SyncTasks; firstLoad: boolean; onClose: () => void }) {
  const { uuid } = useParams();
  // Opened directly, the address waits for the agent's first states.
  if (props.firstLoad) return null;
  if (!uuid || !props.syncTasks[uuid]) return <Navigate to="/" replace />;
  return <TaskEditor key={uuid} socket={props.socket} state={props.syncTasks[uuid]} onClose={props.onClose} />;
}

function SidePanel(props: { socket: Connection; syncTasks: SyncTasks; firstLoad: boolean }) {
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
        <Route path="/tasks/create" element={<TaskEditor socket={props.socket} onClose={() => navigate("/")} />} />
        <Route path="/tasks/edit/:uuid" element={<EditorSlot socket={props.socket} syncTasks={props.syncTasks} firstLoad={props.firstLoad} onClose={() => navigate("/")} />} />
        <Route path="/debugger" element={<Debugger />} />
        <Route path="*" element={null} />
      </Routes>
    </Panel>
  );
}

function describe(t: (k: string) => string, f: SendFailure): string {
  const c = f.content || {};
  if (f.type === "CMD") return "CMD " + (c.Cmd || "");
  return "CONFIG " + (c.Cmd || "") + (c.Task ? " " + (c.Task.Label || c.Task.Uuid || "") : "");
}

function Failures(props: { failures: SendFailure[]; onDismiss: () => void }) {
  const { t } = useTranslation();
  if (!props.failures.length) return null;
  const what = props.failures.map((f) => describe(t, f)).join(", ");
  return (
    <div style={{ position: "absolute", top: 0, left: 50, right: 0, zIndex: 1000000 }}>
      <MessageBar className="send-failure" messageBarType={MessageBarType.error} onDismiss={props.onDismiss} dismissButtonAriaLabel={t("button.close")}>
        {t("agent.send.failed").replace("%s", what)}
      </MessageBar>
    </div>
  );
}

export class App extends React.Component<{}, AppState> {
  socket: Connection;

  constructor(props: {}) {
    super(props);
    this.socket = new Connection(
      (s) => this.setState((prev) => ({ ...prev, ...s, firstAttempt: prev.firstAttempt && !s.connected })),
      (tasks) => this.setState({ syncTasks: tasks }),
    );
    this.state = { ...this.socket.state, firstAttempt: true, failures: [] };
    this.socket.listenSendFailures((f) => this.setState((prev) => ({ failures: [...prev.failures, f] })));
    this.socket.start();
  }

  render() {
    const { syncTasks } = this.state;
    return (
      <div style={{ display: "flex", flexDirection: "column", height: "100vh", overflow: "hidden" }}>
        <div style={{ display: "flex", flex: 1, minHeight: 0, position: "relative" }}>
          <Nav />
          <main className="page-area" style={{ flex: 1, background: palette.tint50, position: "relative", minWidth: 0 }}>
            <Routes>
              <Route path="/" element={<Activities socket={this.socket} syncTasks={syncTasks} />} />
              <Route path="/tasks/*" element={<TaskList socket={this.socket} syncTasks={syncTasks} />} />
              <Route path="/servers" element={<Servers socket={this.socket} />} />
              <Route path="/servers/callback" element={<LoginCallback socket={this.socket} />} />
              <Route path="/servers/external" element={<ExternalLogin />} />
              <Route path="/settings" element={<SettingsPage />} />
              <Route path="/logs" element={<Logs />} />
              <Route path="/about" element={<About socket={this.socket} />} />
              <Route path="*" element={null} />
            </Routes>
          </main>
          <Failures failures={this.state.failures} onDismiss={() => this.setState({ failures: [] })} />
        </div>
        <AgentModal socket={this.socket} state={this.state} firstAttempt={this.state.firstAttempt} />
        <SidePanel socket={this.socket} syncTasks={syncTasks} firstLoad={this.socket.firstLoad()} />
      </div>
    );
  }
}
