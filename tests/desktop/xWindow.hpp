#pragma once

#include <gtk/gtk.h>

#include <string>

namespace tilvane::test {

// The X window id of a realised GTK window, as xdotool takes it.
std::string windowXid(GtkWindow* window);

// Sends the close request that a window manager sends for the title-bar button.
void requestClose(GtkWindow* window);

}  // namespace tilvane::test
