// The few X calls the tests make; kept apart because Xlib's macros (None,
// Bool, Status) collide with GoogleTest's names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <string>

#include "xWindow.hpp"

namespace tilvane::test {

std::string windowXid(GtkWindow* window) {
  return std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window))));
}

void requestClose(GtkWindow* window) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, xid, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace tilvane::test
