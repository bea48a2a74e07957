#include "comfy/object_info.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/intervals.h"
#include "core/json_parse_error.h"
#include "http/json_request.h"
#include "http/transport_error.h"

namespace vantrel {

namespace {

// Deeper answers are refused rather than followed down.
constexpr std::size_t kMaxDepth = 512;

// Reads the answer event by event. Below the top level only the values of
// wanted classes are built; everything else is passed over as it streams by,
// which is what makes a lookup cheap against decoding the whole answer.
class ObjectInfoReader final : public nlohmann::json_sax<Json> {
 public:
  ObjectInfoReader(const std::set<std::string>& wanted, ObjectInfo& out) : wanted_(wanted), out_(out) {}

  const std::string& error() const { return error_; }

  bool null() override { return value(Json()); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  bool binary(binary_t& v) override { return value(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1) {
      building_ = wanted_.contains(name);
      if (building_) out_.definitions[name] = Json();  // placeholder, filled by the value
      out_.classes.insert(name);
      key_ = std::move(name);
    } else if (building_) {
      if (!frames_.empty() && frames_.back().recording) frames_.back().order.push_back(name);
      key_ = std::move(name);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = parseErrorMessage(e);
    return false;
  }

 private:
  // Places `v` where the next value goes; returns where it went.
  Json* place(Json v) {
    if (stack_.empty()) {
      Json& slot = out_.definitions[key_];
      slot = std::move(v);
      return &slot;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  bool value(Json v) {
    if (depth_ >= 1 && building_) place(std::move(v));
    return true;
  }

  bool open(Json container) {
    if (++depth_ > kMaxDepth) {
      error_ = "ComfyUI /object_info 嵌套过深";
      return false;
    }
    if (depth_ >= 2 && building_) {
      Frame frame;
      frame.array = container.is_array();
      if (frames_.empty() || !frames_.back().array) frame.key = key_;
      frame.recording = !frame.array && optionSection(frame.key);
      stack_.push_back(place(std::move(container)));
      frames_.push_back(std::move(frame));
    }
    return true;
  }

  bool close() {
    if (depth_ >= 2 && building_) {
      // The option holding the section is three containers up.
      if (frames_.back().recording) {
        Json& order = (*stack_[stack_.size() - 3])["input_order"];
        if (order.is_null()) order = Json::object();
        if (order.is_object()) order[frames_.back().key] = std::move(frames_.back().order);
      }
      frames_.pop_back();
      stack_.pop_back();
    }
    if (depth_ == 2) building_ = false;
    --depth_;
    return true;
  }

  // Whether an object opened under `key` now is a section ("required",
  // "optional") of the inputs of a dynamic input's option:
  // ...options[i].inputs.<key>. The tree keeps object keys sorted, but the
  // editor lays out an option's inputs in the order ComfyUI declares them,
  // so that order is kept beside them as the option's input_order, in the
  // form of the class's own.
  bool optionSection(const std::string& key) const {
    if (key != "required" && key != "optional") return false;
    size_t n = frames_.size();
    return n >= 3 && !frames_[n - 1].array && frames_[n - 1].key == "inputs" && !frames_[n - 2].array &&
           frames_[n - 3].array && frames_[n - 3].key == "options";
  }

  const std::set<std::string>& wanted_;
  ObjectInfo& out_;
  std::size_t depth_ = 0;
  bool building_ = false;
  std::string key_;
  std::vector<Json*> stack_;
  // Beside each built container: how it is reached, and the keys of an
  // option's input section in the order they came.
  struct Frame {
    bool array = false;
    std::string key;  // "" for an array element
    bool recording = false;
    std::vector<std::string> order;
  };
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

Result<ObjectInfo> parseObjectInfo(std::string_view text, const std::set<std::string>& wanted) {
  ObjectInfo info;
  ObjectInfoReader reader(wanted, info);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &reader);
  } catch (const Json::exception& e) {
    return fail(parseErrorMessage(e));
  }
  if (!ok) return fail(reader.error().empty() ? std::string("ComfyUI /object_info 无法解析") : reader.error());
  return info;
}

ObjectInfoCache::ObjectInfoCache(std::string comfy, http::Client& client, Now now)
    : client_(client), now_(now ? std::move(now) : Now(&std::chrono::steady_clock::now)) {
  while (comfy.ends_with('/')) comfy.pop_back();
  url_ = std::move(comfy) + "/object_info";
}

void ObjectInfoCache::noteUnreachable() {
  MutexLock lock(mu_);
  unreachable_ = true;
}

Result<std::shared_ptr<const Json>> ObjectInfoCache::lookup(const Context& ctx, const std::set<std::string>& classes) {
  std::shared_ptr<const std::string> text;
  std::set<std::string> wanted;
  {
    MutexLock lock(mu_);
    bool fresh = text_ && !unreachable_ && now_() - fetchedAt_ < intervals().objectInfoRefresh;
    bool complete = true;
    for (const std::string& name : classes) {
      if (!classes_.contains(name)) complete = false;
    }
    if (fresh && complete) {
      bool decoded = true;
      for (const std::string& name : classes) {
        if (!decoded_.contains(name) && classes_.contains(name)) decoded = false;
      }
      if (decoded) return definitions_;
      text = text_;
      wanted = decoded_;
    }
  }
  wanted.insert(classes.begin(), classes.end());

  auto started = now_();
  if (!text) {
    std::string body;
    if (auto st = requestTextContext(ctx, client_, url_, &body); !st) {
      MutexLock lock(mu_);
      unreachable_ = true;
      if (!http::peerUnreachable(st.error())) return std::unexpected(st.error());
      // ComfyUI is not running (restarting, say): the answer it gave last
      // still describes its nodes, and the next lookup asks again.
      if (!text_) {
        return fail(wrap("ComfyUI 没有运行，无法取得转换画布工作流所需的节点定义；请启动 ComfyUI 后重试",
                         *http::transportCause(st.error())));
      }
      text = text_;
      wanted.insert(decoded_.begin(), decoded_.end());
    } else {
      text = std::make_shared<const std::string>(std::move(body));
    }
  }
  auto info = parseObjectInfo(*text, wanted);
  if (!info) return std::unexpected(info.error());
  auto definitions = std::make_shared<const Json>(std::move(info->definitions));

  MutexLock lock(mu_);
  // A later fetch by another caller wins over this one.
  if (text != text_) {
    if (text_ && fetchedAt_ > started) return definitions;
    text_ = text;
    fetchedAt_ = started;
    unreachable_ = false;
  }
  classes_ = std::move(info->classes);
  decoded_ = std::move(wanted);
  definitions_ = definitions;
  return definitions;
}

}  // namespace vantrel
