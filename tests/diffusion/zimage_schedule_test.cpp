// The Z-Image run's rules that need no network: the schedule and img2img
// start (numbers from tests/reference/zimage_schedule.py), prompt cleaning,
// model choice, the size check and the config.json readers.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>

#include "diffusion/zimage/config.hpp"
#include "diffusion/zimage/generate.hpp"
#include "diffusion/zimage/schedule.hpp"
#include "tests/support/must.hpp"
#include "tests/support/temp_home.hpp"

namespace zz = zelv_diffusion::zimage;

TEST(ZImageSchedule, NineStepsMatchReference) {
  // n steps have n timesteps but n + 1 sigmas, the last being the 0 the run ends on.
  struct Case {
    double shift;
    std::vector<double> timesteps, sigmas;
  };
  // The two lists belong together: with t = timestep / 1000, sigma = shift * t / (1 + (shift - 1)
  // * t). For shift 3 and t = 0.88922 that is 2.66766 / 2.77844 = 0.96013. A larger shift keeps
  // sigma high for longer.
  const Case cases[] = {
      {1.15,
       {1000.0, 889.0166475028745, 778.0332950057491, 667.0499425086238, 556.0665900114983, 445.08323751437285,
        334.0998850172474, 223.11653252012198, 112.13318002299656},
       {1.0, 0.9020751683358732, 0.8012306686752517, 0.6973339483604453, 0.5902443076028598, 0.4798122637773597,
        0.36587885524947095, 0.248274877917228, 0.12682004675642655, 0.0}},
      {3.0,
       {1000.0, 889.2215568862275, 778.4431137724551, 667.6646706586827, 556.8862275449102, 446.10778443113765,
        335.3293413173652, 224.55089820359277, 113.77245508982037},
       {1.0, 0.9601293103448277, 0.9133489461358313, 0.8576923076923076, 0.7903682719546743, 0.7072784810126581,
        0.6021505376344086, 0.46487603305785113, 0.2780487804878049, 0.0}},
  };
  for (const auto& c : cases) {
    auto s = zz::make_schedule(9, c.shift);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s->timesteps.size(), 9u);
    ASSERT_EQ(s->sigmas.size(), 10u);
    // Timesteps reach 1000 and sigmas 1, so 1e-9 here and 1e-12 below ask for the same relative
    // precision.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(s->timesteps[i], c.timesteps[i], 1e-9) << c.shift << " " << i;
    for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(s->sigmas[i], c.sigmas[i], 1e-12) << c.shift << " " << i;
    // The time input is 1 - timestep / 1000, so it runs against the noise: exactly 0 at the first
    // step and, for shift 1.15, about 0.888 at the last.
    EXPECT_EQ(zz::time_input(*s, 0), 0.0);
    EXPECT_NEAR(zz::time_input(*s, 8), 1.0 - c.timesteps[8] / 1000, 1e-12);  // rises towards 1
  }
  auto one = zz::make_schedule(1, 1.15);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->sigmas, (std::vector<double>{1.0, 0.0}));
  auto zero = zz::make_schedule(0, 1.15);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "steps must be at least 1");
  // With shift 0 the formula for the first sigma, at t = 1, would be 0 / 0. NaN fails every
  // comparison, so it has to be refused on purpose.
  EXPECT_FALSE(zz::make_schedule(9, 0.0).ok());
  EXPECT_FALSE(zz::make_schedule(9, std::nan("")).ok());
}

TEST(ZImageSchedule, Img2ImgStartAndMix) {
  struct Case {
    std::uint64_t steps;
    double strength;
    std::size_t start;
    double noise;
  };
  // The start is (steps - 1) * (1 - strength) as a whole number: 8 * 0.4 = 3.2 gives 3, and 19 *
  // 0.7 = 13.3 gives 13, where 20 * 0.7 would give 14. Strength is held to 0..1, so 7.5 acts as 1
  // and -2 as 0, and NaN counts as 1. Even strength 0 leaves the last step to run.
  const Case cases[] = {
      {9, 0.5, 4, 0.5560665900114983},   {9, 0.6, 3, 0.6670499425086237},  {9, 1.0, 0, 1.0},
      {9, 0.0, 8, 0.11213318002299656}, {20, 0.3, 13, 0.35074738789181625}, {9, 7.5, 0, 1.0},
      {9, -2.0, 8, 0.11213318002299656}, {9, std::nan(""), 0, 1.0},
  };
  for (const auto& c : cases) {
    const std::size_t start = zz::img2img_start_index(c.steps, c.strength);
    EXPECT_EQ(start, c.start) << c.steps << " " << c.strength;
    auto s = zz::make_schedule(c.steps, 1.15);
    ASSERT_TRUE(s.ok());
    // The share is the start's timestep / 1000, not its sigma: index 4 of 9 gives 0.5561, while
    // the sigma there is 0.5902.
    EXPECT_NEAR(zz::img2img_noise_share(*s, start), c.noise, 1e-12) << c.steps << " " << c.strength;
  }
}

TEST(ZImageRules, PromptCleaningModelChoiceAndSizes) {
  // The order counts: the space goes first, then the comma, each at most once. In "a cat ," the
  // comma is last, so the space before it stays. The limit is 2048 bytes, not characters, and a
  // character that would be split by it is dropped whole.
  const std::pair<std::string, std::string> prompts[] = {
      {"a cat, ", "a cat"},  // one space, then one comma
      {"a cat,, ", "a cat,"},
      {"a cat,", "a cat"},
      {"a cat  ", "a cat "},
      {"a cat ,", "a cat "},
      {"", ""},
      {std::string(2047, 'a') + "\xC3\xA9" + "zz", std::string(2047, 'a')},  // é would straddle byte 2048
      {std::string(3000, 'b'), std::string(2048, 'b')},
  };
  for (const auto& [in, want] : prompts) EXPECT_EQ(zz::clean_prompt(in), want) << in.substr(0, 20);

  const zz::Repositories repos;
  // No name at all picks TurboBf16, but an empty or unknown name picks Turbo.
  const std::pair<std::optional<std::string>, zz::Model> choices[] = {
      {std::nullopt, zz::Model::TurboBf16},
      {"Tongyi-MAI/Z-Image-Turbo", zz::Model::Turbo},
      {repos.eight_bit, zz::Model::Turbo8},
      {repos.bf16, zz::Model::TurboBf16},
      {"someone/else", zz::Model::Turbo},
      {"", zz::Model::Turbo},
  };
  for (const auto& [name, model] : choices) EXPECT_EQ(zz::choose_model(name, repos), model) << name.value_or("-");
  EXPECT_EQ(repos.transformer_repo(zz::Model::Turbo8), repos.eight_bit);

  // The conversions' ids from configuration: unset or empty keeps the
  // default; a value that is no repository id is refused, naming its variable.
  using Vars = std::map<std::string, std::string>;
  // Stands in for the environment: nullptr means unset. The pointers lead into the map, so they
  // hold only as long as it does, here until the call returns.
  const auto configured = [](const Vars& vars) {
    return zz::Repositories::configured([&vars](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    });
  };
  const auto mine = configured({{"ZELV_Z_IMAGE_BF16_REPO", "me/zi-bf16"}, {"ZELV_Z_IMAGE_8BIT_REPO", ""}});
  ASSERT_TRUE(mine.ok()) << mine.error();
  EXPECT_EQ(mine->bf16, "me/zi-bf16");
  EXPECT_EQ(mine->eight_bit, repos.eight_bit);
  EXPECT_EQ(mine->publisher, repos.publisher);
  EXPECT_EQ(zz::choose_model("me/zi-bf16", *mine), zz::Model::TurboBf16);
  EXPECT_EQ(zz::choose_model(repos.bf16, *mine), zz::Model::Turbo);  // the default id is no longer special
  // An empty record names no model, so it gets the default one, under its configured id.
  EXPECT_EQ(zz::output_record({}, *mine).reponame, "me/zi-bf16");
  EXPECT_EQ(zelv_test::must(configured({})).bf16, repos.bf16);
  // In turn: a parent directory, three parts, a space, and a leading dash.
  for (const char* bad : {"../escape", "a/b/c", "with space/x", "-lead/x"}) {
    const auto r = configured({{"ZELV_Z_IMAGE_8BIT_REPO", bad}});
    ASSERT_FALSE(r.ok()) << bad;
    // rfind from position 0 matches only at the start, so the message has to begin with the
    // variable's name.
    EXPECT_EQ(r.error().rfind("ZELV_Z_IMAGE_8BIT_REPO: invalid repository id", 0), 0u) << r.error();
  }
  EXPECT_EQ(zz::model_name(zz::Model::TurboBf16), "TurboBf16");

  EXPECT_TRUE(zz::check_size(1440, 768).ok());
  auto bad = zz::check_size(1000, 700);
  ASSERT_FALSE(bad.ok());
  // Both neighbours are offered for each side: 1000 / 16 = 62.5 gives 62 * 16 = 992 and 63 * 16 =
  // 1008; 700 / 16 = 43.75 gives 688 and 704.
  EXPECT_EQ(bad.error(), "Image dimensions must be divisible by 16. Got 1000x700. Try 992x688 or 1008x704 instead.");
  // 0 is divisible by 16, so the check above would accept it; it needs a rule of its own.
  for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{0, 768}, {1440, 0}, {0, 0}}) {
    auto r = zz::check_size(w, h);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("must be positive"), std::string::npos) << r.error();
  }
}

TEST(ZImageConfig, FilesAreReadCheckedOrReplacedByBuiltIns) {
  // A small config that fits together: 48 / 2 heads = 24 a head, and the axes add up to 8 + 8 + 8
  // = 24.
  const std::string dit_json = R"({"_class_name":"ZImageTransformer2DModel","all_patch_size":[2],
    "all_f_patch_size":[1],"in_channels":16,"dim":48,"n_layers":2,"n_refiner_layers":2,"n_heads":2,
    "n_kv_heads":2,"norm_eps":1e-05,"qk_norm":true,"cap_feat_dim":40,"rope_theta":256.0,"t_scale":1000.0,
    "axes_dims":[8,8,8],"axes_lens":[128,64,64]})";
  auto d = zz::read_dit_config(dit_json);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->dim, 48);
  EXPECT_EQ(d->axes_lens[0], 128);
  struct Bad {
    std::string from, to, message;
  };
  // Each row spoils one rule: 49 is odd with 2 heads, and 8 + 8 + 6 = 22 is not 24. The layer
  // count is bounded on both sides, and a missing dim is an error, not a default.
  const Bad bads[] = {
      {"\"dim\":48", "\"dim\":49", "not divisible by n_heads"},
      {"\"axes_dims\":[8,8,8]", "\"axes_dims\":[8,8,6]", "not the head width"},
      {"\"n_layers\":2", "\"n_layers\":-2", "layer counts"},
      {"\"n_layers\":2", "\"n_layers\":2000000", "layer counts"},
      {"\"dim\":48,", "", "dim"},
      {"\"all_patch_size\":[2]", "\"all_patch_size\":[2,4]", "one patch size"},
  };
  for (const auto& b : bads) {
    std::string text = dit_json;
    // If the text to replace is gone from dit_json, find gives npos and replace throws, so an
    // outdated row cannot pass unnoticed.
    text.replace(text.find(b.from), b.from.size(), b.to);
    auto r = zz::read_dit_config(text);
    ASSERT_FALSE(r.ok()) << b.to;
    EXPECT_NE(r.error().find(b.message), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("transformer config"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(zz::read_dit_config("{not json").ok());

  const std::string te_json = R"({"architectures":["Qwen3ForCausalLM"],"vocab_size":96,"hidden_size":32,
    "intermediate_size":56,"num_hidden_layers":3,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,
    "rms_norm_eps":1e-06,"rope_theta":1000000,"tie_word_embeddings":false})";
  auto t = zz::read_text_encoder_config(te_json);
  ASSERT_TRUE(t.ok()) << t.error();
  // Read from the file, not worked out: 32 / 4 heads would be 8.
  EXPECT_EQ(t->head_dim, 16);
  std::string te_bad = te_json;
  // 23 is the length of the replaced text. 4 attention heads cannot be shared evenly among 3
  // key-value heads.
  te_bad.replace(te_bad.find("\"num_key_value_heads\":2"), 23, "\"num_key_value_heads\":3");
  EXPECT_FALSE(zz::read_text_encoder_config(te_bad).ok());

  zelv_test::TempHome home;
  const std::filesystem::path dir = home.path();
  auto builtin = zz::dit_config_at(dir / "missing.json");
  ASSERT_TRUE(builtin.ok());
  EXPECT_EQ(builtin->dim, 3840);
  EXPECT_TRUE(builtin->check().ok());
  EXPECT_TRUE(zz::builtin_text_encoder_config().check().ok());
  {
    // Each stream is a temporary, closed at the end of its statement, so both files are complete
    // before they are read.
    std::ofstream(dir / "dit.json") << dit_json;
    std::ofstream(dir / "bad.json") << "{}";
  }
  auto from_file = zz::dit_config_at(dir / "dit.json");
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  EXPECT_EQ(from_file->dim, 48);
  EXPECT_FALSE(zz::dit_config_at(dir / "bad.json").ok());  // a file that exists is never replaced
  EXPECT_EQ(zz::text_encoder_config_at(dir / "none.json")->hidden_size, 2560);
}
