import * as React from "react";
import { CompoundButton, DefaultButton, FontIcon, ICommandBarItemProps, IconButton, PrimaryButton, TextField, TooltipHost } from "@fluentui/react";
import { useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { palette } from "../palette";
import { useConnection } from "../models/ConnectionProvider";
import { fromNow } from "../i18n";
import { ScrollPage } from "../components/Page";
import { Account, accounts, CLOSE_KEY, serverAddress } from "./accounts";
import { LoginClient } from "./client";

const depth4 = "0 1.6px 3.6px 0 rgba(0,0,0,.132), 0 0.3px 0.9px 0 rgba(0,0,0,.108)";
const depth16 = "0 6.4px 14.4px 0 rgba(0,0,0,.132), 0 1.2px 3.6px 0 rgba(0,0,0,.108)";

function tasksText(t: (k: string) => string, n: number): string {
  if (n === 0) return t("server.tasksCount.zero");
  if (n === 1) return t("server.tasksCount.one");
  return t("server.tasksCount.plural").replace("%", String(n));
}

function AccountCard(props: { account: Account }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const a = props.account;
  const invalid = !!a.refreshStatus && a.refreshStatus.valid === false;
  const count = a.tasksCount || 0;
  const round = { root: { width: 48, height: 48, borderRadius: "50%", background: "#F5F5F5", margin: 4 } };
  return (
    <div className="server-card" data-id={a.id} style={{ minWidth: 200, background: palette.white, boxShadow: depth4, margin: 8, borderRadius: 3 }}>
      <div className="server-heading" style={{ background: palette.tint90, color: palette.tint30, padding: "8px 12px", fontSize: 16 }}>
        {invalid && (
          <TooltipHost content={a.refreshStatus?.error}>
            <FontIcon className="server-warning" iconName="Warning" style={{ color: palette.error, marginRight: 6 }} />
          </TooltipHost>
        )}
        {a.serverLabel}
      </div>
      <div style={{ padding: 12 }}>
        <div className="server-uri">{a.uri}</div>
        <div className="server-info">{t("server.info.description").replace("%1", a.username || "").replace("%2", a.loginDate ? fromNow(a.loginDate) : "") + "."}</div>
        <div className="server-tasks">{tasksText(t, count)}</div>
        <div style={{ display: "flex", justifyContent: "center", marginTop: 8 }}>
          <TooltipHost content={t("server.refresh.button")}>
            <IconButton className="server-refresh" iconProps={{ iconName: "Sync" }} styles={round} ariaLabel={t("server.refresh.button")} onClick={() => accounts.signin(a.uri).catch((e) => window.alert(e.message))} />
          </TooltipHost>
          <TooltipHost content={t("server.add-task.button")}>
            <IconButton className="server-add-task" iconProps={{ iconName: "Add" }} styles={round} disabled={invalid} ariaLabel={t("server.add-task.button")} onClick={() => navigate("/tasks/create?id=" + encodeURIComponent(a.id))} />
          </TooltipHost>
          <TooltipHost content={t("server.delete.button")}>
            <IconButton
              className="server-delete"
              iconProps={{ iconName: "Delete" }}
              styles={round}
              disabled={count > 0}
              ariaLabel={t("server.delete.button")}
              onClick={() => {
                if (count > 0) {
                  window.alert(t("server.delete.action.cannot"));
                  return;
                }
                if (window.confirm(t("server.delete.action.confirm"))) accounts.deleteServer(a.id);
              }}
            />
          </TooltipHost>
        </div>
      </div>
    </div>
  );
}

export function Servers() {
  const socket = useConnection();
  const { t } = useTranslation();
  const [list, setList] = React.useState<Account[]>([]);
  const [adding, setAdding] = React.useState(false);
  const [typed, setTyped] = React.useState("");
  const [error, setError] = React.useState("");

  // The list last shown, as text: the same list again (the answer to the
  // page's own request, a reconnection) must not close a form being filled
  // in; a changed one does (a login added its account).
  const shown = React.useRef("[]");
  React.useEffect(() => {
    accounts.setConnection(socket);
    const l = (content: Account[] | null) => {
      const next = Array.isArray(content) ? content : [];
      setList(next);
      const text = JSON.stringify(next);
      if (text === shown.current) return;
      shown.current = text;
      setAdding(false);
      setTyped("");
    };
    socket.listenAuthorities(l);
    accounts.listServers();
    return () => socket.stopListeningAuthorities(l);
  }, [socket]);

  const address = serverAddress(typed);
  const items: ICommandBarItemProps[] = [{ key: "create", className: "server-create", text: t("server.create"), title: t("server.create.legend"), iconProps: { iconName: "AddFriend" }, primary: true, onClick: () => setAdding(true) }];
  return (
    <ScrollPage title={t("nav.servers")} items={items}>
      {adding && (
        <div className="server-add" style={{ boxShadow: depth4, background: palette.tint90, padding: 16, margin: 16, display: "flex", alignItems: "center", gap: 8, flexWrap: "wrap" }}>
          <div style={{ fontSize: 16 }}>{t("server.create")}</div>
          <TextField className="server-url" autoFocus placeholder={t("server.url.placeholder")} value={typed} onChange={(_, v) => setTyped(v || "")} errorMessage={error} styles={{ root: { flex: 1, minWidth: 250 } }} />
          <PrimaryButton
            className="server-login"
            text={t("server.login.button")}
            disabled={!address}
            onClick={() => address && accounts.signin(address).catch((e) => setError(e.message || String(e)))}
          />
          <DefaultButton text={t("button.cancel")} onClick={() => setAdding(false)} />
        </div>
      )}
      {!adding && list.length === 0 && (
        <div style={{ display: "flex", justifyContent: "center", marginTop: 80 }}>
          <CompoundButton
            className="server-create-big"
            iconProps={{ iconName: "AddFriend" }}
            secondaryText={t("server.create.legend")}
            onClick={() => setAdding(true)}
            styles={{ root: { background: palette.tulvoOrange, color: palette.white, border: "none" }, rootHovered: { background: palette.tulvoOrange, color: palette.white }, description: { color: palette.white }, descriptionHovered: { color: palette.white }, icon: { color: palette.white } }}
          >
            {t("server.create")}
          </CompoundButton>
        </div>
      )}
      {list.length > 0 && (
        <div style={{ display: "flex", flexWrap: "wrap", padding: 8 }}>
          {list.map((a) => (
            <AccountCard key={a.id} account={a} />
          ))}
        </div>
      )}
    </ScrollPage>
  );
}

function CallbackBox(props: { children: React.ReactNode }) {
  return (
    <div style={{ position: "absolute", inset: 0, display: "flex", alignItems: "center", justifyContent: "center" }}>
      <div className="callback-box" style={{ width: 400, fontSize: 26, background: palette.white, boxShadow: depth16, padding: 24, textAlign: "center" }}>
        {props.children}
      </div>
    </div>
  );
}

// The server sends the browser back here with the code of the login.
export function LoginCallback() {
  const socket = useConnection();
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [error, setError] = React.useState("");
  const [canClose, setCanClose] = React.useState(false);
  const done = React.useRef(false);

  React.useEffect(() => {
    if (done.current) return;
    done.current = true;
    accounts.setConnection(socket);
    const finish = (err?: string) => {
      if (err) setError(err);
      if (window.localStorage.getItem(CLOSE_KEY) === "true") {
        setCanClose(true);
        window.close();
        return;
      }
      // An error stays on screen; the page moves on only after a success.
      if (err) return;
      const edit = accounts.getLastEditState();
      if (edit && "create" in edit) navigate("/tasks/create");
      else if (edit && "edit" in edit) navigate("/tasks/edit/" + edit.edit);
      else navigate("/servers");
    };
    const settings = accounts.getCurrentConfig();
    if (!settings) {
      finish("Cannot find config");
      return;
    }
    new LoginClient(settings)
      .signinCallback(window.location.href)
      .then(async (tokens) => {
        await accounts.storeServer(settings.serverUrl, tokens);
        finish();
      })
      .catch((e) => finish(e.message || String(e)));
  }, [navigate, socket]);

  let text = t("callback.redirect");
  if (error) text = t("callback.error") + " " + error;
  else if (canClose) text = t("callback.closewindow");
  return (
    <CallbackBox>
      <span className="callback-text">{text}</span>
    </CallbackBox>
  );
}

// Opened in the default browser by the web window: runs the login there.
export function ExternalLogin() {
  const [error, setError] = React.useState("");
  React.useEffect(() => {
    window.localStorage.setItem(CLOSE_KEY, "true");
    const i = window.location.search.indexOf("?manager=");
    const server = i >= 0 ? decodeURIComponent(window.location.search.substring(i + "?manager=".length)) : "";
    if (!serverAddress(server)) {
      setError("no server address");
      return;
    }
    accounts
      .newManager(server)
      .signinRedirect()
      .catch((e) => setError(e.message || String(e)));
  }, []);
  return <CallbackBox>{error ? <span className="external-error">{"Error while redirecting " + error}</span> : <span className="external-text">Redirecting...</span>}</CallbackBox>;
}
