// vktl list and vktl doctor over a system tree of their own: USB serial
// ports in sysfs, device nodes with their owners and modes, processes in
// /proc, the udev rule, and simulated readers behind the nodes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/discovery.h"
#include "link/state.h"
#include "sim/simulator.h"
#include "tests/fake_sysfs.h"
#include "tools/vktl/survey.h"

namespace vktl::cli::survey {
namespace {

namespace fs = std::filesystem;
using test::FakeSysfs;

// A whole system: sysfs and /dev from FakeSysfs, and /etc, /proc and the
// udev rules beside them. Access is judged for "alice", who owns nothing.
class FakeSystem {
 public:
  // The directories come first because an ofstream does not create them, and the group id is read
  // before groups() runs, since that call writes it into both account files.
  FakeSystem() {
    fs::create_directories(root() / "etc");
    fs::create_directories(root() / "proc");
    fs::create_directories(root() / "files");
    // The group of the tree's root stands for the group of the files made below it. The test
    // process cannot count on being able to chown, so the fake /etc/group gives the name dialout
    // to whatever group the files already have.
    struct stat st{};
    EXPECT_EQ(stat(root().c_str(), &st), 0);
    file_gid_ = st.st_gid;
    // The nodes' group is "dialout"; alice's session has only her own.
    groups("");
  }

  // A device node: a file of this mode, or a link to where a reader is.
  void node(const std::string& tty, unsigned mode = 0660) {
    const fs::path f = root() / "files" / tty;
    // The file lies in files/ and the node in the tree is set up to lead to it, so a plain file
    // and a simulator's pty are reached in the same way.
    std::ofstream(f) << "";
    // The mode is set after creation because the umask applies when the stream creates the file:
    // under umask 022 the group would lose its write bit and 0660 could not be tested.
    chmod(f.c_str(), mode);
    tree.node(tty, f.string());
  }
  void node_to(const std::string& tty, const std::string& target) { tree.node(tty, target); }

  // /etc/group: dialout with these members, alice's own group.
  void groups(const std::string& dialout_members) {
    // Opening the stream truncates the file, so a test may call groups() again to replace the
    // empty member list from the constructor. Members are joined by commas without spaces, as in
    // "bob,alice".
    std::ofstream(root() / "etc" / "group") << "dialout:x:" << file_gid_ << ":" << dialout_members << "\n"
                                            << "alice:x:" << alice_gid() << ":\n";
    // The uid of the test process gets the name "owner", because the files it creates belong to
    // that uid. This is where the "only owner and the group dialout" in the expected finding comes
    // from.
    std::ofstream(root() / "etc" / "passwd") << "owner:x:" << getuid() << ":" << file_gid_ << "::/:/bin/sh\n"
                                             << "alice:x:" << alice_uid() << ":" << alice_gid() << "::/home/alice:/bin/sh\n";
  }
  // A process with the node of tty open.
  void process(int pid, const std::string& name, const std::string& cmdline, const std::string& tty) {
    // Lays out what is read of a process: comm with the short name, cmdline with the arguments,
    // and fd with a link for an open file.
    const fs::path p = root() / "proc" / std::to_string(pid);
    fs::create_directories(p / "fd");
    std::ofstream(p / "comm") << name << "\n";
    std::string args = cmdline;
    // In /proc the arguments are separated by NUL bytes. "brltty -n" is stored as "brltty", NUL,
    // "-n", and the scan must turn it back into the text with a space.
    std::replace(args.begin(), args.end(), ' ', '\0');
    std::ofstream(p / "cmdline", std::ios::binary) << args;
    // The kernel shows an open descriptor as a link to the file itself, not to the symlink it was
    // opened through, so the link is made to the resolved path. fs::canonical throws if the node
    // is not there: call node() or node_to() before this. An empty tty gives a process with no
    // open files.
    if (!tty.empty()) fs::create_symlink(fs::canonical(tree.path(tty)), p / "fd" / "7");
  }
  void rule(const std::string& dir, const std::string& name, const std::string& text) {
    // The leading slash has to go: joining root() with the absolute "/etc/udev/rules.d" would drop
    // root() and give the real /etc. With "etc/udev/rules.d" the path stays inside the tree.
    fs::create_directories(root() / dir.substr(1));
    std::ofstream(root() / dir.substr(1) / name) << text;
  }

  // The identity is passed in rather than taken from the process, so the access checks can judge a
  // user other than the one running the tests. The group list is the session's, independent of
  // what groups() wrote to /etc/group.
  System system() const {
    System s;
    s.root = root().string();
    s.uid = alice_uid();
    s.groups = {alice_gid()};
    s.user = "alice";
    return s;
  }
  // alice in the session of a group she has just been added to.
  System system_in_dialout() const {
    System s = system();
    // Only the session changes here; /etc/group is left as it is. A test that wants both to agree
    // also calls groups().
    s.groups.push_back(file_gid_);
    return s;
  }

  // The parent of the sysfs directory, so /etc, /proc and the rules land beside it and share the
  // lifetime of tree.
  fs::path root() const { return tree.sysfs_root().parent_path(); }
  // Offset from the real uid so that alice never owns the files the test creates: run as uid 1000,
  // she is 2000. The same is done for her group.
  uid_t alice_uid() const { return getuid() + 1000; }
  gid_t alice_gid() const { return file_gid_ + 1000; }

  FakeSysfs tree;

 private:
  gid_t file_gid_ = 0;
};

// Returns the first finding whose text contains `what`, or null, so callers assert before they
// follow the pointer. It points into the vector and is good only while that vector is unchanged.
// The parameter hides the namespace alias fs inside this function.
const Finding* find(const std::vector<Finding>& fs, const std::string& what) {
  for (const Finding& f : fs)
    if (f.what.find(what) != std::string::npos) return &f;
  return nullptr;
}

// Written into failure messages, so that a text that was not found can be compared with what was
// reported instead.
std::string all(const std::vector<Finding>& fs) {
  std::string s;
  for (const Finding& f : fs) s += (f.problem ? "problem: " : "note: ") + f.what + "\n  fix: " + f.fix + "\n";
  return s;
}

TEST(Survey, ListsEveryUsbSerialPortBridgesFirst) {
  FakeSystem sys;
  sys.tree.device("3-1", "2341", "0043", {"ttyACM0"}, FakeSysfs::Style::acm);
  // The vendor id is in capitals here and in small letters on the next device; both must count as
  // the bridge.
  sys.tree.device("1-2", "058F", "9720", {"ttyUSB3"});
  sys.tree.device("1-4", "058f", "9720", {"ttyUSB1"});
  sys.tree.device("2-1", "0403", "6001", {"ttyUSB0"});
  for (const char* n : {"ttyACM0", "ttyUSB3", "ttyUSB1", "ttyUSB0"}) sys.node(n);
  const Scan s = scan(sys.system());
  ASSERT_EQ(s.ports.size(), 4u);
  // Bridges come first, by number within ttyUSB, although ttyUSB3 was added before ttyUSB1. Among
  // the other adapters ttyACM0 goes ahead of ttyUSB0.
  const std::vector<std::pair<std::string, bool>> want = {
      {"ttyUSB1", true}, {"ttyUSB3", true}, {"ttyACM0", false}, {"ttyUSB0", false}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s.ports[i].tty, want[i].first) << i;
    EXPECT_EQ(s.ports[i].bridge, want[i].second) << i;
  }
  EXPECT_EQ(s.ports[0].usb_id, "058f:9720");
  EXPECT_EQ(s.ports[0].usb_device, "1-4");
  EXPECT_EQ(s.ports[0].manufacturer, "Alcor Micro");
  EXPECT_EQ(s.ports[0].path, sys.tree.path("ttyUSB1"));
  EXPECT_EQ(s.ports[2].usb_id, "2341:0043");
}

// One device to put in the tree. There is no product id because the test gives 9720 to each of
// them: a device with vendor 0403 must then be told from the bridge by its vendor alone.
struct UsbDevice {
  const char* name;
  const char* vendor;
  std::vector<std::string> nodes;
  FakeSysfs::Style style = FakeSysfs::Style::usb_serial;
};

struct NodesCase {
  const char* name;
  std::vector<UsbDevice> devices;
  const char* also_under_tty;  // a node of 1-1 met again in its interface's tty/, or null
  std::vector<std::string> want;
};

// The bridge ports listed are those Open_USB tries, in its order; other
// adapters follow.
TEST(Survey, TakesTheNodesTheLibraryTakesInItsOrder) {
  // Sorted as text, ttyUSB10 would come before ttyUSB2; the first case wants 2 before 10. The
  // second rejects a name without a number, one with a letter after it, one with ten digits and a
  // ttyS port, and keeps the one with nine digits.
  const NodesCase cases[] = {
      {"ttyACM before ttyUSB, numbers as numbers",
       {{"1-1", "058f", {"ttyUSB10"}},
        {"1-2", "058f", {"ttyUSB2"}},
        {"1-3", "058f", {"ttyACM1"}, FakeSysfs::Style::acm},
        {"2-1", "0403", {"ttyUSB0"}}},
       nullptr,
       {"ttyACM1", "ttyUSB2", "ttyUSB10", "ttyUSB0"}},
      {"names the library does not open",
       {{"1-1", "058f", {"ttyUSB", "ttyUSB1a", "ttyUSB1234567890", "ttyUSB123456789", "ttyS0"}}},
       nullptr,
       {"ttyUSB123456789"}},
      {"a node met twice is one port", {{"1-1", "058f", {"ttyUSB0"}}}, "ttyUSB0", {"ttyUSB0"}},
  };
  for (const NodesCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    // No nodes are made under /dev, so the list has to come from sysfs alone. The tree is new for
    // each case and no device is carried over.
    for (const UsbDevice& d : c.devices) sys.tree.device(d.name, d.vendor, "9720", d.nodes, d.style);
    // Puts the same name in a second place below the interface. A walk that looks in both places
    // and does not drop repeats would list ttyUSB0 twice.
    if (c.also_under_tty)
      fs::create_directories(sys.tree.sysfs_root() / "bus/usb/devices/1-1:1.0/tty" / c.also_under_tty);
    const Scan s = scan(sys.system());
    std::vector<std::string> got, bridges;
    for (const Port& p : s.ports) {
      got.push_back(p.tty);
      if (p.bridge) bridges.push_back(p.path);
    }
    EXPECT_EQ(got, c.want);
    discovery::PortList found;
    // The library searches the same tree, so the order is checked twice: against the list written
    // in the case and against what the library finds. A change made to just one of the two
    // searches shows up here.
    ASSERT_EQ(discovery::find_usb_ports(discovery::kSysfs, found, sys.tree.roots()), 1);
    std::vector<std::string> library;
    for (int i = 0; i < found.count; ++i) library.emplace_back(found.names[static_cast<size_t>(i)].data());
    // Paths are compared and not tty names, and just those of the bridges, since the library does
    // not look for other adapters.
    EXPECT_EQ(bridges, library);
  }
}

// Session and /etc/group are separate inputs because they can disagree: whether the node opens
// depends on the groups of the session, while the member list decides which advice fits when it
// does not.
struct AccessCase {
  const char* name;
  unsigned mode;
  bool in_session;           // alice's session has the node's group
  const char* members;       // dialout's members in /etc/group
  bool can_open;
  const char* problem;       // what doctor says, or null
  const char* fix;
};

TEST(Survey, WhoMayOpenTheNode) {
  // The first two cases have the same mode and the same session and differ only in the member
  // list: without alice the fix is usermod, with her it is a new login. In the last case she has
  // the group, but mode 0600 gives the group nothing, so the fix is the rule and not membership.
  const AccessCase cases[] = {
      {"group dialout, alice not in it", 0660, false, "", false, "only owner and the group dialout may open ",
       "usermod -aG dialout alice"},
      {"added to dialout, old session", 0660, false, "bob,alice", false, "this login session began before you were added",
       "log out and in again (or start a shell with: newgrp dialout)"},
      {"in dialout", 0660, true, "alice", true, nullptr, nullptr},
      {"open to everyone", 0666, false, "", true, nullptr, nullptr},
      {"owner only", 0600, true, "alice", false, "you may not open", "install the udev rule"},
  };
  for (const AccessCase& c : cases) {
    FakeSystem sys;
    sys.tree.device("1-2", "058f", "9720", {"ttyUSB0"});
    sys.node("ttyUSB0", c.mode);
    sys.groups(c.members);
    // With the rule in place its absence cannot be reported as a problem, which would fail the
    // cases that expect none. The file name is enough here, as the text is just a comment.
    sys.rule("/usr/lib/udev/rules.d", kRuleName, "# the rule\n");
    // Scan and diagnosis must be given the same user: can_open is worked out in the scan, and the
    // advice is worded for the user passed to diagnose().
    const System who = c.in_session ? sys.system_in_dialout() : sys.system();
    const Scan s = scan(who);
    ASSERT_EQ(s.ports.size(), 1u) << c.name;
    EXPECT_EQ(s.ports[0].access.can_open, c.can_open) << c.name;
    EXPECT_EQ(s.ports[0].access.group, "dialout") << c.name;
    const std::vector<Finding> f = diagnose(who, s);
    // Where the node opens, notes are allowed but no finding may be marked as a problem.
    if (!c.problem) {
      EXPECT_TRUE(std::none_of(f.begin(), f.end(), [](const Finding& x) { return x.problem; })) << c.name << "\n" << all(f);
      continue;
    }
    const Finding* got = find(f, c.problem);
    ASSERT_NE(got, nullptr) << c.name << "\n" << all(f);
    EXPECT_EQ(got->port, "ttyUSB0");
    EXPECT_NE(got->fix.find(c.fix), std::string::npos) << c.name << "\n" << all(f);
  }
}

// What a program holding the port looks like in /proc, and the parts of the finding and its fix
// that are particular to that program.
struct HolderCase {
  const char* name;
  const char* command;
  const char* what;
  const char* fix;
};

TEST(Survey, ProcessesHoldingThePort) {
  // Two programs are known by name and get advice of their own. minicom stands for the rest, where
  // the fix is to end the process by its number.
  const HolderCase cases[] = {
      {"ModemManager", "/usr/sbin/ModemManager", "ModemManager (process 4321) has ", "tells ModemManager to leave the reader alone"},
      {"brltty", "brltty -n", "brltty (process 4321) has claimed ", "systemctl mask brltty-udev.service"},
      {"minicom", "minicom -D /dev/ttyUSB0", "minicom (process 4321) has ", "kill 4321"},
  };
  for (const HolderCase& c : cases) {
    FakeSystem sys;
    sys.tree.device("1-2", "058f", "9720", {"ttyUSB0"});
    sys.node("ttyUSB0", 0666);
    sys.process(4321, c.name, c.command, "ttyUSB0");
    // A process without the node open. It must not be listed, which the holder count of one
    // checks.
    sys.process(99, "bash", "bash", "");
    const Scan s = scan(sys.system());
    ASSERT_EQ(s.ports.size(), 1u);
    ASSERT_EQ(s.ports[0].holders.size(), 1u) << c.name;
    EXPECT_EQ(s.ports[0].holders[0].pid, 4321);
    // The command has its spaces again, although process() stored NUL bytes in their place.
    EXPECT_EQ(s.ports[0].holders[0].command, c.command);
    const std::vector<Finding> f = diagnose(sys.system(), s);
    const Finding* got = find(f, c.what);
    ASSERT_NE(got, nullptr) << c.name << "\n" << all(f);
    EXPECT_NE(got->fix.find(c.fix), std::string::npos) << c.name << "\n" << all(f);
  }
}

TEST(Survey, TheUdevRule) {
  FakeSystem sys;
  sys.tree.device("1-2", "058f", "9720", {"ttyUSB0"});
  sys.node("ttyUSB0", 0666);
  // ModemManager runs but has no file open, so it is not a holder. It is reported because no rule
  // tells it to keep away from the reader.
  sys.process(700, "ModemManager", "/usr/sbin/ModemManager", "");
  std::vector<Finding> f = diagnose(sys.system(), scan(sys.system()));
  ASSERT_NE(find(f, "the udev rule 60-vktl.rules is not installed"), nullptr) << all(f);
  EXPECT_NE(find(f, "the udev rule 60-vktl.rules is not installed")->fix.find("packaging/udev/60-vktl.rules"),
            std::string::npos);
  EXPECT_NE(find(f, "ModemManager is running (process 700)"), nullptr) << all(f);

  // A rule of the user's own that names the bridge counts as well.
  sys.rule("/etc/udev/rules.d", "99-mine.rules", "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"058F\", ATTRS{idProduct}==\"9720\", MODE=\"0666\"\n");
  // Rules are read by scan(), so the new file needs a new scan. The path in s.rule is the one
  // inside the tree, without root() in front.
  const Scan s = scan(sys.system());
  EXPECT_EQ(s.rule, "/etc/udev/rules.d/99-mine.rules");
  f = diagnose(sys.system(), s);
  // This covers ModemManager too: process 700 is still there, but once a rule names the bridge it
  // is no longer a problem. The rule says 058F where sysfs says 058f, so the ids are matched
  // without regard to case.
  EXPECT_TRUE(std::none_of(f.begin(), f.end(), [](const Finding& x) { return x.problem; })) << all(f);
}

// Three stages at which the port can be missing, each in a tree of its own: no bridge on USB, a
// bridge without a tty, and a tty without its node in /dev. Each has its own finding, since the
// fix differs.
TEST(Survey, NoReaderOrNoPort) {
  {
    FakeSystem sys;
    sys.tree.device("2-1", "0403", "6001", {"ttyUSB0"});
    sys.node("ttyUSB0");
    const std::vector<Finding> f = diagnose(sys.system(), scan(sys.system()));
    ASSERT_NE(find(f, "no reader found"), nullptr) << all(f);
    EXPECT_NE(find(f, "no reader found")->fix.find("lsusb -d 058f:9720"), std::string::npos);
  }
  {
    FakeSystem sys;
    sys.tree.device("1-2", "058f", "9720", {});
    const std::vector<Finding> f = diagnose(sys.system(), scan(sys.system()));
    ASSERT_NE(find(f, "USB device 1-2 is the reader's bridge, but it has no serial port"), nullptr) << all(f);
  }
  {
    FakeSystem sys;
    sys.tree.device("1-2", "058f", "9720", {"ttyUSB0"});  // no node in /dev
    const std::vector<Finding> f = diagnose(sys.system(), scan(sys.system()));
    ASSERT_NE(find(f, "does not exist"), nullptr) << all(f);
    EXPECT_NE(find(f, "does not exist")->fix.find("udevadm trigger"), std::string::npos);
  }
}

TEST(Survey, ProbeFindsTheReadersAndTheirCheckModes) {
  sim::Simulator xor_reader, crc_reader, stranger;
  {
    // The lock is held while the device is changed under the running simulator, and the braces
    // release it before anything talks to the reader.
    auto l = crc_reader.lock();
    crc_reader.device().check_mode = 1;
  }
  {
    auto l = stranger.lock();
    // This one answers the protocol correctly but with a status text of another make, so the
    // exchange succeeds and the recognition has to fail.
    stranger.device().status_text = "ACME serial thing";
  }
  FakeSystem sys;
  sys.tree.device("1-1", "058f", "9720", {"ttyUSB0"});
  sys.tree.device("1-2", "058f", "9720", {"ttyUSB1"});
  sys.tree.device("1-3", "058f", "9720", {"ttyUSB2"});
  sys.tree.device("2-1", "0403", "6001", {"ttyUSB7"});
  sys.node_to("ttyUSB0", xor_reader.path());
  sys.node_to("ttyUSB1", crc_reader.path());
  sys.node_to("ttyUSB2", stranger.path());
  // An ordinary file that anyone may open: if it stays without a probe result, that is because it
  // is not a bridge and not because opening it failed.
  sys.node("ttyUSB7", 0666);
  sys.rule("/lib/udev/rules.d", kRuleName, "#\n");
  // The library's state is shared by the whole process, so the test starts from the defaults. The
  // check of host_check_mode further down would otherwise depend on what ran before.
  state::reset();
  // The simulators' ptys belong to this process's user.
  System me = sys.system();
  me.uid = getuid();
  Scan s = scan(me);
  probe(s);
  ASSERT_EQ(s.ports.size(), 4u);
  // Two optionals, two questions: probe is set if the port was tried, check_mode if a reader of
  // this family answered. Both are tested before the mode is read.
  ASSERT_TRUE(s.ports[0].probe && s.ports[0].probe->check_mode);
  EXPECT_EQ(*s.ports[0].probe->check_mode, 0);
  EXPECT_EQ(s.ports[0].probe->status, "VKR VKTL-100 contactless reader (sim) 2.06");
  ASSERT_TRUE(s.ports[1].probe && s.ports[1].probe->check_mode);
  EXPECT_EQ(*s.ports[1].probe->check_mode, 1);
  ASSERT_TRUE(s.ports[2].probe);
  // Code 0 with no check mode means that the exchange worked and the answer was not recognised,
  // which is different from no answer at all.
  EXPECT_FALSE(s.ports[2].probe->check_mode);
  EXPECT_EQ(s.ports[2].probe->code, 0);
  EXPECT_FALSE(s.ports[3].probe) << "only the bridge's ports are probed";
  EXPECT_EQ(state::host_check_mode, 0) << "the probe leaves the library in XOR mode";

  const std::vector<Finding> f = diagnose(me, s);
  const Finding* crc = find(f, "answers in check mode 1 (CRC-16)");
  ASSERT_NE(crc, nullptr) << all(f);
  EXPECT_EQ(crc->port, "ttyUSB1");
  EXPECT_NE(crc->fix.find("--check-mode 1 check-mode 0"), std::string::npos) << crc->fix;
  ASSERT_NE(find(f, "not as a reader of this family"), nullptr) << all(f);
  // The two are the reader in CRC-16 mode and the stranger. The rule installed above and the real
  // uid in `me` keep a missing rule and refused access out of the count.
  EXPECT_EQ(std::count_if(f.begin(), f.end(), [](const Finding& x) { return x.problem; }), 2) << all(f);
}

// The commands themselves, over the same kind of tree (--root).
TEST(SurveyCommands, ListAndDoctorOverAGivenTree) {
  // The tool is looked for beside the test program itself, so the working directory does not
  // matter.
  const fs::path vktl = fs::read_symlink("/proc/self/exe").parent_path() / "vktl";
  if (!fs::exists(vktl)) GTEST_SKIP() << "vktl is not built next to the tests";
  sim::Simulator reader, crc_reader;
  {
    auto l = crc_reader.lock();
    crc_reader.device().check_mode = 1;
  }
  FakeSystem sys;
  sys.tree.device("1-1", "058f", "9720", {"ttyUSB0"});
  sys.tree.device("1-2", "058f", "9720", {"ttyUSB1"});
  sys.node_to("ttyUSB0", reader.path());
  sys.node_to("ttyUSB1", crc_reader.path());
  sys.process(321, "minicom", "minicom -D /dev/ttyUSB1", "ttyUSB1");
  auto run = [&](const std::string& args, int* exit_code) {
    // Standard error is dropped so that what is captured can be parsed as JSON. The --root at the
    // end keeps each command on the fake tree.
    const std::string cmd = vktl.string() + " " + args + " --root " + sys.root().string() + " 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *exit_code = WEXITSTATUS(pclose(p));
    return out;
  };

  // An exit status lies between 0 and 255, so -1 cannot be mistaken for a result if run() did not
  // set it.
  int code = -1;
  const std::string listed = run("list --probe", &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(listed.find(sys.tree.path("ttyUSB0") + "  058f:9720 reader's bridge, USB 1-1, Alcor Micro"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("  reader: VKR VKTL-100 contactless reader (sim) 2.06; check mode 0 (XOR)"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("  held by minicom (process 321): minicom -D /dev/ttyUSB1"), std::string::npos) << listed;

  const nlohmann::json j = nlohmann::json::parse(run("--json list --probe", &code));
  ASSERT_EQ(j["ports"].size(), 2u);
  EXPECT_EQ(j["ports"][0]["tty"], "ttyUSB0");
  EXPECT_EQ(j["ports"][0]["reader_bridge"], true);
  EXPECT_EQ(j["ports"][0]["probe"]["check_mode"], 0);
  EXPECT_EQ(j["ports"][1]["probe"]["check_mode"], 1);
  EXPECT_EQ(j["ports"][1]["held_by"][0]["pid"], 321);

  const std::string doctor = run("doctor", &code);
  // doctor reports problems through its exit code, while the list above returned 0 for the same
  // tree.
  EXPECT_EQ(code, 1);
  for (const char* want :
       {"problem: ttyUSB1: minicom (process 321) has ", "problem: ttyUSB1: the reader at ",
        "answers in check mode 1 (CRC-16)", "fix: give vktl --check-mode 1", "problem: the udev rule 60-vktl.rules is not installed"})
    EXPECT_NE(doctor.find(want), std::string::npos) << want << "\n" << doctor;
  // Without the probe the check mode of the second reader is unknown, so that problem is gone from
  // the count. The exit code is repeated in the JSON.
  const nlohmann::json d = nlohmann::json::parse(run("--json doctor --no-probe", &code));
  EXPECT_EQ(d["problems"], 2);  // minicom and the rule; nothing probed
  EXPECT_EQ(d["error"]["exit_code"], 1);
}

}  // namespace
}  // namespace vktl::cli::survey
