// Opens an address outside the interface: in the default browser when the
// web window has bound its opener, else in a new window.
export function openExternal(url: string) {
  const w = window as any;
  if (w.linkOpener) {
    w.linkOpener.open(url);
    return;
  }
  window.open(url, "_blank");
}
