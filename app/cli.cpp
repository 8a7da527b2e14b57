/*
 * Turns the start-up argument list into an Args record and builds the texts shown around it. One
 * table, kOptions, drives option lookup, masking, usage errors and the help rows. Deep links have
 * to be removed with filter_args first, because parse_args rejects one standing alone as an
 * unexpected argument. parse_args walks the list once from index 1 and stops at the first error;
 * help and version texts leave by that same error path. mask_args works on the raw list and debug
 * on the parsed record, both through mask_value.
 */
#include "app/cli.hpp"

#include <string_view>

#include "app/diag.hpp"

namespace zelv_app::cli {
namespace {

// Flag takes no value, OptionalFlag needs true or false once the option is given, Text needs a
// value that may be empty, and OptionalText may be given without one.
enum class Kind { Flag, OptionalFlag, Text, OptionalText };

struct OptionDef {
  const char* long_name;
  const char* value_name;
  Kind kind;
  const char* help;
  bool secret;
};

// parse_args recognises headless by its index 0, so that row has to stay first. A new Flag row
// would set list_farms, and a new Text row install_hf_token, until the switch there gets a branch
// for it.
constexpr OptionDef kOptions[] = {
    {"headless", "HEADLESS", Kind::Flag, "", false},
    {"serve", "SERVE", Kind::OptionalFlag, "", false},
    {"serve-plexa", "SERVE_PLEXA", Kind::OptionalFlag, "", false},
    {"download-images", "DOWNLOAD_IMAGES", Kind::OptionalFlag, "", false},
    {"login", "LOGIN", Kind::Text, "", true},
    {"list-farms", "LIST_FARMS", Kind::Flag, "", false},
    {"create-worker", "CREATE_WORKER", Kind::OptionalText,
     "worker_name,farm_id Creates a new worker as part of a farm", false},
    {"install-hf-token", "INSTALL_HF_TOKEN", Kind::Text, "", true},
};

// The pointer leads into kOptions itself; parse_args subtracts the table's start from it to get
// the row index.
const OptionDef* find_option(std::string_view name) {
  for (const auto& o : kOptions)
    if (name == o.long_name) return &o;
  return nullptr;
}

// The masked form of a secret option's value: the e-mail part of a login
// stays readable, everything after its first comma is hidden.
std::string mask_value(std::string_view option, std::string_view value) {
  if (option == "login") {
    auto comma = value.find(',');
    if (comma == std::string_view::npos) return std::string(value);
    return std::string(value.substr(0, comma + 1)) + kMask;
  }
  return kMask;
}

std::string usage_line() { return "Usage: zelv [OPTIONS]"; }

std::string usage_hint() {
  return "\n\n" + usage_line() + "\n\nFor more information, try '--help'.\n";
}

zelv::Err<std::string> fail(const std::string& msg) {
  return zelv::err("error: " + msg + usage_hint());
}

// Examples: --headless stays bare, --create-worker gains " [<CREATE_WORKER>]", and --serve takes
// the default branch and gains " <SERVE>", since its value is required.
std::string placeholder(const OptionDef& o) {
  switch (o.kind) {
    case Kind::Flag: return "";
    case Kind::OptionalText: return std::string(" [<") + o.value_name + ">]";
    default: return std::string(" <") + o.value_name + ">";
  }
}

std::string option_display(const OptionDef& o) { return std::string("--") + o.long_name + placeholder(o); }

// Matches the exact lower-case words, so "True" or "1" gives nullopt, which parse_args turns into
// an error.
std::optional<bool> read_bool(std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> filter_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  std::string_view prefix = kDeepLinkPrefix;
  for (const auto& a : args)
    if (a.size() < prefix.size() || std::string_view(a).substr(0, prefix.size()) != prefix)
      out.push_back(a);
  return out;
}

std::vector<std::string> mask_args(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (std::size_t i = 1; i < out.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.substr(0, 2) != "--") continue;
    std::string_view body = a.substr(2);
    auto eq = body.find('=');
    // Without an equals sign eq is npos, and substr(0, npos) takes the whole body as the name.
    std::string_view name = body.substr(0, eq);
    const OptionDef* o = find_option(name);
    if (!o || !o->secret) continue;
    if (eq != std::string_view::npos) {
      out[i] = "--" + std::string(name) + "=" + mask_value(name, body.substr(eq + 1));
    } else if (i + 1 < out.size()) {
      out[i + 1] = mask_value(name, args[i + 1]);
      ++i;
    }
  }
  return out;
}

std::string help_text() {
  std::string out = std::string(kDescription) + "\n\n" + usage_line() + "\n\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : kOptions) {
    std::string help = o.help;
    if (o.kind == Kind::OptionalFlag) help = "[possible values: true, false]";
    rows.emplace_back("      " + option_display(o), help);
  }
  rows.emplace_back("  -h, --help", "Print help");
  rows.emplace_back("  -V, --version", "Print version");
  // The widest left column sets where the help text starts. It is the --install-hf-token row with
  // 43 characters, so "  -h, --help" with 12 gets 43 - 12 + 2 = 33 spaces. Rows without help text
  // get no padding.
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [left, right] : rows) {
    std::string line = left;
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
  return out;
}

zelv::Result<Args> parse_args(const std::vector<std::string>& args) {
  Args parsed;
  std::vector<bool> seen(std::size(kOptions), false);
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Arguments are judged in list order, so an error in an earlier one wins over a later help
    // request.
    if (a == "-h" || a == "--help") return zelv::err(help_text());
    if (a == "-V" || a == "--version") return zelv::err(std::string(kProgramName) + " " + kVersion + "\n");
    if (a == "--") {
      // A bare "--" is accepted as the last argument; there are no positional arguments for it to
      // introduce.
      if (i + 1 < args.size())
        return fail("unexpected argument '" + args[i + 1] + "' found");
      break;
    }
    if (a.size() < 3 || a.substr(0, 2) != "--") {
      // Never echo what may be a secret value standing on its own.
      return fail("unexpected argument '" + std::string(a) + "' found");
    }
    std::string_view body = a.substr(2);
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const OptionDef* o = find_option(name);
    if (!o) return fail("unexpected argument '--" + std::string(name) + "' found");
    std::size_t idx = static_cast<std::size_t>(o - kOptions);
    // The mark belongs to the table row, so a repeat is caught in either spelling: "--serve=true
    // --serve false" fails at the second.
    if (seen[idx])
      return fail("the argument '" + option_display(*o) + "' cannot be used multiple times");
    seen[idx] = true;

    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
    } else if (o->kind != Kind::Flag && i + 1 < args.size()) {
      std::string_view next = args[i + 1];
      // A lone "-" still counts as a value, but "-5" does not; such a value has to be written as
      // --name=-5.
      bool looks_like_option = next.size() > 1 && next[0] == '-';
      if (!looks_like_option) {
        value = args[i + 1];
        ++i;
      }
    }

    switch (o->kind) {
      case Kind::Flag:
        if (value)
          return fail("unexpected value for '--" + std::string(name) + "': the option takes no value");
        if (idx == 0) parsed.headless = true;
        else parsed.list_farms = true;
        break;
      case Kind::OptionalFlag: {
        // Covers both "--serve" and "--serve=": naming the option alone does not mean true.
        if (!value || value->empty())
          return fail("a value is required for '" + option_display(*o) +
                      "' but none was supplied\n  [possible values: true, false]");
        auto b = read_bool(*value);
        if (!b)
          return fail("invalid value '" + *value + "' for '" + option_display(*o) +
                      "'\n  [possible values: true, false]");
        // b holds a value here, so "--serve=false" stores false, which stays distinct from the
        // unset state of an absent option.
        if (name == "serve") parsed.serve = b;
        else if (name == "serve-plexa") parsed.serve_plexa = b;
        else parsed.download_images = b;
        break;
      }
      case Kind::Text:
        // "--login=" passes with an empty text; a missing value is what fails.
        if (!value)
          return fail("a value is required for '" + option_display(*o) + "' but none was supplied");
        if (name == "login") parsed.login = *value;
        else parsed.install_hf_token = *value;
        break;
      case Kind::OptionalText:
        // Empty text records that the option was given without a value, while nullopt means it was
        // not given.
        parsed.create_worker = value.value_or("");
        break;
    }
  }
  return parsed;
}

std::string debug(const Args& a) {
  auto opt_bool = [](const std::optional<bool>& b) -> std::string {
    if (!b) return "None";
    return std::string("Some(") + (*b ? "true" : "false") + ")";
  };
  // secret_option selects the rule in mask_value, and nullptr shows the text in full. Masking
  // comes before quoting, so the secret is already gone when diag::quoted runs.
  auto opt_text = [](const std::optional<std::string>& s, const char* secret_option) -> std::string {
    if (!s) return "None";
    std::string shown = secret_option ? mask_value(secret_option, *s) : *s;
    return "Some(" + diag::quoted(shown) + ")";
  };
  return std::string("Args { headless: ") + (a.headless ? "true" : "false") +
         ", serve: " + opt_bool(a.serve) + ", serve_plexa: " + opt_bool(a.serve_plexa) +
         ", download_images: " + opt_bool(a.download_images) +
         ", login: " + opt_text(a.login, "login") +
         ", list_farms: " + (a.list_farms ? "true" : "false") +
         ", create_worker: " + opt_text(a.create_worker, nullptr) +
         ", install_hf_token: " + opt_text(a.install_hf_token, "install-hf-token") + " }";
}

}  // namespace zelv_app::cli
