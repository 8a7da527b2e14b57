// The tokenizer's components one by one, built from their JSON objects, and
// the pipeline around them (added tokens, markers, decoding, load errors).
#include <gtest/gtest.h>

#include "tests/support/must.hpp"
#include "tokenizer/components.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

using zelv_test::must;
using zelv_tokenizer::Json;
using zelv_tokenizer::Piece;
using zelv_tokenizer::Tokenizer;
using Strings = std::vector<std::string>;
using Ids = std::vector<std::uint32_t>;

// Only the piece texts are returned. The flag says whether the piece starts the whole input, which
// matters to the Metaspace "first" scheme tested below.
Strings pre(const std::string& json, const std::string& text, bool first = true) {
  const auto p = zelv_tokenizer::make_pre_tokenizer(Json::parse(json));
  const auto pieces = must(p->split({Piece{text, first}}));
  Strings out;
  for (const auto& piece : pieces) out.push_back(piece.text);
  return out;
}

std::string norm(const std::string& json, const std::string& text) {
  return must(zelv_tokenizer::make_normalizer(Json::parse(json))->normalize(text));
}

// The decoder returns a list, and it is not joined here, so the expected values also show which
// tokens a decoder fuses and which it keeps apart.
Strings decode_chain(const std::string& json, Strings tokens) {
  return zelv_tokenizer::make_decoder(Json::parse(json))->decode(std::move(tokens));
}

// The pattern is pasted in as raw JSON, so callers pass a whole object such as {"String":"-"},
// while the behavior is a bare word that gets its quotes here. The load-error test also uses this
// to build a bad behavior.
std::string split_json(const std::string& pattern, const std::string& behavior, bool invert) {
  return R"({"type":"Split","pattern":)" + pattern + R"(,"behavior":")" + behavior + R"(","invert":)" +
         (invert ? "true" : "false") + "}";
}

TEST(TokenizerPreTokenizers, SplitBehaviours) {
  struct Case {
    std::string pattern, behavior;
    bool invert;
    std::string text;
    Strings expected;
  };
  const std::string dash = R"({"String":"-"})";
  // With invert set, the matches and the gaps between them swap roles, so "Removed" with [a-z]+
  // keeps the letters. The double dash tells the behaviours apart: Isolated gives two pieces,
  // Contiguous gives "--", and the merging modes leave one dash alone because its neighbour is a
  // match too. Empty pieces are not produced, so "--" with Removed gives an empty list.
  const std::vector<Case> cases = {
      {dash, "Removed", false, "the-final--countdown", {"the", "final", "countdown"}},
      {dash, "Isolated", false, "the-final--countdown", {"the", "-", "final", "-", "-", "countdown"}},
      {dash, "MergedWithPrevious", false, "the-final--countdown", {"the-", "final-", "-", "countdown"}},
      {dash, "MergedWithNext", false, "the-final--countdown", {"the", "-final", "-", "-countdown"}},
      {dash, "Contiguous", false, "the-final--countdown", {"the", "-", "final", "--", "countdown"}},
      {dash, "Removed", false, "--", {}},
      {dash, "MergedWithNext", false, "-a", {"-a"}},
      {dash, "MergedWithPrevious", false, "-a", {"-", "a"}},
      {R"({"Regex":"[a-z]+"})", "Removed", true, "ab, cd!", {"ab", "cd"}},
      {R"({"Regex":"[a-z]+"})", "Isolated", true, "ab, cd!", {"ab", ", ", "cd", "!"}},
      {R"({"Regex":"\\s+"})", "Removed", false, "  a \t b ", {"a", "b"}},
      {R"({"Regex":"x*"})", "Isolated", false, "axxb", {"a", "xx", "b"}},  // empty matches skipped
      {R"({"Regex":"\\p{N}"})", "Isolated", false, "a12", {"a", "1", "2"}},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what identifies the failing row.
    SCOPED_TRACE(c.behavior + " invert=" + std::to_string(c.invert) + " on \"" + c.text + "\"");
    EXPECT_EQ(pre(split_json(c.pattern, c.behavior, c.invert), c.text), c.expected);
  }
}

TEST(TokenizerPreTokenizers, ByteLevelWhitespaceMetaspace) {
  // The prefix space makes the first word look like any other word, so "Hello" comes out with the
  // same Ġ marker as "world".
  EXPECT_EQ(pre(R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true})", "Hello world's 42!"),
            (Strings{"ĠHello", "Ġworld", "'s", "Ġ42", "!"}));
  // Without the regex the text stays one piece and only its bytes are mapped: space to Ġ, newline
  // to Ċ, and the two UTF-8 bytes of é to Ã and ©.
  EXPECT_EQ(pre(R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false})", "a b\né"),
            (Strings{"aĠbĊÃ©"}));
  // A run of spaces gives up its last one to the following word, so three spaces split as two plus
  // one.
  EXPECT_EQ(pre(R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})", "a   b"),
            (Strings{"a", "ĠĠ", "Ġb"}));
  // Unicode spaces count as well: the ideographic space U+3000 separates b from c, and the
  // trailing no-break space U+00A0 is dropped.
  EXPECT_EQ(pre(R"({"type":"WhitespaceSplit"})", " a\tb\u3000c\u00a0 "), (Strings{"a", "b", "c"}));
  EXPECT_EQ(pre(R"({"type":"Whitespace"})", "Hey, you!  ok"), (Strings{"Hey", ",", "you", "!", "ok"}));
  EXPECT_EQ(pre(R"({"type":"Digits","individual_digits":true})", "a123b"), (Strings{"a", "1", "2", "3", "b"}));
  EXPECT_EQ(pre(R"({"type":"Digits","individual_digits":false})", "a123b"), (Strings{"a", "123", "b"}));
  // Only punctuation splits here; the space stays attached in " there".
  EXPECT_EQ(pre(R"({"type":"Punctuation"})", "hi, there!"), (Strings{"hi", ",", " there", "!"}));

  const std::string always = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true})";
  const std::string first = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":true})";
  const std::string never = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"never","split":false})";
  // The older form has neither prepend_scheme nor split; the check below expects a prefix and
  // splitting, as with the "always" settings.
  const std::string legacy = R"({"type":"Metaspace","replacement":"▁","add_prefix_space":true})";
  // The text becomes ▁hello▁▁world and is cut before each marker, so the first of the two spaces
  // ends up as a lone ▁.
  EXPECT_EQ(pre(always, "hello  world"), (Strings{"▁hello", "▁", "▁world"}));
  // "always" ignores the first-piece flag, whereas "first" adds the marker only when the flag is
  // set.
  EXPECT_EQ(pre(always, "hello", false), (Strings{"▁hello"}));
  EXPECT_EQ(pre(first, "hello", true), (Strings{"▁hello"}));
  EXPECT_EQ(pre(first, "hello", false), (Strings{"hello"}));
  EXPECT_EQ(pre(never, "a b"), (Strings{"a▁b"}));
  EXPECT_EQ(pre(legacy, "a b"), (Strings{"▁a", "▁b"}));
}

TEST(TokenizerNormalizers, Table) {
  struct Case {
    std::string json, in, out;
  };
  // Some rows fix easily missed details: NFKC turns ½ into 1, U+2044 and 2, not an ASCII slash;
  // Lowercase maps a word-final Σ to σ, so it does not look at context; Prepend leaves empty text
  // empty. In the Sequence row, NFC first joins E and the accent into É, which is then lowered to
  // é.
  const std::vector<Case> cases = {
      {R"({"type":"NFC"})", "cafe\u0301", "caf\u00e9"},
      {R"({"type":"NFD"})", "caf\u00e9", "cafe\u0301"},
      {R"({"type":"NFKC"})", "\uff46\ufb01\u00bd", "f" "fi" "1\u20442"},
      {R"({"type":"NFKD"})", "\u00e9", "e\u0301"},
      {R"({"type":"Lowercase"})", "ÀB\u0130Σ", "àbi\u0307σ"},  // İ lowers to two characters
      {R"({"type":"Strip","strip_left":true,"strip_right":true})", " \u3000a b\t", "a b"},
      {R"({"type":"Strip","strip_left":false,"strip_right":true})", "  a  ", "  a"},
      {R"({"type":"StripAccents"})", "e\u0301a", "ea"},
      {R"({"type":"Replace","pattern":{"String":" "},"content":"▁"})", " a b", "▁a▁b"},
      {R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "})", "a \t\n b", "a b"},
      {R"({"type":"Prepend","prepend":"▁"})", "a", "▁a"},
      {R"({"type":"Prepend","prepend":"▁"})", "", ""},
      {R"({"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Lowercase"}]})", "E\u0301", "\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json + " on \"" + c.in + "\"");
    EXPECT_EQ(norm(c.json, c.in), c.out);
  }
}

TEST(TokenizerDecoders, Table) {
  // A run of byte tokens is text when it is UTF-8 as a whole, else one U+FFFD per byte.
  EXPECT_EQ(decode_chain(R"({"type":"ByteFallback"})", {"a", "<0xE6>", "<0x9D>", "<0xB1>", "b"}),
            (Strings{"a", "東", "b"}));
  // The first three bytes would spell 東, but the extra 0xE6 starts a character that is not
  // finished. The run is judged as a whole, so all four bytes are replaced.
  EXPECT_EQ(decode_chain(R"({"type":"ByteFallback"})", {"<0xE6>", "<0x9D>", "<0xB1>", "<0xE6>", "b"}),
            (Strings{"\uFFFD", "\uFFFD", "\uFFFD", "\uFFFD", "b"}));
  // "<0x4g>" is not valid hex, so it passes through as ordinary text.
  EXPECT_EQ(decode_chain(R"({"type":"ByteFallback"})", {"<0x41>", "<0x4g>"}), (Strings{"A", "<0x4g>"}));
  // Tokens are joined before their bytes are decoded. The cut-off pair æĿ, bytes E6 9D, becomes a
  // single U+FFFD, unlike the one per byte of ByteFallback.
  EXPECT_EQ(decode_chain(R"({"type":"ByteLevel"})", {"ĠHello", "Ġw", "æĿ"}), (Strings{" Hello w\uFFFD"}));
  // The wide bars are outside the byte alphabet, so this token is kept literally instead of being
  // mapped back to bytes.
  EXPECT_EQ(decode_chain(R"({"type":"ByteLevel"})", {"a", "<｜User｜>"}), (Strings{"a<｜User｜>"}));
  // start is the largest number of leading characters to remove: one of the two spaces goes, and
  // "b" has none to lose.
  EXPECT_EQ(decode_chain(R"({"type":"Strip","content":" ","start":1,"stop":0})", {"  a ", "b"}),
            (Strings{" a ", "b"}));
  // Under "always" the first marker was added by the encoder, so decoding drops it. Under "never",
  // checked next, it stands for a real space and is kept.
  EXPECT_EQ(decode_chain(R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always"})", {"▁Hi", "▁there"}),
            (Strings{"Hi", " there"}));
  EXPECT_EQ(decode_chain(R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"never"})", {"▁Hi"}),
            (Strings{" Hi"}));
  // The suffix turns into a space, except in the last token, where it is simply removed.
  EXPECT_EQ(decode_chain(R"({"type":"BPEDecoder","suffix":"</w>"})", {"a</w>", "ca", "t</w>"}),
            (Strings{"a ", "ca", "t"}));
  // Order matters: ByteFallback needs the four byte tokens still separate to build the cat, so
  // Fuse comes last.
  EXPECT_EQ(decode_chain(R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},)"
                         R"({"type":"ByteFallback"},{"type":"Fuse"}]})",
                         {"▁a", "<0xF0>", "<0x9F>", "<0x90>", "<0xB1>", "▁b"}),
            (Strings{" a🐱 b"}));
}

// A BPE tokenizer over the letters a-d with the merges given.
Tokenizer bpe(const std::string& merges, const std::string& extra = "") {
  // The merges are pasted in as a JSON array, so the same vocabulary can be loaded with either way
  // of writing them.
  return must(Tokenizer::from_text(
      R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"c":2,"d":3,"ab":4,"bc":5,"abc":6,"<unk>":7,"cd":8)" + extra +
      R"(},"merges":)" + merges + "}}"));
}

TEST(TokenizerBpe, MergesRanksAndSerialisations) {
  // A merge's place in the list is its rank. Both forms hold the same three merges in the same
  // order, so each check in the loop must give equal results.
  const auto strings = bpe(R"(["b c","a b","ab c"])");
  const auto lists = bpe(R"([["b","c"],["a","b"],["ab","c"]])");
  for (const Tokenizer* t : {&strings, &lists}) {
    // Joining b and c first leaves "a" and "bc", a pair with no merge. Working from left to right
    // would have built "ab" and then "abc", id 6.
    EXPECT_EQ(must(t->encode("abc", false)).ids, (Ids{0, 5}));  // "b c" ranks first
    EXPECT_EQ(must(t->encode("abab", false)).ids, (Ids{4, 4}));
    EXPECT_EQ(must(t->encode("bcbc", false)).tokens, (Strings{"bc", "bc"}));
  }
  // Leftmost first among equal ranks.
  EXPECT_EQ(must(bpe(R"(["c d"])").encode("cdcd", false)).ids, (Ids{8, 8}));
  // No merge exists for "a a", so the first a stays alone and the second joins b.
  EXPECT_EQ(must(bpe(R"(["a b"])").encode("aab", false)).ids, (Ids{0, 4}));
}

TEST(TokenizerBpe, UnknownsFallbackSuffixAndIgnoreMerges) {
  // The model object is left open so that each case can add its fields, starting with a comma,
  // before make closes both braces.
  const std::string base = R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"<unk>":2,"<0x78>":3,"<0x79>":4,"a</w>":5,)"
                           R"("b</w>":6,"ab</w>":7,"##b":8,"aa":9},"merges":["a b</w>"])";
  const auto make = [&](const std::string& fields) { return must(Tokenizer::from_text(base + fields + "}}")); };
  // x and z are both missing from the vocabulary and give one unknown id each; with fuse_unk,
  // below, the neighbours share one.
  EXPECT_EQ(must(make(R"(,"unk_token":"<unk>")").encode("axzb", false)).ids, (Ids{0, 2, 2, 1}));
  EXPECT_EQ(must(make(R"(,"unk_token":"<unk>","fuse_unk":true)").encode("axzb", false)).ids, (Ids{0, 2, 1}));
  EXPECT_EQ(must(make(R"(,"unk_token":null)").encode("axzb", false)).ids, (Ids{0, 1}));  // dropped
  // x and y have the byte tokens <0x78> and <0x79>, ids 3 and 4. z has none and falls back to the
  // unknown token.
  EXPECT_EQ(must(make(R"(,"unk_token":"<unk>","byte_fallback":true)").encode("axyzb", false)).ids,
            (Ids{0, 3, 4, 2, 1}));
  // The suffix is attached to the last letter before merging, so the pair is "a" and "b</w>",
  // which the only merge joins into id 7.
  EXPECT_EQ(must(make(R"(,"end_of_word_suffix":"</w>")").encode("ab", false)).ids, (Ids{7}));
  EXPECT_EQ(must(make(R"(,"end_of_word_suffix":"</w>")").encode("a", false)).ids, (Ids{5}));
  // Letters after the first are looked up with the prefix, so b becomes "##b", id 8.
  EXPECT_EQ(must(make(R"(,"continuing_subword_prefix":"##")").encode("ab", false)).ids, (Ids{0, 8}));
  // The whole piece is looked up before any merging. Without the flag, "aa" is not found even
  // though it is in the vocabulary, because no merge builds it.
  EXPECT_EQ(must(make(R"(,"ignore_merges":true)").encode("aa", false)).ids, (Ids{9}));
  EXPECT_EQ(must(make(R"(,"ignore_merges":false)").encode("aa", false)).ids, (Ids{0, 0}));
}

TEST(TokenizerUnigram, ViterbiUnknownsAndByteFallback) {
  // A piece's id is its position in this list, so "ab" is 3 and "<0x78>" is 6. Scores add up along
  // a split, and the highest total wins.
  const std::string vocab = R"([["<unk>",0],["a",-1],["b",-1],["ab",-1.5],["abc",-5],["c",-1],["<0x78>",-3]])";
  const auto make = [&](const std::string& fields) {
    return must(Tokenizer::from_text(R"({"model":{"type":"Unigram","vocab":)" + vocab + fields + "}}"));
  };
  const auto t = make(R"(,"unk_id":0)");
  EXPECT_EQ(must(t.encode("ab", false)).ids, (Ids{3}));           // -1.5 beats -2
  // "ab" plus "c" scores -1.5 - 1 = -2.5, which also beats three single letters at -3.
  EXPECT_EQ(must(t.encode("abc", false)).ids, (Ids{3, 5}));       // -2.5 beats -5
  EXPECT_EQ(must(t.encode("aqzb", false)).ids, (Ids{1, 0, 2}));   // unknown run fused
  // The token text of an unknown run is the source text, not "<unk>".
  EXPECT_EQ(must(t.encode("aqzb", false)).tokens, (Strings{"a", "qz", "b"}));
  EXPECT_EQ(must(make(R"(,"unk_id":0,"byte_fallback":true)").encode("xa", false)).ids, (Ids{6, 1}));
  // y has no byte token, so the unknown run "xy" is not split: x loses its byte token too, and the
  // run gives one unknown id.
  EXPECT_EQ(must(make(R"(,"unk_id":0,"byte_fallback":true)").encode("xy", false)).ids, (Ids{0}));
  const auto no_unk = make("");
  // A model without unk_id loads, but encoding fails once a character has no piece; text it covers
  // still works, as the next check shows.
  EXPECT_FALSE(no_unk.encode("q", false).ok());
  EXPECT_EQ(must(no_unk.encode("ab", false)).ids, (Ids{3}));
}

TEST(TokenizerPipeline, AddedTokensMatchingAndSpecialSkipping) {
  // Ids 10 to 14 lie above the model's own 0 to 3 with a gap between them. There is no decoder
  // entry, which is why decoded tokens below are joined with spaces.
  const std::string doc = R"({
    "added_tokens":[
      {"id":10,"content":"<s>","special":true,"normalized":false},
      {"id":11,"content":"<L>","special":true,"lstrip":true,"rstrip":true,"normalized":false},
      {"id":12,"content":"ab","special":false,"single_word":true,"normalized":false},
      {"id":13,"content":"<s>x","special":false,"normalized":false},
      {"id":14,"content":"Q","special":false,"normalized":true}],
    "normalizer":{"type":"Lowercase"},
    "pre_tokenizer":{"type":"WhitespaceSplit"},
    "model":{"type":"BPE","vocab":{"a":0,"b":1,"x":2,"q":3},"merges":[]},
    "post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},
        {"Sequence":{"id":"A","type_id":0}}],"special_tokens":{"<s>":{"id":"<s>","ids":[10],"tokens":["<s>"]}}}})";
  const auto t = must(Tokenizer::from_text(doc));
  EXPECT_EQ(must(t.encode("a <s>x <s>", false)).ids, (Ids{0, 13, 10}));   // longest match wins
  EXPECT_EQ(must(t.encode("a  <L>  b", false)).ids, (Ids{0, 11, 1}));
  // In "xab" the added token has a letter right before it, so the text goes to the model and comes
  // out as x, a, b.
  EXPECT_EQ(must(t.encode("ab xab ab", false)).ids, (Ids{12, 2, 0, 1, 12}));  // single word only
  // The lowercased input no longer contains a capital Q, so id 14 does not appear and both letters
  // get the model's id for "q".
  EXPECT_EQ(must(t.encode("q Q", false)).ids, (Ids{3, 3}));  // "Q" is matched after lowercasing
  EXPECT_EQ(must(t.encode("a", true)).ids, (Ids{10, 0}));
  EXPECT_EQ(must(t.decode(Ids{10, 0, 13, 99, 1}, false)), "<s> a <s>x b");  // unknown id 99 gives nothing
  // Skipping depends on the special flag, not on being an added token: <s> goes, while <s>x stays.
  EXPECT_EQ(must(t.decode(Ids{10, 0, 13, 99, 1}, true)), "a <s>x b");
  EXPECT_EQ(t.token_to_id("<L>"), 11u);
  EXPECT_EQ(t.token_to_id("q"), 3u);
  EXPECT_EQ(t.token_to_id("zz"), std::nullopt);
  EXPECT_EQ(t.id_to_token(13), "<s>x");
  EXPECT_EQ(t.id_to_token(2), "x");
  EXPECT_EQ(t.id_to_token(50), std::nullopt);
  // This counts tokens, 4 from the model plus 5 added; it is not the highest id plus one, which
  // would be 15.
  EXPECT_EQ(t.vocab_size(), 9u);
  // The byte 0xFF cannot occur in UTF-8, and such input is an error rather than being replaced.
  EXPECT_FALSE(t.encode("a\xff", false).ok());
}

TEST(TokenizerPipeline, FixtureVocabularies) {
  const auto dir = std::filesystem::path(ZELV_SOURCE_DIR) / "tests" / "fixtures" / "tokenizer";
  const auto clip = must(Tokenizer::from_file(dir / "clip.tokenizer.json"));
  EXPECT_TRUE(clip.token_to_id("!").has_value());  // the CLIP pad word
  // This holds only while the ids have no gaps and the end marker has the highest one.
  EXPECT_EQ(clip.token_to_id("<|endoftext|>"), clip.vocab_size() - 1);
  const auto t5 = must(Tokenizer::from_file(dir / "t5.tokenizer.json"));
  const auto ids = must(t5.encode("", true)).ids;
  // Empty text still receives the end marker when markers are requested.
  EXPECT_EQ(ids, (Ids{*t5.token_to_id("</s>")}));
  // A character spread over two byte tokens decodes to U+FFFD until complete.
  const auto qwen = must(Tokenizer::from_file(dir / "qwen.tokenizer.json"));
  const auto east = must(qwen.encode("\u6771", false)).ids;
  // With a single token there would be no partial character to decode, so the test stops here.
  ASSERT_GT(east.size(), 1u);
  const std::string partial = must(qwen.decode(std::span(east).first(1), true));
  // U+FFFD takes three bytes in UTF-8, so the last three bytes are compared.
  EXPECT_EQ(partial.substr(partial.size() - 3), "\uFFFD");
  EXPECT_EQ(must(qwen.decode(east, true)), "\u6771");
  EXPECT_FALSE(Tokenizer::from_file(dir).ok());  // a folder is no tokenizer file
  EXPECT_FALSE(Tokenizer::from_file(dir / "missing.json").ok());
}

TEST(TokenizerLoad, ErrorsNameTheProblem) {
  // This fragment is a valid model, so rows that append it can fail only because of the other part
  // they contain.
  const std::string model = R"("model":{"type":"BPE","vocab":{"a":0},"merges":[]})";
  struct Case {
    std::string doc, message;
  };
  // Messages are fragments to be found in the error, so the wording around them may change. Each
  // names the offending value or field where there is one, such as the marker and its id 7.
  std::vector<Case> cases = {
      {"{", "not valid JSON"},
      {"[]", "must hold an object"},
      {"{}", "has no model"},
      {R"({"model":{"type":"WordLevel"}})", "unknown model type \"WordLevel\""},
      {R"({"normalizer":{"type":"Fancy"},)" + model + "}", "unknown normalizer type \"Fancy\""},
      {R"({"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Bert2"}]},)" + model + "}",
       "unknown pre-tokenizer type \"Bert2\""},
      {R"({"post_processor":{"type":"Odd"},)" + model + "}", "unknown post-processor type \"Odd\""},
      {R"({"decoder":{"type":"CTC2"},)" + model + "}", "unknown decoder type \"CTC2\""},
      {R"({"normalizer":{"type":"Replace","pattern":{"Regex":"(a"},"content":""},)" + model + "}", "invalid regex"},
      {R"({"pre_tokenizer":)" + split_json(R"({"String":"-"})", "Sideways", false) + "," + model + "}",
       "unknown behavior \"Sideways\""},
      {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a b"]}})", "missing from the vocabulary"},
      {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a"]}})", "not two tokens"},
      {R"({"model":{"type":"BPE","vocab":{"a":-1},"merges":[]}})", "token ids"},
      {R"({"model":{"type":"BPE","vocab":{"a":0}}})", "\"merges\" is missing"},
      {R"({"model":{"type":"Unigram","vocab":[["a",0]],"unk_id":3}})", "outside the vocabulary"},
      {R"({"model":{"type":"Unigram","vocab":[["a","x"]]}})", "[piece, score]"},
      {R"({"added_tokens":[{"id":1}],)" + model + "}", "\"content\" is missing"},
      {R"({"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"</s>","type_id":0}}],)"
       R"("special_tokens":{}},)" + model + "}",
       "\"</s>\" is not defined"},
      {R"({"post_processor":{"type":"RobertaProcessing","cls":["<s>",0],"sep":["</s>",7]},)" + model + "}",
       "marker \"</s>\" has id 7, which is not in the vocabulary"},
      {R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"AAAA"},)" + model + "}", "truncated"},
      {R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"AAAAAA=="},)" + model + "}", "trie size"},
      {R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"/wAAAAAA"},)" + model + "}", "trie size"},
      {R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"@@"},)" + model + "}", "not base64"},
  };
  std::string deep = R"({"type":"NFC"})";
  // Each wrapper is valid in itself, so depth is the only fault: 40 sequences around one NFC must
  // exceed the loader's limit.
  for (int i = 0; i < 40; ++i) deep = R"({"type":"Sequence","normalizers":[)" + deep + "]}";
  cases.push_back({R"({"normalizer":)" + deep + "," + model + "}", "nested too deeply"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto r = Tokenizer::from_text(c.doc);
    // The next line reads the error text, which needs a failed result, so a document that loads
    // ends the test here.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
}

}  // namespace
