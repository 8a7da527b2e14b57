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

// Random texts from pieces that stress the components: words in both cases,
// contractions, digit runs, space runs and newlines, accents (composed and
// not), CJK, emoji with modifiers, controls, and the families' markers.
function randomTexts(count, seed, markers) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pieces = [
    "the", "cat", "Photo", "ASTRONAUT", "riding", "horse", "sea", "xylo", "qq", "a", "I",
    "'s", "'T", "'re", "'ll", "n't", "12", "3.14", "2024", "7",
    " ", " ", " ", "  ", "   ", "\t", "\n", "\r\n", "\n\n", "\u00a0", "\u3000",
    ",", ".", "!", "?", ";", "-", "--", "_", "(", ")", "\"", "'", "\u2581",
    "caf\u00e9", "cafe\u0301", "\u00c9", "\u0130", "\u00df", "\ufb01", "\uff21\uff42",
    "\u6771\u4eac", "\u306e", "\ud55c", "\u{1F431}", "\u{1F44D}\u{1F3FD}", "\u{1F1EB}\u{1F1F7}", "\u200d",
    "\u0007", "\u007f", "\u00ad",
    ...markers,
  ];
  const texts = [];
  for (let i = 0; i < count; ++i) {
    const n = 1 + Math.floor(next() * 14);
    let t = "";
    for (let k = 0; k < n; ++k) t += pieces[Math.floor(next() * pieces.length)];
    texts.push(t);
  }
  return texts;
}

const markers = {
  clip: ["<|startoftext|>", "<|endoftext|>"],
  qwen: ["<|im_start|>", "<|im_end|>", "<think>", "</think>"],
  gemma: ["<start_of_turn>", "<end_of_turn>", "<bos>"],
  roberta: ["<mask>", "<s>", "</s>"],
  llama: ["<start_of_turn>", "<end_of_turn>"],
  unigram: ["</s>", "<pad>"],
};
let seed = 1;
for (const name of Object.keys(texts)) texts[name].push(...randomTexts(60, seed++, markers[name]));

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
// One case a line.
const families = Object.entries(out).map(
  ([name, cases]) => `${JSON.stringify(name)}: [\n${cases.map((c) => JSON.stringify(c)).join(",\n")}\n]`);
writeFileSync(join(fixtures, "expected_ids.json"), `{\n${families.join(",\n")}\n}\n`);
