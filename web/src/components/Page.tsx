import * as React from "react";
import { CommandBar, ICommandBarItemProps, IResizeGroupProps, ScrollablePane, Sticky, StickyPositionType } from "@fluentui/react";
import { palette } from "../palette";
import { openExternal } from "./external";

export { openExternal };

const itemStyles = {
  root: { backgroundColor: "transparent", color: palette.white, borderRadius: 3 },
  rootHovered: { backgroundColor: "rgba(255,255,255,0.15)", color: palette.white },
  rootPressed: { backgroundColor: "rgba(255,255,255,0.25)", color: palette.white },
  rootDisabled: { backgroundColor: "transparent", color: "rgba(255,255,255,0.4)" },
  icon: { color: palette.white },
  iconHovered: { color: palette.white },
  iconDisabled: { color: "rgba(255,255,255,0.4)" },
  label: { color: "inherit" },
};

// The header's items are all far items, which the command bar never moves
// into its overflow menu: its measuring resize group would only delay them,
// and when two changes come within a frame it keeps the older one (a save
// button left enabled after its form became invalid).
function Unmeasured(props: IResizeGroupProps) {
  return <>{props.onRenderData(props.data)}</>;
}

export function HeaderBar(props: { title: string; items?: ICommandBarItemProps[] }) {
  const items = (props.items || []).map((i) => ({ ...i, buttonStyles: itemStyles }));
  return (
    <div
      className="page-header"
      style={{ display: "flex", alignItems: "center", padding: "6px 6px 6px 20px", fontSize: 18, background: palette.tint40, color: palette.white, minHeight: 32 }}
    >
      <div style={{ flex: "none", marginRight: 16 }}>{props.title}</div>
      <div style={{ flex: 1, minWidth: 0 }}>
        {items.length > 0 && (
          <CommandBar
            items={[]}
            farItems={items}
            resizeGroupAs={Unmeasured}
            overflowButtonProps={{ styles: itemStyles }}
            styles={{ root: { background: "transparent", padding: 0, height: 32 } }}
          />
        )}
      </div>
    </div>
  );
}

// A page whose content sits in one box below its header.
export function FlexPage(props: { title: string; items?: ICommandBarItemProps[]; noShadow?: boolean; children?: React.ReactNode }) {
  return (
    <div style={{ position: "relative", height: "100%" }}>
      <div style={{ height: 44 }}>
        <HeaderBar title={props.title} items={props.items} />
      </div>
      <div
        className="flex-content"
        style={{
          position: "absolute", top: 72, left: 16, right: 16, bottom: 16, borderRadius: 3, overflow: "hidden",
          boxShadow: props.noShadow ? undefined : "0 1.6px 3.6px 0 rgba(0,0,0,.132), 0 0.3px 0.9px 0 rgba(0,0,0,.108)",
          display: "flex", flexDirection: "column",
        }}
      >
        {props.children}
      </div>
    </div>
  );
}

// A page that scrolls under its fixed header.
export function ScrollPage(props: { title: string; items?: ICommandBarItemProps[]; children?: React.ReactNode }) {
  return (
    <div style={{ position: "relative", height: "100%" }}>
      <ScrollablePane>
        <Sticky stickyPosition={StickyPositionType.Header}>
          <HeaderBar title={props.title} items={props.items} />
        </Sticky>
        {props.children}
      </ScrollablePane>
    </div>
  );
}

export const blockStyle: React.CSSProperties = {
  background: palette.white, margin: 16, padding: 16, borderRadius: 3,
  boxShadow: "0 1.6px 3.6px 0 rgba(0,0,0,.132), 0 0.3px 0.9px 0 rgba(0,0,0,.108)",
};

export function ExternalLink(props: { href: string; label?: string }) {
  return (
    <a
      href={props.href}
      target="_blank"
      rel="noopener noreferrer"
      onClick={(e) => {
        if ((window as any).linkOpener) {
          e.preventDefault();
          openExternal(props.href);
        }
      }}
    >
      {props.label || props.href}
    </a>
  );
}
