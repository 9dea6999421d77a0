// The Settings screen's tabs by name, apart from their panels' code, so
// that Jump to… finds each without loading the screen.
export const SETTINGS_BAR = "Settings";
export const SETTINGS_TABS = [
  { id: "providers", label: "Model providers" },
  { id: "config", label: "Configuration" },
  { id: "mcp", label: "MCP servers" },
  { id: "reviewer", label: "Code reviewer" },
] as const;
