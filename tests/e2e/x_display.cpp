/*
 * Starts a private X server and other X programs as child processes, and asks a server about its
 * windows through Xlib. PrivateDisplay launches Xvfb, learns its display number over a pipe and
 * publishes the name, which the caller then hands to DisplayProgram, OwnWindow and the query
 * functions. Queries share nothing but the server: each opens its own connection for the length of
 * the call, while an OwnWindow keeps one for life. A PrivateDisplay has to outlive the objects
 * using its name, because its destructor ends the server.
 */
#include "e2e/x_display.hpp"

#if TALLOWBY_NATIVE_WINDOWS
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

// POSIX leaves this declaration to the program; both spawns below pass the environment on from it.
extern char** environ;

namespace tallowby::e2e {

namespace {

// One connection per question: the tests ask seldom, and a connection of their own never
// shares state with the program's.
struct Conn {
  // XOpenDisplay gives null when no server answers, so users of a Conn test `dpy` first. The error
  // handler belongs to the whole process and stays set after this Conn is gone; Xlib's default one
  // would exit the test program on the first error.
  explicit Conn(const std::string& display) : dpy(XOpenDisplay(display.c_str())) {
    // A window may go between two questions about it: that is an answer, not a fault.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  }
  // XCloseDisplay does not accept null, which is what a failed open leaves here.
  ~Conn() {
    if (dpy != nullptr) {
      XCloseDisplay(dpy);
    }
  }
  Display* dpy;
};

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME. An empty result means "no
// title", which collect_titled takes as the sign to look further down.
std::string title_of(Display* dpy, Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length 1024 counts 32-bit units, so up to 4096 bytes of title are read. A window without
  // the property still gives Success but leaves `data` null, hence both tests.
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) != 0 && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

}  // namespace

// `name_` is set only after a client has really connected, so every early return leaves it empty.
// `pid_` may still be positive then, and the destructor ends that server too.
PrivateDisplay::PrivateDisplay() {
  int fds[2];
  if (::pipe(fds) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read end goes first: it may be descriptor 3 itself.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // File actions run in the order they were added. If the pipe is 3 and 4, the child closes 3 and
  // then copies 4 onto 3, the descriptor that -displayfd names.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char prog[] = "/usr/bin/Xvfb";
  char a1[] = "-displayfd";
  char a2[] = "3";
  char a3[] = "-screen";
  char a4[] = "0";
  char a5[] = "1920x1080x24";
  char a6[] = "-nolisten";
  char a7[] = "tcp";
  // Without it the server starts again whenever its last client leaves, and refuses clients
  // meanwhile: between two programs, or right after the check below.
  char a8[] = "-noreset";
  char* argv[] = {prog, a1, a2, a3, a4, a5, a6, a7, a8, nullptr};
  // posix_spawn returns an error number and may leave the pid unspecified on failure; -1 keeps the
  // read loop and the destructor away from it.
  if (::posix_spawn(&pid_, prog, &actions, nullptr, argv, environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end had to be closed first: with it open, the read would never see end of
  // file if Xvfb exited without writing, and the constructor would hang.
  std::string number;
  char c = 0;
  // Xvfb writes its display number once it accepts clients.
  while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
    // The newline ends the number and is not kept: "99\n" gives "99", and the display name becomes
    // ":99".
    number.push_back(c);
  }
  ::close(fds[0]);
  // Nothing was read: the spawn failed, or the server ended before it had a display number.
  if (number.empty()) {
    return;
  }
  // The number comes a moment before the server takes clients: wait until one gets in.
  const std::string name = ":" + number;
  // A thousand tries with 10 ms between them give the server at least ten seconds; after that the
  // name stays empty.
  for (int tries = 0; tries < 1000; ++tries) {
    if (Display* dpy = XOpenDisplay(name.c_str())) {
      XCloseDisplay(dpy);
      name_ = name;
      return;
    }
    ::usleep(10000);
  }
}

// Takes a path, not a bare name: posix_spawn does not search PATH. The access check comes first
// because a failed exec may otherwise show only as a child that exits at once, and started() would
// be true.
DisplayProgram::DisplayProgram(const std::string& display, const std::string& program) {
  if (display.empty() || ::access(program.c_str(), X_OK) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text;
  // Drops an inherited DISPLAY so that the child sees exactly one: "DISPLAY=:0" goes and, for
  // example, "DISPLAY=:99" is added below. The eight characters compared include the "=", so
  // longer variable names stay.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) {
      env_text.emplace_back(*e);
    }
  }
  env_text.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since its growth would move the strings. It
  // must also live until the spawn returns.
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  if (::posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

// The guard matters: kill with -1 would signal every process the user may signal. waitpid reaps
// the child and blocks until it has really ended.
DisplayProgram::~DisplayProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Waits for the server's end as DisplayProgram does for its program. A connection still open at
// this point breaks, and Xlib's default answer to that is to exit the process.
PrivateDisplay::~PrivateDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

namespace {

// A titled window at or below `w`: a window manager's frame holds its client a level or two
// down, the client keeping the title.
void collect_titled(Display* dpy, Window root, Window w, int depth, std::vector<TopWindow>& out) {
  XWindowAttributes attrs;
  // The window went away after its parent was listed; it is skipped and the walk goes on.
  if (XGetWindowAttributes(dpy, w, &attrs) == 0) {
    return;
  }
  TopWindow t;
  t.id = w;
  t.title = title_of(dpy, w);
  // A titled window ends the descent, so titled children inside it are not listed as windows of
  // their own.
  if (!t.title.empty()) {
    Window child = 0;
    // The position in `attrs` is relative to the parent, which may be a frame; translating the
    // window's own 0,0 to the root gives its place on the screen.
    XTranslateCoordinates(dpy, w, root, 0, 0, &t.x, &t.y, &child);
    t.width = static_cast<unsigned>(attrs.width);
    t.height = static_cast<unsigned>(attrs.height);
    // IsViewable also needs every ancestor mapped, so a client inside a hidden frame counts as not
    // mapped.
    t.mapped = attrs.map_state == IsViewable;
    out.push_back(std::move(t));
    return;
  }
  if (depth == 0) {
    return;
  }
  Window r = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, w, &r, &parent, &children, &n) == 0) {
    return;
  }
  for (unsigned int i = 0; i < n; ++i) {
    collect_titled(dpy, root, children[i], depth - 1, out);
  }
  if (children != nullptr) {
    XFree(children);
  }
}

}  // namespace

std::vector<TopWindow> top_windows(const std::string& display) {
  std::vector<TopWindow> out;
  Conn c(display);
  if (c.dpy == nullptr) {
    return out;
  }
  Window root = DefaultRootWindow(c.dpy), parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(c.dpy, root, &root, &parent, &children, &n) == 0) {
    return out;
  }
  // Depth 3 lets the search reach three levels below a child of the root: the calls run with 3, 2,
  // 1 and 0, and the last still checks the title but goes no deeper.
  for (unsigned int i = 0; i < n; ++i) {
    collect_titled(c.dpy, root, children[i], 3, out);
  }
  if (children != nullptr) {
    XFree(children);
  }
  return out;
}

std::optional<TopWindow> find_window(const std::string& display, const std::string& title) {
  std::optional<TopWindow> found;
  for (auto& w : top_windows(display)) {
    // A match is replaced only when it is unmapped and the new one is mapped: unmapped A, mapped
    // B, mapped C gives B.
    if (w.title == title && (!found || (w.mapped && !found->mapped))) {
      found = w;
    }
  }
  return found;
}

bool request_close(const std::string& display, unsigned long window) {
  Conn c(display);
  if (c.dpy == nullptr) {
    return false;
  }
  XEvent ev;
  // Clears the whole union, so that the fields not set below go out as zero.
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(c.dpy, "WM_PROTOCOLS", False);
  // Format 32 says that the data is read as the longs in data.l.
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(c.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. The result says
  // only that the event could be sent, not that the window closed.
  const bool sent = XSendEvent(c.dpy, window, False, NoEventMask, &ev) != 0;
  // Pushes the request out and waits until the server has handled it, before Conn closes the
  // connection.
  XSync(c.dpy, False);
  return sent;
}

unsigned long focused_window(const std::string& display) {
  Conn c(display);
  if (c.dpy == nullptr) {
    return 0;
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(c.dpy, &focus, &revert);
  // PointerRoot means that focus follows the pointer, not a window id; None is already 0.
  return focus == PointerRoot ? 0 : focus;
}

bool shows_content(const std::string& display, unsigned long window) {
  Conn c(display);
  XWindowAttributes attrs;
  if (c.dpy == nullptr || XGetWindowAttributes(c.dpy, window, &attrs) == 0 ||
      attrs.map_state != IsViewable) {
    return false;
  }
  // The server refuses a window that is not viewable or reaches past the screen edge; the latter
  // gives a null image and so false.
  XImage* image = XGetImage(c.dpy, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (image == nullptr) {
    return false;
  }
  std::vector<unsigned long> colours;
  // Looks at every seventh pixel both ways and stops at the third colour. A 300 x 200 window has
  // at most 43 x 29 = 1247 samples; a detail falling between them is not seen.
  for (int y = 0; y < attrs.height && colours.size() < 3; y += 7) {
    for (int x = 0; x < attrs.width && colours.size() < 3; x += 7) {
      const unsigned long px = XGetPixel(image, x, y);
      if (std::find(colours.begin(), colours.end(), px) == colours.end()) {
        colours.push_back(px);
      }
    }
  }
  XDestroyImage(image);
  return colours.size() >= 3;
}

unsigned long transient_for(const std::string& display, unsigned long window) {
  Conn c(display);
  Window owner = 0;
  if (c.dpy == nullptr || XGetTransientForHint(c.dpy, window, &owner) == 0) {
    return 0;
  }
  return owner;
}

std::vector<unsigned long> screen_pixels(const std::string& display, int x, int y, unsigned width,
                                         unsigned height) {
  Conn c(display);
  std::vector<unsigned long> out;
  if (c.dpy == nullptr) {
    return out;
  }
  XImage* image =
      XGetImage(c.dpy, DefaultRootWindow(c.dpy), x, y, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) {
    return out;
  }
  // The cast comes before the product, which could overflow in 32 bits. The pixel at col,row lands
  // at index row * width + col.
  out.reserve(static_cast<std::size_t>(width) * height);
  for (unsigned row = 0; row < height; ++row) {
    for (unsigned col = 0; col < width; ++col) {
      // Keeps the low 24 bits, so a value such as 0xff336699 compares equal to 0x336699.
      out.push_back(XGetPixel(image, static_cast<int>(col), static_cast<int>(row)) & 0xffffffUL);
    }
  }
  XDestroyImage(image);
  return out;
}

OwnWindow::OwnWindow(const std::string& display, const std::string& title)
    : OwnWindow(display, title, 100, 100, 300, 200, 0xffffffUL) {}

OwnWindow::OwnWindow(const std::string& display, const std::string& title, int x, int y,
                     unsigned width, unsigned height, unsigned long colour) {
  // The connection stays open as long as the object, because the server destroys a client's
  // windows when its connection closes.
  Display* dpy = XOpenDisplay(display.c_str());
  dpy_ = dpy;
  if (dpy == nullptr) {
    return;
  }
  // The server paints the background colour itself, so no event loop is needed to answer expose
  // events.
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, width, height, 0, 0, colour);
  XStoreName(dpy, w, title.c_str());
  XMapWindow(dpy, w);
  // Makes the server handle the creation before the id is given out, so that other connections can
  // already ask about it.
  XSync(dpy, False);
  id_ = w;
}

OwnWindow::~OwnWindow() {
  auto* dpy = static_cast<Display*>(dpy_);
  if (dpy != nullptr) {
    if (id_ != 0) {
      XDestroyWindow(dpy, id_);
    }
    XCloseDisplay(dpy);
  }
}

}  // namespace tallowby::e2e

#else  // no X in this build

namespace tallowby::e2e {
// Without X the member defaults stand: name() stays empty, started() is false and id() is 0, while
// the queries answer as if no display were found.
PrivateDisplay::PrivateDisplay() = default;
PrivateDisplay::~PrivateDisplay() = default;
DisplayProgram::DisplayProgram(const std::string&, const std::string&) {}
DisplayProgram::~DisplayProgram() = default;
std::vector<TopWindow> top_windows(const std::string&) { return {}; }
std::optional<TopWindow> find_window(const std::string&, const std::string&) { return {}; }
bool request_close(const std::string&, unsigned long) { return false; }
unsigned long focused_window(const std::string&) { return 0; }
unsigned long transient_for(const std::string&, unsigned long) { return 0; }
bool shows_content(const std::string&, unsigned long) { return false; }
std::vector<unsigned long> screen_pixels(const std::string&, int, int, unsigned, unsigned) {
  return {};
}
OwnWindow::OwnWindow(const std::string&, const std::string&) {}
OwnWindow::OwnWindow(const std::string&, const std::string&, int, int, unsigned, unsigned,
                     unsigned long) {}
OwnWindow::~OwnWindow() = default;
}  // namespace tallowby::e2e

#endif
