// What the desktop tests ask the X server about a window: its title, its place and
// size on the screen; and the close request a window manager's close box sends.
// Include it after every other header: Xlib's macros (None, Bool, Status) clash
// with them.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <ostream>
#include <string>

namespace e2e {

// The window's title (_NET_WM_NAME), empty when it has none.
inline std::string TitleOf(Display* dpy, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

struct Rect {
  int x, y, w, h;
  bool operator==(const Rect&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << r.w << " x " << r.h << " at " << r.x << "," << r.y;
}

// Place and size of a window's client area on the screen.
inline Rect Geometry(Display* dpy, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(dpy, w, &a);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

// Asks a window to close, as a window manager's close box does.
inline void AskToClose(Display* dpy, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &e);
  XFlush(dpy);
}

}  // namespace e2e
