import * as React from "react";
import { DefaultButton, Dialog, DialogFooter, FontIcon, IconButton, MessageBar, MessageBarType, PrimaryButton, Spinner, SpinnerSize, TextField } from "@fluentui/react";
import { useTranslation } from "react-i18next";
import i18n from "../i18n";
import { createFolder, lastSegment, TreeLoader, TreeNode, withSlash } from "./tree";
import { splitUri } from "./uri";

export interface Chosen {
  path: string;
  node?: TreeNode;
}

// Translates the pieces of an error text that are keys ("tree.error.empty-root").
function translated(message: string): string {
  return message
    .split(":")
    .map((p) => (i18n.exists(p.trim()) ? i18n.t(p.trim()) : p))
    .join(":");
}

function kindText(uri: string): string {
  const scheme = splitUri(uri).protocol.replace(":", "");
  return i18n.t("editor.picker.type." + scheme).toLowerCase();
}

function CreateEntry(props: { node: TreeNode; uri: string; onError: (e: Error) => void; reload: (n: TreeNode) => void; level: number }) {
  const { t } = useTranslation();
  const [open, setOpen] = React.useState(false);
  const [name, setName] = React.useState("");
  const [busy, setBusy] = React.useState(false);
  const [error, setError] = React.useState("");
  const parent = props.node.parent!;
  const confirm = async () => {
    if (!name.trim()) {
      setError("Please provide a name");
      return;
    }
    setBusy(true);
    try {
      await createFolder(props.uri, parent.path.replace(/\/+$/, "") + "/" + name.trim());
      setOpen(false);
      setName("");
      setError("");
      props.reload(parent);
    } catch (e: any) {
      setError(e.message || String(e));
      props.onError(e);
    } finally {
      setBusy(false);
    }
  };
  const indent = { paddingLeft: 8 + props.level * 24 };
  if (!open) {
    return (
      <div className="tree-create" role="button" onClick={() => setOpen(true)} style={{ ...indent, color: "#0078d4", cursor: "pointer", lineHeight: "32px" }}>
        <FontIcon iconName="NewFolder" style={{ marginRight: 6 }} />
        {t("tree.create.folder")}
      </div>
    );
  }
  return (
    <div className="tree-create-form" style={{ ...indent, display: "flex", alignItems: "center", gap: 4 }}>
      <TextField
        className="tree-create-name"
        autoFocus
        placeholder={t("tree.create.folder.placeholder")}
        value={name}
        onChange={(_, v) => setName(v || "")}
        onKeyDown={(e) => e.key === "Enter" && !busy && name && confirm()}
      />
      <IconButton className="tree-create-confirm" iconProps={{ iconName: "CheckMark" }} disabled={!name || busy} onClick={confirm} />
      <IconButton className="tree-create-cancel" iconProps={{ iconName: "Cancel" }} onClick={() => setOpen(false)} />
      {error && (
        <span className="tree-create-error" style={{ color: "#E53935" }}>
          {error}
        </span>
      )}
    </div>
  );
}

// Folders of one endpoint, or of both sides of a task merged, through the
// agent's "/tree" route; folders can be created under listed ones.
export function TreeDialog(props: {
  uri: string;
  parallelUri?: string;
  initialSelection?: string;
  multiple?: boolean;
  allowCreate?: boolean;
  onSelect: (chosen: Chosen[]) => void;
  onDismiss: () => void;
}) {
  const { t } = useTranslation();
  const [error, setError] = React.useState<string>("");
  const [, setVersion] = React.useState(0);
  const [selected, setSelected] = React.useState<Map<string, TreeNode>>(new Map());
  const initial = React.useRef(props.initialSelection ? withSlash(props.initialSelection) : "");
  const rootLabel = t(props.multiple ? "tree.root.select.multiple" : "tree.root.select.unique");
  const loader = React.useMemo(
    () => new TreeLoader(rootLabel, props.uri, !!props.allowCreate, (e) => setError(e.message || String(e)), props.parallelUri),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [props.uri, props.parallelUri, props.allowCreate],
  );
  const root = React.useMemo(() => new TreeNode("/"), [loader]);

  React.useEffect(() => {
    root.onChange = () => setVersion((v) => v + 1);
    setError("");
    loader.load(root, initial.current || undefined);
    return () => {
      loader.closed = true;
      root.onChange = undefined;
    };
  }, [loader, root]);

  // Keeps the selection by path, and selects the initial one while nothing is.
  const find = (n: TreeNode, path: string): TreeNode | undefined => {
    if (n.path === path && n.parent) return n;
    for (const c of n.children) {
      const f = find(c, path);
      if (f) return f;
    }
    return undefined;
  };
  React.useEffect(() => {
    if (selected.size === 0 && initial.current) {
      const n = find(root, initial.current);
      if (n) {
        initial.current = "";
        setSelected(new Map([[n.path, n]]));
      }
    }
  });

  const toggleSelect = (n: TreeNode) => {
    if (n.isCreate) return;
    if (!n.parent) {
      setSelected(new Map());
      return;
    }
    setSelected((prev) => {
      const next = props.multiple ? new Map(prev) : new Map<string, TreeNode>();
      if (prev.has(n.path)) next.delete(n.path);
      else next.set(n.path, n);
      return next;
    });
  };

  const toggleOpen = (n: TreeNode) => {
    if (n.isCreate) return;
    if (!n.loaded) {
      n.collapsed = false;
      loader.load(n).then(() => {
        n.collapsed = false;
        n.notify();
      });
      return;
    }
    n.collapsed = !n.collapsed;
    n.notify();
  };

  const title = (n: TreeNode) => (!n.parent ? rootLabel : n.label || lastSegment(n.name));

  const note = (n: TreeNode) => {
    if (!props.parallelUri || !selected.has(n.path)) return null;
    if (n.fromTree !== "left" && n.fromTree !== "right") return null;
    const lacking = n.fromTree === "left" ? props.parallelUri : props.uri;
    return (
      <span className="tree-will-create" style={{ fontStyle: "italic", opacity: 0.6, marginLeft: 8 }}>
        {t("tree.selective.will-be-created").replace("%s", kindText(lacking))}
      </span>
    );
  };

  const row = (n: TreeNode, level: number): React.ReactNode => {
    if (n.isCreate) {
      return <CreateEntry key={n.parent!.path + "/" + n.name} node={n} uri={props.uri} level={level} onError={(e) => setError(e.message)} reload={(p) => loader.load(p)} />;
    }
    const isSelected = selected.has(n.path) && !!n.parent;
    return (
      <div key={n.path} className="tree-group" data-path={n.path}>
        <div
          className={"tree-node" + (isSelected ? " is-selected" : "")}
          role="treeitem"
          aria-selected={isSelected}
          aria-expanded={!n.collapsed}
          data-path={n.path}
          style={{ display: "flex", alignItems: "center", paddingLeft: level * 24, lineHeight: "32px", cursor: "pointer", background: isSelected ? "#deecf9" : undefined }}
        >
          <IconButton className="tree-expand" iconProps={{ iconName: n.collapsed ? "ChevronRight" : "ChevronDown" }} onClick={() => toggleOpen(n)} styles={{ root: { width: 24, height: 24 } }} />
          <div className="tree-title" onClick={() => toggleSelect(n)} style={{ flex: 1, display: "flex", alignItems: "center" }}>
            <FontIcon iconName={isSelected ? "CheckboxComposite" : "Checkbox"} style={{ marginRight: 6, visibility: n.parent ? "visible" : "hidden" }} />
            <span className="tree-label">{title(n)}</span>
            {note(n)}
            {n.loading && <Spinner size={SpinnerSize.xSmall} style={{ marginLeft: 8 }} />}
          </div>
        </div>
        {!n.collapsed && n.children.map((c) => row(c, level + 1))}
      </div>
    );
  };

  const select = () => {
    const chosen = [...selected.values()];
    if (chosen.length === 0 && !initial.current) {
      window.alert(t("tree.alert.selection.empty"));
      return;
    }
    props.onSelect(chosen.map((n) => ({ path: n.path, node: props.parallelUri && n.fromTree ? n : undefined })));
    props.onDismiss();
  };

  return (
    <Dialog hidden={false} onDismiss={props.onDismiss} minWidth={700} modalProps={{ isBlocking: false, className: "tree-dialog" }} dialogContentProps={{ title: t("tree.title") }}>
      {error && (
        <MessageBar className="tree-error" messageBarType={MessageBarType.error} isMultiline dismissButtonAriaLabel="Dismiss" onDismiss={() => setError("")}>
          {translated(error)}
        </MessageBar>
      )}
      <div style={{ minHeight: 400, maxHeight: 400, overflowY: "auto", background: "#fafafa" }} role="tree">
        {row(root, 0)}
      </div>
      <DialogFooter>
        <DefaultButton className="tree-cancel" text={t("button.cancel")} onClick={props.onDismiss} />
        <PrimaryButton className="tree-select" text={t("button.select")} onClick={select} />
      </DialogFooter>
    </Dialog>
  );
}
