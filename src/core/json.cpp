#include "core/json.hpp"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <simdjson.h>

namespace tilvane {

namespace {

namespace dom = simdjson::dom;

// The members of an object being read. ordered_map finds a key by comparing
// it with every member, so reading an object of n members through it costs
// n^2 comparisons; past a few members a hashed index of the keys is used
// instead. As in nlohmann's own reading, a repeated key keeps its first place
// and takes the last value.
class ObjectMembers {
 public:
  explicit ObjectMembers(Json::object_t& members) : members_(&members) {}

  // The value to fill for `key`: a new member at the end, or the earlier
  // member's value when the key is repeated.
  Json& valueFor(std::string_view key) {
    if (slots_.empty()) {
      if (members_->size() < linearMembers) {
        for (auto& member : *members_)
          if (member.first == key) return member.second;
        return append(key);
      }
      rebuild(4 * linearMembers);
    }
    if (2 * (members_->size() + 1) > slots_.size()) rebuild(2 * slots_.size());
    const std::uint64_t hash = keyHash(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.member == 0) {
        slot = {members_->size() + 1, hash};
        return append(key);
      }
      if (slot.hash == hash) {
        auto& member = list()[slot.member - 1];
        if (member.first == key) return member.second;
      }
    }
  }

 private:
  static constexpr std::size_t linearMembers = 8;

  struct Slot {
    std::size_t member = 0;  // its place + 1; 0 for a free slot
    std::uint64_t hash = 0;
  };

  // The vector under the map: ordered_map's own emplace would search again.
  Json::object_t::Container& list() { return *members_; }

  Json& append(std::string_view key) { return list().emplace_back(std::string(key), Json()).second; }

  void rebuild(std::size_t size) {
    std::vector<Slot> slots(size);
    const std::size_t mask = size - 1;
    const auto place = [&](const Slot& slot) {
      std::size_t i = slot.hash & mask;
      while (slots[i].member != 0) i = (i + 1) & mask;
      slots[i] = slot;
    };
    if (slots_.empty()) {
      for (std::size_t m = 0; m < members_->size(); ++m)
        place(Slot{m + 1, keyHash(list()[m].first)});
    } else {
      for (const Slot& slot : slots_)
        if (slot.member != 0) place(slot);
    }
    slots_ = std::move(slots);
  }

  // SipHash-1-3 under a key drawn once per process: keys that a page chose to
  // collide in a fixed hash would make every lookup a linear search again.
  static std::uint64_t keyHash(std::string_view text) {
    static const std::array<std::uint64_t, 2> secret = drawSecret();
    return sipHash13(secret, text);
  }

  static std::array<std::uint64_t, 2> drawSecret() {
    std::array<std::uint64_t, 2> secret{};
    if (::getrandom(secret.data(), sizeof secret, 0) != static_cast<ssize_t>(sizeof secret)) {
      std::random_device device;
      for (auto& word : secret) word = (std::uint64_t{device()} << 32) | device();
    }
    return secret;
  }

  static std::uint64_t sipHash13(const std::array<std::uint64_t, 2>& k, std::string_view text) {
    std::uint64_t v0 = k[0] ^ 0x736f6d6570736575ULL, v1 = k[1] ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k[0] ^ 0x6c7967656e657261ULL, v3 = k[1] ^ 0x7465646279746573ULL;
    const auto round = [&] {
      v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
      v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
      v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
      v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    };
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t done = 0;
    for (; done + 8 <= n; done += 8) {
      std::uint64_t m;
      std::memcpy(&m, p + done, 8);  // little-endian hosts; the value only has to be stable
      v3 ^= m, round(), v0 ^= m;
    }
    std::uint64_t last = std::uint64_t{n & 0xff} << 56;
    for (std::size_t i = 0; done + i < n; ++i)
      last |= std::uint64_t{static_cast<unsigned char>(p[done + i])} << (8 * i);
    v3 ^= last, round(), v0 ^= last;
    v2 ^= 0xff;
    round(), round(), round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

  Json::object_t* members_;
  std::vector<Slot> slots_;
};

// The document builder of the reference reading: what nlohmann's own DOM
// builder does, with object members added through ObjectMembers, and the
// depth counted. The parser itself is iterative; only what is built could
// later recurse.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(Json& result, std::size_t maxDepth, std::size_t nestedIn)
      : root_(result), maxDepth_(maxDepth), depth_(nestedIn) {}

  bool null() { return put(nullptr), true; }
  bool boolean(bool value) { return put(value), true; }
  bool number_integer(Json::number_integer_t value) { return put(value), true; }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value), true; }
  bool number_float(Json::number_float_t value, const std::string&) { return put(value), true; }
  bool string(std::string& value) { return put(std::move(value)), true; }
  bool binary(Json::binary_t& value) { return put(std::move(value)), true; }

  bool start_object(std::size_t) {
    enter();
    Json& object = put(Json::value_t::object);
    open_.push_back({&object, ObjectMembers(object.get_ref<Json::object_t&>())});
    return true;
  }
  bool key(std::string& name) {
    member_ = &open_.back().members->valueFor(name);
    return true;
  }
  bool end_object() { return leave(), true; }
  bool start_array(std::size_t) {
    enter();
    open_.push_back({&put(Json::value_t::array), std::nullopt});
    return true;
  }
  bool end_array() { return leave(), true; }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  struct Open {
    Json* value;
    std::optional<ObjectMembers> members;  // for an object
  };

  template <class Value>
  Json& put(Value&& value) {
    if (open_.empty()) return root_ = Json(std::forward<Value>(value));
    if (!open_.back().members) {
      auto& items = open_.back().value->get_ref<Json::array_t&>();
      return items.emplace_back(std::forward<Value>(value));
    }
    return *member_ = Json(std::forward<Value>(value));
  }

  void enter() {
    if (++depth_ > maxDepth_)
      throw Json::parse_error::create(
          101, 0, "JSON nesting depth exceeds " + std::to_string(maxDepth_), nullptr);
  }
  void leave() {
    --depth_;
    open_.pop_back();
  }

  Json& root_;
  std::size_t maxDepth_;
  std::size_t depth_;
  std::vector<Open> open_;
  Json* member_ = nullptr;  // where the value after a key goes
};

void appendEscaped(std::string& out, std::string_view dumped) {
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

// The reference reading: every document, and every error message, is as
// nlohmann::json reads it.
Json parseReference(std::string_view text, std::size_t nestedIn) {
  Json result;
  DepthLimitedBuilder builder(result, tilvaneSettings.maxJsonDepth, nestedIn);
  Json::sax_parse(text, &builder);
  return result;
}

// simdjson's element as the reference reading would build it; false where
// the two might differ, and the reference reading then decides.
struct Conversion {
  std::size_t maxDepth;
  // "-0" is a signed integer there, "0" an unsigned one; simdjson's value
  // does not tell them apart.
  bool mayHoldMinusZero;
};

bool convert(dom::element element, Json& out, std::size_t depth, const Conversion& how) {
  switch (element.type()) {
    case dom::element_type::ARRAY: {
      if (++depth > how.maxDepth) return false;
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      const dom::array array(element);
      items.reserve(array.size());
      for (const dom::element item : array) {
        items.emplace_back();
        if (!convert(item, items.back(), depth, how)) return false;
      }
      return true;
    }
    case dom::element_type::OBJECT: {
      if (++depth > how.maxDepth) return false;
      out = Json::object();
      const dom::object object(element);
      auto& members = out.get_ref<Json::object_t&>();
      members.reserve(object.size());
      ObjectMembers adding(members);
      for (const dom::key_value_pair member : object)
        if (!convert(member.value, adding.valueFor(member.key), depth, how)) return false;
      return true;
    }
    case dom::element_type::INT64: {
      const std::int64_t n = int64_t(element);
      if (n == 0 && how.mayHoldMinusZero) return false;
      // Non-negative integers are unsigned in the reference reading.
      if (n >= 0)
        out = static_cast<std::uint64_t>(n);
      else
        out = n;
      return true;
    }
    case dom::element_type::UINT64:
      out = uint64_t(element);
      return true;
    case dom::element_type::DOUBLE: {
      const double d = double(element);
      // "-0" is an integer there, "-0.0" a double: the text would tell.
      if (d == 0 && std::signbit(d)) return false;
      out = d;
      return true;
    }
    case dom::element_type::STRING:
      out = std::string(std::string_view(element));
      return true;
    case dom::element_type::BOOL:
      out = bool(element);
      return true;
    case dom::element_type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

// Escapes of surrogates are where JSON readers disagree most; leave them to
// the reference reading.
bool escapesSurrogate(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1))
    if (at + 2 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D')) return true;
  return false;
}

// One parser per thread, reused while the documents stay small: a parser
// sized for a large one would hold its memory for the life of the thread.
constexpr std::size_t keptParserBytes = 1 << 20;

struct FastReader {
  dom::parser parser;
  std::unique_ptr<char[]> padded;  // the text with simdjson's padding
  std::size_t paddedSize = 0;
};

static_assert(jsonReadAhead >= simdjson::SIMDJSON_PADDING);

// simdjson picks its implementation through objects of its own that static
// destruction tears down, while threads the library does not join (handlers,
// an application's) may still be reading JSON. From the moment the process
// starts to exit, new readings go to the reference reader, and the exit
// waits for those already inside simdjson.
class FastReaderGate {
 public:
  static FastReaderGate& get() {
    static FastReaderGate* const gate = [] {
      auto* made = new FastReaderGate;  // never destroyed: used until the end
      // Built now, so that they are torn down only after closeAtExit has run.
      simdjson::get_active_implementation()->name();
      std::atexit(closeAtExit);
      return made;
    }();
    return *gate;
  }
  bool enter() {
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) return true;
    leave();
    return false;
  }
  void leave() { inside_.fetch_sub(1, std::memory_order_release); }

 private:
  static void closeAtExit() {
    FastReaderGate& gate = get();
    gate.closed_.store(true, std::memory_order_seq_cst);
    while (gate.inside_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  std::atomic<bool> closed_{false};
  std::atomic<int> inside_{0};
};

// Calls `use(root)` with simdjson's reading of `text`, of which `readable`
// bytes from text.data() may be read; false when simdjson refuses the text,
// when the process is exiting, or when `use` returns false.
template <class Use>
bool readFast(std::string_view text, std::size_t readable, Use&& use) {
  FastReaderGate& gate = FastReaderGate::get();
  if (!gate.enter()) return false;
  struct Leave {
    FastReaderGate& gate;
    ~Leave() { gate.leave(); }
  } leaving{gate};
  thread_local std::unique_ptr<FastReader> kept;
  std::unique_ptr<FastReader> reader = std::move(kept);
  if (!reader) reader = std::make_unique<FastReader>();
  const char* padded = text.data();
  if (readable < text.size() + simdjson::SIMDJSON_PADDING) {
    if (reader->paddedSize < text.size() + simdjson::SIMDJSON_PADDING) {
      reader->paddedSize = text.size() + simdjson::SIMDJSON_PADDING;
      reader->padded.reset(new char[reader->paddedSize]);
    }
    std::memcpy(reader->padded.get(), text.data(), text.size());
    std::memset(reader->padded.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    padded = reader->padded.get();
  }
  dom::element root;
  const bool used = !reader->parser.parse(padded, text.size(), false).get(root) && use(root);
  if (text.size() <= keptParserBytes) kept = std::move(reader);
  return used;
}

std::optional<Json> parseFast(std::string_view text, std::size_t readable, std::size_t nestedIn) {
  std::optional<Json> result;
  readFast(text, readable, [&](dom::element root) {
    result.emplace();
    const Conversion how{tilvaneSettings.maxJsonDepth, text.find("-0") != std::string_view::npos};
    if (convert(root, *result, nestedIn, how)) return true;
    result.reset();
    return false;
  });
  return result;
}

bool isScalar(dom::element_type type) {
  return type != dom::element_type::ARRAY && type != dom::element_type::OBJECT;
}

}  // namespace

// simdjson reads the document; whatever it refuses or might read otherwise
// goes to the reference reading, which then gives its own result or error.
Json parseJson(std::string_view text, std::size_t nestedIn) {
  if (!escapesSurrogate(text))
    if (std::optional<Json> fast = parseFast(text, text.size(), nestedIn)) return std::move(*fast);
  return parseReference(text, nestedIn);
}

Json parseJsonBody(const std::string& body) {
  if (!escapesSurrogate(body))
    if (std::optional<Json> fast = parseFast(body, body.capacity(), 0)) return std::move(*fast);
  return parseReference(body, 0);
}

bool readStringMessage(const std::string& body, StringMessage& out) {
  // Two levels deep: a limit below that makes the reference reading refuse it.
  if (tilvaneSettings.maxJsonDepth < 2 || escapesSurrogate(body)) return false;
  return readFast(body, body.capacity(), [&out](dom::element root) {
    if (root.type() != dom::element_type::OBJECT) return false;
    std::optional<std::string_view> request;
    std::optional<dom::array> data;
    for (const dom::key_value_pair member : dom::object(root)) {
      const dom::element_type type = member.value.type();
      if (member.key == "request") {
        // A repeated member is left to the general reading.
        if (request || type != dom::element_type::STRING) return false;
        request = std::string_view(member.value);
      } else if (member.key == "data") {
        if (data || type != dom::element_type::ARRAY) return false;
        data = dom::array(member.value);
      } else if (!isScalar(type)) {
        return false;
      }
    }
    if (!request || !data) return false;
    std::size_t count = 0;
    for (const dom::element item : *data) {
      if (item.type() != dom::element_type::STRING) return false;
      if (count < std::size(out.args)) out.args[count].assign(std::string_view(item));
      ++count;
    }
    out.request.assign(*request);
    out.argCount = count;
    return true;
  });
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned lowest;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, lowest = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, lowest = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, lowest = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

std::string jsStringLiteral(std::string_view text) {
  const std::string dumped =
      Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size() + 8);
  appendEscaped(out, dumped);
  return out;
}

std::string frontendCallScript(std::string_view functionName, std::string_view argsList) {
  std::string script = "window.ui.callFunction(";
  script += jsStringLiteral(functionName);
  script += ',';
  script += argsList;
  script += ");";
  return script;
}

std::string frontendCallMessage(std::string_view functionName, std::string_view argsList) {
  std::string message = "{\"function\":";
  message += jsStringLiteral(functionName);
  message += ",\"args\":[";
  message += argsList;
  message += "]}";
  return message;
}

}  // namespace tilvane
