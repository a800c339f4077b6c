// What the facade needs of the desktop renderer. Deliberately free of GTK.
// Three builds of it: in libtilvane.so the loader (src/desktopLoader.cpp),
// which opens the window's module on first use and forwards there; in the
// module and in programs that link the rooms, src/desktop/ itself; without
// TILVANE_DESKTOP, noDesktop.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace tilvane::desktop {

// Creates the module tables and the renderer instance (module initialisation).
// The loader's does nothing: the module initialises itself once loaded.
void initModule();

// Whether a window can be shown from this thread (GTK initialises: a display
// exists). Always false in a build without the desktop renderer, and when the
// window's module cannot be loaded.
bool uiAvailable();

// Creates the window (if none exists) showing `url` and binds tilvane.call
// and tilvane.alert. Returns false, creating nothing, when no window can be
// created; `run` is not read here.
bool runDesktop(const std::string& url, const std::string& title, std::int64_t width,
                std::int64_t height, bool resizable, bool debug, bool run);

// Runs the GUI loop until the window is closed or stopped.
void runWebview();
void waitForThreads();

// window.ui.callFunction(name, args) in the window, posted to the GUI thread.
void callFrontendJsEscapedWebview(const std::string& functionName, const std::string& argsString);

}  // namespace tilvane::desktop
