// The crash screen: an error escaping a view replaces the page with a reload panel, after the
// error went to the back end's log.
import { Component, type ErrorInfo, type ReactNode } from "react";
import i18n from "../i18n";
import { reportError } from "./frontendLog";

export class CrashScreen extends Component<{ children: ReactNode; context?: string }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown, info: ErrorInfo) {
    reportError(this.props.context ?? "CrashScreen", error, info.componentStack ?? undefined);
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div role="alert" className="flex h-screen flex-col items-center justify-center gap-3 p-8 text-center">
        <h1 className="text-lg font-semibold">{i18n.t("errors.crashTitle")}</h1>
        <p className="max-w-md text-sm text-zinc-600 dark:text-zinc-300">{i18n.t("errors.crashBody")}</p>
        <button className="btn btn-primary" onClick={() => window.location.reload()}>
          {i18n.t("errors.crashReload")}
        </button>
      </div>
    );
  }
}
