#include "core/json.hpp"

namespace tilvane {

namespace {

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

}  // namespace

Json parseJson(std::string_view text, std::size_t nestedIn) {
  Json result;
  DepthLimitedBuilder builder(result, tilvaneSettings.maxJsonDepth, nestedIn);
  Json::sax_parse(text, &builder);
  return result;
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
