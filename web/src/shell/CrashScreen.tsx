// The crash screen: an error escaping a view replaces the page with a reload panel, after the
// error went to the back end's log.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { reportError } from "./frontendLog";

// The panel's texts. The main page passes its translation; the quick panel, which loads no
// localisation at start, shows the English texts.
const ENGLISH: Record<string, string> = {
  "errors.crashTitle": "Something went wrong in the interface",
  "errors.crashBody":
    "An attempt was made to write the error to the application diagnostic log. Reload the interface, and attach the log when opening an issue if the problem continues.",
  "errors.crashReload": "Reload interface",
};

export class CrashScreen extends Component<{ children: ReactNode; context?: string; text?: (key: string) => string }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown, info: ErrorInfo) {
    reportError(this.props.context ?? "CrashScreen", error, info.componentStack ?? undefined);
  }
  render() {
    if (!this.state.failed) return this.props.children;
    const text = this.props.text ?? ((key: string) => ENGLISH[key] ?? key);
    return (
      <div role="alert" className="flex h-screen flex-col items-center justify-center gap-3 p-8 text-center">
        <h1 className="text-lg font-semibold">{text("errors.crashTitle")}</h1>
        <p className="max-w-md text-sm text-zinc-600 dark:text-zinc-300">{text("errors.crashBody")}</p>
        <button className="btn btn-primary" onClick={() => window.location.reload()}>
          {text("errors.crashReload")}
        </button>
      </div>
    );
  }
}
