// The simulated reader's device model: what the firmware keeps and answers.
// The line engine (line_engine.cpp) hands it one decoded request at a time; family
// models (cards, tags, peripherals) plug in as modules and keep their own
// state in the device through state<T>().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace vktl::sim {

// Status codes this firmware uses; the library passes them through.
inline constexpr uint8_t kStatusUnknownCommand = 0x01;
inline constexpr uint8_t kStatusBadParameter = 0x02;
inline constexpr uint8_t kStatusNoCard = 0x04;
inline constexpr uint8_t kStatusAuthFailed = 0x05;
inline constexpr uint8_t kStatusNotAllowed = 0x06;
inline constexpr uint8_t kStatusCardError = 0x07;
inline constexpr uint8_t kStatusBadCheck = 0xE1;  // request failed its check

struct Request {
  uint8_t sequence = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

struct Reply {
  uint8_t status = 0;
  std::vector<uint8_t> data;

  static Reply ok(std::vector<uint8_t> d = {}) { return {0, std::move(d)}; }
  static Reply error(uint8_t s) { return {s, {}}; }
};

class Device;

// A family model: answers the requests it recognises (returns true) and
// leaves the rest to the next module.
using Handler = bool (*)(Device&, const Request&, Reply&);

// The order in which the modules see each request, first to last: the
// first that answers it wins, and the core reader commands come after them
// all. Each module registers under its name here, with
// VKTL_SIM_MODULE(name, handler) in its own file.
#define VKTL_SIM_MODULES(X)                                                    \
  X(deferred_moves)    /* card moves put off until a request: before all */    \
  X(reader_family_tag) /* sees every request, to follow the open sequence */   \
  X(at88rf020)         /* ahead of type B, which takes every frame exchange */ \
  X(terminal)          /* notes the work mode before a radio module answers */ \
  X(iso14443_type_a)                                                           \
  X(iso14443_type_b)                                                           \
  X(iso14443_slots)                                                            \
  X(mifare)                                                                    \
  X(reader_clock_port)                                                         \
  X(reader_display)                                                            \
  X(reader_des)                                                                \
  X(srix4k)                                                                    \
  X(at080)                                                                     \
  X(iso15693)                                                                  \
  X(icode)                                                                     \
  X(iso14443_select_protocol) /* what no card model took */                    \
  X(iso14443_contested_slots)

#define VKTL_SIM_MODULE_PLACE(name) name,
enum class ModulePlace { VKTL_SIM_MODULES(VKTL_SIM_MODULE_PLACE) };
#undef VKTL_SIM_MODULE_PLACE

// Registers a module at static-initialisation time, at its place.
struct ModuleRegistrar {
  ModuleRegistrar(const char* name, ModulePlace place, Handler handler);
};
#define VKTL_SIM_MODULE(ident, handler) \
  static ::vktl::sim::ModuleRegistrar ident##_sim_module(#ident, ::vktl::sim::ModulePlace::ident, handler)

// The names of the registered modules, in the order they run.
std::vector<std::string> module_names();

class Device {
 public:
  Device();

  // Status text (reply to 0x4F). Starts with the 3-byte maker tag.
  std::string status_text;
  std::array<uint8_t, 512> eeprom{};
  uint8_t check_mode = 0;         // check code the reader speaks
  uint8_t pending_check_mode = 0; // takes effect after the current exchange
  bool check_mode_pending = false;
  uint32_t control_bits = 0;
  std::array<uint8_t, 2> config{};
  uint16_t last_reset = 0;
  int reset_count = 0;
  // Human-readable events (display shown, beep, LCD text) for vktl-sim's
  // live view; modules append, the view drains.
  std::vector<std::string> events;
  void event(std::string text) {
    if (events.size() >= 1000) events.erase(events.begin());
    events.push_back(std::move(text));
  }

  // Family state, created on first use.
  template <class T>
  T& state() {
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(slot.get());
  }

  Reply handle(const Request& req);

  // Writes the identity marker and a serial number in place.
  void set_identity(bool with_marker);
  static constexpr int kMarkerAddress = 315;
  static constexpr int kSerialAddress = 400;

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vktl::sim
