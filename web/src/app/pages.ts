// The providers page's code, split from the entry. Once its module has loaded, the root renders
// it directly: a lazy component would still suspend once and hold the list back behind the
// fallback.
import { lazy, type ComponentType } from "react";

type Module = typeof import("../providers/ProvidersPage");
let loaded: Module | null = null;

export const loadProvidersPage = () => import("../providers/ProvidersPage").then((m) => (loaded = m));

const LazyProvidersPage = lazy(() => loadProvidersPage().then((m) => ({ default: m.ProvidersPage })));

export function providersPage(): ComponentType<Parameters<Module["ProvidersPage"]>[0]> {
  return loaded?.ProvidersPage ?? LazyProvidersPage;
}
