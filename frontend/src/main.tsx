import { render } from "solid-js/web";
import "./theme.css";
import { App } from "./layout/App";
import { builtInModelCatalog } from "./state/catalogData";
import { validateModelCatalog } from "./state/catalog";
import { UiProvider } from "./state/ui";

// A built-in catalogue that does not validate stops the page here.
validateModelCatalog(builtInModelCatalog);

render(
  () => (
    <UiProvider>
      <App />
    </UiProvider>
  ),
  document.getElementById("root")!,
);
