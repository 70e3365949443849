// placeholder
export function NetworkSection() {
  return null;
}
