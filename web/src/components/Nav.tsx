import * as React from "react";
import { DirectionalHint, FontIcon, IconButton, TooltipDelay, TooltipHost } from "@fluentui/react";
import { useLocation, useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { palette } from "../palette";
import { settings, Settings } from "../models/settings";
import { languages, switchLanguage } from "../i18n";

const destinations = [
  { path: "/", label: "nav.activities", icon: "Timeline" },
  { path: "/tasks", label: "nav.tasks", icon: "Cloud" },
  { path: "/servers", label: "nav.servers", icon: "Contact" },
  { path: "/settings", label: "nav.settings", icon: "Equalizer" },
  { path: "/logs", label: "nav.logs", icon: "List", debug: true },
  { path: "/debugger", label: "nav.debugger", icon: "Code", debug: true },
  { path: "/about", label: "nav.about", icon: "Info" },
];

const tooltipStyles = {
  root: { background: palette.tint30 },
  content: { color: palette.tulvoOrange, fontSize: 15, fontFamily: "Roboto Medium" },
};

export function Nav() {
  const { t, i18n } = useTranslation();
  const location = useLocation();
  const navigate = useNavigate();
  const [showPanels, setShowPanels] = React.useState(false);

  React.useEffect(() => {
    const observer = (s: Settings) => setShowPanels(!!(s && s.Debugging && s.Debugging.ShowPanels));
    settings.observe(observer);
    // Settings that cannot be loaded leave the debugging entries hidden.
    settings.load().catch(() => {});
    return () => settings.unobserve(observer);
  }, []);

  return (
    <nav
      className="nav-column"
      style={{ width: 50, minWidth: 50, background: palette.tint30, display: "flex", flexDirection: "column", zIndex: 1, boxShadow: "0 1.6px 3.6px 0 rgba(0,0,0,.132), 0 0.3px 0.9px 0 rgba(0,0,0,.108)" }}
    >
      <div style={{ height: 56, position: "relative" }}>
        <div className="logo" title={t("application.title")} style={{ position: "absolute", top: 14, left: 12, width: 26, height: 26 }} />
      </div>
      {destinations
        .filter((d) => !d.debug || showPanels)
        .map((d) => {
          const selected = location.pathname === d.path;
          return (
            <TooltipHost key={d.path} content={t(d.label)} delay={TooltipDelay.zero} directionalHint={DirectionalHint.rightCenter} tooltipProps={{ styles: tooltipStyles }} calloutProps={{ styles: { beak: { background: palette.tint30 }, beakCurtain: { background: palette.tint30 }, calloutMain: { background: palette.tint30 } } }}>
              <div
                className={"nav-item" + (selected ? " selected" : "")}
                role="link"
                aria-label={t(d.label)}
                data-path={d.path}
                onClick={() => navigate(d.path)}
                style={{
                  height: 40, display: "flex", alignItems: "center", justifyContent: "center", cursor: "pointer",
                  fontSize: "1.6em", color: palette.tulvoOrange,
                  borderLeft: "2px solid " + (selected ? palette.active : "transparent"),
                  background: selected ? "rgba(255,255,255,.1)" : undefined,
                }}
              >
                <FontIcon iconName={d.icon} />
              </div>
            </TooltipHost>
          );
        })}
      <div style={{ flex: 1 }} />
      <TooltipHost content={t("language.switch")} delay={TooltipDelay.zero} directionalHint={DirectionalHint.rightCenter}>
        <IconButton
          className="language-button"
          iconProps={{ iconName: "Flag" }}
          ariaLabel={t("language.switch")}
          styles={{ root: { color: palette.tulvoOrange, width: 50, height: 40 }, rootHovered: { background: "rgba(255,255,255,.15)", color: palette.tulvoOrange }, menuIcon: { display: "none" } }}
          menuProps={{
            items: languages.map((l) => ({
              key: l.code,
              text: l.label,
              iconProps: { iconName: i18n.language === l.code ? "CheckboxComposite" : "Checkbox" },
              onClick: () => {
                switchLanguage(l.code);
              },
            })),
          }}
        />
      </TooltipHost>
    </nav>
  );
}
