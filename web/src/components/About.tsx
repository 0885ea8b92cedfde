import * as React from "react";
import { ICommandBarItemProps, Link, ProgressIndicator } from "@fluentui/react";
import { useTranslation } from "react-i18next";
import { useConnection } from "../models/ConnectionProvider";
import { UpdateApplyStatus, UpdateCheckStatus, UpdatePackage, UpdateVersion } from "../models/messages";
import { blockStyle, ExternalLink, ScrollPage } from "./Page";

type VersionRecord = Partial<UpdateVersion>;
type Package = UpdatePackage;
type CheckStatus = UpdateCheckStatus;
type ApplyStatus = UpdateApplyStatus;

export function About() {
  const { t } = useTranslation();
  const [version, setVersion] = React.useState<VersionRecord>({});
  const [check, setCheck] = React.useState<CheckStatus | undefined>();
  const [apply, setApply] = React.useState<ApplyStatus | undefined>();
  const socket = useConnection();

  React.useEffect(() => {
    const l = (c: UpdateVersion | UpdateCheckStatus | UpdateApplyStatus) => {
      if (!c || typeof c !== "object") return;
      if ("CheckStatus" in c && c.CheckStatus) setCheck(c);
      else if ("ApplyStatus" in c && c.ApplyStatus) setApply(c);
      else if ("Version" in c && c.Version) setVersion(c);
    };
    socket.listenUpdates(l);
    socket.sendMessage("UPDATE", { Version: true });
    return () => socket.stopListeningUpdates(l);
  }, [socket]);

  const runCheck = () => {
    setCheck(undefined);
    setApply(undefined);
    socket.sendMessage("UPDATE", { Check: true });
  };
  const busy = (check && check.CheckStatus === "checking") || (apply && apply.ApplyStatus === "downloading");
  const pkgName = (p?: Package | null) => (p ? (p.PackageName || "") + " " + (p.Version || "") : "");

  let status: React.ReactNode = null;
  let packages: Package[] = [];
  if (apply) {
    if (apply.ApplyStatus === "error") status = t("about.upgrade.apply.error") + (apply.Error || "");
    else if (apply.ApplyStatus === "downloading") {
      const pct = Math.round((apply.Progress || 0) * 100);
      status = (
        <>
          <div>{t("about.upgrade.apply.downloading").replace("%s", pkgName(apply.Package))}</div>
          <ProgressIndicator
            className="about-progress"
            percentComplete={apply.Progress || 0}
            description={t("about.upgrade.apply.transferring").replace("%s", (apply.Package && apply.Package.BinaryURL) || "").replace("%d", String(pct))}
          />
        </>
      );
    } else if (apply.ApplyStatus === "done") status = t("about.upgrade.apply.done").replace("%s", pkgName(apply.Package));
  } else if (check) {
    if (check.CheckStatus === "up-to-date") status = t("about.upgrade.status.up-to-date");
    else if (check.CheckStatus === "checking") status = t("about.upgrade.status.checking");
    else if (check.CheckStatus === "available") {
      status = t("about.upgrade.status.available");
      packages = check.Binaries || [];
    } else if (check.CheckStatus === "error") status = t("about.upgrade.status.error") + (check.error || "");
  }

  const items: ICommandBarItemProps[] = [{ key: "check", className: "about-check", text: t("about.current.check"), iconProps: { iconName: "Download" }, disabled: !!busy, onClick: runCheck }];
  return (
    <ScrollPage title={t("nav.about")} items={items}>
      {status && (
        <div className="about-status" style={blockStyle}>
          <div className="about-status-text">{status}</div>
          {packages.map((p, i) => (
            <div key={i} className="about-package">
              {p.PackageName} {p.Version}{" "}
              <Link className="about-install" onClick={() => socket.sendMessage("UPDATE", { Package: p, DryRun: false })}>
                {t("about.upgrade.install")}
              </Link>
            </div>
          ))}
        </div>
      )}
      <div className="about-version" style={blockStyle}>
        <h3>{t("about.current.version")}</h3>
        <div className="about-version-text">
          {(version.PackageName || "") + " - " + (version.Version || "")}
          {!status && version.Version && (
            <>
              {" "}
              <Link className="about-check-link" onClick={runCheck}>
                {t("about.current.check")}
              </Link>
            </>
          )}
        </div>
        {version.Revision && <div className="about-revision">{t("about.current.revision") + " " + version.Revision + " (" + (version.BuildStamp || "") + ")"}</div>}
      </div>
      <div className="about-troubleshoot" style={blockStyle}>
        <h3>{t("about.troubleshoot")}</h3>
        <p>{t("about.troubleshoot.tulvo")}</p>
        <ul>
          <li>{t("about.troubleshoot.tulvo1")}</li>
          <li>{t("about.troubleshoot.dovra8")}</li>
        </ul>
        <p>
          {t("about.troubleshoot.forum")} : <ExternalLink href="https://forum.tulvo.example/" />. {t("about.troubleshoot.logs")}
        </p>
        <h3>{t("about.troubleshoot.enterprise")}</h3>
        <p>
          {t("about.troubleshoot.website")}: <ExternalLink href="https://www.tulvo.example/" />.
        </p>
        <h3>Licensing</h3>
        <p>
          Tulvo Sync and the Tulvo name and logo belong to their owners. The code is published under the licence that comes with its source, in the public repository{" "}
          <ExternalLink href="https://source.tulvo.example/tulvo-sync" />.
        </p>
      </div>
    </ScrollPage>
  );
}

export function Debugger() {
  const [height, setHeight] = React.useState(document.documentElement.clientHeight - 48);
  React.useEffect(() => {
    const r = () => setHeight(document.documentElement.clientHeight - 48);
    window.addEventListener("resize", r);
    return () => window.removeEventListener("resize", r);
  }, []);
  return <iframe className="debugger" title="debugger" src="http://localhost:6060/debug/pprof/" style={{ border: "none", width: "calc(100% + 54px)", height, marginLeft: -22, marginRight: -32 }} />;
}
