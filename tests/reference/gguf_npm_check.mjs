// Parses a GGUF file that ZELV wrote with the npm package @huggingface/gguf
// (node 20) and prints its metadata and tensor infos as plain lines, the
// fixture tests/fixtures/tensor/gguf/zelv_written.npm.txt that the tensor
// tests compare with ZELV's own reader:
//
//   cd /tmp/x && npm install @huggingface/gguf@0.4.6
//   NODE_PATH=/tmp/x/node_modules node --experimental-default-type=module \
//     tests/reference/gguf_npm_check.mjs tests/fixtures/tensor/gguf/zelv_written.gguf \
//     > tests/fixtures/tensor/gguf/zelv_written.npm.txt
//
// Lines: "meta KEY VALUE" (numbers and bigints in decimal, strings in JSON,
// arrays in JSON with bigints as decimal strings), "tensor NAME TYPE OFFSET
// DIM..." with dims innermost first as stored.
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(process.env.NODE_PATH || ".", "x.js"));
const { gguf } = await import(require.resolve("@huggingface/gguf"));

const file = process.argv[2];
const { metadata, tensorInfos } = await gguf(path.resolve(file), { allowLocalFile: true });
const text = (v) => JSON.stringify(v, (_, x) => (typeof x === "bigint" ? x.toString() : x));
for (const [key, value] of Object.entries(metadata)) {
  if (key === "version" || key === "tensor_count" || key === "kv_count") {
    console.log(`header ${key} ${value}`);
    continue;
  }
  const v = typeof value === "bigint" || typeof value === "number" || typeof value === "boolean" ? String(value) : text(value);
  console.log(`meta ${key} ${v}`);
}
for (const t of tensorInfos) {
  console.log(`tensor ${t.name} ${t.dtype} ${t.offset} ${t.shape.map(String).join(" ")}`);
}
