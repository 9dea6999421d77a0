// The Tools screen: remote nodes, the command-line tools found here, the
// project database console, cloud sandboxes and pop-out windows, each
// through the desktop's own commands.
import { Tabs } from "../../app/Tabs";
import { CliToolsPanel } from "./CliTools";
import { CloudPanel } from "./Cloud";
import { NodesPanel } from "./Nodes";
import { PopoutsPanel } from "./Popouts";
import { SqlConsolePanel } from "./SqlConsole";
import "./devtools.css";

const TABS = [
  { id: "cli", label: "Installed tools", panel: CliToolsPanel },
  { id: "sql", label: "Project database", panel: SqlConsolePanel },
  { id: "nodes", label: "Remote nodes", panel: NodesPanel },
  { id: "cloud", label: "Cloud sandboxes", panel: CloudPanel },
  { id: "popouts", label: "Pop-out windows", panel: PopoutsPanel },
] as const;

export default function ToolsScreen() {
  return (
    <section className="page devtools">
      <h2>Tools</h2>
      <Tabs label="Tools" tabs={TABS} />
    </section>
  );
}
