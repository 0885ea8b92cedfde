import * as React from "react";
import { registerIcons } from "@fluentui/react";
import {
  AddFriendIcon, AddIcon, BackIcon, Blocked2Icon, CancelIcon, CheckboxCompositeIcon, CheckboxIcon, CheckMarkIcon, ChevronDownIcon,
  ChevronRightIcon, ClearIcon, CloudyIcon, CodeIcon, CompletedIcon, ContactIcon, DatabaseIcon, DeleteIcon, DownloadIcon, EditIcon,
  EqualizerIcon, ErrorBadgeIcon, FlagIcon, FolderListIcon, FolderOpenIcon, ForwardIcon, InfoIcon, ListIcon, MoreIcon,
  MoveIcon, NewFolderIcon, OpenInNewWindowIcon, PageIcon, PauseIcon, PlayIcon, PlugDisconnectedIcon, SaveIcon, ServerEnviromentIcon,
  ServerIcon, StopIcon, SwitchIcon, SyncFolderIcon, SyncIcon, TimelineIcon, UpIcon, DownIcon, WarningIcon,
} from "@fluentui/react-icons-mdl2";

// Icons come from the bundled SVG set; nothing is fetched at run time.
const icons: Record<string, React.FC<any>> = {
  Add: AddIcon, AddFriend: AddFriendIcon, Download: DownloadIcon, Save: SaveIcon, Back: BackIcon, Blocked2: Blocked2Icon, Cancel: CancelIcon, CheckboxComposite: CheckboxCompositeIcon,
  Checkbox: CheckboxIcon, CheckMark: CheckMarkIcon, ChevronDown: ChevronDownIcon, ChevronRight: ChevronRightIcon,
  Clear: ClearIcon, Cloud: CloudyIcon, Code: CodeIcon, Completed: CompletedIcon, Contact: ContactIcon,
  Database: DatabaseIcon, Delete: DeleteIcon, Edit: EditIcon, Equalizer: EqualizerIcon, ErrorBadge: ErrorBadgeIcon,
  Flag: FlagIcon, FolderList: FolderListIcon, FolderOpen: FolderOpenIcon, Forward: ForwardIcon, Info: InfoIcon,
  List: ListIcon, More: MoreIcon, Move: MoveIcon, NewFolder: NewFolderIcon, OpenInNewWindow: OpenInNewWindowIcon,
  Page: PageIcon, Pause: PauseIcon, Play: PlayIcon, PlugDisconnected: PlugDisconnectedIcon,
  ServerEnviroment: ServerEnviromentIcon, Server: ServerIcon, Stop: StopIcon, Switch: SwitchIcon,
  SyncFolder: SyncFolderIcon, Sync: SyncIcon, Timeline: TimelineIcon, Up: UpIcon, Down: DownIcon, Warning: WarningIcon,
};

export function registerAppIcons() {
  const map: Record<string, JSX.Element> = {};
  for (const [name, Icon] of Object.entries(icons)) {
    map[name] = <Icon style={{ width: "1em", height: "1em", display: "block" }} />;
  }
  registerIcons({ icons: map });
}
