#include "core/json.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <simdjson.h>

namespace tilvane {

namespace {

namespace dom = simdjson::dom;

// The DOM builder of Json::parse, counting how deep the document nests. The
// parser itself is iterative; only what is built could later recurse.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  DepthLimitedBuilder(Json& result, std::size_t maxDepth, std::size_t nestedIn)
      : json_sax_dom_parser(result, true), maxDepth_(maxDepth), depth_(nestedIn) {}

  bool start_object(std::size_t elements) {
    enter();
    return json_sax_dom_parser::start_object(elements);
  }
  bool start_array(std::size_t elements) {
    enter();
    return json_sax_dom_parser::start_array(elements);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

 private:
  void enter() {
    if (++depth_ > maxDepth_)
      throw Json::parse_error::create(
          101, 0, "JSON nesting depth exceeds " + std::to_string(maxDepth_), nullptr);
  }

  std::size_t maxDepth_;
  std::size_t depth_;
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
      out.get_ref<Json::object_t&>().reserve(object.size());
      // A repeated key keeps its first place and takes the last value, as
      // the reference reading does.
      for (const dom::key_value_pair member : object)
        if (!convert(member.value, out[std::string(member.key)], depth, how)) return false;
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
