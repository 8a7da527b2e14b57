// Expected ids and decodes for the tokenizer tests, from npm
// @huggingface/tokenizers (pinned 0.2.0) reading the fixture files that
// tokenizer_fixtures.py writes. Run by hand; CI reads the output only.
//
//   mkdir /tmp/tokref && cd /tmp/tokref && npm install @huggingface/tokenizers@0.2.0
//   node <repo>/tests/reference/tokenizer_ids.mjs      (from /tmp/tokref)
//
// Writes tests/fixtures/tokenizer/expected_ids.json: for each tokenizer and
// text, the ids with and without special tokens and the decode of the ids
// with and without special tokens skipped.
import { createRequire } from "node:module";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(join(process.cwd(), "/"));
const { Tokenizer } = require("@huggingface/tokenizers");

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures", "tokenizer");

const common = [
  "",
  "a photo of a cat",
  "A PHOTO of an Astronaut riding a Horse on Mars",
  "cafe\u0301 ame\u0301lie and caf\u00e9",
  "Don't stop, it's the rock'n'roll we'll love; they're I've",
  "DON'T SHOUT IT'S",
  "In 1984 there were 12345 cats, 3.14159 dogs",
  "a cat \u{1F431} with a hat \u{1F3A9}\u{1F44D}\u{1F3FD}",
  "  lots   of\t\tspace \n\n here  ",
  "\u6771\u4eac\u306e\u591c\u666f and \u5317\u4eac",
  "\u0130stanbul and \u00c9cole",
  "\uff46\uff55\uff4c\uff4c \uff57\uff49\uff44\uff54\uff48",
  "zzzzqqqq xylophone",
  "tab\there\u00a0nbsp\u00adsoft\u007fdel\u0001\u0085 \u00ff\u0100",
];

const texts = {
  clip: [
    ...common,
    "<|startoftext|>hello<|endoftext|>",
    "a ".repeat(75).trim(),
    "a ".repeat(76).trim(),
  ],
  qwen: [
    ...common,
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n",
    "<|im_start|>user\nWrite a poem<|im_end|>\n<|im_start|>assistant\n",
    "<think>\nthe sea\n</think>\n\nanswer",
    "line one\nline two\r\n\n  indented",
  ],
  roberta: [
    ...common,
    "Hello <mask> world <mask>!",
    "<s>already marked</s>",
  ],
  llama: [
    ...common,
    "<start_of_turn>user\nhello<end_of_turn>",
    " leading space",
  ],
  unigram: [
    ...common,
    "the fine flower and the cat",
    "  leading and   inner   spaces  ",
    "unknown \u{1F431} and QQQ",
    "</s> inside",
  ],
  gemma: [
    ...common,
    "<start_of_turn>system\n\nBe brief.<end_of_turn>\n\n",
    "<start_of_turn> user\nhello<end_of_turn>\n<start_of_turn> model\n",
  ],
};

const out = {};
for (const [name, list] of Object.entries(texts)) {
  const json = JSON.parse(readFileSync(join(fixtures, `${name}.tokenizer.json`), "utf8"));
  const tok = new Tokenizer(json, { clean_up_tokenization_spaces: false });
  out[name] = list.map((text) => {
    const withSpecial = tok.encode(text, { add_special_tokens: true }).ids;
    const plain = tok.encode(text, { add_special_tokens: false }).ids;
    return {
      text,
      ids: withSpecial,
      ids_plain: plain,
      decoded: withSpecial.length ? tok.decode(withSpecial, { skip_special_tokens: false }) : "",
      decoded_skip: withSpecial.length ? tok.decode(withSpecial, { skip_special_tokens: true }) : "",
    };
  });
}
writeFileSync(join(fixtures, "expected_ids.json"), JSON.stringify(out, null, 1) + "\n");
