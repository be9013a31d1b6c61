// Typing through the X server's XTEST extension. libX11 and libXtst are
// loaded when wedge runs, so vktl needs neither to start, and says so when
// they are missing.
#include <dlfcn.h>

#include <cstdlib>

#include "tools/vktl/wedge.h"

namespace vktl::cli::wedge {
namespace {

// The few Xlib and XTEST entry points used, by their documented C types.
struct Display;
using KeySym = unsigned long;
using KeyCode = unsigned char;
using XOpenDisplayFn = Display* (*)(const char*);
using XCloseDisplayFn = int (*)(Display*);
using XKeysymToKeycodeFn = KeyCode (*)(Display*, KeySym);
using XKeycodeToKeysymFn = KeySym (*)(Display*, KeyCode, int);
using XFlushFn = int (*)(Display*);
using XSyncFn = int (*)(Display*, int);
using XTestQueryExtensionFn = int (*)(Display*, int*, int*, int*, int*);
using XTestFakeKeyEventFn = int (*)(Display*, unsigned, int, unsigned long);

constexpr KeySym kReturn = 0xFF0D, kTab = 0xFF09, kShiftL = 0xFFE1;

class X11Typist : public Typist {
 public:
  bool load(std::string& why) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return fail(why, "DISPLAY is not set (no X session)");
    display_name_ = display;
    x11_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    xtst_ = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11_ || !xtst_) return fail(why, "libX11.so.6 or libXtst.so.6 is missing (apt-get install libx11-6 libxtst6)");
    if (!(sym(x11_, "XOpenDisplay", open_) && sym(x11_, "XCloseDisplay", close_) &&
          sym(x11_, "XKeysymToKeycode", to_code_) && sym(x11_, "XKeycodeToKeysym", to_sym_) &&
          sym(x11_, "XFlush", flush_) && sym(x11_, "XSync", sync_) && sym(xtst_, "XTestQueryExtension", query_) &&
          sym(xtst_, "XTestFakeKeyEvent", fake_)))
      return fail(why, "libX11 or libXtst lacks a function wedge needs");
    dpy_ = open_(display);
    if (!dpy_) return fail(why, "cannot open the X display " + display_name_);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!query_(dpy_, &event, &error, &major, &minor))
      return fail(why, "the X server on " + display_name_ + " has no XTEST extension");
    return true;
  }

  ~X11Typist() override {
    if (dpy_) close_(dpy_);
    if (xtst_) dlclose(xtst_);
    if (x11_) dlclose(x11_);
  }

  std::string name() const override { return "X11 (XTEST) on " + display_name_; }

  bool type(const std::string& text, std::string& why) override {
    const KeyCode shift = to_code_(dpy_, kShiftL);
    for (char c : text) {
      const KeySym ks = c == '\n' ? kReturn : c == '\t' ? kTab : static_cast<unsigned char>(c);
      if (c != '\n' && c != '\t' && (c < 0x20 || c > 0x7E)) return fail(why, "only printable ASCII, Enter and Tab can be typed");
      const KeyCode code = to_code_(dpy_, ks);
      if (!code) return fail(why, std::string("the keyboard map has no key for '") + c + "'");
      // A character on the key's shifted level needs Shift held.
      const bool shifted = to_sym_(dpy_, code, 0) != ks && to_sym_(dpy_, code, 1) == ks;
      if (shifted) fake_(dpy_, shift, 1, 0);
      fake_(dpy_, code, 1, 0);
      fake_(dpy_, code, 0, 0);
      if (shifted) fake_(dpy_, shift, 0, 0);
    }
    sync_(dpy_, 0);
    return true;
  }

 private:
  template <class F>
  static bool sym(void* lib, const char* name, F& into) {
    into = reinterpret_cast<F>(dlsym(lib, name));
    return into != nullptr;
  }
  static bool fail(std::string& why, const std::string& text) {
    why = text;
    return false;
  }

  void *x11_ = nullptr, *xtst_ = nullptr;
  Display* dpy_ = nullptr;
  std::string display_name_;
  XOpenDisplayFn open_ = nullptr;
  XCloseDisplayFn close_ = nullptr;
  XKeysymToKeycodeFn to_code_ = nullptr;
  XKeycodeToKeysymFn to_sym_ = nullptr;
  XFlushFn flush_ = nullptr;
  XSyncFn sync_ = nullptr;
  XTestQueryExtensionFn query_ = nullptr;
  XTestFakeKeyEventFn fake_ = nullptr;
};

}  // namespace

std::unique_ptr<Typist> x11_typist(std::string& why) {
  auto t = std::make_unique<X11Typist>();
  if (!t->load(why)) return nullptr;
  return t;
}

}  // namespace vktl::cli::wedge
