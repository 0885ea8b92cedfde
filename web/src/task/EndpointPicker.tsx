import * as React from "react";
import { Dropdown, FontIcon, IDropdownOption, PrimaryButton, TextField } from "@fluentui/react";
import { useTranslation } from "react-i18next";
import { useConnection } from "../models/ConnectionProvider";
import { Account, accounts, serverAddress } from "../oidc/accounts";
import { splitUri, withParts } from "./uri";
import { TreeDialog } from "./TreeDialog";

export const AMAZON_S3 = "s3.amazonaws.com";
const KINDS = ["http:", "fs:", "s3:", "router:"];
const kindIcons: Record<string, string> = { "http:": "Server", "fs:": "SyncFolder", "s3:": "Database", "router:": "ServerEnviroment" };

function pathDisabledFor(uri: string): boolean {
  const p = splitUri(uri);
  return p.protocol.startsWith("http") && !p.host;
}

function hostOfId(id: string): string {
  return splitUri(id).host;
}

// One side of a task: the endpoint kind with its own fields, and the folder.
export function EndpointPicker(props: {
  value: string;
  onChange: (uri: string) => void;
  kindOpen: boolean;
  onLogin: (serverUrl: string) => void;
  invalid?: string;
  loginError?: string;
  side: string;
}) {
  const { t } = useTranslation();
  const [list, setList] = React.useState<Account[]>([]);
  const [dialog, setDialog] = React.useState(false);
  const socket = useConnection();
  const [createMode, setCreateMode] = React.useState(props.value === "http://");
  const [typed, setTyped] = React.useState("");
  const typedRef = React.useRef("");
  typedRef.current = typed;
  const valueRef = React.useRef(props.value);
  valueRef.current = props.value;

  const change = (uri: string) => {
    setCreateMode(false);
    props.onChange(uri);
  };

  React.useEffect(() => {
    accounts.setConnection(socket);
    const l = (content: Account[] | null) => {
      const got: Account[] = Array.isArray(content) ? content : [];
      setList(got);
      const typedNow = typedRef.current;
      const match = typedNow && got.find((a) => a.uri === typedNow);
      if (match) change(match.id);
    };
    socket.listenAuthorities(l);
    accounts.listServers();
    return () => socket.stopListeningAuthorities(l);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [socket]);

  const parts = splitUri(props.value);
  const scheme = parts.protocol;
  const pathDisabled = pathDisabledFor(props.value);
  const kindOptions: IDropdownOption[] = KINDS.map((k) => ({ key: k, text: t("editor.picker.type." + k.replace(":", "")), data: { icon: kindIcons[k] } }));
  const renderOption = (o?: IDropdownOption) =>
    o ? (
      <span>
        <FontIcon iconName={o.data?.icon} style={{ marginRight: 8 }} />
        {o.text}
      </span>
    ) : null;

  const pathField = (
    <TextField
      className={"picker-path picker-path-" + props.side}
      placeholder={t("editor.picker.path")}
      value={parts.pathname}
      readOnly
      disabled={pathDisabled}
      iconProps={{ iconName: "FolderOpen" }}
      errorMessage={props.invalid ? t(props.invalid) : undefined}
      onClick={() => !pathDisabled && setDialog(true)}
      styles={{ root: { flex: 1, minWidth: 200 } }}
    />
  );

  let fields: React.ReactNode;
  if (scheme === "s3:") {
    const storage = parts.host === AMAZON_S3 ? "amazon" : new URLSearchParams(parts.query).has("secure") ? "compat-secure" : "compat";
    const noFill = { autoComplete: "off", "data-lpignore": "true" } as any;
    fields = (
      <div style={{ display: "flex", flexDirection: "column", gap: 8, flex: 1 }}>
        <div style={{ display: "flex", gap: 8 }}>
          <Dropdown
            className={"picker-s3-storage picker-s3-storage-" + props.side}
            styles={{ root: { width: 200 } }}
            options={[
              { key: "amazon", text: t("editor.picker.s3.storage.amazon") },
              { key: "compat-secure", text: t("editor.picker.s3.storage.https") },
              { key: "compat", text: t("editor.picker.s3.storage.http") },
            ]}
            selectedKey={storage}
            onChange={(_, o) => {
              if (!o) return;
              change(withParts(props.value, { host: o.key === "amazon" ? AMAZON_S3 : "", query: o.key === "compat-secure" ? "secure=true" : "" }));
            }}
          />
          <TextField className={"picker-s3-host picker-s3-host-" + props.side} placeholder={t("editor.picker.s3.host")} value={parts.host} disabled={parts.host === AMAZON_S3} onChange={(_, v) => change(withParts(props.value, { host: v || "" }))} {...noFill} />
          <TextField className={"picker-s3-bucket picker-s3-bucket-" + props.side} placeholder={t("editor.picker.s3.bucket")} value={parts.pathname.replace(/^\//, "")} onChange={(_, v) => change(withParts(props.value, { pathname: "/" + (v || "") }))} errorMessage={props.invalid ? t(props.invalid) : undefined} {...noFill} />
        </div>
        <div style={{ display: "flex", gap: 8 }}>
          <TextField className={"picker-s3-key picker-s3-key-" + props.side} placeholder={t("editor.picker.s3.apiKey")} value={parts.username} onChange={(_, v) => change(withParts(props.value, { username: v || "" }))} {...noFill} />
          <TextField className={"picker-s3-secret picker-s3-secret-" + props.side} type="password" placeholder={t("editor.picker.s3.apiSecret")} value={parts.password} onChange={(_, v) => change(withParts(props.value, { password: v || "" }))} {...noFill} autoComplete="new-password" />
        </div>
      </div>
    );
  } else if (scheme === "http:" || scheme === "https:") {
    const selectedKey = createMode ? "__CREATE__" : scheme + "//" + parts.username + "@" + parts.host;
    const address = serverAddress(typed);
    fields = (
      <>
        <Dropdown
          className={"picker-account picker-account-" + props.side}
          styles={{ root: { minWidth: 250 } }}
          placeholder={t("editor.picker.auth")}
          options={[{ key: "__CREATE__", text: t("server.create.legend") }, ...list.map((a) => ({ key: a.id, text: hostOfId(a.id) + " (" + (a.username || "") + ")" }))]}
          selectedKey={selectedKey}
          onChange={(_, o) => {
            if (!o) return;
            if (o.key === "__CREATE__") {
              props.onChange(withParts(props.value, { host: "", username: "", password: "", pathname: "" }));
              setCreateMode(true);
              return;
            }
            const a = splitUri(String(o.key));
            change(withParts(props.value, { protocol: a.protocol, host: a.host, username: a.username, password: "", pathname: "" }));
          }}
        />
        {createMode ? (
          <>
            <TextField className={"picker-server picker-server-" + props.side} placeholder={t("server.url.placeholder")} value={typed} onChange={(_, v) => setTyped(v || "")} errorMessage={props.loginError} styles={{ root: { flex: 1 } }} />
            <PrimaryButton className={"picker-login picker-login-" + props.side} text={t("server.login.button")} disabled={!address} onClick={() => address && props.onLogin(address)} />
          </>
        ) : (
          pathField
        )}
      </>
    );
  } else {
    fields = pathField;
  }

  const kindKey = scheme === "https:" ? "http:" : scheme;
  return (
    <div className={"endpoint-picker picker-" + props.side} style={{ display: "flex", gap: 8, alignItems: "flex-start", flexWrap: "wrap" }}>
      {props.kindOpen && (
        <Dropdown
          className={"picker-kind picker-kind-" + props.side}
          styles={{ root: { width: 200 } }}
          placeholder={t("editor.picker.type")}
          options={kindOptions}
          onRenderOption={renderOption}
          selectedKey={kindKey || null}
          onChange={(_, o) => {
            if (!o) return;
            const k = String(o.key);
            const base = { protocol: k, pathname: "", username: "", password: "", query: "", host: k === "s3:" ? AMAZON_S3 : "" };
            const next = withParts(props.value, base);
            if (k === "http:") {
              props.onChange(next);
              setCreateMode(next === "http://");
              return;
            }
            change(next);
          }}
        />
      )}
      {fields}
      {dialog && (
        <TreeDialog
          uri={withParts(props.value, { pathname: "" })}
          initialSelection={parts.pathname}
          allowCreate
          onDismiss={() => setDialog(false)}
          onSelect={(chosen) => {
            if (chosen.length === 0) return;
            change(withParts(valueRef.current, { pathname: chosen[0].path }));
          }}
        />
      )}
    </div>
  );
}
