import * as React from "react";
import { Dialog, DialogFooter, DialogType, FontIcon, Link, PrimaryButton, ScrollablePane, Spinner, SpinnerSize, Sticky, StickyPositionType, TooltipHost } from "@fluentui/react";
import { useTranslation } from "react-i18next";
import debounce from "lodash.debounce";
import { palette } from "../palette";
import { fromNow } from "../i18n";
import { useConnectionState } from "../models/ConnectionProvider";
import { SyncState, SyncTasks } from "../models/types";
import { FlexPage } from "../components/Page";
import { CreateButton, FirstLoadSpinner } from "./TaskList";
import { DirectionIcon } from "./TaskCard";
import { openPath, shortLabel } from "./uri";
import { hasOperations, hasOwnOp, loadPatches, operationNames, Operation, PatchRecord, PatchStats, TreeNode } from "./patchData";

const CHILD_LIMIT = 20;

function lastSegment(p?: string): string {
  if (!p) return "";
  const parts = p.split("/");
  return parts[parts.length - 1];
}

interface RowProps {
  node: TreeNode;
  level: number;
  stats?: PatchStats;
  patchError?: string;
  open?: (path: string) => void;
  flat?: boolean;
  initOpen?: boolean;
}

interface Action {
  name: string;
  dir?: number;
  error?: string;
  errorColored?: boolean;
}

function opName(t: (k: string) => string, op: Operation): string {
  const name = operationNames[op.OpType || 0];
  return name ? t("patch.operation." + name) : String(op.OpType);
}

// Whether a node in flat mode gives up its row to its children.
function compacts(node: TreeNode, patchError?: string): boolean {
  return node.Base !== "." && !hasOwnOp(node) && !patchError && !(node.Children || []).some(hasOwnOp);
}

export function PatchRow(props: RowProps) {
  const { t } = useTranslation();
  const { node, level, stats, patchError, flat } = props;
  const [isOpen, setOpen] = React.useState(!!props.initOpen || !!flat);
  if (!hasOperations(node) && !patchError) return null;

  const children = node.Children || [];
  const shown = children.slice(0, CHILD_LIMIT);
  const more =
    children.length > CHILD_LIMIT ? (
      <div className="patch-more-limit" style={{ color: "#757575", fontStyle: "italic", paddingLeft: 50 }}>
        {t("patch.more.limit").replace("%s", String(children.length)) + "."}
      </div>
    ) : null;
  const drawChildren = (childLevel: number) => (
    <>
      {shown.map((c, i) => (
        <PatchRow key={i + ":" + c.Base} node={c} level={childLevel} open={props.open} flat={flat} />
      ))}
      {more}
    </>
  );

  if (flat && compacts(node, patchError)) return drawChildren(level);

  const isFile = node.Node && node.Node.Type === 1;
  let icon = node.Stamp ? "FolderList" : isFile ? "Page" : "FolderOpen";
  let action: Action | undefined;
  let conflict = false;
  if (node.PathOperation) {
    const op = node.PathOperation;
    action = { name: opName(t, op), dir: op.Dir || 0, error: op.ProcessingErrorString };
    if (op.OpType === 5) icon = "Delete";
    else if (op.OpType === 2) icon = "NewFolder";
    else if (op.OpType === 3) icon = "Move";
  } else if (node.DataOperation) {
    const op = node.DataOperation;
    action = { name: opName(t, op), dir: op.Dir || 0, error: op.ProcessingErrorString, errorColored: true };
  } else if (node.Conflict) {
    action = { name: t("patch.operation.conflict") };
    icon = "Warning";
    conflict = true;
  }

  let label: string;
  if (node.Stamp) label = fromNow(node.Stamp);
  else if (flat && !hasOwnOp(node)) label = node.Node.Path || node.Base;
  else label = node.Base;
  let suffix = "";
  if (stats) {
    if (stats.Errors) suffix = " (" + stats.Errors.Total + " " + t(stats.Errors.Total > 1 ? "patch.errors.multiple" : "patch.errors.one") + ")";
    else if (stats.Processed) suffix = " (" + stats.Processed.Total + ")";
  }
  let moveTarget = "";
  if (node.MoveTargetPath) {
    const target = node.MoveTargetPath;
    if (lastSegment(target) === lastSegment(node.Node.Path)) moveTarget = target.substring(0, target.length - lastSegment(target).length);
    else moveTarget = lastSegment(target);
  }

  let link: string | undefined;
  if (props.open && node.Node && node.Node.Path && hasOwnOp(node)) {
    const p = node.PathOperation;
    if (p && (p.OpType === 3 || p.OpType === 4) && node.MoveTargetPath) link = node.MoveTargetPath;
    else if (!(p && p.OpType === 5)) link = node.Node.Path;
  }

  const folderWithChildren = !isFile && children.length > 0;
  let chevron: React.ReactNode;
  if (folderWithChildren) chevron = <FontIcon iconName={isOpen ? "ChevronDown" : "ChevronRight"} style={{ width: 25, minWidth: 25 }} />;
  else if (level === 0 && !isFile) chevron = <FontIcon iconName="ChevronRight" style={{ width: 25, minWidth: 25, color: "#bdbdbd" }} />;
  else chevron = <span style={{ width: 25, minWidth: 25, display: "inline-block" }} />;

  const labelNode = link ? (
    <Link className="patch-open" onClick={(e) => { e.stopPropagation(); props.open!(link!); }}>{label}</Link>
  ) : (
    <span>{label}</span>
  );
  const warn = action && action.error ? <FontIcon iconName="Warning" style={{ color: palette.error, marginRight: 4 }} /> : null;
  const actionText = (
    <span style={{ color: action && action.error && action.errorColored ? palette.error : undefined }}>
      {warn}
      {action && action.name}
    </span>
  );
  return (
    <div className="patch-node">
      <div
        className={"patch-row level-" + level}
        onClick={() => setOpen(!isOpen)}
        style={{ display: "flex", alignItems: "center", fontSize: 15, padding: "8px 0", paddingLeft: level * 20, cursor: "pointer" }}
      >
        {chevron}
        <FontIcon className="patch-icon" iconName={icon} style={{ marginRight: 8 }} />
        <div className="patch-label" style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
          {labelNode}
          {suffix}
          {patchError && (
            <span>
              {" : "}
              <span style={{ color: palette.error }}>{patchError}</span>
            </span>
          )}
          {node.MoveTargetPath && <span className="move-target">{" → " + moveTarget}</span>}
        </div>
        {action && (
          <div className="patch-action" style={{ width: 130, minWidth: 130, textAlign: "center", fontSize: 12 }}>
            {!conflict && <FontIcon className={"dir-" + (action.dir === 1 ? "up" : "down")} iconName={action.dir === 1 ? "Up" : "Down"} style={{ marginRight: 4 }} />}
            {action.error ? <TooltipHost content={action.error}>{actionText}</TooltipHost> : actionText}
          </div>
        )}
      </div>
      {isOpen && drawChildren(level + 1)}
    </div>
  );
}

function TaskHeader(props: { state: SyncState; patch: PatchRecord }) {
  const { t } = useTranslation();
  const cfg = props.state.Config;
  return (
    <div className="activity-header" style={{ display: "flex", alignItems: "center", background: palette.tint90, color: palette.tint30, fontFamily: "Roboto Medium", padding: "8px 0 8px 8px" }}>
      <FontIcon iconName="Timeline" style={{ marginRight: 8 }} />
      <div style={{ flex: 1, display: "flex", alignItems: "center" }}>
        <span>{shortLabel(cfg.LeftURI)}</span>
        <DirectionIcon direction={cfg.Direction} color={palette.tint30} size={16} />
        <span>{shortLabel(cfg.RightURI)}</span>
        <span style={{ opacity: 0.5, marginLeft: 4 }}>{props.patch.Root.Stamp ? fromNow(props.patch.Root.Stamp) : ""}</span>
      </div>
      <div style={{ width: 130, minWidth: 130, textAlign: "center" }}>{t("patch.header.operations")}</div>
    </div>
  );
}

// Newest patch of every task, newest task first.
async function loadLatest(tasks: SyncTasks): Promise<[string, PatchRecord][]> {
  const results = await Promise.all(
    Object.values(tasks).map(async (s) => {
      const list = await loadPatches(s.Config, 0, 1);
      return [s.Config.Uuid, list.length ? list[list.length - 1] : undefined] as [string, PatchRecord | undefined];
    }),
  );
  const found = results.filter((r): r is [string, PatchRecord] => !!r[1]);
  found.sort((a, b) => (b[1].Root.Stamp?.getTime() || 0) - (a[1].Root.Stamp?.getTime() || 0));
  return found;
}

export function Activities() {
  const { t } = useTranslation();
  const { syncTasks, firstLoad } = useConnectionState();
  const [latest, setLatest] = React.useState<[string, PatchRecord][]>([]);
  const tasksRef = React.useRef(syncTasks);
  tasksRef.current = syncTasks;
  const reload = React.useMemo(
    () =>
      debounce(() => {
        // A failed load changes nothing; the next change tries again.
        loadLatest(tasksRef.current).then(setLatest, () => {});
      }, 500),
    [],
  );
  React.useEffect(() => {
    reload();
  }, [syncTasks, reload]);
  React.useEffect(() => () => reload.cancel(), [reload]);

  let content: React.ReactNode;
  if (firstLoad) content = <FirstLoadSpinner />;
  else if (Object.keys(syncTasks).length === 0) content = <CreateButton />;
  else {
    content = (
      <div style={{ position: "relative", flex: 1, background: "#fafafa" }}>
        <ScrollablePane>
          {latest
            .filter(([uuid]) => syncTasks[uuid])
            .map(([uuid, patch]) => {
              const state = syncTasks[uuid];
              return (
                <div className="activity-section" data-uuid={uuid} key={uuid}>
                  <Sticky stickyPosition={StickyPositionType.Header}>
                    <TaskHeader state={state} patch={patch} />
                  </Sticky>
                  {patch.Error && (
                    <div className="patch-error" style={{ color: palette.error, padding: 8 }}>
                      <FontIcon iconName="Warning" style={{ marginRight: 4 }} />
                      {patch.Error}
                    </div>
                  )}
                  {(patch.Root.Children || []).map((c, i) => (
                    <PatchRow key={i + ":" + c.Base} node={c} level={0} flat initOpen open={(p) => openPath(p, state)} />
                  ))}
                </div>
              );
            })}
        </ScrollablePane>
      </div>
    );
  }
  return (
    <FlexPage title={t("activities.title")} noShadow={false}>
      {content}
    </FlexPage>
  );
}

const PAGE = 5;

export function PatchDialog(props: { state: SyncState; hidden: boolean; onDismiss: () => void }) {
  const { t } = useTranslation();
  const [patches, setPatches] = React.useState<PatchRecord[]>([]);
  const [loading, setLoading] = React.useState(false);
  const [offset, setOffset] = React.useState(0);
  const [hasMore, setHasMore] = React.useState(false);
  const cfgRef = React.useRef(props.state.Config);
  cfgRef.current = props.state.Config;

  React.useEffect(() => {
    if (props.hidden) return;
    let live = true;
    setLoading(true);
    setOffset(0);
    setPatches([]);
    loadPatches(cfgRef.current, 0, PAGE).then(
      (list) => {
        if (!live) return;
        setPatches(list.reverse());
        setHasMore(list.length === PAGE);
        setLoading(false);
      },
      () => live && setLoading(false),
    );
    return () => {
      live = false;
    };
  }, [props.hidden]);

  const loadMore = () => {
    const next = offset + PAGE;
    setLoading(true);
    loadPatches(cfgRef.current, next, PAGE).then(
      (list) => {
        setPatches((prev) => prev.concat(list.reverse()));
        setOffset(next);
        setHasMore(list.length === PAGE);
        setLoading(false);
      },
      () => setLoading(false),
    );
  };

  return (
    <Dialog
      hidden={props.hidden}
      onDismiss={props.onDismiss}
      minWidth={700}
      modalProps={{ isBlocking: false, className: "patch-dialog" }}
      dialogContentProps={{ type: DialogType.normal, title: t("patch.title") }}
    >
      <div style={{ minHeight: 350, position: "relative" }}>
        <div style={{ position: "relative", height: 350, maxHeight: 350, background: "#fafafa" }}>
          <ScrollablePane>
            <Sticky stickyPosition={StickyPositionType.Header}>
              <div style={{ display: "flex", background: "#F5F5F5", padding: "8px 0 8px 8px", fontFamily: "Roboto Medium" }}>
                <div style={{ flex: 1 }}>{t("patch.header.nodes")}</div>
                <div style={{ width: 130, textAlign: "center" }}>{t("patch.header.operations")}</div>
              </div>
            </Sticky>
            {patches.map((p, i) => (
              <div key={i} className="patch-entry" style={{ borderBottom: "1px solid #e0e0e0" }}>
                <PatchRow node={p.Root} level={0} stats={p.Stats} patchError={p.Error} initOpen={i === 0} open={(path) => openPath(path, props.state)} />
              </div>
            ))}
            {!loading && hasMore && (
              <div style={{ padding: 8 }}>
                <Link className="patch-load-more" onClick={loadMore}>{t("patch.more.load")}</Link>
              </div>
            )}
            {loading && (
              <div style={{ height: patches.length ? 50 : 400, display: "flex", alignItems: "center", justifyContent: "center" }}>
                <Spinner size={SpinnerSize.large} />
              </div>
            )}
          </ScrollablePane>
        </div>
      </div>
      <DialogFooter>
        <PrimaryButton onClick={props.onDismiss} text={t("button.close")} />
      </DialogFooter>
    </Dialog>
  );
}
