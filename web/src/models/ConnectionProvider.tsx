import * as React from "react";
import { Connection, ConnectionSnapshot } from "./connection";

const ConnectionContext = React.createContext<Connection | null>(null);

// Holds the page's one connection to the agent: opened when the provider
// mounts and closed when it unmounts.
export function ConnectionProvider(props: { children: React.ReactNode }) {
  const [connection] = React.useState(() => new Connection());
  React.useEffect(() => {
    connection.start();
    return () => connection.stop();
  }, [connection]);
  return <ConnectionContext.Provider value={connection}>{props.children}</ConnectionContext.Provider>;
}

export function useConnection(): Connection {
  const c = React.useContext(ConnectionContext);
  if (!c) throw new Error("useConnection outside of ConnectionProvider");
  return c;
}

// The connection's state; the component renders again when it changes.
export function useConnectionState(): ConnectionSnapshot {
  const c = useConnection();
  return React.useSyncExternalStore(c.subscribe, c.getSnapshot);
}
