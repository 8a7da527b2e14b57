// PTX text to the decoded module: statements, directives, declarations and
// every instruction, each resolved once. An instruction form the
// interpreter does not implement is recorded, naming it and its line, on the
// function holding it; malformed text is the module's error.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/support/cuda_emulator/ptx/ir.hpp"

namespace zelv_cuda_emulator::ptx {
namespace detail {

const char* ty_name(Ty t) {
  switch (t) {
    case Ty::None: return "none"; case Ty::Pred: return "pred";
    case Ty::B8: return "b8"; case Ty::B16: return "b16"; case Ty::B32: return "b32"; case Ty::B64: return "b64";
    case Ty::U8: return "u8"; case Ty::U16: return "u16"; case Ty::U32: return "u32"; case Ty::U64: return "u64";
    case Ty::S8: return "s8"; case Ty::S16: return "s16"; case Ty::S32: return "s32"; case Ty::S64: return "s64";
    case Ty::F16: return "f16"; case Ty::F16x2: return "f16x2"; case Ty::BF16: return "bf16";
    case Ty::BF16x2: return "bf16x2"; case Ty::F32: return "f32"; case Ty::F64: return "f64";
  }
  return "?";
}

namespace {

std::optional<Ty> type_of(std::string_view s) {
  static const std::unordered_map<std::string_view, Ty> m = {
      {"pred", Ty::Pred}, {"b8", Ty::B8}, {"b16", Ty::B16}, {"b32", Ty::B32}, {"b64", Ty::B64},
      {"u8", Ty::U8}, {"u16", Ty::U16}, {"u32", Ty::U32}, {"u64", Ty::U64}, {"s8", Ty::S8},
      {"s16", Ty::S16}, {"s32", Ty::S32}, {"s64", Ty::S64}, {"f16", Ty::F16}, {"f16x2", Ty::F16x2},
      {"bf16", Ty::BF16}, {"bf16x2", Ty::BF16x2}, {"f32", Ty::F32}, {"f64", Ty::F64}};
  auto it = m.find(s);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// ---- statements -----------------------------------------------------------

struct Stmt {
  enum Kind { Text, Header, Label, Open, Close } kind;
  std::string text;
  std::uint32_t line;
};

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '%' || c == '.'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.'; }

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

bool starts_function(const std::string& t) {
  // [.visible|.weak|.extern] (.entry|.func) ...
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    std::size_t j = i;
    while (j < t.size() && is_ident_char(t[j])) ++j;
    std::string_view w(t.data() + i, j - i);
    if (w == ".entry" || w == ".func") return true;
    if (w == ".visible" || w == ".weak" || w == ".extern") { i = j; continue; }
    return false;
  }
  return false;
}

zelv::Result<std::vector<Stmt>> split(std::string_view src) {
  std::vector<Stmt> out;
  std::string cur;
  std::uint32_t line = 1, cur_line = 0;
  int inner = 0, paren = 0;
  auto flush_text = [&](Stmt::Kind k) {
    out.push_back({k, trim(cur), cur_line});
    cur.clear();
  };
  auto empty = [&] { return trim(cur).empty(); };
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '\n') {
      // .version, .target, .address_size, .file and .loc end at the line's end
      if (inner == 0 && paren == 0 && !empty()) {
        const std::string t = trim(cur);
        if (t.rfind(".version", 0) == 0 || t.rfind(".target", 0) == 0 || t.rfind(".address_size", 0) == 0 ||
            t.rfind(".file", 0) == 0 || t.rfind(".loc", 0) == 0) {
          flush_text(Stmt::Text);
          ++line;
          continue;
        }
      }
      ++line;
      cur += ' ';
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      while (i < src.size() && src[i] != '\n') ++i;
      --i;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i += 2;
      while (i + 1 < src.size() && !(src[i] == '*' && src[i + 1] == '/')) { if (src[i] == '\n') ++line; ++i; }
      ++i;
      cur += ' ';
      continue;
    }
    if (c == '"') {
      if (empty()) cur_line = line;
      cur += c;
      for (++i; i < src.size() && src[i] != '"'; ++i) { if (src[i] == '\n') ++line; cur += src[i]; }
      cur += '"';
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c)) && empty()) { cur.clear(); cur_line = line; }
    if (c == '(') ++paren;
    if (c == ')') --paren;
    if (c == ';' && inner == 0) { flush_text(Stmt::Text); continue; }
    if (c == '{') {
      if (empty()) { out.push_back({Stmt::Open, "", line}); cur.clear(); continue; }
      if (inner == 0 && paren == 0 && starts_function(cur)) {
        flush_text(Stmt::Header);
        out.push_back({Stmt::Open, "", line});
        continue;
      }
      ++inner;
      cur += c;
      continue;
    }
    if (c == '}') {
      if (inner > 0) { --inner; cur += c; continue; }
      if (!empty()) return zelv::err("PTX line " + std::to_string(cur_line) + ": statement not ended by ';': " + trim(cur));
      out.push_back({Stmt::Close, "", line});
      cur.clear();
      continue;
    }
    if (c == ':' && inner == 0 && paren == 0) {
      std::string t = trim(cur);
      bool ident = !t.empty() && (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_' || t[0] == '$');
      for (char ch : t) ident = ident && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$');
      if (ident) { cur = t; flush_text(Stmt::Label); continue; }
    }
    cur += c;
  }
  if (!empty()) return zelv::err("PTX line " + std::to_string(cur_line) + ": text after the last statement: " + trim(cur));
  return out;
}

// ---- tokens ---------------------------------------------------------------

struct Tok {
  enum Kind { Ident, Num, Punct, Str, End } kind;
  std::string s;
};

std::vector<Tok> tokenize(std::string_view t) {
  std::vector<Tok> v;
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
    if (c == '"') {
      std::size_t j = t.find('"', i + 1);
      if (j == std::string_view::npos) j = t.size() - 1;
      v.push_back({Tok::Str, std::string(t.substr(i + 1, j - i - 1))});
      i = j + 1;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i + 1;
      if (c == '0' && j < t.size() && (t[j] == 'f' || t[j] == 'F' || t[j] == 'd' || t[j] == 'D' || t[j] == 'x' ||
                                       t[j] == 'X' || t[j] == 'b' || t[j] == 'B')) {
        ++j;
        while (j < t.size() && std::isxdigit(static_cast<unsigned char>(t[j]))) ++j;
      } else {
        while (j < t.size() && (std::isdigit(static_cast<unsigned char>(t[j])) || t[j] == '.' || t[j] == 'e' ||
                                t[j] == 'E' || ((t[j] == '-' || t[j] == '+') && (t[j - 1] == 'e' || t[j - 1] == 'E'))))
          ++j;
      }
      if (j < t.size() && (t[j] == 'U' || t[j] == 'u')) ++j;
      v.push_back({Tok::Num, std::string(t.substr(i, j - i))});
      i = j;
      continue;
    }
    if (is_ident_start(c)) {
      std::size_t j = i + 1;
      // qualifiers such as .shared::cta and .L2::cache_hint hold a "::"
      while (j < t.size() && (is_ident_char(t[j]) || (t[j] == ':' && j + 2 < t.size() && t[j + 1] == ':' &&
                                                       is_ident_char(t[j + 2]))))
        j += t[j] == ':' ? 2 : 1;
      v.push_back({Tok::Ident, std::string(t.substr(i, j - i))});
      i = j;
      continue;
    }
    v.push_back({Tok::Punct, std::string(1, c)});
    ++i;
  }
  v.push_back({Tok::End, ""});
  return v;
}

// An integer literal (decimal, 0x hex, 0b binary, leading-0 octal; U suffix).
std::optional<std::uint64_t> parse_int(std::string s) {
  if (!s.empty() && (s.back() == 'U' || s.back() == 'u')) s.pop_back();
  if (s.empty()) return std::nullopt;
  int base = 10;
  std::size_t at = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) { base = 16; at = 2; }
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) { base = 2; at = 2; }
  else if (s.size() > 1 && s[0] == '0') { base = 8; at = 1; }
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str() + at, &end, base);
  if (errno || *end) return std::nullopt;
  return v;
}

struct Cursor {
  const std::vector<Tok>& t;
  std::size_t i = 0;
  const Tok& peek(std::size_t k = 0) const { return t[std::min(i + k, t.size() - 1)]; }
  const Tok& next() { const Tok& x = peek(); if (i < t.size() - 1) ++i; return x; }
  bool is(const char* p, std::size_t k = 0) const { return peek(k).kind != Tok::End && peek(k).s == p; }
  bool eat(const char* p) { if (is(p)) { next(); return true; } return false; }
  bool done() const { return peek().kind == Tok::End; }
};

// ---- the module builder ----------------------------------------------------

enum class SymKind { Reg, KernelParam, LocalParam, Shared, Local, Global, Func };
struct Sym {
  SymKind kind;
  std::uint32_t slot = 0;  // Reg: local slot (before relocation)
  std::uint8_t width = 0;  // Reg width
  Ty ty = Ty::None;
  std::uint64_t offset = 0;  // params / shared / local: offset; global: index
  std::uint32_t size = 0;
};

class Builder {
 public:
  explicit Builder(ModuleImpl& m) : m_(m) {}
  zelv::Result<bool> run(std::string_view src);

 private:
  using R = zelv::Result<bool>;
  R fail(std::uint32_t line, const std::string& what) {
    return zelv::err("PTX line " + std::to_string(line) + ": " + what);
  }
  R module_stmt(const Stmt& s);
  R variable(Cursor& c, std::uint32_t line, bool module_scope, bool is_extern);
  R function(std::size_t& i);
  R body_stmt(const Stmt& s);
  R instruction(const Stmt& s);
  R decode(Inst& in, const std::vector<std::string>& parts, Cursor& c, std::uint32_t line, const std::string& text);
  R operand(Cursor& c, Opnd& o, std::uint32_t line, Ty ty);
  R address(Cursor& c, Opnd& o, Space& space, std::uint32_t line);
  const Sym* lookup(const std::string& name) const;
  R declare_reg(const std::string& name, Ty ty, std::uint32_t line);
  R finish(std::uint32_t line);

  ModuleImpl& m_;
  const std::vector<Stmt>* stmts_ = nullptr;
  std::unordered_map<std::string, Sym> module_syms_;
  std::vector<std::unordered_map<std::string, Sym>> scopes_;
  Function* fn_ = nullptr;
  std::uint32_t fn_index_ = 0;
  std::uint32_t next_slot_ = 0;
  std::unordered_map<std::string, std::uint32_t> labels_;
  std::vector<std::pair<std::uint32_t, std::string>> branch_fix_;   // pc, label
  std::vector<std::pair<std::uint32_t, std::string>> call_fix_;     // call index, callee name
  std::vector<std::pair<std::string, ParamSlot>> pending_params_;   // call-site params declared in scope
  std::uint32_t max_kernel_slots_ = 0;
  bool version_seen_ = false;
  bool form_missing_ = false;  // decode() refused the form (not the text)
  int target_sm_ = 90;         // the module's .target (the newest where it names none)
};

const Sym* Builder::lookup(const std::string& name) const {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    auto f = it->find(name);
    if (f != it->end()) return &f->second;
  }
  auto f = module_syms_.find(name);
  return f == module_syms_.end() ? nullptr : &f->second;
}

zelv::Result<bool> Builder::declare_reg(const std::string& name, Ty ty, std::uint32_t line) {
  if (scopes_.empty()) return fail(line, ".reg outside a function");
  if (next_slot_ - Special::Count >= kMaxRegisters)
    return fail(line, "more than " + std::to_string(kMaxRegisters) + " registers in one function");
  Sym s{SymKind::Reg};
  s.slot = next_slot_++;
  s.ty = ty;
  s.width = static_cast<std::uint8_t>(ty == Ty::Pred ? 1 : ty_bytes(ty));
  scopes_.back()[name] = s;
  return true;
}

std::size_t align_up(std::size_t v, std::size_t a) { return a ? (v + a - 1) / a * a : v; }

// .global / .const / .shared / .local variable declarations.
zelv::Result<bool> Builder::variable(Cursor& c, std::uint32_t line, bool module_scope, bool is_extern) {
  const std::string space = c.next().s;
  std::size_t align = 0;
  Ty ty = Ty::None;
  while (c.peek().kind == Tok::Ident && c.peek().s[0] == '.') {
    const std::string d = c.next().s;
    if (d == ".align") {
      auto v = parse_int(c.next().s);
      if (!v || *v == 0 || (*v & (*v - 1))) return fail(line, "bad .align");
      align = *v;
    } else if (auto t = type_of(d.substr(1))) {
      ty = *t;
    } else if (d == ".v2" || d == ".v4") {
      return fail(line, "vector variables (" + d + ") are not supported");
    } else {
      return fail(line, "unsupported variable qualifier " + d);
    }
  }
  if (ty == Ty::None || ty == Ty::Pred) return fail(line, "variable without a type");
  std::string name = c.next().s;
  if (name.empty()) return fail(line, "variable without a name");
  std::size_t count = 1;
  bool unsized = false;
  if (c.eat("[")) {
    if (c.is("]")) { unsized = true; count = 0; }
    else {
      auto v = parse_int(c.next().s);
      if (!v || *v > (std::size_t{1} << 32)) return fail(line, "bad array size");
      count = *v;
    }
    if (!c.eat("]")) return fail(line, "expected ']'");
    if (c.is("[")) return fail(line, "multi-dimensional variables are not supported");
  }
  const std::size_t elem = ty_bytes(ty);
  const std::size_t size = elem * count;
  // the device's own limits, so that nothing a module declares makes the
  // interpreter allocate without bound
  const std::size_t limit = space == ".shared" ? kMaxSharedBytes : space == ".local" ? kMaxLocalBytes : kMaxGlobalBytes;
  if (size > limit)
    return fail(line, space + " variable " + name + " of " + std::to_string(size) + " bytes, more than the " +
                          std::to_string(limit) + " the emulated device allows");
  if (align == 0) align = elem;
  std::vector<std::uint8_t> init;
  if (c.eat("=")) {
    if (space != ".global" && space != ".const") return fail(line, "initialiser on a " + space + " variable");
    std::vector<std::uint64_t> vals;
    const bool braced = c.eat("{");
    while (!c.done() && !c.is("}")) {
      bool neg = c.eat("-");
      const Tok& t = c.next();
      if (t.kind != Tok::Num) return fail(line, "unsupported initialiser element '" + t.s + "'");
      std::uint64_t v = 0;
      if (t.s.size() > 2 && (t.s[1] == 'f' || t.s[1] == 'F' || t.s[1] == 'd' || t.s[1] == 'D'))
        v = std::strtoull(t.s.c_str() + 2, nullptr, 16);
      else if (auto iv = parse_int(t.s)) v = *iv;
      else return fail(line, "bad initialiser element '" + t.s + "'");
      if (neg) v = 0 - v;
      vals.push_back(v);
      if (!c.eat(",")) break;
    }
    if (braced && !c.eat("}")) return fail(line, "expected '}' in initialiser");
    if (vals.size() > count) return fail(line, "initialiser longer than " + name);
    init.assign(size, 0);
    for (std::size_t k = 0; k < vals.size(); ++k) std::memcpy(init.data() + k * elem, &vals[k], elem);
  }
  if (!c.done()) return fail(line, "unexpected '" + c.peek().s + "' in declaration of " + name);
  Sym s{};
  s.size = static_cast<std::uint32_t>(size);
  s.ty = ty;
  if (space == ".global" || space == ".const") {
    if (!module_scope) return fail(line, space + " variable inside a function is not supported");
    if (is_extern) return fail(line, "extern " + space + " variable " + name + " is not supported");
    GlobalVar g;
    g.name = name;
    g.size = size;
    g.align = align;
    g.init = std::move(init);
    g.space = space == ".const" ? Space::Const : Space::Global;
    s.kind = SymKind::Global;
    s.offset = m_.globals.size();
    m_.global_index[name] = static_cast<std::uint32_t>(m_.globals.size());
    m_.globals.push_back(std::move(g));
    module_syms_[name] = s;
    return true;
  }
  if (space == ".shared") {
    s.kind = SymKind::Shared;
    if (is_extern || unsized) {
      if (!is_extern || !unsized) return fail(line, "dynamic .shared must be an unsized .extern array");
      m_.extern_shared_align = std::max(m_.extern_shared_align, align);
      s.offset = std::uint64_t{1} << 41;  // the dynamic part: placed per kernel in finish()
      module_syms_[name] = s;
      return true;
    }
    if (module_scope) {
      m_.module_shared = align_up(m_.module_shared, align);
      s.offset = m_.module_shared;
      m_.module_shared += size;
      if (m_.module_shared > kMaxSharedBytes) return fail(line, "more .shared memory than the device has");
      module_syms_[name] = s;
    } else {
      // kernel-scope: after the module-scope part (fixed up in finish()).
      fn_->own_shared = align_up(fn_->own_shared, align);
      s.offset = (std::uint64_t{1} << 40) + fn_->own_shared;
      fn_->own_shared += size;
      if (fn_->own_shared > kMaxSharedBytes) return fail(line, "more .shared memory than the device has");
      scopes_.back()[name] = s;
    }
    return true;
  }
  if (space == ".local") {
    if (module_scope) return fail(line, "module-scope .local is not supported");
    s.kind = SymKind::Local;
    fn_->local_bytes = align_up(fn_->local_bytes, std::max<std::size_t>(align, 16));
    s.offset = fn_->local_bytes;
    fn_->local_bytes += size;
    if (fn_->local_bytes > kMaxLocalBytes) return fail(line, "more .local memory than a thread may have");
    scopes_.back()[name] = s;
    return true;
  }
  return fail(line, "unsupported state space " + space);
}

zelv::Result<bool> Builder::module_stmt(const Stmt& s) {
  auto toks = tokenize(s.text);
  Cursor c{toks};
  const std::string d = c.peek().s;
  if (d == ".version") {
    c.next();
    const std::string v = c.next().s;
    const double ver = std::strtod(v.c_str(), nullptr);
    if (ver < 6.0 || ver >= 10.0) return fail(s.line, "unsupported PTX .version " + v);
    version_seen_ = true;
    return true;
  }
  if (d == ".target") {
    c.next();
    while (!c.done()) {
      const std::string t = c.next().s;
      if (t == ",") continue;
      if (t.rfind("sm_", 0) == 0) {
        const int sm = std::atoi(t.c_str() + 3);
        if (sm < 50 || sm > 90) return fail(s.line, "unsupported .target " + t);
        target_sm_ = sm;
      } else if (t != "texmode_independent") {
        return fail(s.line, "unsupported .target " + t);
      }
    }
    return true;
  }
  if (d == ".address_size") {
    c.next();
    if (c.next().s != "64") return fail(s.line, "only .address_size 64 is supported");
    return true;
  }
  if (d == ".pragma" || d == ".file" || d == ".loc") return true;
  bool is_extern = false;
  while (c.is(".visible") || c.is(".weak") || c.is(".extern")) {
    if (c.peek().s == ".extern") is_extern = true;
    c.next();
  }
  const std::string k = c.peek().s;
  if (k == ".global" || k == ".const" || k == ".shared" || k == ".local")
    return variable(c, s.line, true, is_extern);
  if (k == ".func" || k == ".entry") {
    // a prototype: declares the name only
    c.next();
    if (c.is("(")) { while (!c.done() && !c.eat(")")) c.next(); }
    const std::string name = c.next().s;
    if (!m_.func_index.count(name)) {
      Function f;
      f.name = name;
      m_.func_index[name] = static_cast<std::uint32_t>(m_.funcs.size());
      m_.funcs.push_back(std::move(f));
    }
    return true;
  }
  return fail(s.line, "unsupported directive '" + s.text.substr(0, 60) + "'");
}

// Parameter list "( .param .u64 name, .param .align 8 .b8 name[16] )".
zelv::Result<bool> parse_params(Cursor& c, std::vector<std::pair<std::string, ParamInfo>>& out, std::uint32_t line) {
  if (!c.eat("(")) return zelv::err("PTX line " + std::to_string(line) + ": expected '('");
  std::size_t offset = 0;
  while (!c.done() && !c.is(")")) {
    if (!c.eat(".param")) return zelv::err("PTX line " + std::to_string(line) + ": expected .param, got '" + c.peek().s + "'");
    std::size_t align = 0;
    Ty ty = Ty::None;
    while (c.peek().kind == Tok::Ident && c.peek().s[0] == '.') {
      const std::string d = c.next().s;
      if (d == ".align") {
        auto v = parse_int(c.next().s);
        if (!v || *v == 0) return zelv::err("PTX line " + std::to_string(line) + ": bad .align");
        align = *v;
      } else if (d == ".ptr" || d == ".global" || d == ".shared" || d == ".const" || d == ".local") {
      } else if (auto t = type_of(d.substr(1))) {
        ty = *t;
      } else {
        return zelv::err("PTX line " + std::to_string(line) + ": unsupported parameter qualifier " + d);
      }
    }
    if (ty == Ty::None || ty == Ty::Pred) return zelv::err("PTX line " + std::to_string(line) + ": parameter without a type");
    ParamInfo p;
    p.name = c.next().s;
    std::size_t count = 1;
    if (c.eat("[")) {
      auto v = parse_int(c.next().s);
      if (!v || *v > (1u << 20)) return zelv::err("PTX line " + std::to_string(line) + ": bad parameter array size");
      count = *v;
      if (!c.eat("]")) return zelv::err("PTX line " + std::to_string(line) + ": expected ']'");
    }
    p.size = ty_bytes(ty) * count;
    p.align = align ? align : ty_bytes(ty);
    if (p.align > 1 && (ty == Ty::B8 || ty == Ty::U8 || ty == Ty::S8) && align) p.align = align;
    offset = align_up(offset, p.align);
    p.offset = offset;
    offset += p.size;
    out.emplace_back(p.name, p);
    if (!c.eat(",")) break;
  }
  if (!c.eat(")")) return zelv::err("PTX line " + std::to_string(line) + ": expected ')' after parameters");
  return true;
}

zelv::Result<bool> Builder::function(std::size_t& i) {
  const Stmt& h = (*stmts_)[i];
  auto toks = tokenize(h.text);
  Cursor c{toks};
  while (c.is(".visible") || c.is(".weak") || c.is(".extern")) c.next();
  const bool entry = c.peek().s == ".entry";
  c.next();
  std::vector<std::pair<std::string, ParamInfo>> rets, params;
  if (!entry && c.is("(")) {
    auto r = parse_params(c, rets, h.line);
    if (!r) return r;
  }
  const std::string name = c.next().s;
  if (name.empty()) return fail(h.line, "function without a name");
  if (c.is("(")) {
    auto r = parse_params(c, params, h.line);
    if (!r) return r;
  }
  std::uint32_t index;
  if (auto it = m_.func_index.find(name); it != m_.func_index.end()) {
    index = it->second;
    if (m_.funcs[index].has_body) return fail(h.line, "function " + name + " defined twice");
  } else {
    index = static_cast<std::uint32_t>(m_.funcs.size());
    m_.func_index[name] = index;
    m_.funcs.emplace_back();
  }
  Function& f = m_.funcs[index];
  f.name = name;
  f.is_entry = entry;
  f.has_body = true;
  f.info.name = name;
  // performance directives
  while (!c.done()) {
    const std::string d = c.next().s;
    if (d == ".maxntid" || d == ".reqntid") {
      unsigned prod = 1;
      for (int k = 0; k < 3 && !c.done(); ++k) {
        auto v = parse_int(c.next().s);
        if (!v || *v == 0 || *v > 1024) return fail(h.line, "bad " + d);
        prod *= static_cast<unsigned>(*v);
        if (!c.eat(",")) break;
      }
      f.info.max_threads = std::min(f.info.max_threads, prod);
    } else if (d == ".minnctapersm" || d == ".maxnreg" || d == ".maxnctapersm") {
      c.next();
    } else if (d == ".noreturn") {
    } else {
      return fail(h.line, "unsupported function directive " + d);
    }
  }
  fn_ = &f;
  fn_index_ = index;
  scopes_.clear();
  scopes_.emplace_back();
  next_slot_ = Special::Count;
  labels_.clear();
  branch_fix_.clear();
  pending_params_.clear();
  f.entry_pc = static_cast<std::uint32_t>(m_.code.size());
  for (auto& [pname, p] : params) {
    Sym s{};
    s.size = static_cast<std::uint32_t>(p.size);
    if (entry) {
      s.kind = SymKind::KernelParam;
      s.offset = p.offset;
      f.info.params.push_back(p);
      f.info.param_bytes = std::max(f.info.param_bytes, p.offset + p.size);
    } else {
      s.kind = SymKind::LocalParam;
      m_.param_area = static_cast<std::uint32_t>(align_up(m_.param_area, 8));
      s.offset = m_.param_area;
      f.formal.push_back({m_.param_area, static_cast<std::uint32_t>(p.size)});
      m_.param_area += static_cast<std::uint32_t>(p.size);
    }
    scopes_.back()[pname] = s;
  }
  for (auto& [rname, p] : rets) {
    Sym s{};
    s.kind = SymKind::LocalParam;
    s.size = static_cast<std::uint32_t>(p.size);
    m_.param_area = static_cast<std::uint32_t>(align_up(m_.param_area, 8));
    s.offset = m_.param_area;
    f.retvals.push_back({m_.param_area, static_cast<std::uint32_t>(p.size)});
    m_.param_area += static_cast<std::uint32_t>(p.size);
    scopes_.back()[rname] = s;
  }
  // the body
  ++i;
  if (i >= stmts_->size() || (*stmts_)[i].kind != Stmt::Open) return fail(h.line, "expected '{' after " + name);
  int depth = 0;
  for (; i < stmts_->size(); ++i) {
    const Stmt& s = (*stmts_)[i];
    if (s.kind == Stmt::Open) {
      ++depth;
      if (depth > 1) scopes_.emplace_back();
      continue;
    }
    if (s.kind == Stmt::Close) {
      --depth;
      if (depth == 0) break;
      scopes_.pop_back();
      continue;
    }
    if (s.kind == Stmt::Header) return fail(s.line, "function inside a function");
    auto r = body_stmt(s);
    if (!r) return r;
  }
  if (depth != 0) return fail(h.line, "function " + name + " is not closed");
  // an implicit exit at the end of the body
  Inst ex;
  ex.op = Op::Ret;
  ex.line = (*stmts_)[i].line;
  ex.text = static_cast<std::uint32_t>(m_.texts.size());
  m_.texts.push_back("}");
  m_.code.push_back(ex);
  f.end_pc = static_cast<std::uint32_t>(m_.code.size());
  for (auto& [pc, label] : branch_fix_) {
    auto it = labels_.find(label);
    if (it == labels_.end()) return fail(m_.code[pc].line, "branch to unknown label " + label);
    m_.code[pc].target = it->second;
  }
  f.slot_count = next_slot_ - Special::Count;
  if (entry) max_kernel_slots_ = std::max(max_kernel_slots_, f.slot_count);
  fn_ = nullptr;
  scopes_.clear();
  return true;
}

zelv::Result<bool> Builder::body_stmt(const Stmt& s) {
  if (s.kind == Stmt::Label) {
    if (labels_.count(s.text)) return fail(s.line, "label " + s.text + " defined twice");
    labels_[s.text] = static_cast<std::uint32_t>(m_.code.size());
    return true;
  }
  if (s.text.empty()) return true;
  if (s.text[0] != '.') return instruction(s);
  auto toks = tokenize(s.text);
  Cursor c{toks};
  const std::string d = c.peek().s;
  if (d == ".reg") {
    c.next();
    Ty ty = Ty::None;
    while (c.peek().kind == Tok::Ident && c.peek().s[0] == '.') {
      const std::string q = c.next().s;
      auto t = type_of(q.substr(1));
      if (!t) return fail(s.line, "unsupported register qualifier " + q);
      ty = *t;
    }
    if (ty == Ty::None) return fail(s.line, ".reg without a type");
    while (!c.done()) {
      const std::string name = c.next().s;
      if (name.empty() || !(name[0] == '%' || std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return fail(s.line, "bad register name '" + name + "'");
      if (c.eat("<")) {
        auto n = parse_int(c.next().s);
        if (!n || *n > 100000) return fail(s.line, "bad register count");
        if (!c.eat(">")) return fail(s.line, "expected '>'");
        for (std::uint64_t k = 0; k < *n; ++k) {
          auto r = declare_reg(name + std::to_string(k), ty, s.line);
          if (!r) return r;
        }
      } else {
        auto r = declare_reg(name, ty, s.line);
        if (!r) return r;
      }
      if (!c.eat(",")) break;
    }
    if (!c.done()) return fail(s.line, "unexpected '" + c.peek().s + "' in .reg");
    return true;
  }
  if (d == ".pragma" || d == ".loc") return true;
  if (d == ".local" || d == ".shared") return variable(c, s.line, false, false);
  if (d == ".param") {
    // a call site's argument or return value
    c.next();
    std::size_t align = 8;
    Ty ty = Ty::None;
    while (c.peek().kind == Tok::Ident && c.peek().s[0] == '.') {
      const std::string q = c.next().s;
      if (q == ".align") { auto v = parse_int(c.next().s); if (!v || !*v) return fail(s.line, "bad .align"); align = std::max<std::size_t>(*v, 8); }
      else if (auto t = type_of(q.substr(1))) ty = *t;
      else return fail(s.line, "unsupported .param qualifier " + q);
    }
    if (ty == Ty::None) return fail(s.line, ".param without a type");
    const std::string name = c.next().s;
    std::size_t count = 1;
    if (c.eat("[")) {
      auto v = parse_int(c.next().s);
      if (!v || *v > 65536) return fail(s.line, "bad .param size");
      count = *v;
      c.eat("]");
    }
    Sym sym{};
    sym.kind = SymKind::LocalParam;
    sym.size = static_cast<std::uint32_t>(ty_bytes(ty) * count);
    m_.param_area = static_cast<std::uint32_t>(align_up(m_.param_area, align));
    sym.offset = m_.param_area;
    m_.param_area += sym.size;
    scopes_.back()[name] = sym;
    return true;
  }
  return fail(s.line, "unsupported directive in a function: " + d);
}

const std::unordered_map<std::string_view, std::uint32_t>& specials() {
  static const std::unordered_map<std::string_view, std::uint32_t> m = {
      {"%tid.x", Special::TidX}, {"%tid.y", Special::TidY}, {"%tid.z", Special::TidZ},
      {"%ntid.x", Special::NtidX}, {"%ntid.y", Special::NtidY}, {"%ntid.z", Special::NtidZ},
      {"%ctaid.x", Special::CtaidX}, {"%ctaid.y", Special::CtaidY}, {"%ctaid.z", Special::CtaidZ},
      {"%nctaid.x", Special::NctaidX}, {"%nctaid.y", Special::NctaidY}, {"%nctaid.z", Special::NctaidZ},
      {"%laneid", Special::Laneid}, {"%warpid", Special::Warpid}, {"%nwarpid", Special::Nwarpid},
      {"%lanemask_eq", Special::LanemaskEq}, {"%lanemask_lt", Special::LanemaskLt},
      {"%lanemask_le", Special::LanemaskLe}, {"%lanemask_gt", Special::LanemaskGt},
      {"%lanemask_ge", Special::LanemaskGe}};
  return m;
}

// Float literal bits for a float instruction type.
std::uint64_t float_bits(double v, Ty ty) {
  if (ty == Ty::F32) { float f = static_cast<float>(v); std::uint32_t b; std::memcpy(&b, &f, 4); return b; }
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

zelv::Result<bool> Builder::operand(Cursor& c, Opnd& o, std::uint32_t line, Ty ty) {
  if (c.eat("!")) {
    auto r = operand(c, o, line, ty);
    if (!r) return r;
    if (o.kind != Opnd::Reg || o.width != 1) return fail(line, "'!' on a non-predicate operand");
    o.neg = true;
    return true;
  }
  if (c.is("{")) {
    c.next();
    o.kind = Opnd::Vec;
    o.vec_at = static_cast<std::uint32_t>(m_.vec_regs.size());
    while (!c.done() && !c.is("}")) {
      const Tok& t = c.next();
      if (t.s == "_") { m_.vec_regs.push_back(kNoReg); m_.vec_widths.push_back(0); }
      else if (t.kind == Tok::Num) {  // a constant part: only 0 (mov.b32 %r, {0, %rs})
        if (parse_int(t.s) != std::optional<std::uint64_t>(0)) return fail(line, "vector element " + t.s + " is not a register or 0");
        m_.vec_regs.push_back(Special::Null);
        m_.vec_widths.push_back(0);
      } else {
        const Sym* s = lookup(t.s);
        if (!s || s->kind != SymKind::Reg) return fail(line, "unknown register " + t.s);
        m_.vec_regs.push_back(s->slot);
        m_.vec_widths.push_back(s->width);
      }
      ++o.vec_n;
      if (!c.eat(",")) break;
    }
    if (!c.eat("}")) return fail(line, "expected '}'");
    return true;
  }
  bool neg = false;
  if (c.is("-") && c.peek(1).kind == Tok::Num) { c.next(); neg = true; }
  const Tok& t = c.next();
  if (t.kind == Tok::Num) {
    o.kind = Opnd::Imm;
    if (t.s.size() > 2 && (t.s[1] == 'f' || t.s[1] == 'F')) {
      if (t.s.size() != 10) return fail(line, "bad f32 literal " + t.s);
      std::uint64_t b = std::strtoull(t.s.c_str() + 2, nullptr, 16);
      if (ty == Ty::F64) { float f; std::uint32_t b32 = static_cast<std::uint32_t>(b); std::memcpy(&f, &b32, 4); b = float_bits(f, Ty::F64); }
      o.imm = b;
    } else if (t.s.size() > 2 && (t.s[1] == 'd' || t.s[1] == 'D')) {
      if (t.s.size() != 18) return fail(line, "bad f64 literal " + t.s);
      std::uint64_t b = std::strtoull(t.s.c_str() + 2, nullptr, 16);
      if (ty == Ty::F32) { double d; std::memcpy(&d, &b, 8); b = float_bits(d, Ty::F32); }
      o.imm = b;
    } else if (t.s.find_first_of(".eE") != std::string::npos && t.s.find('x') == std::string::npos) {
      const double d = std::strtod(t.s.c_str(), nullptr) * (neg ? -1 : 1);
      o.imm = float_bits(d, ty == Ty::F64 ? Ty::F64 : Ty::F32);
      return true;
    } else {
      auto v = parse_int(t.s);
      if (!v) return fail(line, "bad integer literal " + t.s);
      o.imm = neg ? 0 - *v : *v;
      if (ty == Ty::F32 || ty == Ty::F64) {
        const double d = neg ? -static_cast<double>(*v) : static_cast<double>(*v);
        o.imm = float_bits(d, ty);
      }
      return true;
    }
    if (neg) return fail(line, "'-' before a float literal");
    return true;
  }
  if (t.kind != Tok::Ident) return fail(line, "unexpected '" + t.s + "' in operands");
  if (t.s == "_") { o.kind = Opnd::Sink; return true; }
  if (t.s[0] == '%') {
    auto sp = specials().find(t.s);
    if (sp != specials().end()) {
      o.kind = Opnd::Reg;
      o.reg = sp->second;
      o.width = 4;
      return true;
    }
    const Sym* s = lookup(t.s);
    if (!s) return fail(line, "unknown register " + t.s);
    if (s->kind != SymKind::Reg) return fail(line, t.s + " is not a register");
    o.kind = Opnd::Reg;
    o.reg = s->slot;
    o.width = s->width;
    return true;
  }
  // a register without '%', or a symbol used as a value: its address
  const Sym* s = lookup(t.s);
  if (!s) return fail(line, "unknown symbol " + t.s);
  if (s->kind == SymKind::Reg) {
    o.kind = Opnd::Reg;
    o.reg = s->slot;
    o.width = s->width;
    return true;
  }
  o.kind = Opnd::Imm;
  switch (s->kind) {
    case SymKind::Global: o.global_sym = static_cast<std::int32_t>(s->offset); o.imm = 0; break;
    case SymKind::KernelParam: o.imm = kParamWindow + s->offset; break;
    case SymKind::Shared: o.imm = s->offset; break;  // shared-space offset (fixed up in finish())
    case SymKind::Local: o.imm = s->offset; break;
    default: return fail(line, "the address of " + t.s + " cannot be taken here");
  }
  if (s->kind == SymKind::Shared) o.global_sym = -2;   // marks a shared offset for finish()
  if (s->kind == SymKind::Local) o.global_sym = -3;    // marks a local offset for finish()
  if (s->kind == SymKind::KernelParam) o.imm = s->offset, o.global_sym = -4;
  return true;
}

// "[reg]", "[reg+imm]", "[sym]", "[sym+imm]", "[imm]".
zelv::Result<bool> Builder::address(Cursor& c, Opnd& o, Space& space, std::uint32_t line) {
  if (!c.eat("[")) return fail(line, "expected '['");
  o.kind = Opnd::Addr;
  const Tok& t = c.next();
  std::uint64_t off = 0;
  if (t.kind == Tok::Num) {
    auto v = parse_int(t.s);
    if (!v) return fail(line, "bad address " + t.s);
    off = *v;
  } else if (t.kind == Tok::Ident && t.s[0] == '%') {
    const Sym* s = lookup(t.s);
    if (!s || s->kind != SymKind::Reg) return fail(line, "unknown register " + t.s);
    o.reg = s->slot;
    o.width = s->width;
  } else if (t.kind == Tok::Ident) {
    const Sym* s = lookup(t.s);
    if (!s) return fail(line, "unknown symbol " + t.s);
    switch (s->kind) {
      case SymKind::Global:
        o.global_sym = static_cast<std::int32_t>(s->offset);
        if (space == Space::Generic) space = Space::Global;
        break;
      case SymKind::KernelParam:
        off = s->offset;
        if (space != Space::ParamKernel) return fail(line, "kernel parameter " + t.s + " used outside ld.param");
        break;
      case SymKind::LocalParam:
        off = s->offset;
        if (space != Space::ParamKernel) return fail(line, "parameter " + t.s + " used outside ld/st.param");
        space = Space::ParamLocal;
        break;
      case SymKind::Shared:
        off = s->offset;
        o.global_sym = -2;
        if (space == Space::Generic) return fail(line, "shared variable " + t.s + " used through a generic address");
        if (space != Space::Shared) return fail(line, "shared variable " + t.s + " used in another state space");
        break;
      case SymKind::Local:
        off = s->offset;
        o.global_sym = -3;
        if (space != Space::Local) return fail(line, "local variable " + t.s + " used in another state space");
        break;
      default: return fail(line, t.s + " is not addressable");
    }
  } else {
    return fail(line, "bad address");
  }
  if (c.eat("+")) {
    bool neg = c.eat("-");
    auto v = parse_int(c.next().s);
    if (!v) return fail(line, "bad address offset");
    off += neg ? 0 - *v : *v;
  } else if (c.eat("-")) {
    auto v = parse_int(c.next().s);
    if (!v) return fail(line, "bad address offset");
    off -= *v;
  }
  if (!c.eat("]")) return fail(line, "expected ']'");
  o.imm = off;
  return true;
}

std::optional<Rnd> rnd_of(std::string_view m) {
  if (m == "rn") return Rnd::Rn;
  if (m == "rz") return Rnd::Rz;
  if (m == "rm") return Rnd::Rm;
  if (m == "rp") return Rnd::Rp;
  if (m == "rni") return Rnd::Rni;
  if (m == "rzi") return Rnd::Rzi;
  if (m == "rmi") return Rnd::Rmi;
  if (m == "rpi") return Rnd::Rpi;
  return std::nullopt;
}

std::optional<Cmp> cmp_of(std::string_view m) {
  static const std::unordered_map<std::string_view, Cmp> t = {
      {"eq", Cmp::Eq}, {"ne", Cmp::Ne}, {"lt", Cmp::Lt}, {"le", Cmp::Le}, {"gt", Cmp::Gt}, {"ge", Cmp::Ge},
      {"lo", Cmp::Lo}, {"ls", Cmp::Ls}, {"hi", Cmp::Hi}, {"hs", Cmp::Hs}, {"equ", Cmp::Equ}, {"neu", Cmp::Neu},
      {"ltu", Cmp::Ltu}, {"leu", Cmp::Leu}, {"gtu", Cmp::Gtu}, {"geu", Cmp::Geu}, {"num", Cmp::Num},
      {"nan", Cmp::Nan}};
  auto it = t.find(m);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

bool is_bits(Ty t) { return t == Ty::B16 || t == Ty::B32 || t == Ty::B64 || t == Ty::B8; }

// The oldest .target an instruction form may be assembled for, as each
// instruction's "Target ISA Notes" in the PTX ISA state it, for the forms
// the interpreter runs and the sm_90 ones it knows of; 0 for the others.
// `feature` names the form as the refusal does.
int required_target(const std::vector<std::string>& parts, std::string& feature) {
  const auto has = [&](std::string_view m) { return std::find(parts.begin() + 1, parts.end(), m) != parts.end(); };
  const std::string& name = parts[0];
  const auto need = [&](std::string f, int sm) { feature = std::move(f); return sm; };
  if (name == "stmatrix") return need("stmatrix", 90);
  if (name == "elect") return need("elect.sync", 90);
  if (name == "mapa") return need("mapa", 90);
  if (name == "getctarank") return need("getctarank", 90);
  if (name == "mbarrier" && has("try_wait")) return need("mbarrier.try_wait", 90);
  if (name == "barrier" && has("cluster")) return need("barrier.cluster", 90);
  if (name == "fence" && has("proxy") && has("async")) return need("fence.proxy.async", 90);
  if (name == "cp" && has("reduce") && has("bulk")) return need("cp.reduce.async.bulk", 90);
  if (name == "cp" && has("async")) return has("bulk") ? need("cp.async.bulk", 90) : need("cp.async", 80);
  if (name == "redux") return need("redux.sync", 80);
  if (name == "match") return need("match.sync", 70);
  if (name == "ldmatrix") return need("ldmatrix", 75);
  // mma by its shape: the oldest target any of the shape's types has
  if (name == "mma" && has("m16n8k16")) return need("mma.m16n8k16", 80);
  if (name == "mma" && has("m16n8k32")) return need("mma.m16n8k32", 80);
  if (name == "mma" && has("m16n8k8")) return need("mma.m16n8k8", 75);
  return 0;
}

zelv::Result<bool> Builder::instruction(const Stmt& s) {
  auto toks = tokenize(s.text);
  Cursor c{toks};
  Inst in;
  in.line = s.line;
  if (c.eat("@")) {
    bool neg = c.eat("!");
    const Tok& p = c.next();
    const Sym* sym = lookup(p.s);
    if (!sym || sym->kind != SymKind::Reg || sym->ty != Ty::Pred) return fail(s.line, "bad guard predicate " + p.s);
    in.guard = sym->slot;
    in.guard_neg = neg;
  }
  const Tok& opt = c.next();
  if (opt.kind != Tok::Ident) return fail(s.line, "expected an instruction, got '" + opt.s + "'");
  std::vector<std::string> parts;
  {
    std::string_view v = opt.s;
    std::size_t a = 0;
    while (a <= v.size()) {
      std::size_t b = v.find('.', a);
      if (b == std::string_view::npos) b = v.size();
      parts.emplace_back(v.substr(a, b - a));
      a = b + 1;
    }
  }
  // ptxas and the driver's JIT compile the module whole: a form its
  // .target may not hold refuses all of it, wherever it lies
  std::string feature;
  if (const int need = required_target(parts, feature); need > target_sm_)
    return fail(s.line, "Feature '" + feature + "' requires .target sm_" + std::to_string(need) +
                            " or higher (the module's .target is sm_" + std::to_string(target_sm_) + ")");
  in.text = static_cast<std::uint32_t>(m_.texts.size());
  m_.texts.push_back(s.text);
  form_missing_ = false;
  auto r = decode(in, parts, c, s.line, opt.s);
  if (!r && form_missing_ && fn_) {
    // a form the interpreter lacks takes only the kernels that reach it
    // off the device: the function keeps the first, and the slot a trap
    if (fn_->unsupported.empty()) fn_->unsupported = r.error();
    Inst trap;
    trap.op = Op::Nop;
    trap.line = s.line;
    trap.text = in.text;
    m_.code.push_back(trap);
    return true;
  }
  if (!r) return r;
  if (!c.done()) return fail(s.line, "unexpected '" + c.peek().s + "' after the operands of " + opt.s);
  m_.code.push_back(in);
  return true;
}

zelv::Result<bool> Builder::decode(Inst& in, const std::vector<std::string>& parts, Cursor& c, std::uint32_t line,
                                   const std::string& text) {
  const std::string& name = parts[0];
  std::vector<Ty> types;
  std::vector<std::string> rest;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::string& m = parts[k];
    if (auto t = type_of(m)) { types.push_back(*t); continue; }
    if (auto r = rnd_of(m)) { in.rnd = *r; continue; }
    if (m == "ftz") { in.ftz = true; continue; }
    if (m == "sat" || m == "satfinite") { in.sat = true; continue; }
    if (m == "approx") { in.approx = true; continue; }
    if (m == "uni") { in.uni = true; continue; }
    rest.push_back(m);
  }
  auto unsupported = [&](const std::string& why = "") -> zelv::Result<bool> {
    form_missing_ = true;
    return fail(line, "unsupported instruction form " + text + (why.empty() ? "" : " (" + why + ")"));
  };
  auto take = [&](const char* m) {
    auto it = std::find(rest.begin(), rest.end(), m);
    if (it == rest.end()) return false;
    rest.erase(it);
    return true;
  };
  auto operands = [&](std::size_t n, Ty ty) -> zelv::Result<bool> {
    for (std::size_t k = 0; k < n; ++k) {
      if (k && !c.eat(",")) return fail(line, "expected ',' in " + text);
      auto r = operand(c, in.o[k], line, ty);
      if (!r) return r;
    }
    in.nops = static_cast<std::uint8_t>(n);
    return true;
  };
  auto one_type = [&]() -> std::optional<Ty> {
    if (types.size() != 1) return std::nullopt;
    return types[0];
  };
  auto check_dst = [&](const Opnd& o) -> bool { return o.kind == Opnd::Reg || o.kind == Opnd::Sink; };
  auto done = [&]() -> zelv::Result<bool> {
    if (!rest.empty()) return unsupported("modifier ." + rest[0]);
    if (in.nops && !check_dst(in.o[0]) && in.op != Op::St && in.op != Op::Bar && in.op != Op::BarWarp &&
        in.op != Op::MovUnpack && in.op != Op::Mma && in.op != Op::Ld && in.op != Op::Membar && in.op != Op::Atom &&
        in.op != Op::Ldmatrix && in.op != Op::CpAsync)
      return fail(line, "destination of " + text + " is not a register");
    return true;
  };

  // ---- arithmetic -----------------------------------------------------------
  // f16 / bf16 arithmetic, one value or a pair (f16x2, bf16x2) a register:
  // .rn only; .ftz and .sat on f16 only; .relu on fma; .NaN on min / max
  auto half = [&](HalfOp kind, std::size_t n) -> zelv::Result<bool> {
    const bool bf = in.ty == Ty::BF16 || in.ty == Ty::BF16x2;
    in.op = Op::HArith;
    in.mode = kind;
    if (in.approx || in.cc_out || in.cc_in) return unsupported();
    if (kind <= kHFma ? (in.rnd != Rnd::None && in.rnd != Rnd::Rn) : in.rnd != Rnd::None) return unsupported();
    if (kind == kHFma && in.rnd != Rnd::Rn) return unsupported("fma needs .rn");
    if (take("relu")) {
      if (kind != kHFma || in.sat) return unsupported();
      in.flags |= kHalfRelu;
    }
    if (take("NaN")) {
      if (kind != kHMin && kind != kHMax) return unsupported();
      in.flags |= kHalfNaN;
    }
    if (bf && (in.ftz || in.sat)) return unsupported(".ftz and .sat are not bf16 modifiers");
    if (in.sat && kind > kHFma) return unsupported();
    auto r = operands(n, ty_bytes(in.ty) == 2 ? Ty::B16 : Ty::B32);
    if (!r) return r;
    return done();
  };
  auto is_half = [](Ty t) { return t == Ty::F16 || t == Ty::F16x2 || t == Ty::BF16 || t == Ty::BF16x2; };

  if (name == "add" || name == "sub" || name == "addc" || name == "subc") {
    auto t = one_type();
    if (!t) return unsupported();
    in.ty = *t;
    if (take("cc")) in.cc_out = true;
    in.cc_in = name == "addc" || name == "subc";
    if (is_half(*t)) return half(name == "sub" || name == "subc" ? kHSub : kHAdd, 3);
    if (ty_float(*t)) {
      if (in.cc_out || in.cc_in || in.approx) return unsupported();
      if (in.rnd != Rnd::None && in.rnd > Rnd::Rp) return unsupported();
      if (in.ftz && *t == Ty::F64) return unsupported(".ftz on f64");
      if (in.sat && *t == Ty::F64) return unsupported(".sat on f64");
      in.op = name == "add" ? Op::FAdd : Op::FSub;
    } else {
      if (in.rnd != Rnd::None || in.ftz || in.approx || *t == Ty::Pred || ty_bytes(*t) < 2) return unsupported();
      if (in.sat && *t != Ty::S32) return unsupported(".sat needs .s32");
      if ((in.cc_out || in.cc_in) && ty_bytes(*t) < 4) return unsupported();
      in.op = (name == "add" || name == "addc") ? Op::Add : Op::Sub;
    }
    auto r = operands(3, *t);
    if (!r) return r;
    return done();
  }
  if (name == "mul" || name == "mad" || name == "madc" || name == "fma") {
    auto t = one_type();
    if (!t) return unsupported();
    in.ty = *t;
    const bool three = name != "mul";
    if (is_half(*t)) {
      if (name == "mul") return half(kHMul, 3);
      if (name == "fma") return half(kHFma, 4);
      return unsupported();
    }
    if (ty_float(*t)) {
      if (name == "madc" || in.approx) return unsupported();
      if (in.rnd > Rnd::Rp) return unsupported();
      if ((name == "fma" || name == "mad") && in.rnd == Rnd::None) return unsupported("fma needs a rounding modifier");
      if (in.ftz && *t == Ty::F64) return unsupported(".ftz on f64");
      if (in.sat && *t == Ty::F64) return unsupported(".sat on f64");
      in.op = three ? Op::FFma : Op::FMul;
    } else {
      if (name == "fma" || in.rnd != Rnd::None || in.ftz || in.approx || ty_bytes(*t) < 2 || is_bits(*t)) return unsupported();
      if (take("cc")) in.cc_out = true;
      in.cc_in = name == "madc";
      if (in.sat && !(name != "mul" && *t == Ty::S32 && take("hi"))) return unsupported(".sat");
      if (in.sat) rest.push_back("hi"), in.sat = true;
      if (take("lo")) in.op = three ? Op::MadLo : Op::MulLo;
      else if (take("hi")) in.op = three ? Op::MadHi : Op::MulHi;
      else if (take("wide")) {
        if (ty_bytes(*t) == 8) return unsupported(".wide on 64-bit");
        in.op = three ? Op::MadWide : Op::MulWide;
      } else return unsupported("needs .lo, .hi or .wide");
      if ((in.cc_out || in.cc_in) && (in.op == Op::MadWide || ty_bytes(*t) < 4)) return unsupported();
    }
    auto r = operands(three ? 4 : 3, *t);
    if (!r) return r;
    if (in.op == Op::MulWide || in.op == Op::MadWide) {
      // the destination (and c) are twice the width
      in.ty2 = *t;
    }
    return done();
  }
  if (name == "div" || name == "rem") {
    auto t = one_type();
    if (!t) return unsupported();
    in.ty = *t;
    if (ty_float(*t)) {
      if (name == "rem" || (*t != Ty::F32 && *t != Ty::F64)) return unsupported();
      if (take("full")) { if (*t != Ty::F32 || in.rnd != Rnd::None) return unsupported(); in.approx = true; in.mode = 1; }
      if (in.approx && *t == Ty::F64) return unsupported(".approx on f64");
      if (!in.approx && (in.rnd == Rnd::None || in.rnd > Rnd::Rp)) return unsupported("needs a rounding modifier");
      if (in.ftz && *t == Ty::F64) return unsupported(".ftz on f64");
      in.op = Op::FDiv;
    } else {
      if (in.rnd != Rnd::None || in.ftz || in.approx || in.sat || is_bits(*t) || ty_bytes(*t) < 2) return unsupported();
      in.op = name == "div" ? Op::Div : Op::Rem;
    }
    auto r = operands(3, *t);
    if (!r) return r;
    return done();
  }
  if (name == "min" || name == "max") {
    auto t = one_type();
    if (!t) return unsupported();
    in.ty = *t;
    if (is_half(*t)) return half(name == "min" ? kHMin : kHMax, 3);
    if (ty_float(*t)) {
      if (take("NaN")) {
        if (*t != Ty::F32) return unsupported();
        in.flags |= kHalfNaN;
      }
      if (take("xorsign") || take("abs")) return unsupported();
      if (in.ftz && *t == Ty::F64) return unsupported();
      in.op = name == "min" ? Op::FMin : Op::FMax;
    } else {
      if (in.rnd != Rnd::None || in.ftz || in.sat || is_bits(*t) || ty_bytes(*t) < 2) return unsupported();
      in.op = name == "min" ? Op::Min : Op::Max;
    }
    auto r = operands(3, *t);
    if (!r) return r;
    return done();
  }
  if (name == "abs" || name == "neg") {
    auto t = one_type();
    if (!t) return unsupported();
    in.ty = *t;
    if (is_half(*t)) return half(name == "abs" ? kHAbs : kHNeg, 2);
    if (ty_float(*t)) {
      if (*t != Ty::F32 && *t != Ty::F64) return unsupported();
      if (in.ftz && *t == Ty::F64) return unsupported();
      in.op = name == "abs" ? Op::FAbs : Op::FNeg;
    } else {
      if (!ty_signed(*t) || ty_bytes(*t) < 2 || in.ftz || in.rnd != Rnd::None) return unsupported();
      in.op = name == "abs" ? Op::Abs : Op::Neg;
    }
    auto r = operands(2, *t);
    if (!r) return r;
    return done();
  }
  if (name == "and" || name == "or" || name == "xor" || name == "not" || name == "cnot") {
    auto t = one_type();
    if (!t || !(is_bits(*t) || *t == Ty::Pred) || *t == Ty::B8) return unsupported();
    if (name == "cnot" && *t == Ty::Pred) return unsupported();
    in.ty = *t;
    in.op = name == "and" ? Op::And : name == "or" ? Op::Or : name == "xor" ? Op::Xor : name == "not" ? Op::Not : Op::Cnot;
    auto r = operands((name == "not" || name == "cnot") ? 2 : 3, *t);
    if (!r) return r;
    return done();
  }
  if (name == "shl" || name == "shr") {
    auto t = one_type();
    if (!t || *t == Ty::Pred || ty_float(*t) || ty_bytes(*t) < 2) return unsupported();
    if (name == "shl" && !is_bits(*t)) return unsupported();
    in.ty = *t;
    in.op = name == "shl" ? Op::Shl : Op::Shr;
    auto r = operands(3, *t);
    if (!r) return r;
    return done();
  }
  if (name == "shf") {
    // funnel shift of the pair b:a (b the high word); mode bit 0: right, bit 1: clamp
    auto t = one_type();
    if (!t || *t != Ty::B32) return unsupported();
    const bool left = take("l"), right = !left && take("r");
    const bool wrap = take("wrap"), clamp = !wrap && take("clamp");
    if (!(left || right) || !(wrap || clamp)) return unsupported("shf takes .l or .r and .wrap or .clamp");
    in.ty = *t;
    in.op = Op::Shf;
    in.mode = static_cast<std::uint8_t>((right ? 1 : 0) | (clamp ? 2 : 0));
    auto r = operands(4, *t);
    if (!r) return r;
    return done();
  }
  if (name == "clz" || name == "popc" || name == "brev") {
    auto t = one_type();
    if (!t || (*t != Ty::B32 && *t != Ty::B64)) return unsupported();
    in.ty = *t;
    in.op = name == "clz" ? Op::Clz : name == "popc" ? Op::Popc : Op::Brev;
    auto r = operands(2, *t);
    if (!r) return r;
    return done();
  }
  if (name == "bfe" || name == "bfi") {
    auto t = one_type();
    if (!t) return unsupported();
    if (name == "bfe" && *t != Ty::U32 && *t != Ty::S32 && *t != Ty::U64 && *t != Ty::S64) return unsupported();
    if (name == "bfi" && *t != Ty::B32 && *t != Ty::B64) return unsupported();
    in.ty = *t;
    in.op = name == "bfe" ? Op::Bfe : Op::Bfi;
    auto r = operands(name == "bfe" ? 4 : 5, *t);
    if (!r) return r;
    return done();
  }
  if (name == "prmt") {
    auto t = one_type();
    if (!t || *t != Ty::B32) return unsupported();
    in.ty = *t;
    in.op = Op::Prmt;
    static const char* modes[] = {"f4e", "b4e", "rc8", "ecl", "ecr", "rc16"};
    for (int k = 0; k < 6; ++k)
      if (take(modes[k])) in.mode = static_cast<std::uint8_t>(k + 1);
    auto r = operands(4, *t);
    if (!r) return r;
    return done();
  }
  if (name == "dp4a" || name == "dp2a") {
    if (types.size() != 2) return unsupported();
    for (Ty t : types) if (t != Ty::U32 && t != Ty::S32) return unsupported();
    in.ty = types[0];
    in.ty2 = types[1];
    in.op = name == "dp4a" ? Op::Dp4a : Op::Dp2a;
    if (name == "dp2a") {
      if (take("lo")) in.mode = 0;
      else if (take("hi")) in.mode = 1;
      else return unsupported();
    }
    auto r = operands(4, Ty::U32);
    if (!r) return r;
    return done();
  }
  if (name == "lop3") {
    auto t = one_type();
    if (!t || *t != Ty::B32) return unsupported();
    in.ty = *t;
    in.op = Op::Lop3;
    auto r = operands(5, *t);
    if (!r) return r;
    if (in.o[4].kind != Opnd::Imm) return unsupported("the lookup table must be an immediate");
    return done();
  }
  if (name == "copysign") {
    auto t = one_type();
    if (!t || (*t != Ty::F32 && *t != Ty::F64)) return unsupported();
    in.ty = *t;
    in.op = Op::Copysign;
    auto r = operands(3, *t);
    if (!r) return r;
    return done();
  }
  if (name == "rcp" || name == "sqrt" || name == "rsqrt" || name == "ex2" || name == "lg2" || name == "sin" ||
      name == "cos" || name == "tanh") {
    auto t = one_type();
    if (!t || (*t != Ty::F32 && *t != Ty::F64)) return unsupported();
    in.ty = *t;
    if (name == "rcp" || name == "sqrt") {
      if (in.approx) {
        if (in.rnd != Rnd::None) return unsupported();
        if (*t == Ty::F64 && (name == "sqrt" || !in.ftz)) return unsupported();
      } else {
        if (in.rnd == Rnd::None || in.rnd > Rnd::Rp) return unsupported("needs a rounding modifier");
        if (in.ftz && *t == Ty::F64) return unsupported();
      }
      in.op = name == "rcp" ? Op::FRcp : Op::FSqrt;
    } else {
      if (!in.approx || in.rnd != Rnd::None) return unsupported();
      if (*t == Ty::F64 && name != "rsqrt") return unsupported();
      if (name == "rsqrt" && *t == Ty::F64 && in.ftz) return unsupported();
      if (name == "tanh" && in.ftz) return unsupported();
      in.op = name == "rsqrt" ? Op::FRsqrt : name == "ex2" ? Op::FEx2 : name == "lg2" ? Op::FLg2
            : name == "sin" ? Op::FSin : name == "cos" ? Op::FCos : Op::FTanh;
    }
    auto r = operands(2, *t);
    if (!r) return r;
    return done();
  }
  if (name == "testp") {
    static const char* modes[] = {"finite", "infinite", "number", "notanumber", "normal", "subnormal"};
    for (int k = 0; k < 6; ++k)
      if (take(modes[k])) in.mode = static_cast<std::uint8_t>(k + 1);
    auto t = one_type();
    if (!t || (*t != Ty::F32 && *t != Ty::F64) || !in.mode) return unsupported();
    in.ty = *t;
    in.op = Op::Testp;
    auto r = operands(2, *t);
    if (!r) return r;
    return done();
  }
  // ---- compare and select ------------------------------------------------------
  if (name == "setp" || name == "set") {
    if (rest.empty()) return unsupported();
    auto cm = cmp_of(rest[0]);
    if (!cm) return unsupported("compare ." + rest[0]);
    in.cmp = *cm;
    rest.erase(rest.begin());
    if (take("and")) in.bop = BoolOp::And;
    else if (take("or")) in.bop = BoolOp::Or;
    else if (take("xor")) in.bop = BoolOp::Xor;
    const bool set = name == "set";
    if (set ? types.size() != 2 : types.size() != 1) return unsupported();
    const Ty ct = set ? types[1] : types[0];
    if (ct == Ty::Pred || ct == Ty::B8 || ct == Ty::U8 || ct == Ty::S8) return unsupported();
    // f16 / bf16 compares: one value, or a pair whose halves give one result each
    const bool hf = is_half(ct), pair = ct == Ty::F16x2 || ct == Ty::BF16x2;
    const bool fl = ct == Ty::F32 || ct == Ty::F64 || hf;
    if (!fl && *cm >= Cmp::Equ) return unsupported("unordered compare on integers");
    if (fl && *cm >= Cmp::Lo && *cm <= Cmp::Hs) return unsupported();
    if (in.ftz && ct != Ty::F32 && ct != Ty::F16 && ct != Ty::F16x2) return unsupported();
    in.ty2 = ct;
    in.op = set ? Op::Set : Op::Setp;
    if (set) {
      in.ty = types[0];
      const Ty d = in.ty;
      const bool ok = !hf ? (d == Ty::U32 || d == Ty::S32 || d == Ty::F32 || d == Ty::B32)
                      : pair ? (d == Ty::U32 || d == Ty::S32 || (ct == Ty::F16x2 ? d == Ty::F16x2 : d == Ty::BF16x2))
                             : (d == Ty::U16 || d == Ty::S16 || d == Ty::U32 || d == Ty::S32 ||
                                (ct == Ty::F16 ? d == Ty::F16 : d == Ty::BF16));
      if (!ok) return unsupported();
      auto r = operand(c, in.o[0], line, hf ? Ty::B32 : in.ty);
      if (!r) return r;
    } else {
      in.ty = Ty::Pred;
      auto r = operand(c, in.o[0], line, Ty::Pred);
      if (!r) return r;
      if (c.eat("|")) {
        r = operand(c, in.o[1], line, Ty::Pred);
        if (!r) return r;
      } else if (pair) {
        return fail(line, text + " needs a predicate for each half (p|q)");
      }
    }
    for (int k = 2; k <= 3; ++k) {
      if (!c.eat(",")) return fail(line, "expected ',' in " + text);
      auto r = operand(c, in.o[k], line, hf ? (pair ? Ty::B32 : Ty::B16) : ct);
      if (!r) return r;
    }
    if (in.bop != BoolOp::None) {
      if (!c.eat(",")) return fail(line, "expected the predicate of " + text);
      auto r = operand(c, in.o[4], line, Ty::Pred);
      if (!r) return r;
    }
    in.nops = 5;
    return done();
  }
  if (name == "selp") {
    auto t = one_type();
    if (!t || *t == Ty::Pred || ty_bytes(*t) < 2 || *t == Ty::F16 || *t == Ty::BF16) return unsupported();
    in.ty = *t;
    in.op = Op::Selp;
    auto r = operands(3, *t);
    if (!r) return r;
    if (!c.eat(",")) return fail(line, "expected ',' in " + text);
    r = operand(c, in.o[3], line, Ty::Pred);
    if (!r) return r;
    in.nops = 4;
    return done();
  }
  if (name == "slct") {
    if (types.size() != 2 || (types[1] != Ty::S32 && types[1] != Ty::F32)) return unsupported();
    if (ty_bytes(types[0]) < 2 || types[0] == Ty::F16) return unsupported();
    in.ty = types[0];
    in.ty2 = types[1];
    in.op = Op::Slct;
    auto r = operands(3, in.ty);
    if (!r) return r;
    if (!c.eat(",")) return fail(line, "expected ',' in " + text);
    r = operand(c, in.o[3], line, in.ty2);
    if (!r) return r;
    in.nops = 4;
    return done();
  }
  // ---- moves and conversions -------------------------------------------------------
  if (name == "mov") {
    auto t = one_type();
    if (!t || *t == Ty::F16 || *t == Ty::BF16 || *t == Ty::F16x2 || *t == Ty::BF16x2) return unsupported();
    in.ty = *t;
    in.op = Op::Mov;
    auto r = operand(c, in.o[0], line, *t);
    if (!r) return r;
    if (!c.eat(",")) return fail(line, "expected ',' in " + text);
    r = operand(c, in.o[1], line, *t);
    if (!r) return r;
    in.nops = 2;
    if (in.o[0].kind == Opnd::Vec) {
      if (!is_bits(*t) || in.o[1].kind != Opnd::Reg) return unsupported();
      in.op = Op::MovUnpack;
    } else if (in.o[1].kind == Opnd::Vec) {
      if (!is_bits(*t)) return unsupported();
      in.op = Op::MovPack;
    }
    if (in.op != Op::Mov) {
      const Opnd& v = in.o[0].kind == Opnd::Vec ? in.o[0] : in.o[1];
      if (v.vec_n != 2 && v.vec_n != 4) return unsupported();
      const unsigned part = ty_bytes(*t) / v.vec_n;
      if (part < 1) return unsupported();
      in.mode = static_cast<std::uint8_t>(part);
    }
    return done();
  }
  if (name == "cvt") {
    if (types.size() != 2) return unsupported();
    in.ty = types[0];
    in.ty2 = types[1];
    in.op = Op::Cvt;
    if (in.ty == Ty::Pred || in.ty2 == Ty::Pred || is_bits(in.ty) || is_bits(in.ty2)) return unsupported();
    const bool fd = ty_float(in.ty), fs = ty_float(in.ty2);
    if (in.ty == Ty::F16x2 || in.ty == Ty::BF16x2) {
      if (in.ty2 != Ty::F32 || in.rnd != Rnd::Rn) return unsupported();
      if (take("relu")) in.mode = 1;
      in.op = Op::CvtPack;
      auto r = operands(3, Ty::F32);
      if (!r) return r;
      return done();
    }
    if (in.ty2 == Ty::F16x2 || in.ty2 == Ty::BF16x2) return unsupported();
    if (take("relu")) return unsupported();
    // rounding rules of the ISA
    if (fd && fs) {
      const unsigned bd = ty_bytes(in.ty), bs = ty_bytes(in.ty2);
      if (bd < bs || (bd == bs && in.ty != in.ty2)) {
        if (in.rnd == Rnd::None || in.rnd > Rnd::Rp) return unsupported("needs a float rounding modifier");
      } else if (bd == bs) {
        if (in.rnd != Rnd::None && in.rnd < Rnd::Rni) return unsupported();
      } else if (in.rnd != Rnd::None) {
        return unsupported("rounding on a widening conversion");
      }
    } else if (fd) {
      if (in.rnd == Rnd::None || in.rnd > Rnd::Rp) return unsupported("needs a float rounding modifier");
    } else if (fs) {
      if (in.rnd < Rnd::Rni) return unsupported("needs an integer rounding modifier");
    } else if (in.rnd != Rnd::None) {
      return unsupported();
    }
    if (in.ftz && !(in.ty == Ty::F32 || in.ty2 == Ty::F32)) return unsupported();
    auto r = operands(2, in.ty2);
    if (!r) return r;
    return done();
  }
  if (name == "cvta") {
    in.op = Op::Cvta;
    if (take("to")) in.to = true;
    if (take("global")) in.space = Space::Global;
    else if (take("shared")) in.space = Space::Shared;
    else if (take("local")) in.space = Space::Local;
    else if (take("param")) in.space = Space::ParamKernel;
    else if (take("const")) in.space = Space::Global;
    else return unsupported();
    auto t = one_type();
    if (!t || (*t != Ty::U64 && *t != Ty::U32 && *t != Ty::B64)) return unsupported();
    if (*t == Ty::U32) return unsupported("32-bit generic addresses");
    in.ty = *t;
    auto r = operands(2, *t);
    if (!r) return r;
    return done();
  }
  // ---- memory ------------------------------------------------------------------------
  if (name == "ld" || name == "st") {
    in.op = name == "ld" ? Op::Ld : Op::St;
    in.space = Space::Generic;
    if (take("global")) in.space = Space::Global;
    else if (take("shared")) in.space = Space::Shared;
    else if (take("local")) in.space = Space::Local;
    else if (take("param")) in.space = Space::ParamKernel;
    else if (take("const")) in.space = Space::Const;
    if (take("shared::cta")) in.space = Space::Shared;
    if (take("v2")) in.vec = 2;
    else if (take("v4")) in.vec = 4;
    take("nc"); take("volatile"); take("weak"); take("relaxed"); take("ca"); take("cg"); take("cs"); take("lu");
    take("cv"); take("wb"); take("wt"); take("L1::no_allocate");
    // .const variables live in device memory like .global ones (read-only
    // for kernels): their addresses are global addresses
    if (in.space == Space::Const) {
      if (in.op == Op::St) return unsupported("stores to the constant space");
      in.space = Space::Global;
    }
    auto t = one_type();
    if (!t || *t == Ty::Pred || *t == Ty::F16 || *t == Ty::BF16 || *t == Ty::F16x2 || *t == Ty::BF16x2) return unsupported();
    in.ty = *t;
    Opnd& data = in.op == Op::Ld ? in.o[0] : in.o[1];
    Opnd& addr = in.op == Op::Ld ? in.o[1] : in.o[0];
    if (in.op == Op::Ld) {
      auto r = operand(c, data, line, *t);
      if (!r) return r;
      if (!c.eat(",")) return fail(line, "expected ',' in " + text);
      r = address(c, addr, in.space, line);
      if (!r) return r;
    } else {
      auto r = address(c, addr, in.space, line);
      if (!r) return r;
      if (!c.eat(",")) return fail(line, "expected ',' in " + text);
      r = operand(c, data, line, *t);
      if (!r) return r;
    }
    in.nops = 2;
    if (in.vec > 1 ? (data.kind != Opnd::Vec || data.vec_n != in.vec) : (data.kind == Opnd::Vec))
      return fail(line, "vector operand does not match " + text);
    if (in.op == Op::Ld && data.kind != Opnd::Vec && data.kind != Opnd::Reg) return fail(line, "ld needs a register");
    if (in.op == Op::St && data.kind == Opnd::Sink) return fail(line, "st of '_'");
    return done();
  }
  if (name == "cp") {
    // cp.async.{ca,cg}.shared.global [dst], [src], cp-size{, src-size | ignore-src}{, cache-policy};
    // cp.async.commit_group; cp.async.wait_group N; cp.async.wait_all (mode 1, 2, 3)
    if (!take("async") || !types.empty()) return unsupported();
    in.op = Op::CpAsync;
    if (take("commit_group")) { in.mode = 1; return done(); }
    if (take("wait_all")) { in.mode = 3; return done(); }
    if (take("wait_group")) {
      in.mode = 2;
      auto r = operand(c, in.o[0], line, Ty::U32);
      if (!r) return r;
      if (in.o[0].kind != Opnd::Imm) return unsupported("the group count must be an immediate");
      return done();
    }
    const bool ca = take("ca"), cg = !ca && take("cg");
    if (!ca && !cg) return unsupported();
    if ((text.find(".shared.global") == std::string::npos && text.find(".shared::cta.global") == std::string::npos) ||
        !(take("shared") || take("shared::cta")) || !take("global"))
      return unsupported("copies global to shared only");
    take("L2::64B"); take("L2::128B"); take("L2::256B");
    const bool hint = take("L2::cache_hint");
    Space dst = Space::Shared, src = Space::Global;
    auto r = address(c, in.o[0], dst, line);
    if (!r) return r;
    if (!c.eat(",")) return fail(line, "expected ',' in " + text);
    r = address(c, in.o[1], src, line);
    if (!r) return r;
    if (!c.eat(",")) return fail(line, "expected ',' in " + text);
    const Tok& size = c.next();
    const auto n = parse_int(size.s);
    if (!n || (*n != 4 && *n != 8 && *n != 16)) return unsupported("copy size " + size.s);
    if (cg && *n != 16) return unsupported(".cg copies 16 bytes");
    in.vec = static_cast<std::uint8_t>(*n);
    in.space = Space::Global;  // the space the counters see it read
    in.nops = 2;
    if (c.eat(",")) {
      const bool policy_only = hint && c.peek(1).kind == Tok::End;
      if (!policy_only) {
        r = operand(c, in.o[2], line, Ty::U32);
        if (!r) return r;
        in.flags = in.o[2].kind == Opnd::Reg && in.o[2].width == 1 ? 2 : 1;  // ignore-src : src-size
        in.nops = 3;
        if (hint && !c.eat(",")) return fail(line, "expected the cache policy of " + text);
      }
      if (hint) {
        r = operand(c, in.o[3], line, Ty::B64);
        if (!r) return r;
        in.nops = 4;
      }
    }
    return done();
  }
  if (name == "ldmatrix") {
    // ldmatrix.sync.aligned.m8n8.{x1,x2,x4}{.trans}{.shared}.b16 r, [p]
    if (!take("sync") || !take("aligned") || !take("m8n8")) return unsupported();
    in.op = Op::Ldmatrix;
    in.vec = take("x1") ? 1 : take("x2") ? 2 : take("x4") ? 4 : 0;
    if (!in.vec) return unsupported("needs .x1, .x2 or .x4");
    if (take("trans")) in.mode = 1;
    in.space = Space::Generic;
    if (take("shared") || take("shared::cta")) in.space = Space::Shared;
    auto t = one_type();
    if (!t || *t != Ty::B16) return unsupported();
    in.ty = *t;
    auto r = operand(c, in.o[0], line, Ty::B32);
    if (!r) return r;
    if (!c.eat(",")) return fail(line, "expected ',' in " + text);
    r = address(c, in.o[1], in.space, line);
    if (!r) return r;
    in.nops = 2;
    const Opnd& d = in.o[0];
    if (!(d.kind == Opnd::Vec ? d.vec_n == in.vec : (d.kind == Opnd::Reg && in.vec == 1)))
      return fail(line, "ldmatrix needs " + std::to_string(in.vec) + " destination registers: " + text);
    if (d.kind == Opnd::Reg) {  // one register: as a vector of one
      in.o[0].kind = Opnd::Vec;
      in.o[0].vec_at = static_cast<std::uint32_t>(m_.vec_regs.size());
      in.o[0].vec_n = 1;
      m_.vec_regs.push_back(d.reg);
      m_.vec_widths.push_back(d.width);
    }
    return done();
  }
  if (name == "atom" || name == "red") {
    // atom{.sem}{.scope}{.space}.op.type d, [a], b{, c}; red without d
    const bool red = name == "red";
    in.op = Op::Atom;
    in.space = Space::Generic;
    if (take("global")) in.space = Space::Global;
    else if (take("shared") || take("shared::cta")) in.space = Space::Shared;
    // every access here is sequentially consistent: orders and scopes hold
    for (const char* q : {"relaxed", "acquire", "release", "acq_rel", "sc", "cta", "gpu", "sys"}) take(q);
    static const std::pair<const char*, AtomOp> ops[] = {
        {"add", kAtomAdd}, {"min", kAtomMin}, {"max", kAtomMax}, {"inc", kAtomInc}, {"dec", kAtomDec},
        {"and", kAtomAnd}, {"or", kAtomOr},   {"xor", kAtomXor}, {"exch", kAtomExch}, {"cas", kAtomCas}};
    bool found = false;
    for (const auto& [n, o] : ops)
      if (!found && take(n)) { in.mode = o; found = true; }
    auto t = one_type();
    if (!found || !t) return unsupported();
    in.ty = *t;
    const bool noftz = take("noftz");
    const bool half = *t == Ty::F16 || *t == Ty::F16x2 || *t == Ty::BF16 || *t == Ty::BF16x2;
    bool defined = false;
    switch (in.mode) {
      case kAtomAdd:
        defined = half ? noftz : (*t == Ty::U32 || *t == Ty::S32 || *t == Ty::U64 || *t == Ty::F32 || *t == Ty::F64);
        break;
      case kAtomMin: case kAtomMax:
        defined = *t == Ty::U32 || *t == Ty::S32 || *t == Ty::U64 || *t == Ty::S64;
        break;
      case kAtomInc: case kAtomDec: defined = *t == Ty::U32; break;
      case kAtomAnd: case kAtomOr: case kAtomXor: case kAtomExch: defined = *t == Ty::B32 || *t == Ty::B64; break;
      default: defined = *t == Ty::B16 || *t == Ty::B32 || *t == Ty::B64; break;  // cas
    }
    if (!defined || (noftz && !half) || (red && in.mode == kAtomCas) || in.rnd != Rnd::None || in.ftz || in.sat)
      return unsupported();
    const Ty vt = ty_bytes(*t) == 2 ? Ty::B16 : *t;
    std::size_t k = 0;
    if (red) {
      in.o[0].kind = Opnd::Sink;
    } else {
      auto r = operand(c, in.o[0], line, vt);
      if (!r) return r;
      if (!c.eat(",")) return fail(line, "expected ',' in " + text);
    }
    auto r = address(c, in.o[1], in.space, line);
    if (!r) return r;
    for (k = 2; k < (in.mode == kAtomCas ? 4u : 3u); ++k) {
      if (!c.eat(",")) return fail(line, "expected ',' in " + text);
      r = operand(c, in.o[k], line, vt);
      if (!r) return r;
    }
    in.nops = static_cast<std::uint8_t>(k);
    if (in.o[0].kind != Opnd::Reg && in.o[0].kind != Opnd::Sink) return fail(line, "destination of " + text + " is not a register");
    return done();
  }
  // ---- control --------------------------------------------------------------------------
  if (name == "bra") {
    if (!types.empty() || !rest.empty()) return unsupported();
    in.op = Op::Bra;
    const Tok& t = c.next();
    if (t.kind != Tok::Ident) return fail(line, "bra needs a label");
    branch_fix_.emplace_back(static_cast<std::uint32_t>(m_.code.size()), t.s);
    return true;
  }
  if (name == "trap") {
    if (!types.empty() || !rest.empty()) return unsupported();
    in.op = Op::Trap;
    return true;
  }
  if (name == "ret" || name == "exit") {
    if (!types.empty() || !rest.empty()) return unsupported();
    in.op = name == "ret" ? Op::Ret : Op::Exit;
    return true;
  }
  if (name == "call") {
    if (!types.empty() || !rest.empty()) return unsupported();
    in.op = Op::Call;
    CallSite cs;
    std::vector<std::string> rets, args;
    auto list = [&](std::vector<std::string>& out) -> zelv::Result<bool> {
      if (!c.eat("(")) return fail(line, "expected '(' in call");
      while (!c.done() && !c.is(")")) {
        out.push_back(c.next().s);
        if (!c.eat(",")) break;
      }
      if (!c.eat(")")) return fail(line, "expected ')' in call");
      return true;
    };
    if (c.is("(")) {
      auto r = list(rets);
      if (!r) return r;
      if (!c.eat(",")) return fail(line, "expected ',' in call");
    }
    const Tok& f = c.next();
    if (f.kind != Tok::Ident || f.s[0] == '%') return unsupported("indirect calls");
    if (c.eat(",")) {
      auto r = list(args);
      if (!r) return r;
    }
    if (c.eat(",")) return unsupported("call prototypes");
    auto slot = [&](const std::string& n, ParamSlot& out) -> zelv::Result<bool> {
      const Sym* s = lookup(n);
      if (!s || s->kind != SymKind::LocalParam) return fail(line, "call argument " + n + " is not a .param");
      out = {static_cast<std::uint32_t>(s->offset), s->size};
      return true;
    };
    for (auto& n : rets) { ParamSlot p; auto r = slot(n, p); if (!r) return r; cs.rets.push_back(p); }
    for (auto& n : args) { ParamSlot p; auto r = slot(n, p); if (!r) return r; cs.args.push_back(p); }
    in.target = static_cast<std::uint32_t>(m_.calls.size());
    call_fix_.emplace_back(in.target, f.s);
    m_.calls.push_back(std::move(cs));
    return true;
  }
  if (name == "bar" || name == "barrier") {
    // bar.sync / bar.cta.sync / barrier.sync(.aligned) / bar.warp.sync
    if (take("warp")) {
      if (!take("sync") || !types.empty()) return unsupported();
      in.op = Op::BarWarp;
      auto r = operands(1, Ty::B32);
      if (!r) return r;
      return done();
    }
    take("cta");
    const bool aligned = take("aligned");
    if (!take("sync")) {
      if (take("arrive") || take("red")) return unsupported();
      return unsupported();
    }
    (void)aligned;
    if (!types.empty()) return unsupported();
    in.op = Op::Bar;
    auto r = operand(c, in.o[0], line, Ty::B32);
    if (!r) return r;
    in.nops = 1;
    if (c.eat(",")) {
      r = operand(c, in.o[1], line, Ty::B32);
      if (!r) return r;
      in.nops = 2;
    }
    return done();
  }
  if (name == "membar" || name == "fence") {
    take("cta"); take("gl"); take("sys"); take("gpu"); take("sc"); take("acq_rel");
    in.op = Op::Membar;
    return done();
  }
  if (name == "shfl") {
    if (!take("sync")) return unsupported("shfl without .sync");
    if (take("up")) in.mode = 0;
    else if (take("down")) in.mode = 1;
    else if (take("bfly")) in.mode = 2;
    else if (take("idx")) in.mode = 3;
    else return unsupported();
    auto t = one_type();
    if (!t || *t != Ty::B32) return unsupported();
    in.ty = *t;
    in.op = Op::Shfl;
    auto r = operand(c, in.o[0], line, *t);
    if (!r) return r;
    if (c.eat("|")) {
      r = operand(c, in.o[1], line, Ty::Pred);
      if (!r) return r;
    }
    for (int k = 2; k <= 5; ++k) {
      if (!c.eat(",")) return fail(line, "expected ',' in " + text);
      r = operand(c, in.o[k], line, Ty::B32);
      if (!r) return r;
    }
    in.nops = 6;
    return done();
  }
  if (name == "vote") {
    if (!take("sync")) return unsupported("vote without .sync");
    if (take("all")) in.mode = 0;
    else if (take("any")) in.mode = 1;
    else if (in.uni) { in.mode = 2; in.uni = false; }
    else if (take("ballot")) in.mode = 3;
    else return unsupported();
    auto t = one_type();
    if (!t || (in.mode == 3 ? *t != Ty::B32 : *t != Ty::Pred)) return unsupported();
    in.ty = *t;
    in.op = Op::Vote;
    auto r = operands(3, Ty::B32);
    if (!r) return r;
    return done();
  }
  if (name == "match") {
    // match.any / match.all .sync .b32 / .b64 d[|p], a, membermask (mode 0 any, 1 all)
    if (!take("sync")) return unsupported("match without .sync");
    if (take("any")) in.mode = 0;
    else if (take("all")) in.mode = 1;
    else return unsupported();
    auto t = one_type();
    if (!t || (*t != Ty::B32 && *t != Ty::B64)) return unsupported();
    in.ty = *t;
    in.op = Op::Match;
    auto r = operand(c, in.o[0], line, Ty::B32);
    if (!r) return r;
    if (c.eat("|")) {
      if (in.mode == 0) return fail(line, "match.any takes no predicate destination");
      r = operand(c, in.o[1], line, Ty::Pred);
      if (!r) return r;
    }
    for (int k = 2; k <= 3; ++k) {
      if (!c.eat(",")) return fail(line, "expected ',' in " + text);
      r = operand(c, in.o[k], line, k == 2 ? *t : Ty::B32);
      if (!r) return r;
    }
    in.nops = 4;
    return done();
  }
  if (name == "redux") {
    // redux.sync .add / .min / .max on .u32 / .s32, .and / .or / .xor on .b32: d, a, membermask
    if (!take("sync")) return unsupported("redux without .sync");
    static constexpr std::pair<const char*, AtomOp> kOps[] = {{"add", kAtomAdd}, {"min", kAtomMin}, {"max", kAtomMax},
                                                              {"and", kAtomAnd}, {"or", kAtomOr},   {"xor", kAtomXor}};
    int which = -1;
    for (int k = 0; k < 6 && which < 0; ++k)
      if (take(kOps[k].first)) which = k;
    if (which < 0) return unsupported();
    in.mode = kOps[which].second;
    const bool bits = which >= 3;  // the bitwise operations take .b32
    auto t = one_type();
    if (!t || (bits ? *t != Ty::B32 : (*t != Ty::U32 && *t != Ty::S32))) return unsupported();
    in.ty = *t;
    in.op = Op::Redux;
    auto r = operands(3, *t);
    if (!r) return r;
    return done();
  }
  if (name == "activemask") {
    auto t = one_type();
    if (!t || *t != Ty::B32) return unsupported();
    in.op = Op::Vote;
    in.mode = 4;
    auto r = operands(1, Ty::B32);
    if (!r) return r;
    return done();
  }
  if (name == "mma") {
    // f16 / bf16 inputs with f32 accumulators (m16n8k16), or signed 8-bit
    // inputs with s32 accumulators (m16n8k16 and m16n8k32); mode: k
    if (!take("sync") || !take("aligned")) return unsupported();
    const bool k32 = take("m16n8k32");
    if ((!k32 && !take("m16n8k16")) || !take("row") || !take("col")) return unsupported();
    if (types.size() != 4 || types[1] != types[2] || types[0] != types[3]) return unsupported();
    const bool integer = types[0] == Ty::S32 && types[1] == Ty::S8;
    if (!integer && (k32 || types[0] != Ty::F32 || (types[1] != Ty::F16 && types[1] != Ty::BF16)))
      return unsupported();
    in.op = Op::Mma;
    in.ty = types[0];
    in.ty2 = types[1];
    in.mode = k32 ? 32 : 16;
    auto r = operands(4, in.ty);
    if (!r) return r;
    // registers of a, b: 8 or 16 values a thread (16-bit or 8-bit)
    const std::uint32_t ab = integer && !k32 ? 2 : 4;
    const std::uint32_t need[4] = {4, ab, ab / 2, 4};
    for (int k = 0; k < 4; ++k)
      if (in.o[k].kind != Opnd::Vec || in.o[k].vec_n != need[k]) return fail(line, "bad operands of " + text);
    return done();
  }
  return unsupported();
}

// Shared, local and global addresses that need the whole module.
zelv::Result<bool> Builder::finish(std::uint32_t line) {
  if (!version_seen_) return fail(line, "no .version directive");
  // .func bodies: registers after the largest kernel's, locals first in the area
  std::uint32_t slot = Special::Count + max_kernel_slots_;
  std::size_t local = 0;
  for (auto& f : m_.funcs) {
    if (f.is_entry || !f.has_body) continue;
    f.slot_base = slot;
    slot += f.slot_count;
    f.local_offset = local;
    local = align_up(local + f.local_bytes, 16);
  }
  if (slot > 2 * kMaxRegisters) return fail(line, "more registers in the module's .func bodies than supported");
  if (local > kMaxLocalBytes) return fail(line, "the .func bodies' .local memory is more than a thread may have");
  if (m_.param_area > kMaxLocalBytes) return fail(line, "the call parameters need more memory than a thread may have");
  m_.func_slots_end = slot;
  m_.func_local_bytes = local;
  m_.max_slots = slot;
  const std::size_t module_shared = align_up(m_.module_shared, 16);
  for (std::uint32_t fi = 0; fi < m_.funcs.size(); ++fi) {
    Function& f = m_.funcs[fi];
    if (!f.has_body) {
      continue;
    }
    const std::uint32_t reloc = f.is_entry ? 0 : f.slot_base - Special::Count;
    if (f.is_entry) {
      f.local_offset = local;
      f.info.static_shared = module_shared + f.own_shared;
      f.info.local_bytes = local + f.local_bytes;
    }
    const std::size_t own_base = module_shared;
    const std::size_t dyn_base = align_up(module_shared + f.own_shared, m_.extern_shared_align);
    auto fix_reg = [&](std::uint32_t& r) { if (r != kNoReg && r >= Special::Count) r += reloc; };
    for (std::uint32_t pc = f.entry_pc; pc < f.end_pc; ++pc) {
      Inst& in = m_.code[pc];
      if (in.guard != kNoReg) fix_reg(in.guard);
      for (Opnd& o : in.o) {
        if (o.kind == Opnd::Reg || o.kind == Opnd::Addr) fix_reg(o.reg);
        if (o.kind == Opnd::Vec && reloc)
          for (std::uint32_t k = 0; k < o.vec_n; ++k) fix_reg(m_.vec_regs[o.vec_at + k]);
        if (o.global_sym == -2) {
          const std::uint64_t v = o.imm;
          if (v >= (std::uint64_t{1} << 41) && v < (std::uint64_t{1} << 42)) {
            if (!f.is_entry) return fail(in.line, "dynamic shared memory used in a .func");
            o.imm = dyn_base + (v - (std::uint64_t{1} << 41));
          } else if (v >= (std::uint64_t{1} << 40) && v < (std::uint64_t{1} << 41)) {
            o.imm = own_base + (v - (std::uint64_t{1} << 40));
          }
          o.global_sym = -1;
        } else if (o.global_sym == -3) {
          o.imm += f.local_offset;
          o.global_sym = -1;
        } else if (o.global_sym == -4) {
          o.global_sym = -1;
        }
      }
    }
  }
  for (auto& [ci, callee] : call_fix_) {
    auto it = m_.func_index.find(callee);
    if (it == m_.func_index.end() || m_.funcs[it->second].is_entry) return fail(line, "call of unknown function " + callee);
    const Function& f = m_.funcs[it->second];
    if (!f.has_body) return fail(line, "call of " + callee + ", which has no body in this module");
    CallSite& cs = m_.calls[ci];
    cs.callee = it->second;
    if (cs.args.size() != f.formal.size() || cs.rets.size() != f.retvals.size())
      return fail(line, "call of " + callee + " with the wrong number of parameters");
  }
  // who calls whom: a kernel that calls needs the register slots of the .func bodies too
  for (auto& f : m_.funcs) {
    if (!f.has_body) continue;
    for (std::uint32_t pc = f.entry_pc; pc < f.end_pc; ++pc)
      if (m_.code[pc].op == Op::Call) f.callees.push_back(m_.calls[m_.code[pc].target].callee);
  }
  // a kernel lacks what any function it reaches lacks (calls are not recursive)
  for (auto& f : m_.funcs) {
    if (!f.is_entry || !f.has_body) continue;
    std::vector<std::uint32_t> todo(f.callees), seen;
    f.info.unsupported = f.unsupported;
    while (!todo.empty() && f.info.unsupported.empty()) {
      const std::uint32_t g = todo.back();
      todo.pop_back();
      if (std::find(seen.begin(), seen.end(), g) != seen.end()) continue;
      seen.push_back(g);
      const Function& callee = m_.funcs[g];
      if (!callee.unsupported.empty()) f.info.unsupported = callee.unsupported + " (in " + callee.name + ", which it calls)";
      todo.insert(todo.end(), callee.callees.begin(), callee.callees.end());
    }
    m_.infos_.push_back(f.info);
  }
  return true;
}

zelv::Result<bool> Builder::run(std::string_view src) {
  auto st = split(src);
  if (!st) return zelv::err(st.error());
  stmts_ = &*st;
  std::uint32_t last_line = 1;
  for (std::size_t i = 0; i < st->size(); ++i) {
    const Stmt& s = (*st)[i];
    last_line = s.line;
    if (s.kind == Stmt::Header) {
      auto r = function(i);
      if (!r) return r;
      continue;
    }
    if (s.kind == Stmt::Text) {
      auto r = module_stmt(s);
      if (!r) return r;
      continue;
    }
    return fail(s.line, s.kind == Stmt::Label ? "label outside a function" : "brace outside a function");
  }
  return finish(last_line);
}

}  // namespace
}  // namespace detail

zelv::Result<std::shared_ptr<Module>> parse(std::string_view ptx_text) {
  auto m = std::make_shared<detail::ModuleImpl>();
  detail::Builder b(*m);
  auto r = b.run(ptx_text);
  if (!r) return zelv::err(r.error());
  return std::shared_ptr<Module>(m);
}

}  // namespace zelv_cuda_emulator::ptx
