// Opens the Hermes web interface at a path; when its dashboard is offline, offers to launch it
// in a terminal.
import { toast } from "sonner";
import { errorText } from "../lib/api/errors";
import { invoke } from "../shell/bridge";
import type { ConfirmOptions } from "../shell/confirm";

type T = (key: string) => string;
type Confirm = (o: ConfirmOptions) => Promise<unknown>;

export async function openHermesWebUi(path: string | null, t: T, confirm: Confirm): Promise<void> {
  try {
    await invoke("open_hermes_web_ui", { path });
  } catch (e) {
    const text = errorText(e);
    if (text !== "hermes_web_offline") return void toast.error(t("hermes.webui.openFailed"), { description: text });
    const ok = await confirm({
      title: t("hermes.webui.offlineTitle"),
      message: t("hermes.webui.offlineMessage"),
      confirmText: t("hermes.webui.launch"),
      variant: "info",
    });
    if (!ok) return;
    try {
      await invoke("launch_hermes_dashboard");
      toast.success(t("hermes.webui.launched"));
    } catch (err) {
      toast.error(t("hermes.webui.terminalFailed"), { description: errorText(err) });
    }
  }
}
