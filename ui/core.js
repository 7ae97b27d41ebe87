// The page's way to the program around it: a named command with an object of
// arguments, carried by the window's message handler "ombrix". The promise
// resolves with the command's result, or rejects with an Error whose message
// is the program's error text.
export async function invoke(cmd, args = {}) {
  const handler = window.webkit?.messageHandlers?.ombrix;
  if (!handler) {
    throw new Error("This page is not inside the Ombrix window, so it cannot run " + cmd + ".");
  }
  try {
    return await handler.postMessage({ cmd, args });
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
}
