import fs from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

// Build settings: build-settings.json holds the defaults; the environment
// variable ZELV_STRIPE_PUBLISHABLE_KEY overrides the payment provider's key.
// Unit tests always build with a test key.
const settings = JSON.parse(fs.readFileSync(new URL("./build-settings.json", import.meta.url), "utf8"));
const TEST_PUBLISHABLE_KEY = "pk_test_zelvUnitTests000000000000";

export default defineConfig(({ mode }) => ({
  base: "./",
  define: {
    __ZELV_STRIPE_KEY__: JSON.stringify(
      mode === "test" ? TEST_PUBLISHABLE_KEY : process.env.ZELV_STRIPE_PUBLISHABLE_KEY || settings.stripePublishableKey,
    ),
  },
  plugins: [solid()],
  resolve: {
    alias: {
      "@fonts": fileURLToPath(new URL("./node_modules/@fontsource-variable/nunito/files", import.meta.url)),
    },
  },
  build: {
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    // The page is packed into the program and read from its own asset
    // scheme, never over a network: one bundle is the quickest start, and
    // splitting it would buy nothing. The limit stays as a guard against a
    // dependency that doubles it.
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      // The Solid transform runs in JavaScript and takes most of the build
      // by design; the bundler's timing note about it says nothing new.
      checks: { bundlerTimings: false },
    },
  },
  test: {
    environment: "happy-dom",
    // The suite runs beside the whole CTest run, on CI machines of two
    // cores: a mounted screen can take seconds to settle there.
    testTimeout: 30000,
    include: ["test/unit/**/*.test.{ts,tsx}"],
  },
}));
