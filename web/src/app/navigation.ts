// The root's navigation state: the current tool and view, kept in local storage.
import { isAppId, type AppId } from "./tools";
import { readLastView, readStored, validViewFor, writeStored, type View } from "../shell/storage";

export interface NavState {
  app: AppId;
  view: View;
  returnView: View;
  // The settings section shown while the view is settings.
  section?: string;
  // The tool whose card the App config section brings into view.
  target?: string;
}

export function initialNav(): NavState {
  const stored = readStored("tallowby-last-app");
  const app: AppId = isAppId(stored) ? stored : "codex";
  const view = validViewFor(app, readLastView());
  return { app, view, returnView: view === "settings" ? "providers" : view };
}

export function persistNav(s: NavState) {
  writeStored("tallowby-last-app", s.app);
  writeStored("tallowby-last-view", s.view);
}
