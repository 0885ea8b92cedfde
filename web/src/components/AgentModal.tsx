import * as React from "react";
import { Dialog, DialogFooter, DialogType, FontIcon, PrimaryButton } from "@fluentui/react";
import { useLocation, useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { useConnection, useConnectionState } from "../models/ConnectionProvider";

// How long the page's very first attempt may take before the dialog covers
// the page all the same (an agent that accepts but does not answer).
const FIRST_CONTACT_GRACE = 3000;

// Blocks the pages while the agent cannot be reached (the About page stays
// usable), and follows the routes the agent sends.
export function AgentModal() {
  const { t } = useTranslation();
  const location = useLocation();
  const navigate = useNavigate();
  const socket = useConnection();
  const state = useConnectionState();
  const { firstAttempt } = state;

  React.useEffect(() => {
    socket.listenExternalRoute((route) => navigate(route));
  }, [socket, navigate]);

  // Until the first attempt has failed the agent is not known to be away.
  // Shown at once, the dialog's focus trap took the keys and clicks meant
  // for a page opened a moment before the socket.
  const [firstContact, setFirstContact] = React.useState(true);
  React.useEffect(() => {
    if (!firstContact) return;
    if (state.connected || !state.connecting) {
      setFirstContact(false);
      return;
    }
    const timer = setTimeout(() => setFirstContact(false), FIRST_CONTACT_GRACE);
    return () => clearTimeout(timer);
  }, [firstContact, state.connected, state.connecting]);

  const prefix = firstAttempt ? "agent.modal.first." : "agent.modal.";
  const hidden = state.connected || location.pathname === "/about" || firstContact;
  return (
    <Dialog
      hidden={hidden}
      modalProps={{ isBlocking: true, className: "agent-modal" }}
      dialogContentProps={{ type: DialogType.normal, title: t(prefix + "title"), showCloseButton: false }}
      maxWidth={450}
    >
      <div style={{ textAlign: "center" }}>
        <FontIcon iconName="PlugDisconnected" style={{ fontSize: 40, color: "#757575", display: "inline-block" }} />
      </div>
      <p className="agent-modal-text">
        {t(prefix + "main")} {t(prefix + (state.maxAttemptsReached ? "dead" : "wait"))}
      </p>
      <DialogFooter>
        <PrimaryButton className="agent-modal-button" onClick={() => socket.forceReconnect()} text={t(prefix + (state.connecting ? "reconnecting" : "connect"))} />
      </DialogFooter>
    </Dialog>
  );
}
