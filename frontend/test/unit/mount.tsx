// Renders a part of the page inside the application's UI state, in a fresh
// element of the document; dispose and remove it when the test ends.
import type { JSX } from "solid-js";
import { render } from "solid-js/web";
import { UiProvider } from "../../src/state/ui";

export function mountInUi(node: () => JSX.Element) {
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <UiProvider>{node()}</UiProvider>, root);
  return { root, dispose };
}
