// Test helper: the provider page for one tool over the fake bridge, with the answers every
// render needs filled in (a test's own answers take their place).
import { QueryClientProvider } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { installFakeBridge } from "../test/fakeBridge";
import type { ComponentProps } from "react";
import { ProvidersPage } from "./ProvidersPage";

export function renderProvidersPage(app: any, answers: Record<string, (a: any) => unknown>, props: Partial<ComponentProps<typeof ProvidersPage>> = {}) {
  const bridge = installFakeBridge({ get_settings: () => ({}), get_unreadable_providers: () => [], ...answers });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        <ProvidersPage app={app} canHide onHide={() => {}} onOpenPage={() => {}} {...props} />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return bridge;
}
