// Entry of the main window's page.
import { Provider as TooltipProvider } from "@radix-ui/react-tooltip";
import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./style.css";
import i18n, { i18nReady } from "./i18n";
import { localeOf } from "./i18n/languages";
import { createQueryClient, fetchProviderList, qk, setSortLocale } from "./lib/api/queries";
import { initialNav } from "./app/navigation";
import { App } from "./app/App";
import { loadProvidersPage } from "./app/pages";
import { ConfirmProvider } from "./shell/confirm";
import { CrashScreen } from "./shell/CrashScreen";
import { installGlobalErrorReports } from "./shell/frontendLog";
import { AppearanceProvider } from "./shell/theme";
import { installUnsavedTracking } from "./shell/unsavedGuard";
import { Toaster } from "sonner";
import { DbUpgradeScreen } from "./app/startup/DbUpgradeScreen";
import { bridgeStartupDeps, readStartup } from "./app/startup/sequence";

document.documentElement.dataset.entry = "main";
installGlobalErrorReports();
installUnsavedTracking();
const client = createQueryClient();

setSortLocale(localeOf(i18n.language || String(i18n.options.lng ?? "")), true);
i18n.on("languageChanged", (lang) => setSortLocale(localeOf(lang)));

// The first screen's code and data load while the texts do.
const first = initialNav();
const firstPage = first.view === "providers" ? loadProvidersPage().catch((e) => console.error("[App] page load failed", e)) : null;
if (first.view === "providers") {
  void client.prefetchQuery({ queryKey: qk.providers(first.app), queryFn: () => fetchProviderList(first.app), gcTime: Infinity });
}

const texts = i18nReady.catch((e) => console.error("[i18n] start failed", e));
Promise.all([readStartup(bridgeStartupDeps(i18nReady, (k, v) => i18n.t(k, v))), texts, firstPage]).then(([start]) => {
  // An unreadable configuration ends in the error box and exit; nothing renders.
  if (start.branch === "configError") return;
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <CrashScreen context="App" text={(key) => i18n.t(key)}>
        <QueryClientProvider client={client}>
          <AppearanceProvider>
            {start.branch === "dbUpgrade" && start.record ? (
              <>
                <DbUpgradeScreen record={start.record} />
                <Toaster position="bottom-center" closeButton />
              </>
            ) : (
              <ConfirmProvider>
                <TooltipProvider delayDuration={0}>
                  <App />
                </TooltipProvider>
              </ConfirmProvider>
            )}
          </AppearanceProvider>
        </QueryClientProvider>
      </CrashScreen>
    </StrictMode>,
  );
});
