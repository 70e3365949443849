// placeholder
export function DataSection() {
  return null;
}
