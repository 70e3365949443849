// A kind's account list as the sign-in centre and the provider pages read it: one cache entry
// per kind, held 30 s; remote identity is read only while quotas are queried automatically.
import { useQuery } from "@tanstack/react-query";
import { useSettings } from "../lib/api/queries";
import { adapterFor, type KindStatus } from "./adapters";
import { statusRefresh, type KindId } from "./kinds";

export const accountsKey = (kind: KindId) => ["accounts", kind] as const;

export function useAccountStatus(kind: KindId, o: { enabled?: boolean; paused?: boolean } = {}) {
  const settings = useSettings();
  const remote = settings.data?.officialQuotaManualOnly !== true;
  return useQuery<KindStatus>({
    queryKey: accountsKey(kind),
    queryFn: () => adapterFor(kind).status({ remote }),
    enabled: o.enabled !== false,
    staleTime: 30_000,
    refetchInterval: o.paused ? false : statusRefresh(kind),
    retry: false,
  });
}
