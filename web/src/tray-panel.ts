// Entry of the tray quick panel's page.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { createElement, StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./style.css";
import "./tray-panel.css";
import { CrashScreen } from "./shell/CrashScreen";
import { installContextMenuSuppression } from "./shell/contextMenu";
import { installGlobalErrorReports } from "./shell/frontendLog";
import { TrayPanel } from "./tray/TrayPanel";

document.documentElement.dataset.entry = "tray-panel";
installGlobalErrorReports();
installContextMenuSuppression();
const client = new QueryClient({ defaultOptions: { queries: { retry: 1, refetchOnWindowFocus: false } } });

createRoot(document.getElementById("root")!).render(
  createElement(
    StrictMode,
    null,
    createElement(CrashScreen, { context: "TrayPanel", children: createElement(QueryClientProvider, { client }, createElement(TrayPanel)) }),
  ),
);
