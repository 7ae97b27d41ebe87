// The page's bridge to the window that shows it: a command and its arguments
// go to the program, which answers with the command's result or refuses it.
export async function invoke(cmd, args = {}) {
  const bridge = window.webkit?.messageHandlers?.ombrix;
  if (!bridge) throw new Error("this page is not shown in the Ombrix window");
  return bridge.postMessage({ cmd, args });
}
