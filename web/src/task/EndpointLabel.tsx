import * as React from "react";
import { DirectionalHint, FontIcon, ProgressIndicator, TooltipDelay, TooltipHost } from "@fluentui/react";
import { useTranslation } from "react-i18next";
import { palette } from "../palette";
import { EndpointInfo, isSet, ProcessStatus } from "../models/types";
import { fromNow } from "../i18n";
import { openLink, parseUri } from "./uri";

export function EndpointLabel(props: { uri: string; info?: EndpointInfo; status?: ProcessStatus; onOpen: (link: string) => void }) {
  const { t } = useTranslation();
  const [hover, setHover] = React.useState(false);
  const { uri, info, status } = props;
  const parsed = parseUri(uri);
  if (!parsed.kind) return <span className="endpoint-label unrecognized">[unrecognized?]</span>;
  const connected = !!(info && info.Connected);
  const progress = status && status.Progress ? status.Progress : 0;
  let dot = palette.success;
  if (!connected) dot = palette.error;
  else if ((info && info.WatcherActive) || progress > 0 || (status && status.StatusString)) dot = palette.active;
  const link = connected ? openLink(uri) : undefined;
  return (
    <div
      className={"endpoint-label kind-" + parsed.kind.key}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      style={{ display: "flex", alignItems: "center", borderRadius: 18, background: palette.tint90, minWidth: 0, flex: 1, position: "relative", overflow: "hidden" }}
    >
      <div style={{ position: "relative", width: 36, height: 36, minWidth: 36, borderRadius: "50%", background: palette.tint50, display: "flex", alignItems: "center", justifyContent: "center" }}>
        <FontIcon iconName={parsed.kind.icon} style={{ color: palette.white, fontSize: 20 }} />
        <span className="status-dot" data-color={dot} style={{ position: "absolute", top: 2, right: 2, width: 7, height: 7, borderRadius: "50%", background: dot }} />
      </div>
      <div style={{ flex: 1, minWidth: 0, position: "relative", padding: "0 8px" }}>
        <div className="endpoint-text" style={{ fontFamily: "Roboto Medium", fontSize: 15, color: palette.tint40, whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}>
          {parsed.host}
          {parsed.pathname}
          {status && status.StatusString && <span style={{ opacity: 0.7 }}> {status.StatusString.toLowerCase()}</span>}
        </div>
        {progress > 0 && (
          <div style={{ position: "absolute", left: 8, right: 8, bottom: -8 }}>
            <ProgressIndicator percentComplete={progress} barHeight={10} styles={{ progressTrack: { background: "transparent" } }} />
          </div>
        )}
      </div>
      {!connected && (
        <TooltipHost
          directionalHint={DirectionalHint.bottomCenter}
          delay={TooltipDelay.zero}
          content={t("task.disconnected") + (info && isSet(info.LastConnection) ? " " + t("task.disconnected.last") + fromNow(info.LastConnection) : "")}
        >
          <FontIcon className="disconnected-icon" iconName="Warning" style={{ color: palette.error, fontSize: 18, margin: "0 10px" }} />
        </TooltipHost>
      )}
      {link && (
        <FontIcon
          className="open-link"
          iconName="OpenInNewWindow"
          onClick={() => props.onOpen(link)}
          style={{ cursor: "pointer", margin: "0 10px", color: palette.tint40, visibility: hover ? "visible" : "hidden" }}
        />
      )}
    </div>
  );
}
