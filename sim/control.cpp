/*
 * Moves simulated cards in and out of a running device and maps a text command language onto those
 * moves. The kEntries table pairs each card name with a presence test and a setter, and the public
 * functions look a name up there and call through it. MIFARE cards live in a list and travel to a
 * pocket and back with their memory, while the other cards have flags set on them in place.
 * PluggableReader owns the simulator and runs each command, taking the simulator's lock before it
 * touches the device. ControlSocket cuts client input into lines and hands them to a callback, so
 * it knows nothing of cards.
 */
#include "sim/control.h"

#include "sim/catalogue.h"
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "sim/iso14443/cards.h"
#include "sim/iso15693/field.h"
#include "sim/mifare/card.h"
#include "sim/tags/tags.h"

namespace vktl::sim {
namespace {

using mifare::Card;
using mifare::Kind;

// Cards of the MIFARE field taken out, by name, with their memory.
struct Pocket {
  std::map<std::string, Card, std::less<>> cards;
};

template <size_t N>
std::vector<uint8_t> uid_vector(std::string_view name) {
  const auto uid = sim_uid<N>(name);
  return {uid.begin(), uid.end()};
}

// Builds a card as it is when first put in. A name other than the first three falls through to
// tcl-a, so callers may pass just these four names.
Card new_card(Device& dev, std::string_view name) {
  if (name == "mifare1k") return Card::classic(Kind::classic_1k, uid_vector<4>("mifare1k"));
  if (name == "mifare4k") return Card::classic(Kind::classic_4k, uid_vector<4>("mifare4k"));
  if (name == "ultralight") return Card::pages(uid_vector<7>("ultralight"));
  // tcl-a: the anticollision side of the type A CPU card, with its UID.
  const auto& uid = dev.state<iso14443::Cards>().type_a.uid;
  // The UID is read from the CPU card itself, so the anticollision side and the protocol side
  // agree on it.
  Card c;
  c.kind = Kind::iso14443_4;
  c.uid.assign(uid.begin(), uid.end());
  return c;
}

// The UID is what finds a named card in the field again, so new_card has to give the same one for
// a name each time.
std::vector<uint8_t> uid_of(Device& dev, std::string_view name) { return new_card(dev, name).uid; }

// Gives an index into f.cards, the same numbering f.active and f.resolving use, or -1 when no card
// has this UID.
int find_card(mifare::Field& f, const std::vector<uint8_t>& uid) {
  for (size_t i = 0; i < f.cards.size(); ++i)
    if (f.cards[i].uid == uid) return static_cast<int>(i);
  return -1;
}

// The cards of the MIFARE field (tcl-a's anticollision side among them).
bool in_mifare_field(Device& dev, std::string_view name) { return find_card(mifare::field(dev), uid_of(dev, name)) >= 0; }

// Putting in a card that is there, or taking out one that is not, changes nothing. Otherwise the
// card moves between the field's list and the pocket.
void put_mifare(Device& dev, std::string_view name, bool in) {
  auto& f = mifare::field(dev);
  auto& pocket = dev.state<Pocket>().cards;
  const int i = find_card(f, uid_of(dev, name));
  if (in) {
    if (i >= 0) return;
    auto kept = pocket.find(name);
    // A card taken out earlier comes back with the memory it had; a new one is built just when the
    // pocket has none. The emptied pocket entry is then erased, so a later removal starts afresh.
    Card c = kept != pocket.end() ? std::move(kept->second) : new_card(dev, name);
    if (kept != pocket.end()) pocket.erase(kept);
    // Memory survives being out of the field but selection does not: the reader has to find and
    // select the card again.
    c.state = Card::State::idle;
    c.first_level_selected = false;
    // Appending leaves the positions of the other cards alone, so f.active and f.resolving need no
    // change here.
    f.cards.push_back(std::move(c));
    return;
  }
  if (i < 0) return;
  // The card has to be moved out before the erase, after which index i names the next card or
  // none.
  pocket.insert_or_assign(std::string(name), std::move(f.cards[static_cast<size_t>(i)]));
  // Later cards slide down one place, so both indexes must follow. With active at 2, removing card
  // 1 makes it 1, removing card 2 drops the transaction, and removing card 3 leaves it at 2. A
  // value of -1 passes both tests untouched, since i is at least 0 here.
  f.cards.erase(f.cards.begin() + i);
  // The reader's transaction was with this card, or follows it in the list.
  if (f.active == i) f.drop_transaction();
  else if (f.active > i) --f.active;
  if (f.resolving == i) f.resolving = -1;
  else if (f.resolving > i) --f.resolving;
}

// How each card of kSimCards goes in and out, in the same order.
struct Entry {
  std::string_view name;
  bool (*present)(Device&);
  void (*put)(Device&, bool in);
  // Asked of the catalogue and not stored here, so the two tables cannot disagree on which cards
  // are slot cards.
  bool slot() const { return sim_card(name).slot; }
};

iso14443::Cards& cpu(Device& dev) { return dev.state<iso14443::Cards>(); }

template <int N>
iso14443::SlotCard& sam(Device& dev) {
  return cpu(dev).sams[N];
}

// Power is cleared in both directions, so a card put back has to be powered up again before use.
void put_slot(iso14443::SlotCard& c, bool in) {
  c.present = in;
  c.powered = false;
}

// The lambdas capture nothing and so convert to plain function pointers, which keeps the table
// constexpr and lets same_cards check it while compiling. Its order is also the order of
// card_names and cards_present.
constexpr Entry kEntries[] = {
    {"mifare1k", [](Device& d) { return in_mifare_field(d, "mifare1k"); },
     [](Device& d, bool in) { put_mifare(d, "mifare1k", in); }},
    {"mifare4k", [](Device& d) { return in_mifare_field(d, "mifare4k"); },
     [](Device& d, bool in) { put_mifare(d, "mifare4k", in); }},
    {"ultralight", [](Device& d) { return in_mifare_field(d, "ultralight"); },
     [](Device& d, bool in) { put_mifare(d, "ultralight", in); }},
    // In the field once both its sides are: the default field holds the CPU
    // card without the side the anticollision finds.
    {"tcl-a", [](Device& d) { return cpu(d).type_a.in_field && in_mifare_field(d, "tcl-a"); },
     [](Device& d, bool in) {
       // Sets both sides whatever they were before. With just the CPU side in the field, the
       // presence test says no, so insert_card still comes here and adds the missing side.
       auto& a = cpu(d).type_a;
       a.in_field = in;
       a.tcl.deactivate();
       put_mifare(d, "tcl-a", in);
     }},
    {"tcl-b", [](Device& d) { return cpu(d).type_b.in_field; },
     [](Device& d, bool in) {
       // Phase and protocol session are reset on the way in as well as out, so nothing of an
       // earlier selection carries over.
       auto& b = cpu(d).type_b;
       b.in_field = in;
       b.phase = iso14443::TypeBCard::Phase::idle;
       b.tcl.deactivate();
     }},
    {"iso15693", [](Device& d) { return d.state<Iso15693Field>().tags[0].in_field; },
     [](Device& d, bool in) {
       // The name stands for the first tag alone; set_kind clears the flags of the others.
       auto& t = d.state<Iso15693Field>().tags[0];
       t.in_field = in;
       t.state = Iso15693Tag::State::ready;
     }},
    {"icode1", [](Device& d) { return d.state<IcodeField>().tags[0].in_field; },
     [](Device& d, bool in) {
       auto& t = d.state<IcodeField>().tags[0];
       t.in_field = in;
       t.halted = false;
     }},
    {"srix4k", [](Device& d) { return d.state<Srix4kTag>().in_field; },
     [](Device& d, bool in) {
       auto& t = d.state<Srix4kTag>();
       t.in_field = in;
       t.phase = Srix4kTag::Phase::ready;
     }},
    {"at88rf020", [](Device& d) { return d.state<At88rf020Tag>().in_field; },
     [](Device& d, bool in) {
       auto& t = d.state<At88rf020Tag>();
       t.in_field = in;
       t.power_up();
     }},
    {"at080", [](Device& d) { return d.state<At080Tag>().in_field; },
     [](Device& d, bool in) {
       auto& t = d.state<At080Tag>();
       t.in_field = in;
       t.halt();
     }},
    {"sam0", [](Device& d) { return sam<0>(d).present; }, [](Device& d, bool in) { put_slot(sam<0>(d), in); }},
    {"sam1", [](Device& d) { return sam<1>(d).present; }, [](Device& d, bool in) { put_slot(sam<1>(d), in); }},
    {"sam2", [](Device& d) { return sam<2>(d).present; }, [](Device& d, bool in) { put_slot(sam<2>(d), in); }},
    {"sam3", [](Device& d) { return sam<3>(d).present; }, [](Device& d, bool in) { put_slot(sam<3>(d), in); }},
    {"contact", [](Device& d) { return cpu(d).contact.present; },
     [](Device& d, bool in) { put_slot(cpu(d).contact, in); }},
};

// The lengths are compared first, so the loop cannot index past the end of kSimCards.
constexpr bool same_cards() {
  if (std::size(kEntries) != std::size(kSimCards)) return false;
  for (size_t i = 0; i < std::size(kEntries); ++i)
    if (kEntries[i].name != kSimCards[i].name) return false;
  return true;
}
static_assert(same_cards(), "kEntries must name the cards of kSimCards, in its order");

// Card moves put off until the reader has taken so many more requests
// ("after N remove CARD"): a card swapped at a known point of a long command.
struct Deferred {
  // The name is an owned string because the command line it came from is gone by the time the move
  // runs.
  struct Move {
    int requests_left;
    bool insert;
    std::string name;
  };
  std::vector<Move> moves;
};

const Entry* entry(std::string_view name);

// Runs ahead of every module and answers nothing itself.
bool run_deferred(Device& dev, const Request&, Reply&) {
  // Each state is its own heap object, so this reference holds even if a put below creates the
  // state of another family.
  auto& moves = dev.state<Deferred>().moves;
  // Counting down before the test makes the move run ahead of the request after the last one
  // waited for. With "after 2", the count goes 2, 1, 0, -1, so two requests pass and the card
  // moves before the third is handled. With "after 0" it moves before the very next request.
  for (auto& m : moves) --m.requests_left;
  for (const auto& m : moves)
    if (m.requests_left < 0)
      if (const Entry* e = entry(m.name)) e->put(dev, m.insert);
  // Erased in a separate step, so the loop above runs moves that fall due together in the order
  // they were given.
  std::erase_if(moves, [](const Deferred::Move& m) { return m.requests_left < 0; });
  return false;
}
VKTL_SIM_MODULE(deferred_moves, run_deferred);

// Returns nullptr for an unknown name. The table is static, so a pointer into it stays good.
const Entry* entry(std::string_view name) {
  for (const Entry& e : kEntries)
    if (name == e.name) return &e;
  return nullptr;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

std::string unknown(std::string_view name) {
  return "unknown card '" + std::string(name) + "' (known: " + joined(card_names()) + ")";
}

// Empty parts are dropped, so "a,,b" gives a and b. The parts are views into text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t at = text.find(by);
    std::string_view part = text.substr(0, at);
    if (!part.empty()) out.push_back(part);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the last part
    // would be added forever.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// Checks the whole list before moving a card, so a refused list leaves the device as it was. An
// empty list acts like "none", but "none" among other names is an unknown card.
bool set_kind(Device& dev, std::string_view list, bool slots, std::string& error) {
  std::vector<const Entry*> wanted;
  if (list != "none") {
    for (std::string_view name : split(list, ',')) {
      const Entry* e = entry(name);
      if (!e) {
        error = unknown(name);
        return false;
      }
      if (e->slot() != slots) {
        error = "'" + std::string(name) + "' is a " +
                (e->slot() ? "slot card: give it with --slots" : "field card: give it with --cards");
        return false;
      }
      wanted.push_back(e);
    }
  }
  // Goes through put so that named MIFARE cards reach the pocket with their memory before the list
  // is cleared below.
  for (const Entry& e : kEntries)
    if (e.slot() == slots) e.put(dev, false);
  if (!slots) {
    // The default field also holds tags that have no name of their own.
    for (auto& t : dev.state<Iso15693Field>().tags) t.in_field = false;
    for (auto& t : dev.state<IcodeField>().tags) t.in_field = false;
    // Drops the cards no entry took out. Both indexes must be reset along with the list, or they
    // would point into an empty one.
    mifare::field(dev).cards.clear();
    mifare::field(dev).drop_transaction();
    mifare::field(dev).resolving = -1;
  }
  // Cards go in by the order of the list, which therefore sets the order of the MIFARE cards in
  // the field.
  for (const Entry* e : wanted) e->put(dev, true);
  return true;
}

}  // namespace

const std::vector<std::string>& card_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const Entry& e : kEntries) n.emplace_back(e.name);
    return n;
  }();
  return names;
}

bool is_slot_card(std::string_view name) {
  const Entry* e = entry(name);
  return e && e->slot();
}

bool insert_card(Device& dev, std::string_view name, std::string& error) {
  const Entry* e = entry(name);
  if (!e) {
    error = unknown(name);
    return false;
  }
  // put also resets a card's protocol state, so a card already present is left alone and a session
  // with it goes on.
  if (!e->present(dev)) e->put(dev, true);
  return true;
}

bool remove_card(Device& dev, std::string_view name, std::string& error) {
  const Entry* e = entry(name);
  if (!e) {
    error = unknown(name);
    return false;
  }
  // Called without asking present first: tcl-a counts as absent when just its CPU side is in the
  // field, and that side must go too.
  e->put(dev, false);
  return true;
}

bool card_present(Device& dev, std::string_view name) {
  const Entry* e = entry(name);
  return e && e->present(dev);
}

bool set_field(Device& dev, std::string_view list, std::string& error) { return set_kind(dev, list, false, error); }
bool set_slots(Device& dev, std::string_view list, std::string& error) { return set_kind(dev, list, true, error); }

std::vector<std::string> cards_present(Device& dev) {
  std::vector<std::string> out;
  for (const Entry& e : kEntries)
    if (e.present(dev)) out.emplace_back(e.name);
  return out;
}

// ---- PluggableReader ------------------------------------------------------

PluggableReader::PluggableReader(Options opts, std::function<void(Device&)> setup, std::string link)
    : opts_(opts), setup_(std::move(setup)), link_(std::move(link)) {
  // Checked before plugging, so a refusal leaves no simulator behind. made_ is still empty here,
  // so an existing link passes by its /dev/pts/ target alone.
  if (!link_.empty() && !link_to_replace())
    throw std::runtime_error("--link " + link_ +
                             ": something else is there (not a symbolic link of ours to a line); it is left alone: "
                             "remove it or name another path");
  plug();
}

// Nothing at the link's path, or a symbolic link of the user's own to a
// line: the one made here, or one an earlier run left. Anything else is
// someone's file, never removed.
bool PluggableReader::link_to_replace() const {
  // lstat looks at the link itself, which works even when the line it names is gone. A failure
  // other than ENOENT counts as not replaceable.
  struct stat st {};
  if (::lstat(link_.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  char to[PATH_MAX];
  // readlink writes no terminating zero, so the returned length marks the end of the target.
  const ssize_t n = ::readlink(link_.c_str(), to, sizeof to - 1);
  if (n <= 0) return false;
  const std::string target(to, static_cast<size_t>(n));
  return target == made_ || target.rfind("/dev/pts/", 0) == 0;
}

PluggableReader::~PluggableReader() { unplug(); }

const std::string& PluggableReader::path() const {
  // Gives the returned reference something to bind to while the reader is unplugged.
  static const std::string none;
  return sim_ ? sim_->path() : none;
}

// Call it after sim_ has changed: with a simulator the link is made or replaced, without one it is
// removed. The path is examined anew each time, since something else may have been put there in
// the meantime.
void PluggableReader::relink() {
  if (link_.empty() || !link_to_replace()) return;
  if (!sim_) {
    ::unlink(link_.c_str());
    return;
  }
  // Made aside under a name no one has and renamed over, so a reader of the
  // link never sees it missing.
  std::string aside;
  for (int i = 0;; ++i) {
    aside = link_ + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    if (::symlink(sim_->path().c_str(), aside.c_str()) == 0) break;
    // A taken name moves on to the next number, so suffixes 0 to 101 are tried before giving up.
    // Another error ends the loop at once.
    if (errno != EEXIST || i > 100)
      throw std::runtime_error("cannot make the link " + link_ + ": " + std::strerror(errno));
  }
  if (::rename(aside.c_str(), link_.c_str()) != 0) {
    // Kept before the unlink, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(aside.c_str());
    throw std::runtime_error("cannot make the link " + link_ + ": " + why);
  }
  // Lets link_to_replace recognise this link later, wherever the line's path lies.
  made_ = sim_->path();
}

void PluggableReader::plug() {
  if (sim_) return;
  sim_ = std::make_unique<Simulator>(opts_);
  {
    auto l = sim_->lock();
    Device& dev = sim_->device();
    if (setup_) setup_(dev);
    // kept_ is empty until the first unplug, so the first plug leaves the cards that setup
    // arranged. Later plugs empty the reader and put back what was there.
    if (!kept_.empty()) {
      std::string error;
      set_field(dev, "none", error);
      set_slots(dev, "none", error);
      for (const auto& name : kept_) insert_card(dev, name, error);
    }
  }
  relink();
}

void PluggableReader::unplug() {
  if (!sim_) return;
  {
    // The lock has to be released before sim_.reset() destroys the simulator it came from, hence
    // the inner block.
    auto l = sim_->lock();
    kept_ = cards_present(sim_->device());
    // Marks a reader emptied on purpose, which plug must tell from one never unplugged. On
    // plugging in, "none" matches no card, its error is ignored and the reader stays empty.
    if (kept_.empty()) kept_.push_back("none");
  }
  sim_.reset();
  relink();
}

std::string PluggableReader::command(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  const auto words = split(line, ' ');
  if (words.empty()) return "ok";
  const std::string_view verb = words[0];
  if (verb == "help") return std::string("ok ") + control_help();
  if (verb == "unplug") {
    unplug();
    return "ok";
  }
  if (verb == "plug") {
    plug();
    return "ok " + path();
  }
  if (verb == "path") return "ok " + path();
  // The verbs above work without a simulator; those below need its device.
  if (!sim_) return "error: the reader is unplugged (send plug first)";
  // Taken after plug and unplug have been dealt with, because they take the lock themselves.
  auto l = sim_->lock();
  Device& dev = sim_->device();
  std::string error;
  if (verb == "cards" && words.size() == 1) return "ok " + joined(cards_present(dev));
  if ((verb == "insert" || verb == "remove") && words.size() == 2) {
    // "remove all" is the one use of "all"; "insert all" goes on to insert_card and is an unknown
    // card. The error is ignored because "none" cannot fail.
    if (words[1] == "all" && verb == "remove") {
      set_field(dev, "none", error);
      set_slots(dev, "none", error);
      return "ok";
    }
    const bool done = verb == "insert" ? insert_card(dev, words[1], error) : remove_card(dev, words[1], error);
    return done ? "ok" : "error: " + error;
  }
  if (verb == "after" && words.size() == 4 && (words[2] == "insert" || words[2] == "remove")) {
    // strtol needs a terminated string, which a view into the line does not promise.
    const std::string count(words[1]);
    char* end = nullptr;
    const long n = std::strtol(count.c_str(), &end, 10);
    // "5x" stops short of the end and is refused; a number too large for long comes back as the
    // largest long and fails the upper limit. That limit also keeps the cast to int below exact.
    if (count.empty() || *end != '\0' || n < 0 || n > 1000000)
      return "error: after takes a number of requests, 0 to 1000000";
    // Checked now because run_deferred has no client to answer and skips a name it cannot find.
    if (!entry(words[3])) return "error: " + unknown(words[3]);
    dev.state<Deferred>().moves.push_back({static_cast<int>(n), words[2] == "insert", std::string(words[3])});
    return "ok";
  }
  return "error: unknown command '" + std::string(line) + "' (try help)";
}

// ---- ControlSocket ----------------------------------------------------------

ControlSocket::ControlSocket(std::string path) : path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, as the terminating zero copied below needs the last
  // byte.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("control socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path_ + " exists and is not a socket");
    ::unlink(path_.c_str());  // left behind by an earlier run
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Whoever can connect can take every card out: the socket is its owner's
  // alone from the moment it appears, whatever the umask.
  const mode_t mask = ::umask(0177);
  const bool bound = listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int bind_errno = errno;
  ::umask(mask);
  errno = bind_errno;
  if (!bound || ::chmod(path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 8) != 0) {
    // The destructor does not run when the constructor throws, so descriptor and path are cleaned
    // up here. The path is removed just when bind made it, and the reason is saved before these
    // calls can change errno.
    const std::string why = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (bound) ::unlink(path_.c_str());
    throw std::runtime_error("cannot listen on " + path_ + ": " + why);
  }
}

ControlSocket::~ControlSocket() {
  for (auto& c : clients_) ::close(c.fd);
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

// One pass: a single poll, at most one read per client and at most one new client. Call it
// repeatedly; unfinished lines wait in pending between calls.
void ControlSocket::serve(int timeout_ms, const std::function<std::string(std::string_view)>& answer) {
  // A client past the limit waits in the backlog until one leaves; so does
  // every client for a moment after an accept failed for want of
  // descriptors, rather than the listening socket waking poll at once again.
  const bool accepting = clients_.size() < kMaxClients && std::chrono::steady_clock::now() >= accept_after_;
  // Entry 0 is the listening socket and client i is entry i + 1, which holds because clients_ is
  // not changed until the loop is over.
  std::vector<pollfd> fds{{listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0}};
  for (const auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
  if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
  std::vector<Client> kept;
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client& c = clients_[i];
    bool open = true;
    // Hang-ups and errors are read as well, so that read returns 0 or -1 and the client is closed.
    if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[512];
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n <= 0) open = false;
      else c.pending.append(buf, static_cast<size_t>(n));
    }
    // Takes each complete line in turn: of "cards\npa", cards is answered and "pa" stays for the
    // next read. Lines received before a hang-up are still carried out.
    for (size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
      // The view points into pending and is good until the erase below, so answer must not keep
      // it.
      const std::string reply = answer(std::string_view(c.pending).substr(0, nl)) + "\n";
      c.pending.erase(0, nl + 1);
      // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would end the
      // process. A reply sent in part also closes the client.
      if (::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) open = false;
    }
    if (c.pending.size() > 4096) open = false;  // no line in sight: not a client of ours
    if (open) kept.push_back(c);
    else ::close(c.fd);
  }
  // Must come before the accept, or the new client would be lost with the old list.
  clients_ = std::move(kept);
  if (fds[0].revents & POLLIN) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) clients_.push_back({fd, {}});
    else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      accept_after_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  }
}

const char* control_help() {
  return "commands, one per line, each answered with one line (ok ... or error: ...): "
         "insert CARD | remove CARD | remove all | after N insert CARD | after N remove CARD (once the reader has "
         "taken N more requests, in the order given) | cards | unplug | plug | path | help";
}

}  // namespace vktl::sim
