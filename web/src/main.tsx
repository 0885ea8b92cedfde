import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router-dom";
import { createTheme, ThemeProvider } from "@fluentui/react";
import "./index.css";
import { chooseLanguage, initI18n } from "./i18n";
import { registerAppIcons } from "./icons";
import { App } from "./components/App";
import { ConnectionProvider } from "./models/ConnectionProvider";
import { registerServiceWorker } from "./serviceWorker";

let storage: Storage | undefined;
try {
  storage = window.localStorage;
} catch {
  storage = undefined;
}
initI18n(chooseLanguage(window.location.search, storage));
registerAppIcons();

const theme = createTheme({
  defaultFontStyle: { fontFamily: "Roboto", color: "rgba(0,0,0,.87)" },
});

createRoot(document.getElementById("root")!).render(
  <ThemeProvider theme={theme} style={{ height: "100%" }}>
    <BrowserRouter>
      <ConnectionProvider>
        <App />
      </ConnectionProvider>
    </BrowserRouter>
  </ThemeProvider>,
);

// Tells the web window that the page is ready, so that it binds its link
// opener; a plain browser has no bridge.
function bridgeNotice() {
  try {
    (window as any).external.invoke("DOMContentLoaded");
  } catch {
    // not in the web window
  }
}
if (document.readyState === "complete") bridgeNotice();
else document.addEventListener("DOMContentLoaded", bridgeNotice);

registerServiceWorker();
