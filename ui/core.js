// The page's way to the program around it: a named command with an object of
// arguments, carried by the window's message handler "ombrix". The promise
// resolves with the command's result, or rejects with an Error whose message
// is the program's error text. The window answers with the result's JSON
// text, parsed here, so that its keys keep the order the program wrote.
export async function invoke(cmd, args = {}) {
  const handler = window.webkit?.messageHandlers?.ombrix;
  if (!handler) {
    throw new Error("This page is not inside the Ombrix window, so it cannot run " + cmd + ".");
  }
  let text;
  try {
    text = await handler.postMessage({ cmd, args });
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
  return JSON.parse(text);
}
