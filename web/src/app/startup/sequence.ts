// The page's start: the start-up record is read while the texts load, then either the
// database-upgrade screen, the configuration-error box (and exit 1), or the application.
import { invoke } from "../../shell/bridge";
import { reportError } from "../../shell/frontendLog";
import { startupBranch, type InitError, type StartupBranch } from "./logic";

export interface StartupDeps {
  getInitError(): Promise<InitError | null>;
  i18nReady: Promise<unknown>;
  t(key: string, values?: Record<string, unknown>): string;
  messageBox(title: string, message: string): Promise<unknown>;
  exit(code: number): Promise<unknown>;
  report(context: string, error: unknown): void;
}

export async function readStartup(deps: StartupDeps): Promise<{ branch: StartupBranch; record: InitError | null }> {
  const [record] = await Promise.all([
    deps.getInitError().catch((e) => {
      deps.report("get_init_error", e);
      return null;
    }),
    deps.i18nReady.catch((e) => deps.report("i18n_init", e)),
  ]);
  const branch = startupBranch(record);
  if (branch === "configError") {
    const message = deps.t("errors.configLoadFailedMessage", {
      path: record?.path || "~/.tallowby/config.json",
      error: record?.error || "Unknown error",
    });
    try {
      await deps.messageBox(deps.t("errors.configLoadFailedTitle"), message);
    } finally {
      await deps.exit(1);
    }
  }
  return { branch, record };
}

export const bridgeStartupDeps = (i18nReady: Promise<unknown>, t: StartupDeps["t"]): StartupDeps => ({
  getInitError: () => invoke<InitError | null>("get_init_error"),
  i18nReady,
  t,
  messageBox: (title, message) => invoke("plugin:dialog|message", { title, message, kind: "error" }),
  exit: (code) => invoke("plugin:process|exit", { code }),
  report: (context, e) => reportError(context, e),
});
