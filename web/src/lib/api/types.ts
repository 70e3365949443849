// The records the provider views read. Only the fields the interface uses are named; the rest
// pass through untouched.

export interface Provider {
  id: string;
  name: string;
  settingsConfig?: Record<string, any>;
  websiteUrl?: string;
  category?: string;
  createdAt?: number;
  sortIndex?: number;
  notes?: string;
  meta?: Record<string, any>;
  icon?: string;
  iconColor?: string;
  [extra: string]: unknown;
}

export interface ProviderList {
  providers: Provider[];
  currentProviderId: string;
}

export interface AppModeState {
  mode: "direct" | "route" | "stack";
  directProviderId?: string | null;
  routeProviderId?: string | null;
  attached?: boolean;
}

export interface ProxyStatus {
  running: boolean;
  [extra: string]: unknown;
}

export interface Settings {
  language?: string;
  visibleApps?: Record<string, boolean>;
  appOrder?: string[];
  showProfileSwitcher?: boolean;
  showProviderSearch?: boolean;
  useAppWindowControls?: boolean;
  failoverConfirmed?: boolean;
  quotaDisplay?: string;
  officialQuotaManualOnly?: boolean;
  enableClaudePluginIntegration?: boolean;
  usageDisplay?: Record<string, any>;
  [extra: string]: unknown;
}
