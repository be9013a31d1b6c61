// Cards in and out of the simulated reader while it runs, and the line
// itself unplugged and plugged back: what vktl-sim's --cards, --slots and
// control channel do, and what tests of removal and insertion use.
//
// The cards are those of kSimCards (sim/catalogue.h), one card each, keeping
// its memory while out of the field. A card put back into the field comes back powered down, as a real one
// does. Every function here touches the device: call it between library
// calls or under Simulator::lock().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device.h"
#include "sim/simulator.h"

namespace vktl::sim {

// Every name of kSimCards, field cards first.
const std::vector<std::string>& card_names();
bool is_slot_card(std::string_view name);

// Puts the named card in (or takes it out). false with a message for an
// unknown name.
bool insert_card(Device& dev, std::string_view name, std::string& error);
bool remove_card(Device& dev, std::string_view name, std::string& error);
bool card_present(Device& dev, std::string_view name);

// Makes the field (or the slots) hold exactly the cards of a comma-separated
// list; "none" empties it. Nothing changes when a name is unknown or names
// the other kind (a slot card in the field list).
bool set_field(Device& dev, std::string_view list, std::string& error);
bool set_slots(Device& dev, std::string_view list, std::string& error);

// The names of the cards present, field cards first.
std::vector<std::string> cards_present(Device& dev);

// A simulated reader that can be unplugged (its line closed, as when the USB
// bridge is pulled) and plugged back on a new line. With a link path, a
// symbolic link there always names the current line and is gone while the
// reader is unplugged, like a udev name. `setup` runs on every new device;
// the cards present at unplugging are put back on plugging in.
class PluggableReader {
 public:
  PluggableReader(Options opts, std::function<void(Device&)> setup, std::string link = {});
  ~PluggableReader();

  bool plugged() const { return sim_ != nullptr; }
  // The running simulator; only while plugged.
  Simulator& simulator() { return *sim_; }
  const std::string& path() const;

  void unplug();
  void plug();

  // One command line of the control channel, and its one-line answer
  // ("ok ..." or "error: ...").
  std::string command(std::string_view line);

 private:
  void relink();
  bool link_to_replace() const;

  Options opts_;
  std::function<void(Device&)> setup_;
  std::string link_;
  std::unique_ptr<Simulator> sim_;
  std::vector<std::string> kept_;  // cards present when unplugged
  std::string made_;               // the line the link was last made to
};

// The control channel: a Unix stream socket at `path` (mode 0600) taking one
// command per line and answering each with one line. Clients one after
// another or up to kMaxClients at once; more wait until one leaves.
class ControlSocket {
 public:
  static constexpr size_t kMaxClients = 16;

  explicit ControlSocket(std::string path);  // throws when it cannot listen
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Waits up to timeout_ms for work and answers every complete line.
  void serve(int timeout_ms, const std::function<std::string(std::string_view)>& answer);

 private:
  struct Client {
    int fd;
    std::string pending;
  };
  std::string path_;
  int listen_fd_ = -1;
  std::vector<Client> clients_;
  std::chrono::steady_clock::time_point accept_after_{};
};

// Help text of the control commands, for vktl-sim --help.
const char* control_help();

}  // namespace vktl::sim
