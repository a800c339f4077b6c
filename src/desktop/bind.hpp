// Native functions bound into a window's page: page script calls them as
// methods of a global scope object, with one string argument.
#pragma once

#include <functional>
#include <string>

#include "desktop/webview.hpp"

namespace tilvane::bind {

// Takes the argument text of one call, returns a text that nobody reads.
using CallHook = std::function<std::string(const std::string& args)>;
using BoundFunction = std::function<void(const std::string& value)>;

// The one-shot script that gives the first page window.external when it has
// none. Empty once it has run.
extern std::string jsGtkWorkaround;
extern const char* const guardScript;

// Creates the table of bound functions and the pending guard script.
void initModule();

// Binds `p` as `scope.name(arg)` in w's page. The table entry exists at once;
// the page-side stub is defined by a closure posted to the GUI thread.
void bindProc(Webview w, const std::string& scope, const std::string& name, BoundFunction p);

// Evaluates the pending guard script in w, if any, and clears it.
void applyGtkWorkaround(Webview w);

// The page-side stub for scope.name.
std::string bindingScript(const std::string& scope, const std::string& name);

bool hasBindings(Webview w);

// Decodes one invoke message {"scope","name","args"} and calls the bound
// function. Reports whether it was handled; prints the error of a message
// that could not be decoded.
bool handleInvokeMessage(Webview w, const std::string& message);

}  // namespace tilvane::bind
