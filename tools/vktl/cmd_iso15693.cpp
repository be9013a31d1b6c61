// Vicinity tag commands: the ISO 15693 inventory, `v` for work on one ISO
// 15693 tag (by UID, the selected one, or whichever answers), and `icode`
// for I-CODE1 tags. UIDs are written most significant byte first (E0...),
// the way they are printed on tags; the library takes them the other way.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

constexpr uint32_t kSelect = 0x01, kAddress = 0x02, kOption = 0x04;

uint32_t number_in(const std::string& text, long min, long max, const char* what) {
  const long v = parse_number(text);
  if (v < min || v > max)
    throw CLI::ValidationError(what, std::string(what) + " must be " + std::to_string(min) + " to " + std::to_string(max));
  return static_cast<uint32_t>(v);
}

std::string uid_text(const unsigned char* lsb_first) {
  unsigned char msb_first[8];
  std::reverse_copy(lsb_first, lsb_first + 8, msb_first);
  return to_hex(msb_first, 8);
}

// ---- inventory ------------------------------------------------------------

void add_inventory(CLI::App& app, Context& ctx) {
  auto* inv = app.add_subcommand("inventory", "List the ISO 15693 tags in the field: UID and DSFID");
  static std::string afi_s;
  static bool one_slot = false;
  inv->add_option("--afi", afi_s, "Only tags of this application family (0-255; 0 matches all)");
  inv->add_flag("--one-slot", one_slot, "Ask in one time slot (for a single tag) instead of sixteen");
  inv->callback([&ctx] {
    uint32_t flags = one_slot ? kAddress : 0, afi = 0;
    if (!afi_s.empty()) {
      afi = number_in(afi_s, 0, 255, "AFI");
      flags |= kSelect;
    }
    unsigned char out[145] = {};
    const int16_t r = rf_inventory(ctx.reader(), flags, afi, out);
    json tags = json::array();
    std::string human;
    if (r != 1) {  // 1: no tag answered
      ctx.check("inventory", r);
      // Byte 0 is 1 + 9 per record over sixteen slots, 9 for the one record of one slot.
      const int records = one_slot ? 1 : (out[0] - 1) / 9;
      for (int i = 0, at = 1; i < records; ++i, at += 9) {
        const std::string uid = uid_text(out + at + 1);
        tags.push_back({{"uid", uid}, {"dsfid", out[at]}});
        human += (human.empty() ? "" : "\n") + uid + "  DSFID " + to_hex(out + at, 1);
      }
    }
    ctx.print({{"tags", tags}}, human.empty() ? "no tags" : human);
  });
}

// ---- v: one ISO 15693 tag ------------------------------------------------

// Which tag a `v` command talks to: --any and --selected take no UID
// argument, so the positionals are read once the choice is known.
struct Target {
  bool any = false, selected = false;
  std::vector<std::string> args;

  void add(CLI::App* cmd, const std::string& rest) {
    cmd->add_flag("--any", any, "Whichever single tag answers (no UID)");
    cmd->add_flag("--selected", selected, "The tag selected earlier (no UID)");
    const std::string text = rest.empty() ? "UID (most significant byte first); none with --any or --selected"
                                          : "UID " + rest + " (UID most significant byte first), or " + rest +
                                                " with --any or --selected";
    cmd->add_option("ARGS", args, text)->required(!rest.empty());
  }
  // Flags with select or address set, the UID (LSB first) and the remaining arguments.
  std::vector<std::string> resolve(uint32_t& flags, unsigned char uid[8], size_t rest) const {
    if (any && selected) throw CLI::ValidationError("target", "give one of UID, --any and --selected");
    const size_t want = rest + ((any || selected) ? 0 : 1);
    if (args.size() != want) throw CLI::ValidationError("arguments", "expected " + std::to_string(want) + " arguments");
    if (any || selected) {
      flags = selected ? kSelect : 0;
      return args;
    }
    const auto bytes = parse_hex(args[0]);
    if (bytes.size() != 8) throw CLI::ValidationError("UID", "a UID is 8 bytes of hex");
    std::reverse_copy(bytes.begin(), bytes.end(), uid);
    flags = kAddress;
    return {args.begin() + 1, args.end()};
  }
};

void add_v(CLI::App& app, Context& ctx) {
  auto* v = app.add_subcommand("v", "Work on one ISO 15693 tag: blocks, system information, AFI, DSFID, EAS");
  v->require_subcommand(1);

  static Target read_t, write_t, lock_t, info_t;
  static bool security = false, verify = false;

  auto* rd = v->add_subcommand("read", "Read COUNT 4-byte blocks from FIRST");
  read_t.add(rd, "FIRST COUNT");
  rd->add_flag("--security", security, "Also read each block's security status");
  rd->callback([&ctx] {
    uint32_t flags;
    unsigned char uid[8] = {};
    const auto a = read_t.resolve(flags, uid, 2);
    const uint32_t first = number_in(a[0], 0, 255, "first block"), count = number_in(a[1], 1, 50, "count");
    if (security) flags |= kOption;
    unsigned char out[256] = {};
    ctx.check("read blocks", rf_read_mulblock(ctx.reader(), flags, first, count, uid, out));
    const size_t per = security ? 5 : 4;
    json blocks = json::array();
    std::string human;
    for (size_t b = 0; (b + 1) * per <= out[0]; ++b) {
      const unsigned char* at = out + 1 + b * per + (security ? 1 : 0);
      json j = {{"block", first + b}, {"data", to_hex(at, 4)}};
      std::string line = "block " + std::to_string(first + b) + ": " + to_hex(at, 4);
      if (security) {
        j["locked"] = (out[1 + b * per] & 0x01) != 0;
        line += (out[1 + b * per] & 0x01) ? "  locked" : "";
      }
      blocks.push_back(j);
      human += (human.empty() ? "" : "\n") + line;
    }
    ctx.print({{"blocks", blocks}}, human.empty() ? "no data" : human);
  });

  auto* wr = v->add_subcommand("write", "Write HEX (4 bytes per block) from block FIRST on");
  write_t.add(wr, "FIRST HEX");
  wr->add_flag("--verify", verify, "Write block by block and read each back");
  wr->callback([&ctx] {
    uint32_t flags;
    unsigned char uid[8] = {};
    const auto a = write_t.resolve(flags, uid, 2);
    const uint32_t first = number_in(a[0], 0, 255, "first block");
    auto data = parse_hex(a[1]);
    if (data.empty() || data.size() % 4 || data.size() / 4 > 60)
      throw CLI::ValidationError("data", "give 1 to 60 blocks of 4 bytes");
    const uint32_t count = static_cast<uint32_t>(data.size() / 4);
    ReaderHandle h = ctx.reader();
    if (verify) {
      for (uint32_t b = 0; b < count; ++b)
        ctx.check("write block " + std::to_string(first + b), rf_write_single_block(h, flags, first + b, uid, data.data() + 4 * b));
    } else {
      ctx.check("write blocks", rf_write_mulblock(h, flags, first, count, uid, data.data()));
    }
    ctx.print({{"first", first}, {"blocks", count}, {"verified", verify}},
              "wrote " + std::to_string(count) + " block(s) from " + std::to_string(first) + (verify ? ", read back" : ""));
  });

  auto* lk = v->add_subcommand("lock", "Lock BLOCK for good");
  lock_t.add(lk, "BLOCK");
  lk->callback([&ctx] {
    uint32_t flags;
    unsigned char uid[8] = {};
    const auto a = lock_t.resolve(flags, uid, 1);
    const uint32_t block = number_in(a[0], 0, 255, "block");
    ctx.check("lock block", rf_lock_block(ctx.reader(), flags, block, uid));
    ctx.print({{"locked", block}}, "locked block " + std::to_string(block));
  });

  auto* info = v->add_subcommand("info", "System information: UID, DSFID, AFI, memory size, IC reference");
  info_t.add(info, "");
  info->callback([&ctx] {
    uint32_t flags;
    unsigned char uid[8] = {};
    info_t.resolve(flags, uid, 0);
    unsigned char out[14] = {};
    ctx.check("system information", rf_get_sysinfo(ctx.reader(), flags, uid, out));
    const uint8_t present = out[1];
    json j = {{"uid", uid_text(out + 2)}};
    std::string human = "UID " + uid_text(out + 2);
    size_t at = 10;
    auto field = [&](int bit, const char* name, const char* label, int add) {
      if (!(present & (1 << bit)) || at > out[0]) return;
      j[name] = out[at] + add;
      human += std::string("\n") + label + std::to_string(out[at] + add);
      ++at;
    };
    field(0, "dsfid", "DSFID          ", 0);
    field(1, "afi", "AFI            ", 0);
    field(2, "blocks", "blocks         ", 1);
    field(3, "ic_reference", "IC reference   ", 0);
    ctx.print(j, human);
  });

  // AFI and DSFID: write VALUE, or lock.
  struct Ident {
    const char* name;
    int16_t (*write)(ReaderHandle, uint32_t, uint32_t, unsigned char*);
    int16_t (*lock)(ReaderHandle, uint32_t, unsigned char*);
  };
  static const Ident idents[] = {{"afi", rf_write_AFI, rf_lock_AFI}, {"dsfid", rf_write_DSFID, rf_lock_DSFID}};
  static Target ident_t[2][2];
  for (int i = 0; i < 2; ++i) {
    const Ident& id = idents[i];
    std::string upper = id.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto* cmd = v->add_subcommand(id.name, "Write or lock the tag's " + upper);
    cmd->require_subcommand(1);
    auto* w = cmd->add_subcommand("write", "Write VALUE (0-255)");
    Target& wt = ident_t[i][0];
    wt.add(w, "VALUE");
    w->callback([&ctx, &id, &wt, upper] {
      uint32_t flags;
      unsigned char uid[8] = {};
      const auto a = wt.resolve(flags, uid, 1);
      const uint32_t value = number_in(a[0], 0, 255, id.name);
      ctx.check("write " + upper, id.write(ctx.reader(), flags, value, uid));
      ctx.print({{id.name, value}}, upper + " is now " + std::to_string(value));
    });
    auto* l = cmd->add_subcommand("lock", "Lock it for good");
    Target& lt = ident_t[i][1];
    lt.add(l, "");
    l->callback([&ctx, &id, &lt, upper] {
      uint32_t flags;
      unsigned char uid[8] = {};
      lt.resolve(flags, uid, 0);
      ctx.check("lock " + upper, id.lock(ctx.reader(), flags, uid));
      ctx.print({{"locked", id.name}}, upper + " locked");
    });
  }

  // EAS: never addressed, only --selected narrows it.
  auto* eas = v->add_subcommand("eas", "Electronic article surveillance: set, clear, lock, alarm");
  eas->require_subcommand(1);
  static bool eas_selected = false;
  struct EasCmd {
    const char* name;
    const char* help;
    int16_t (*call)(ReaderHandle, uint32_t);
    const char* done;
  };
  static const EasCmd eas_cmds[] = {{"set", "Set the EAS bit", rf_set_EAS, "EAS set"},
                                    {"clear", "Clear the EAS bit", rf_clear_EAS, "EAS cleared"},
                                    {"lock", "Lock the EAS bit for good", rf_lock_EAS, "EAS locked"}};
  for (const EasCmd& e : eas_cmds) {
    auto* c = eas->add_subcommand(e.name, e.help);
    c->add_flag("--selected", eas_selected, "Only the tag selected earlier");
    c->callback([&ctx, &e] {
      ctx.check(std::string("EAS ") + e.name, e.call(ctx.reader(), eas_selected ? kSelect : 0));
      ctx.print({{"eas", e.name}}, e.done);
    });
  }
  auto* alarm = eas->add_subcommand("alarm", "Ask for the EAS alarm answer of a tag whose EAS bit is set");
  alarm->add_flag("--selected", eas_selected, "Only the tag selected earlier");
  alarm->callback([&ctx] {
    unsigned char out[32] = {};
    ctx.check("EAS alarm", rf_alarm_EAS(ctx.reader(), eas_selected ? kSelect : 0, out));
    const std::string hex = to_hex(out, 32);
    ctx.print({{"alarm", hex}}, "EAS alarm " + hex);
  });

  auto* sel = v->add_subcommand("select", "Select the tag with UID (for --selected)");
  static std::string sel_uid;
  sel->add_option("UID", sel_uid, "UID, most significant byte first")->required();
  sel->callback([&ctx] {
    Target t;
    t.args = {sel_uid};
    uint32_t flags;
    unsigned char uid[8] = {};
    t.resolve(flags, uid, 0);
    ctx.check("select", rf_select_uid(ctx.reader(), uid));
    ctx.print({{"selected", sel_uid}}, "selected " + uid_text(uid));
  });
}

// ---- icode: I-CODE1 tags ---------------------------------------------------

// The anticollision both sides size the later requests by; returns the serials.
std::vector<std::string> icode_anticoll(Context& ctx, ReaderHandle h, uint32_t code) {
  unsigned char out[256] = {};
  ctx.check("I-CODE1 anticollision", rf_icode_anticoll(h, 0, code, out));
  std::vector<std::string> serials;
  for (int at = 0; at + 8 <= rf_get_datalen(); at += 8) serials.push_back(to_hex(out + at, 8));
  return serials;
}

int slots_of(uint32_t code) { return code == 0 ? 1 : 2 << code; }

void add_icode(CLI::App& app, Context& ctx) {
  auto* ic = app.add_subcommand("icode", "I-CODE1 tags: anticollision, 4-byte blocks 0-15 read and written by time slot");
  ic->require_subcommand(1);
  static std::string slots_s = "1", block_s, count_s, hex_s, mask_s;
  auto slot_option = [](CLI::App* c) {
    c->add_option("--slots", slots_s, "Time-slot code 0-7: 1, 4, 8, 16, 32, 64, 128 or 256 slots (default 1: 4 slots)");
  };

  auto* inv = ic->add_subcommand("inventory", "Serial numbers of the tags that answer in a slot of their own");
  slot_option(inv);
  inv->callback([&ctx] {
    const uint32_t code = number_in(slots_s, 0, 7, "time-slot code");
    const auto serials = icode_anticoll(ctx, ctx.reader(), code);
    std::string human;
    for (const auto& s : serials) human += (human.empty() ? "" : "\n") + s;
    ctx.print({{"slots", slots_of(code)}, {"serials", serials}}, human.empty() ? "no tags" : human);
  });

  // Per-slot answers laid out as [status][data] each; raw hex otherwise.
  auto per_slot = [](const unsigned char* out, int length, int slots, int data_size, json& j, std::string& human) {
    const int per = 1 + data_size;
    if (slots <= 0 || length != slots * per) {
      j["raw"] = to_hex(out, static_cast<size_t>(length));
      human = "reply " + to_hex(out, static_cast<size_t>(length));
      return;
    }
    json list = json::array();
    for (int s = 0; s < slots; ++s) {
      const unsigned char* at = out + s * per;
      if (at[0] == 0x01) continue;  // no tag in this slot
      json e = {{"slot", s}, {"status", at[0]}};
      std::string line = "slot " + std::to_string(s) + ": ";
      if (at[0] == 0) {
        if (data_size) e["data"] = to_hex(at + 1, static_cast<size_t>(data_size));
        line += data_size ? to_hex(at + 1, static_cast<size_t>(data_size)) : "done";
      } else {
        line += "status " + std::to_string(at[0]);
      }
      list.push_back(e);
      human += (human.empty() ? "" : "\n") + line;
    }
    j["slots"] = list;
    if (human.empty()) human = "no tag answered";
  };

  auto* rd = ic->add_subcommand("read", "Read COUNT blocks from BLOCK in every slot (runs an anticollision first)");
  rd->add_option("BLOCK", block_s, "First block (0-15)")->required();
  rd->add_option("COUNT", count_s, "Number of blocks (1-16)")->required();
  slot_option(rd);
  rd->callback([&ctx, per_slot] {
    const uint32_t block = number_in(block_s, 0, 15, "block"), count = number_in(count_s, 1, 16, "count");
    const uint32_t code = number_in(slots_s, 0, 7, "time-slot code");
    ReaderHandle h = ctx.reader();
    icode_anticoll(ctx, h, code);
    unsigned char out[256] = {};
    ctx.check("I-CODE1 read", rf_icode_read(h, block, count, out));
    json j = {{"block", block}, {"count", count}};
    std::string human;
    per_slot(out, rf_get_datalen(), slots_of(code), static_cast<int>(4 * count), j, human);
    ctx.print(j, human);
  });

  auto* wr = ic->add_subcommand("write", "Write 4 bytes of HEX to BLOCK in the tags of the chosen slots");
  wr->add_option("BLOCK", block_s, "Block (0-15)")->required();
  wr->add_option("HEX", hex_s, "4 bytes as hex")->required();
  wr->add_option("--mask", mask_s, "Slot mask, one bit per slot, as hex (default: every slot)");
  slot_option(wr);
  wr->callback([&ctx, per_slot] {
    const uint32_t block = number_in(block_s, 0, 15, "block");
    const uint32_t code = number_in(slots_s, 0, 7, "time-slot code");
    auto data = parse_hex(hex_s);
    if (data.size() != 4) throw CLI::ValidationError("data", "an I-CODE1 block is 4 bytes");
    ReaderHandle h = ctx.reader();
    icode_anticoll(ctx, h, code);
    const size_t mask_bytes = (static_cast<size_t>(rf_get_timeslots()) + 7) / 8;
    std::vector<uint8_t> mask(std::max<size_t>(mask_bytes, 1), 0xFF);
    if (!mask_s.empty()) {
      auto given = parse_hex(mask_s);
      if (given.size() != mask_bytes)
        throw CLI::ValidationError("mask", "the mask is " + std::to_string(mask_bytes) + " byte(s) for these slots");
      mask = given;
    }
    unsigned char out[256] = {};
    ctx.check("I-CODE1 write", rf_icode_write(h, 0, block, data.data(), mask.data(), out));
    json j = {{"block", block}};
    std::string human;
    per_slot(out, rf_get_datalen(), slots_of(code), 0, j, human);
    ctx.print(j, human);
  });
}

void add(CLI::App& app, Context& ctx) {
  add_inventory(app, ctx);
  add_v(app, ctx);
  add_icode(app, ctx);
}

CommandRegistrar reg(70, add);

}  // namespace
}  // namespace vktl::cli
