import * as React from "react";
import { useTranslation } from "react-i18next";
import { buildUrl } from "../models/connection";
import { ReconnectingSocket } from "../models/socket";
import { FlexPage } from "./Page";
import { ansiPieces } from "./ansi";

// One log line: its colours become styled spans, its text stays text.
function LogLine(props: { line: string }) {
  return (
    <div className="log-line">
      {ansiPieces(props.line).map((p, i) => (
        <span key={i} style={{ color: p.color, background: p.background, fontWeight: p.bold === false ? "normal" : undefined }}>
          {p.text}
        </span>
      ))}
    </div>
  );
}

export function Logs() {
  const { t } = useTranslation();
  const [lines, setLines] = React.useState<string[]>([]);
  const block = React.useRef<HTMLDivElement>(null);

  React.useEffect(() => {
    let stopping = false;
    const socket = new ReconnectingSocket(buildUrl("/logs", true), {
      onmessage: (ev) => {
        if (stopping) return;
        setLines((l) => [...l, String(ev.data)]);
      },
    });
    return () => {
      stopping = true;
      socket.close();
    };
  }, []);

  React.useEffect(() => {
    if (block.current) block.current.scrollTop += 1000;
  }, [lines]);

  return (
    <FlexPage title={t("nav.logs")}>
      <div
        ref={block}
        className="log-block"
        style={{ flex: 1, background: "#000", color: "#fff", fontWeight: "bold", fontFamily: "monospace", fontSize: 11, lineHeight: "1.3em", whiteSpace: "pre", overflow: "auto", padding: 8 }}
      >
        {lines.map((l, i) => (
          <LogLine key={i} line={l} />
        ))}
      </div>
    </FlexPage>
  );
}
