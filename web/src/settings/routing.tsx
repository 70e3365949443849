// placeholder
export function RoutingSection() {
  return null;
}
