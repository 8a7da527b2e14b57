// Models: BPE (ranked merges over characters, unk, byte fallback) and
// Unigram (best-scoring segmentation by Viterbi, unk, byte fallback).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <queue>

#include "tokenizer/components.hpp"
#include "tokenizer/text.hpp"

namespace zelv_tokenizer {
namespace {

// The hex digits are uppercase and padded to two, so byte 0x0A gives "<0x0A>". A vocabulary that
// spells its byte tokens otherwise gets no match and so no byte fallback. The text is six
// characters plus the terminator, which fits the buffer.
std::string byte_token(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

// A missing key and an explicit null both mean "not set". The contains test must come first,
// because operator[] on a const Json requires the key to exist.
std::optional<std::string> optional_string(const Json& obj, std::string_view key, std::string_view what) {
  if (!obj.contains(key) || obj[std::string(key)].is_null()) return std::nullopt;
  return string_field(obj, key, what);
}

// The constructor resolves each merge to ids, so tokenize compares ids and not strings. tokenize
// cuts a word into symbols, links them into a list, and merges neighbours in rank order until no
// candidate is left. It keeps its working state in locals and leaves the members unchanged.
class Bpe final : public Model {
 public:
  Bpe(const Json& obj) {
    const std::string what = "model BPE";
    const Json& vocab = field(obj, "vocab", what);
    if (!vocab.is_object()) throw LoadError(what + ": \"vocab\" must be an object");
    for (const auto& [token, id] : vocab.items()) {
      const std::uint32_t i = read_id(id, what);
      // The vocabulary must be complete before the merges are read, since they are looked up in
      // it. If two tokens share an id, both map to it, but tokens_ keeps only the last one visited
      // as its text.
      vocab_[token] = i;
      tokens_[i] = token;
    }
    unk_ = optional_string(obj, "unk_token", what);
    prefix_ = optional_string(obj, "continuing_subword_prefix", what).value_or("");
    suffix_ = optional_string(obj, "end_of_word_suffix", what).value_or("");
    fuse_unk_ = bool_field(obj, "fuse_unk", what, false);
    byte_fallback_ = bool_field(obj, "byte_fallback", what, false);
    ignore_merges_ = bool_field(obj, "ignore_merges", what, false);

    const Json& merges = field(obj, "merges", what);
    if (!merges.is_array()) throw LoadError(what + ": \"merges\" must be a list");
    std::uint32_t rank = 0;
    for (const auto& m : merges) {
      std::string a, b;
      if (m.is_string()) {
        const std::string s = m.get<std::string>();
        const auto space = s.find(' ');
        // Exactly one space is accepted: "a b" passes, while "ab" and "a b c" are refused. Tokens
        // that contain a space need the two-element array form.
        if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) {
          throw LoadError(what + ": merge \"" + s + "\" is not two tokens separated by a space");
        }
        a = s.substr(0, space);
        b = s.substr(space + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        throw LoadError(what + ": each merge must be \"a b\" or [\"a\", \"b\"]");
      }
      const auto ia = vocab_.find(a), ib = vocab_.find(b), iab = vocab_.find(a + b);
      if (ia == vocab_.end() || ib == vocab_.end() || iab == vocab_.end()) {
        throw LoadError(what + ": merge \"" + a + " " + b + "\" uses a token missing from the vocabulary");
      }
      // The rank is the position in the list, and a lower rank merges earlier. For a repeated pair
      // emplace keeps the first rank, yet rank still advances, so later merges keep their list
      // positions.
      merges_.emplace(key(ia->second, ib->second), std::pair{rank++, iab->second});
    }
  }

  const std::unordered_map<std::string, std::uint32_t>& vocab() const override { return vocab_; }

  zelv::Result<std::vector<Token>> tokenize(std::string_view word) const override {
    std::vector<Token> out;
    if (word.empty()) return out;
    // Despite its name, the flag only puts a whole-word lookup first. A word that is not a token
    // itself still goes through the merges below.
    if (ignore_merges_) {
      if (auto it = vocab_.find(std::string(word)); it != vocab_.end()) {
        out.push_back({it->second, it->first});
        return out;
      }
    }
    // Initial symbols, one per character (or per byte with byte fallback).
    struct Sym {
      std::uint32_t id;
      // Indexes into syms, with -1 at either end. They are filled in after all symbols exist,
      // because one character can add several symbols or none.
      int prev, next;
      bool alive;
    };
    std::vector<Sym> syms;
    // This is end() both when no unk token is configured and when the vocabulary lacks it. A
    // character without any match then adds no symbol.
    const auto unk = unk_ ? vocab_.find(*unk_) : vocab_.end();
    bool last_unk = false;
    std::size_t pos = 0;
    while (pos < word.size()) {
      const std::size_t begin = pos;
      next_code_point(word, pos);
      std::string s(word.substr(begin, pos - begin));
      // With prefix "##" and suffix "</w>", the word "abc" looks up "a", "##b" and "##c</w>". A
      // word of one character gets only the suffix.
      if (begin > 0) s.insert(0, prefix_);
      if (pos == word.size()) s += suffix_;
      auto it = vocab_.find(s);
      if (it != vocab_.end()) {
        syms.push_back({it->second, 0, 0, true});
        last_unk = false;
        continue;
      }
      if (byte_fallback_) {
        // The ids are collected apart from syms so that the fallback is all or nothing: if one
        // byte of a three-byte character has no token, none of its bytes is emitted and the unk
        // rule applies. The bytes come from the word itself, without prefix or suffix.
        std::vector<std::uint32_t> ids;
        for (std::size_t i = begin; i < pos; ++i) {
          auto b = vocab_.find(byte_token(static_cast<unsigned char>(word[i])));
          if (b == vocab_.end()) break;
          ids.push_back(b->second);
        }
        if (ids.size() == pos - begin) {
          for (auto id : ids) syms.push_back({id, 0, 0, true});
          last_unk = false;
          continue;
        }
      }
      if (unk != vocab_.end()) {
        // With fuse_unk, three unknown characters in a row give one unk symbol, otherwise three.
        // Any known character between them resets last_unk and starts a new run.
        if (!(fuse_unk_ && last_unk)) syms.push_back({unk->second, 0, 0, true});
        last_unk = true;
      }
    }
    const int n = static_cast<int>(syms.size());
    for (int i = 0; i < n; ++i) {
      syms[i].prev = i - 1;
      syms[i].next = i + 1 < n ? i + 1 : -1;
    }
    // Lowest rank first, leftmost among equal ranks.
    struct Cand {
      std::uint32_t rank;
      int left;
      // The ids as they were when the pair was queued. They let the merge loop recognise a
      // candidate whose symbols have changed since.
      std::uint32_t left_id, right_id;
      bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    // std::greater turns the queue into a min-heap, so top() is the lowest rank.
    std::priority_queue<Cand, std::vector<Cand>, std::greater<>> queue;
    // Queues the pair that starts at `left`, if a merge exists for it. An index of -1 or a last
    // symbol is ignored, so callers can pass l.prev unchecked.
    const auto offer = [&](int left) {
      if (left < 0 || syms[left].next < 0) return;
      const auto& l = syms[left];
      const auto& r = syms[l.next];
      if (auto m = merges_.find(key(l.id, r.id)); m != merges_.end()) {
        queue.push({m->second.first, left, l.id, r.id});
      }
    };
    for (int i = 0; i < n; ++i) offer(i);
    while (!queue.empty()) {
      const Cand c = queue.top();
      queue.pop();
      Sym& l = syms[c.left];
      // Merges do not remove old candidates from the queue, so outdated ones are dropped here.
      // With merges "a b" (rank 0) and "b c" (rank 1), the word "abc" first joins a and b in slot
      // 0 and kills slot 1. The queued "b c" then finds slot 1 dead and is skipped.
      if (!l.alive || l.next < 0 || l.id != c.left_id || syms[l.next].id != c.right_id) continue;
      Sym& r = syms[l.next];
      l.id = merges_.at(key(c.left_id, c.right_id)).second;
      // The merged symbol stays in the left slot and the right one is unlinked, never erased.
      // Indexes held by the queue therefore stay valid.
      r.alive = false;
      l.next = r.next;
      if (r.next >= 0) syms[r.next].prev = c.left;
      // Only the two pairs touching the merged symbol are new. They are offered after relinking,
      // so that offer sees the new neighbours.
      offer(l.prev);
      offer(c.left);
    }
    // Slots never move, so index order is text order. The text is that of the vocabulary token,
    // which means an unk symbol carries the unk token's text and not the characters it replaced.
    for (const Sym& s : syms) {
      if (s.alive) out.push_back({s.id, tokens_.at(s.id)});
    }
    return out;
  }

 private:
  // The left id fills the high 32 bits and the right id the low 32, so (1, 2) and (2, 1) stay
  // distinct.
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::unordered_map<std::uint32_t, std::string> tokens_;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges_;  // -> rank, result
  std::optional<std::string> unk_;
  std::string prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
};

// The constructor stores the pieces in a byte trie. tokenize walks it from each character boundary
// to find the best-scoring split, then hands stretches that no piece covers to unknown().
class Unigram final : public Model {
 public:
  Unigram(const Json& obj) {
    const std::string what = "model Unigram";
    const Json& vocab = field(obj, "vocab", what);
    if (!vocab.is_array()) throw LoadError(what + ": \"vocab\" must be a list");
    double min_score = std::numeric_limits<double>::infinity();
    for (const auto& entry : vocab) {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
        throw LoadError(what + ": each vocabulary entry must be [piece, score]");
      }
      const double score = entry[1].get<double>();
      // Minus infinity marks an unreached position in tokenize, and a NaN would defeat its
      // comparisons.
      if (!std::isfinite(score)) throw LoadError(what + ": scores must be finite");
      const auto id = static_cast<std::uint32_t>(pieces_.size());
      pieces_.push_back(entry[0].get<std::string>());
      scores_.push_back(score);
      // The id is the position in the list. A repeated piece still takes up an id, but lookups and
      // the trie keep the first one.
      if (vocab_.emplace(pieces_.back(), id).second) add_to_trie(pieces_.back(), id);
      min_score = std::min(min_score, score);
    }
    // An unknown character costs 10 more than the worst piece: with a lowest score of -12.5 it
    // scores -22.5.
    unk_score_ = (pieces_.empty() ? 0.0 : min_score) - 10.0;
    if (obj.contains("unk_id") && !obj["unk_id"].is_null()) {
      unk_id_ = read_id(obj["unk_id"], what);
      if (*unk_id_ >= pieces_.size()) throw LoadError(what + ": \"unk_id\" is outside the vocabulary");
    }
    byte_fallback_ = bool_field(obj, "byte_fallback", what, false);
  }

  const std::unordered_map<std::string, std::uint32_t>& vocab() const override { return vocab_; }

  zelv::Result<std::vector<Token>> tokenize(std::string_view word) const override {
    std::vector<Token> out;
    const std::size_t n = word.size();
    if (n == 0) return out;
    constexpr double kUnset = -std::numeric_limits<double>::infinity();
    constexpr std::int64_t kUnk = -1;
    // Indexed by byte offset: best[e] is the top score for the first e bytes, from[e] the start of
    // the last span on that path, and via[e] its piece id or kUnk.
    std::vector<double> best(n + 1, kUnset);
    std::vector<std::size_t> from(n + 1, 0);
    std::vector<std::int64_t> via(n + 1, kUnk);
    best[0] = 0;
    for (std::size_t pos = 0; pos < n;) {
      const std::size_t char_end = pos + code_point_length(static_cast<unsigned char>(word[pos]));
      if (best[pos] != kUnset) {
        bool single = false;
        // Every piece that starts here, shortest first, by walking the trie.
        std::uint32_t node = 0;
        for (std::size_t end = pos; end < n;) {
          const auto edge = edges_.find((std::uint64_t{node} << 8) | static_cast<unsigned char>(word[end]));
          if (edge == edges_.end()) break;
          node = edge->second;
          ++end;
          const std::int64_t id = node_piece_[node];
          if (id < 0) continue;
          if (end == char_end) single = true;
          const double cand = best[pos] + scores_[static_cast<std::size_t>(id)];
          // Example: with "a" -1, "b" -2 and "ab" -2.5, best[2] becomes -2.5 from position 0, and
          // "a" then "b" at -3 loses. On a tie the earlier start stays, which is the longer last
          // piece.
          if (best[end] == kUnset || cand > best[end]) {
            best[end] = cand;
            from[end] = pos;
            via[end] = id;
          }
        }
        // The unknown step is offered only where no piece covers exactly this character. Either
        // way char_end receives a score, so the next position can be reached.
        if (!single) {
          const double cand = best[pos] + unk_score_;
          if (best[char_end] == kUnset || cand > best[char_end]) {
            best[char_end] = cand;
            from[char_end] = pos;
            via[char_end] = kUnk;
          }
        }
      }
      pos = char_end;
    }
    // Walk back, then forward with each run of unknown characters fused.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t end = n; end > 0; end = from[end]) spans.emplace_back(from[end], end);
    std::reverse(spans.begin(), spans.end());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const std::int64_t id = via[spans[i].second];
      if (id != kUnk) {
        out.push_back({static_cast<std::uint32_t>(id), pieces_[static_cast<std::size_t>(id)]});
        continue;
      }
      // Adjacent unknown spans are joined before the call, so two unknown characters in a row give
      // one unk token, and the byte fallback is decided for the run as a whole.
      const std::size_t begin = spans[i].first;
      while (i + 1 < spans.size() && via[spans[i + 1].second] == kUnk) ++i;
      ZELV_CHECK(unknown(word.substr(begin, spans[i].second - begin), out));
    }
    return out;
  }

 private:
  // A new node's number is the current size of node_piece_, so each added edge must push exactly
  // one entry. "ab" creates nodes 1 and 2; "ac" then reuses 1 and adds 3.
  void add_to_trie(const std::string& piece, std::uint32_t id) {
    std::uint32_t node = 0;
    for (unsigned char c : piece) {
      const auto [edge, added] =
          edges_.emplace((std::uint64_t{node} << 8) | c, static_cast<std::uint32_t>(node_piece_.size()));
      if (added) node_piece_.push_back(-1);
      node = edge->second;
    }
    // An empty piece would mark the root, so it gets no trie entry, though it keeps its id.
    if (!piece.empty()) node_piece_[node] = id;
  }

  // Tries byte tokens first and uses them only if every byte has one; otherwise the whole text
  // becomes one unk token. That token keeps the source text, unlike in Bpe.
  zelv::Status unknown(std::string_view text, std::vector<Token>& out) const {
    if (byte_fallback_) {
      std::vector<Token> bytes;
      for (unsigned char c : text) {
        auto it = vocab_.find(byte_token(c));
        if (it == vocab_.end()) break;
        bytes.push_back({it->second, it->first});
      }
      if (bytes.size() == text.size()) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
      }
    }
    if (!unk_id_) return zelv::err("Unigram model has no unk_id for unknown text \"" + std::string(text) + "\"");
    out.push_back({*unk_id_, std::string(text)});
    return {};
  }

  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  std::unordered_map<std::string, std::uint32_t> vocab_;
  // Byte trie of the pieces: edges keyed by node << 8 | byte; the piece id
  // ending at each node, or -1.
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
  // Starts with the root, node 0, which add_to_trie relies on for its numbering.
  std::vector<std::int64_t> node_piece_{-1};
  double unk_score_ = -10.0;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
};

}  // namespace

std::unique_ptr<Model> make_model(const Json& obj) {
  // Older files leave out the type of a BPE model.
  const std::string type = obj.is_object() && !obj.contains("type") && obj.contains("merges") ? "BPE"
                                                                                           : type_of(obj, "model");
  if (type == "BPE") return std::make_unique<Bpe>(obj);
  if (type == "Unigram") return std::make_unique<Unigram>(obj);
  throw LoadError("unknown model type \"" + type + "\"");
}

}  // namespace zelv_tokenizer
