// The contract table through the fake back end: the same calls and answers
// as the real handlers give (tests/app/frontend_contract_test.cpp).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { startFakeBackend } from "./server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

test("the fake answers the contract table as the real handlers do", async () => {
  const backend = await startFakeBackend({ dist: here });
  try {
    const text = fs.readFileSync(path.join(here, "../contract/calls.json"), "utf8");
    const table = JSON.parse(text.replaceAll("$RENDERS", backend.state.renders));
    for (const c of table.calls) {
      const response = await fetch(`${backend.url}ipc/${encodeURIComponent(c.command)}`, { method: "POST", body: JSON.stringify(c.args) });
      const value = JSON.parse(await response.text());
      const what = `${c.command} ${JSON.stringify(c.args)}`;
      if ("error" in c) {
        assert.equal(response.status, 400, what);
        assert.equal(value, c.error, what);
      } else {
        assert.equal(response.status, 200, `${what}: ${JSON.stringify(value)}`);
        if (c.reply !== "any") assert.deepEqual(value, c.reply, what);
      }
    }
  } finally {
    await backend.close();
  }
});
