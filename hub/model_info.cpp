/*
 * Turns the Hub's JSON answer into a record with a fixed key order and fails at the first value of
 * the wrong kind. read_model_info() writes each key as null and then, when pick() finds a value
 * under an accepted name, replaces it with the converted one; plain kinds go through small readers
 * such as text or int32, and keys with rules of their own are handled inline. The order of these
 * statements is the order of the keys, because ordered_json keeps insertion order. sibling_names()
 * relies on the checks made while the record was built.
 */
#include "hub/model_info.hpp"

#include <cstdint>
#include <functional>
#include <limits>

namespace zelv_hub {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Check = std::function<zelv::Result<ojson>(const json&)>;

// `kind` has to read well after "is not": wrong("likes", "an integer") ends in "`likes` is not an
// integer".
zelv::Err<std::string> wrong(const std::string& key, const char* kind) {
  return zelv::err("the Hub's model information is not valid: `" + key + "` is not " + kind);
}

// json keeps object keys sorted, so nested keys come out in alphabetical order here, not in the
// order the Hub sent them.
ojson as_ordered(const json& v) { return ojson::parse(v.dump()); }

zelv::Result<ojson> text(const std::string& key, const json& v) {
  if (!v.is_string()) return wrong(key, "a text");
  return ojson(v.get<std::string>());
}
zelv::Result<ojson> boolean(const std::string& key, const json& v) {
  if (!v.is_boolean()) return wrong(key, "a boolean");
  return ojson(v.get<bool>());
}
zelv::Result<ojson> int32(const std::string& key, const json& v) {
  // True for signed and unsigned storage alike, but false for 3.0, which JSON parsing stores as a
  // float.
  if (!v.is_number_integer()) return wrong(key, "an integer");
  // The two storage forms are tested apart because an unsigned value above the int64 range could
  // turn negative if read as int64 and slip past the upper bound. 2147483647 passes, 2147483648
  // does not.
  if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 2147483647u
                             : (v.get<std::int64_t>() < -2147483648LL || v.get<std::int64_t>() > 2147483647LL))
    return wrong(key, "a 32-bit integer");
  return ojson(v.get<std::int64_t>());
}
zelv::Result<ojson> u64(const std::string& key, const json& v) {
  // The parser stores non-negative integers as unsigned, but a json value built in code may hold
  // one as signed; both are accepted, and -1 is refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    return wrong(key, "an unsigned integer");
  return ojson(v.get<std::uint64_t>());
}
zelv::Result<ojson> object(const std::string& key, const json& v) {
  if (!v.is_object()) return wrong(key, "an object");
  return as_ordered(v);
}
zelv::Result<ojson> texts(const std::string& key, const json& v) {
  if (!v.is_array()) return wrong(key, "a list of texts");
  // One element of another kind refuses the whole list; an empty list passes.
  for (const auto& t : v)
    if (!t.is_string()) return wrong(key, "a list of texts");
  return as_ordered(v);
}

// The value of the first present, non-null key among `names`.
const json* pick(const json& answer, std::initializer_list<const char*> names) {
  // The order of `names` is their priority, and a null counts as absent: with {"modelId",
  // "model_id"}, a null modelId falls through to model_id. The result points into `answer` and
  // must not outlive it.
  for (const char* n : names) {
    auto it = answer.find(n);
    if (it != answer.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// Builds one file entry. A missing rfilename is an error, while size, blob_id and lfs are set to
// null first, so they keep their place in the entry even when the Hub leaves them out.
zelv::Result<ojson> sibling(const json& v) {
  if (!v.is_object()) return wrong("siblings", "a list of files");
  ojson out;
  const json* name = pick(v, {"rfilename"});
  if (!name) return wrong("siblings", "a list of named files");
  ZELV_TRY(out["rfilename"], text("rfilename", *name));
  out["size"] = nullptr;
  if (const json* s = pick(v, {"size"})) {
    ZELV_TRY(out["size"], u64("size", *s));
  }
  out["blob_id"] = nullptr;
  if (const json* s = pick(v, {"blob_id", "blobId"})) {
    ZELV_TRY(out["blob_id"], text("blob_id", *s));
  }
  out["lfs"] = nullptr;
  if (const json* l = pick(v, {"lfs"})) {
    if (!l->is_object()) return wrong("lfs", "an object");
    ojson lfs;
    const json* size = pick(*l, {"size"});
    const json* sha = pick(*l, {"sha256"});
    const json* ptr = pick(*l, {"pointer_size", "pointerSize"});
    // An lfs object lacking one of its three fields is refused, not stored in part.
    if (!size || !sha || !ptr) return wrong("lfs", "complete");
    ZELV_TRY(lfs["size"], u64("size", *size));
    ZELV_TRY(lfs["sha256"], text("sha256", *sha));
    ZELV_TRY(lfs["pointer_size"], u64("pointer_size", *ptr));
    out["lfs"] = std::move(lfs);
  }
  return out;
}

}  // namespace

zelv::Result<ojson> read_model_info(const json& answer) {
  if (!answer.is_object()) return zelv::err(std::string("the Hub's model information is not a JSON object"));
  ojson out;
  auto put = [&](const char* key, std::initializer_list<const char*> names,
                 zelv::Result<ojson> (*read)(const std::string&, const json&)) -> zelv::Status {
    // Null goes in before the search, so an absent key still takes its place in the order. `key`
    // is also the name used in errors: a bad modelId is reported as `model_id`.
    out[key] = nullptr;
    if (const json* v = pick(answer, names)) {
      auto r = read(key, *v);
      if (!r) return zelv::err(r.error());
      out[key] = std::move(*r);
    }
    return {};
  };
  ZELV_CHECK(put("_id", {"_id"}, text));
  ZELV_CHECK(put("model_id", {"modelId", "model_id"}, text));
  // put() alone would accept a missing id and store null, so its presence is tested first.
  if (!pick(answer, {"id"})) return zelv::err(std::string("the Hub's model information has no `id`"));
  ZELV_CHECK(put("id", {"id"}, text));
  ZELV_CHECK(put("author", {"author"}, text));
  ZELV_CHECK(put("sha", {"sha"}, text));
  ZELV_CHECK(put("created_at", {"createdAt", "created_at"}, text));
  ZELV_CHECK(put("last_modified", {"lastModified", "last_modified"}, text));
  ZELV_CHECK(put("private", {"private"}, boolean));
  ZELV_CHECK(put("disabled", {"disabled"}, boolean));
  ZELV_CHECK(put("downloads", {"downloads"}, int32));
  ZELV_CHECK(put("downloads_all_time", {"downloadsAllTime", "downloads_all_time"}, int32));
  out["gated"] = nullptr;
  if (const json* g = pick(answer, {"gated"})) {
    // Only the boolean false is turned into text; true is refused, as is a text other than the
    // three listed.
    if (g->is_boolean() && !g->get<bool>()) out["gated"] = "false";
    else if (g->is_string() && (*g == "auto" || *g == "manual" || *g == "false")) out["gated"] = g->get<std::string>();
    else return wrong("gated", "\"auto\", \"manual\" or false");
  }
  ZELV_CHECK(put("gguf", {"gguf"}, object));
  out["inference"] = nullptr;
  if (const json* i = pick(answer, {"inference"})) {
    if (!i->is_string() || (*i != "cold" && *i != "warm" && *i != "frozen"))
      return wrong("inference", "\"cold\", \"warm\" or \"frozen\"");
    out["inference"] = i->get<std::string>();
  }
  ZELV_CHECK(put("likes", {"likes"}, int32));
  ZELV_CHECK(put("library_name", {"library_name"}, text));
  ZELV_CHECK(put("tags", {"tags"}, texts));
  ZELV_CHECK(put("pipeline_tag", {"pipeline_tag"}, text));
  ZELV_CHECK(put("mask_token", {"mask_token"}, text));
  // The card's content is not copied: a non-null value of whatever kind becomes {}.
  out["card_data"] = pick(answer, {"cardData", "card_data"}) ? ojson::object() : ojson(nullptr);
  out["widget_data"] = nullptr;
  // Kept as sent, with no check of its kind.
  if (const json* w = pick(answer, {"widgetData", "widget_data"})) out["widget_data"] = as_ordered(*w);
  ZELV_CHECK(put("model_index", {"model-index", "model_index"}, object));
  ZELV_CHECK(put("config", {"config"}, object));
  out["transformers_info"] = pick(answer, {"transformersInfo", "transformers_info"}) ? ojson::object() : ojson(nullptr);
  ZELV_CHECK(put("trending_score", {"trendingScore", "trending_score"}, int32));
  out["siblings"] = nullptr;
  if (const json* s = pick(answer, {"siblings"})) {
    if (!s->is_array()) return wrong("siblings", "a list");
    ojson list = ojson::array();
    for (const auto& e : *s) {
      auto one = sibling(e);
      // One bad entry fails the whole answer, so a stored list has no gaps.
      if (!one) return zelv::err(one.error());
      list.push_back(std::move(*one));
    }
    out["siblings"] = std::move(list);
  }
  ZELV_CHECK(put("spaces", {"spaces"}, texts));
  out["safetensors"] = nullptr;
  if (const json* st = pick(answer, {"safetensors"})) {
    // A value that is not an object leaves both pointers null and so meets the same error as a
    // missing field.
    const json* params = st->is_object() ? pick(*st, {"parameters"}) : nullptr;
    const json* total = st->is_object() ? pick(*st, {"total"}) : nullptr;
    if (!params || !params->is_object() || !total || !total->is_number_integer())
      return wrong("safetensors", "{parameters, total}");
    ojson s;
    s["parameters"] = as_ordered(*params);
    s["total"] = total->get<std::int64_t>();
    out["safetensors"] = std::move(s);
  }
  return out;
}

std::vector<std::string> sibling_names(const ojson& record) {
  std::vector<std::string> names;
  auto it = record.find("siblings");
  // Null siblings give an empty result, the same as an empty list.
  if (it == record.end() || !it->is_array()) return names;
  // at() throws when an entry has no rfilename. Records from read_model_info() always have one,
  // since sibling() refuses entries without it.
  for (const auto& s : *it) names.push_back(s.at("rfilename").get<std::string>());
  return names;
}

}  // namespace zelv_hub
