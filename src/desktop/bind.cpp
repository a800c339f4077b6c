#include "desktop/bind.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "core/globals.hpp"
#include "core/json.hpp"
#include "desktop/webview.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::bind {

const char* const guardScript =
    "if (window.external == undefined) {\n"
    "\twindow.external = {\n"
    "\t\tinvoke: function(x) {\n"
    "\t\t\tdocument.dispatchEvent(new CustomEvent('tilvane:invoke', {detail: String(x)}));\n"
    "\t\t}\n"
    "\t};\n"
    "}\n";

constinit std::string jsGtkWorkaround;

namespace {

const char* const bindingTemplate =
    "if (typeof $2 === 'undefined') {\n"
    "\t$2 = {};\n"
    "}\n"
    "$2.$1 = function(arg) {\n"
    "\twindow.external.invoke(\n"
    "    JSON.stringify(\n"
    "      {scope: \"$2\", name: \"$1\", args: JSON.stringify(arg)}\n"
    "    )\n"
    "  );\n"
    "};\n";

using FunctionTable = std::unordered_map<std::string, CallHook>;
using ScopeTable = std::unordered_map<std::string, FunctionTable>;

struct UserScriptDeleter {
  void operator()(WebKitUserScript* s) const noexcept { webkit_user_script_unref(s); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptDeleter>;

// One window's bindings, held by the window (webview.hpp: routeMessages)
// and let go of with it. GUI thread only.
struct Bindings {
  ScopeTable scopes;
  // The stubs as user scripts of the page, by "scope.name", so that every
  // document the top frame loads (a reload, a navigation within the app) has
  // them from its start.
  std::unordered_map<std::string, UserScriptPtr> stubs;
};

bool routeInvokeMessage(Webview w, const std::string& message) { return handleInvokeMessage(w, message); }

Bindings& bindingsOf(Webview w) {
  if (auto* b = static_cast<Bindings*>(webview::routerData(w))) return *b;
  auto* b = new Bindings;
  b->scopes.reserve(32);
  webview::routeMessages(w, routeInvokeMessage, b, [](void* p) { delete static_cast<Bindings*>(p); });
  return *b;
}

void installStub(Webview w, const std::string& scope, const std::string& name) {
  UserScriptPtr script(webkit_user_script_new(bindingScript(scope, name).c_str(),
                                              WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(w->content_manager, script.get());
  UserScriptPtr& slot = bindingsOf(w).stubs[scope + "." + name];
  if (slot) webkit_user_content_manager_remove_script(w->content_manager, slot.get());
  slot = std::move(script);
}

template <typename Map>
typename Map::mapped_type& entryWithRoom(Map& map, const typename Map::key_type& key) {
  auto [it, inserted] = map.try_emplace(key);
  if (inserted) it->second.reserve(32);
  return it->second;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Reads the JSON string literal at the start of `in` and moves past it.
// Only what JSON.stringify writes for text without escaped non-ASCII
// characters: any other literal is left to the JSON reader, which gives the
// same result or its own error.
bool readPlainString(std::string_view& in, std::string& out) {
  if (in.empty() || in.front() != '"') return false;
  out.clear();
  for (std::size_t i = 1; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      in.remove_prefix(i + 1);
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Control characters only; the rest is rare enough for the JSON reader.
        if (i + 4 >= in.size() || in.substr(i + 1, 2) != "00") return false;
        const auto hex = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1; };
        const int high = hex(in[i + 3]), low = hex(in[i + 4]);
        if (high < 0 || high > 1 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 4;
        break;
      }
      default: return false;
    }
  }
  return false;
}

bool skip(std::string_view& in, std::string_view token) {
  if (!in.starts_with(token)) return false;
  in.remove_prefix(token.size());
  return true;
}

// The message as the stubs send it, {"scope":"…","name":"…","args":"…"} from
// JSON.stringify, read without building a document: it is what nearly every
// message is. False for anything else, which takes the general reading.
bool readStubMessage(std::string_view in, std::string& scope, std::string& name, std::string& args) {
  if (!g_utf8_validate_len(in.data(), in.size(), nullptr)) return false;
  return skip(in, "{\"scope\":") && readPlainString(in, scope) && skip(in, ",\"name\":") &&
         readPlainString(in, name) && skip(in, ",\"args\":") && readPlainString(in, args) && skip(in, "}") &&
         in.empty();
}

// The argument as page script gave it: a JSON string, or null for "".
std::string argumentValue(const std::string& args) {
  std::string_view in = args;
  if (std::string value; readPlainString(in, value) && in.empty()) return value;
  const Json value = parseJson(args);
  return value.is_null() ? std::string() : value.get<std::string>();
}

std::string memberText(const Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end()) throw std::out_of_range(std::string("key not found: .") + key);
  return it->is_null() ? std::string() : it->get<std::string>();
}

struct Binding {
  BoundFunction p;
  Webview w;
  std::string name;
  std::string scope;
};

}  // namespace

void initModule() { jsGtkWorkaround = guardScript; }

std::string bindingScript(const std::string& scope, const std::string& name) {
  std::string script = bindingTemplate;
  replaceAll(script, "$1", name);
  replaceAll(script, "$2", scope);
  return script;
}

void bindProc(Webview w, const std::string& scope, const std::string& name, BoundFunction p) {
  auto env = std::make_shared<const Binding>(Binding{std::move(p), w, name, scope});

  CallHook hook = [env](const std::string& args) -> std::string {
    std::string value;
    try {
      value = argumentValue(args);
    } catch (const std::exception& e) {
      return std::string("parse args failed: ") + e.what();
    }
    env->p(value);
    return {};
  };
  entryWithRoom(bindingsOf(w).scopes, scope).insert_or_assign(name, std::move(hook));
  installStub(w, scope, name);

  // The document shown now started before the stub existed.
  webview::dispatch(w, [env] {
    applyGtkWorkaround(env->w);
    webview::evalScriptNoWait(env->w, bindingScript(env->scope, env->name));
  });
}

void applyGtkWorkaround(Webview w) {
  if (isBlank(jsGtkWorkaround)) return;
  webview::evalScriptNoWait(w, std::exchange(jsGtkWorkaround, std::string()));
}

bool hasBindings(Webview w) { return webview::routerData(w) != nullptr; }

bool handleInvokeMessage(Webview w, const std::string& message) {
  try {
    std::string scope, name, args;
    if (!readStubMessage(message, scope, name, args)) {
      const Json invoke = parseJson(message);
      if (!invoke.is_object())
        throw std::invalid_argument(std::string("invoke message must be a JSON object, not ") +
                                    invoke.type_name());
      scope = memberText(invoke, "scope");
      name = memberText(invoke, "name");
      args = memberText(invoke, "args");
    }

    const auto* bindings = static_cast<const Bindings*>(webview::routerData(w));
    if (!bindings) return false;
    const ScopeTable& scopes = bindings->scopes;
    const auto s = scopes.find(scope);
    if (s == scopes.end()) return false;
    const auto f = s->second.find(name);
    if (f == s->second.end()) return false;
    // A copy: the function may let go of the window, and with it this table.
    const CallHook hook = f->second;
    hook(args);
    return true;
  } catch (const std::exception& e) {
    webview::printLine(logPreview(e.what()));
  } catch (...) {
    webview::printLine("unknown error");
  }
  return false;
}

}  // namespace tilvane::bind
