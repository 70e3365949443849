// The page's device-local preference and the clipboard path of the sign-in centre.
import { invoke } from "../shell/bridge";
import { readStored, writeStored } from "../shell/storage";

const OPEN_BROWSER = "tallowby.authCenter.openBrowser";

// On unless turned off ("0").
export const openBrowserPreferred = () => readStored(OPEN_BROWSER) !== "0";
export const setOpenBrowserPreferred = (on: boolean) => writeStored(OPEN_BROWSER, on ? "1" : "0");

// The back end's clipboard, else the browser's; false when neither took the text.
export async function copyText(text: string): Promise<boolean> {
  try {
    await invoke("copy_text_to_clipboard", { text });
    return true;
  } catch {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      return false;
    }
  }
}
