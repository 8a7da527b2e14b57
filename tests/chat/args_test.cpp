// The chat request's records and the members' fixed texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/args.hpp"
#include "chat/generate.hpp"

namespace {

namespace json = zelv_records::json;
using zelv_chat::ChatArgs;
using zelv_chat::ModelType;

nlohmann::json required() {
  return {{"sample_len", 10000}, {"temperature", 0.8}, {"seed", 299792458}, {"tracing", false},
          {"split_prompt", false}, {"cpu", false},   {"repeat_penalty", 1.1}, {"repeat_last_n", 64},
          {"repo", "o/r"},       {"filename", "m.gguf"}, {"tokenizer_repo", "o/t"},
          {"model_type", {{"DeepSeekR1", nullptr}}},   {"system", ""}};
}

TEST(ChatArgs, ThirteenRequiredFieldsAndTheirForms) {
  auto a = json::read_value<ChatArgs>(required());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_FALSE(a->model || a->prompt || a->tokenizer || a->top_p || a->top_k);
  EXPECT_EQ(a->model_type, ModelType::DeepSeekR1);
  EXPECT_EQ(a->repeat_penalty, 1.1f);
  EXPECT_EQ(a->sample_len, 10000u);
  // The debug form lists every field in order after the type name.
  const std::string debug = json::debug_text(*a);
  EXPECT_EQ(debug.rfind("ChatArgs { model: None, prompt: None, sample_len: 10000,", 0), 0u) << debug;
  EXPECT_NE(debug.find("model_type: DeepSeekR1, system: \"\" }"), std::string::npos) << debug;
  // Each required field, in order, is the one a missing-field error names.
  for (const char* k : {"sample_len", "temperature", "seed", "tracing", "split_prompt", "cpu", "repeat_penalty",
                        "repeat_last_n", "repo", "filename", "tokenizer_repo", "model_type", "system"}) {
    auto j = required();
    j.erase(k);
    auto r = json::read_value<ChatArgs>(j);
    ASSERT_FALSE(r.ok()) << k;
    EXPECT_EQ(r.error(), std::string("missing field `") + k + "`");
  }
  auto neg = required();
  neg["sample_len"] = -1;
  EXPECT_FALSE(json::read_value<ChatArgs>(neg).ok());
  auto text = required();
  text["cpu"] = "true";
  EXPECT_FALSE(json::read_value<ChatArgs>(text).ok());
  auto fam = required();
  fam["model_type"] = "Gemma";
  auto r = json::read_value<ChatArgs>(fam);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("GoogleGemma3"), std::string::npos) << r.error();
}

TEST(ChatMembers, TextsAndLimits) {
  const auto& ds = zelv_chat::member_of(ModelType::DeepSeekR1);
  EXPECT_EQ(ds.end_token, "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>");
  EXPECT_EQ(ds.user_template, "<\xEF\xBD\x9CUser\xEF\xBD\x9C>{}<\xEF\xBD\x9C" "Assistant\xEF\xBD\x9C>");
  const auto& g = zelv_chat::member_of(ModelType::GoogleGemma3);
  EXPECT_EQ(g.user_template, "<start_of_turn> user\n{}<end_of_turn>\n<start_of_turn> model\n");
  EXPECT_EQ(g.default_prompt.size(), 43u);
  EXPECT_EQ(zelv_chat::member_of(ModelType::Qwen3_0Q).default_prompt.size(), 67u);
  EXPECT_EQ(zelv_chat::member_of(ModelType::Qwen2_5).default_prompt, "Write a function to count prime numbers up to N. ");

  // Gemma keeps the last e = n + to_sample - 8182 ids, all of them when e >= n.
  EXPECT_EQ(zelv_chat::gemma_keep_from(8000, 1000), 8000u - 818u);
  EXPECT_EQ(zelv_chat::gemma_keep_from(8000, 9999), 0u);
  EXPECT_EQ(zelv_chat::gemma_keep_from(100, 8082), 0u);
  EXPECT_EQ(zelv_chat::gemma_keep_from(100, 8083), 99u);

  EXPECT_EQ(zelv_chat::size_text(999), "999B");
  EXPECT_EQ(zelv_chat::size_text(1000), "1.00KB");
  EXPECT_EQ(zelv_chat::size_text(1234567), "1.23MB");
  EXPECT_EQ(zelv_chat::size_text(4683000000ull), "4.68GB");
}

}  // namespace
