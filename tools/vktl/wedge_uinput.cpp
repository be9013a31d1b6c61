// Typing through a virtual keyboard made with Linux's uinput: works under
// Wayland and on the console, where X11's XTEST does not reach. The keys are
// those of a US layout; the desktop's own layout maps them as it maps a
// real keyboard's.
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tools/vktl/wedge.h"

namespace vktl::cli::wedge {
namespace {

class UinputTypist : public Typist {
 public:
  explicit UinputTypist(int fd) : fd_(fd) {}
  ~UinputTypist() override {
    ioctl(fd_, UI_DEV_DESTROY);
    close(fd_);
  }
  std::string name() const override { return "uinput (a virtual keyboard)"; }

  bool type(const std::string& text, std::string& why) override {
    for (char c : text) {
      const auto s = us_stroke(c);
      if (!s) {
        why = "only printable ASCII, Enter and Tab can be typed";
        return false;
      }
      if ((s->shift && !key(KEY_LEFTSHIFT, 1)) || !key(s->key, 1) || !key(s->key, 0) ||
          (s->shift && !key(KEY_LEFTSHIFT, 0))) {
        why = std::string("writing to /dev/uinput: ") + std::strerror(errno);
        return false;
      }
    }
    return true;
  }

 private:
  bool emit(int type, int code, int value) {
    input_event e{};
    e.type = static_cast<__u16>(type);
    e.code = static_cast<__u16>(code);
    e.value = value;
    return write(fd_, &e, sizeof e) == static_cast<ssize_t>(sizeof e);
  }
  bool key(int code, int value) {
    const bool ok = emit(EV_KEY, code, value) && emit(EV_SYN, SYN_REPORT, 0);
    // Readers of the device see each stroke as its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ok;
  }
  int fd_;
};

constexpr char kRow1[] = "1234567890";
constexpr int kRow1Keys[] = {KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0};
constexpr char kShifted1[] = "!@#$%^&*()";
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
constexpr int kLetterKeys[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
                               KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
struct Punct {
  char plain, shifted;
  int key;
};
constexpr Punct kPunct[] = {{'-', '_', KEY_MINUS},     {'=', '+', KEY_EQUAL},      {'[', '{', KEY_LEFTBRACE},
                            {']', '}', KEY_RIGHTBRACE}, {';', ':', KEY_SEMICOLON},  {'\'', '"', KEY_APOSTROPHE},
                            {'`', '~', KEY_GRAVE},     {'\\', '|', KEY_BACKSLASH}, {',', '<', KEY_COMMA},
                            {'.', '>', KEY_DOT},       {'/', '?', KEY_SLASH}};

}  // namespace

std::optional<Stroke> us_stroke(char c) {
  if (c == '\n') return Stroke{KEY_ENTER, false};
  if (c == '\t') return Stroke{KEY_TAB, false};
  if (c == ' ') return Stroke{KEY_SPACE, false};
  for (int i = 0; i < 10; ++i) {
    if (c == kRow1[i]) return Stroke{kRow1Keys[i], false};
    if (c == kShifted1[i]) return Stroke{kRow1Keys[i], true};
  }
  for (int i = 0; i < 26; ++i) {
    if (c == kLetters[i]) return Stroke{kLetterKeys[i], false};
    if (c == kLetters[i] - 'a' + 'A') return Stroke{kLetterKeys[i], true};
  }
  for (const Punct& p : kPunct) {
    if (c == p.plain) return Stroke{p.key, false};
    if (c == p.shifted) return Stroke{p.key, true};
  }
  return std::nullopt;
}

std::unique_ptr<Typist> uinput_typist(std::string& why) {
  const int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ENOENT ? "/dev/uinput is missing (modprobe uinput)"
                          : std::string("/dev/uinput cannot be opened (") + std::strerror(errno) +
                                "): a udev rule giving it to your user, or the input group, is needed";
    return nullptr;
  }
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
  for (int k = KEY_ESC; ok && k <= KEY_SPACE; ++k) ok = ioctl(fd, UI_SET_KEYBIT, k) == 0;
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  std::strncpy(setup.name, "vktl wedge", UINPUT_MAX_NAME_SIZE - 1);
  ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    why = std::string("/dev/uinput refused the virtual keyboard: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // The desktop needs a moment to take the new keyboard in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return std::make_unique<UinputTypist>(fd);
}

}  // namespace vktl::cli::wedge
