// Vicinity tag commands: the ISO 15693 inventory, `v` for work on one ISO
// 15693 tag (by UID, the selected one, or whichever answers), and `icode`
// for I-CODE1 tags. UIDs and I-CODE1 serials are written most significant
// byte first (E0...), the way they are printed on tags, here as in scan and
// watch; the library and the air take them the other way.
#include <algorithm>
#include <cstring>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

// Turns command-line words into requests to vicinity tags and their answers into JSON and text.
// The v commands share one path: address() settles which tag is meant and yields the flags, the
// UID in the library's byte order and the remaining arguments, which the command then parses and
// sends. The icode commands run an anticollision first, because the answers to the later request
// are laid out by its time slots, and per_slot takes them apart. Changes that cannot be undone
// must pass permanent() before their request is sent.
constexpr uint32_t kSelect = 0x01, kAddress = 0x02, kOption = 0x04;

struct Args {
  // Which tag a `v` command talks to: --any and --selected take no UID
  // argument, so the positionals are read once the choice is known.
  bool any = false, selected = false;
  std::vector<std::string> words;
  std::string afi, uid, slots = "1", block, count, hex, mask;
  bool one_slot = false, security = false, verify = false, force = false;
};

std::string uid_text(const unsigned char* lsb_first) {
  unsigned char msb_first[8];
  // Reversing the bytes undoes the library's order: 01 02 03 04 05 06 07 E0 is written as
  // E007060504030201.
  std::reverse_copy(lsb_first, lsb_first + 8, msb_first);
  return to_hex(msb_first, 8);
}

// A tag addressed by the command line: flags with select or address set, the
// UID (LSB first), and the arguments after it.
struct Addressed {
  uint32_t flags = 0;
  unsigned char uid[8] = {};
  std::vector<std::string> rest;
  Hint hint = Hint::vicinity;
};

Addressed address(const Args& a, size_t rest) {
  if (a.any && a.selected) usage_error("give one of UID, --any and --selected");
  // The UID takes one word more than the command's own arguments: v read, with a rest of 2, wants
  // three words with a UID and two with --any or --selected.
  const size_t want = rest + ((a.any || a.selected) ? 0 : 1);
  if (a.words.size() != want)
    usage_error("expected " + std::to_string(want) + " argument(s)" +
                (a.any || a.selected ? "" : " (the UID first, or --any / --selected)") + ", got " +
                std::to_string(a.words.size()));
  Addressed out;
  if (a.any || a.selected) {
    // The uid field stays all zeros on this path. With neither flag set the request names no tag;
    // with kSelect it is meant for the one selected earlier.
    out.flags = a.selected ? kSelect : 0;
    out.rest = a.words;
    out.hint = a.any ? Hint::vicinity_any : Hint::vicinity;
    return out;
  }
  // exact_hex holds the UID to 8 bytes, which the copy into the fixed array relies on.
  const auto bytes = exact_hex(a.words[0], 8, "UID");
  std::reverse_copy(bytes.begin(), bytes.end(), out.uid);
  out.flags = kAddress;
  out.rest = {a.words.begin() + 1, a.words.end()};
  return out;
}

void declare_target(CLI::App& c, Args& a, const std::string& rest) {
  c.add_flag("--any", a.any, "Whichever single tag answers (no UID)");
  c.add_flag("--selected", a.selected, "The tag selected earlier with v select (no UID)");
  const std::string text = rest.empty() ? "UID (most significant byte first); none with --any or --selected"
                                        : "UID " + rest + " (UID most significant byte first), or " + rest +
                                              " with --any or --selected";
  // Commands without arguments of their own cannot require a word, since --any and --selected
  // leave none to give. A missing UID is then caught by the count in address().
  c.add_option("ARGS", a.words, text)->required(!rest.empty())->type_name(rest.empty() ? "UID" : "UID " + rest);
}

// Permanent changes need --force, like a trailer that locks its sector.
void permanent(const Args& a, const std::string& what) {
  // Callers run this before sending the request that makes the change, so a missing --force leaves
  // the tag as it was.
  if (!a.force) usage_error(what + " cannot be undone; add --force to do it");
}

// ---- inventory ------------------------------------------------------------

void declare_inventory(CLI::App& c, Args& a) {
  number_arg(c, "--afi", a.afi, "Only tags of this application family (0-255; 0 matches all)");
  c.add_flag("--one-slot", a.one_slot, "Ask in one time slot (for a single tag) instead of sixteen");
}

void inventory(Context& ctx, Args& a) {
  // An inventory request gives these two bits other meanings than a request to one tag: kAddress
  // here asks for a single slot, and kSelect says that an AFI follows.
  uint32_t flags = a.one_slot ? kAddress : 0, afi = 0;
  if (!a.afi.empty()) {
    // An AFI of 0 still sets the flag, because the test is on whether the option was given and not
    // on its value.
    afi = static_cast<uint32_t>(parse_number(a.afi, "--afi", 0, 255));
    flags |= kSelect;
  }
  // Room for the leading byte and sixteen records of 9 bytes: 1 + 16 * 9 = 145.
  unsigned char out[145] = {};
  const int16_t r = rf_inventory(ctx.reader(), flags, afi, out);
  json tags = json::array();
  std::string human;
  if (r != 1 || a.one_slot) {  // 1 over sixteen slots: no tag answered
    ctx.check("taking the inventory", r, a.one_slot ? Hint::vicinity_any : Hint::vicinity);
    // Byte 0 is 1 + 9 per record over sixteen slots, 9 for the one record of one slot.
    const int records = a.one_slot ? 1 : (out[0] - 1) / 9;
    for (int i = 0, at = 1; i < records; ++i, at += 9) {
      // Each record is the DSFID followed by the 8 UID bytes, hence the step over one byte.
      const std::string uid = uid_text(out + at + 1);
      tags.push_back({{"uid", uid}, {"dsfid", out[at]}});
      human += (human.empty() ? "" : "\n") + uid + "  DSFID " + hex_byte(out[at]);
    }
  }
  ctx.print({{"tags", tags}}, human.empty() ? "no tags" : human);
}

// ---- v: one ISO 15693 tag --------------------------------------------------

void declare_read(CLI::App& c, Args& a) {
  declare_target(c, a, "FIRST COUNT");
  c.add_flag("--security", a.security, "Also read each block's security status");
}

void read_blocks(Context& ctx, Args& a) {
  Addressed t = address(a, 2);
  const uint32_t first = static_cast<uint32_t>(parse_number(t.rest[0], "FIRST", 0, 255));
  // The limit of 50 keeps the longest answer within the buffer below: with security status it
  // takes 1 + 50 * 5 = 251 of the 256 bytes.
  const uint32_t count = static_cast<uint32_t>(parse_number(t.rest[1], "COUNT", 1, 50));
  if (a.security) t.flags |= kOption;
  unsigned char out[256] = {};
  ctx.check("reading blocks", rf_read_mulblock(ctx.reader(), t.flags, first, count, t.uid, out), t.hint);
  // With --security each block is led by its status byte, so a record grows from 4 bytes to 5.
  const size_t per = a.security ? 5 : 4;
  json blocks = json::array();
  std::string human;
  // Byte 0 is the length of what follows, and only records that fit in it whole are shown. A
  // length of 10 with 5-byte records gives two blocks; a length of 0 gives none.
  for (size_t b = 0; (b + 1) * per <= out[0]; ++b) {
    // Skips the length byte, the earlier records and, with --security, this record's status byte.
    // The second block's data then starts at out + 7, without it at out + 5.
    const unsigned char* at = out + 1 + b * per + (a.security ? 1 : 0);
    json j = {{"block", first + b}, {"data", to_hex(at, 4)}};
    std::string line = "block " + std::to_string(first + b) + ": " + to_hex(at, 4);
    if (a.security) {
      // Only the lowest bit of the status byte is read as the lock.
      j["locked"] = (out[1 + b * per] & 0x01) != 0;
      line += (out[1 + b * per] & 0x01) ? "  locked" : "";
    }
    blocks.push_back(j);
    human += (human.empty() ? "" : "\n") + line;
  }
  ctx.print({{"blocks", blocks}}, human.empty() ? "no data" : human);
}

void declare_write(CLI::App& c, Args& a) {
  declare_target(c, a, "FIRST HEX");
  c.add_flag("--verify", a.verify, "Write block by block and read each back");
}

void write_blocks(Context& ctx, Args& a) {
  Addressed t = address(a, 2);
  const uint32_t first = static_cast<uint32_t>(parse_number(t.rest[0], "FIRST", 0, 255));
  auto data = parse_hex(t.rest[1], "HEX");
  // The empty case needs its own test, since 0 is a multiple of 4 as well.
  if (data.empty() || data.size() % 4 || data.size() / 4 > 60) usage_error("HEX: give 1 to 60 blocks of 4 bytes");
  const uint32_t count = static_cast<uint32_t>(data.size() / 4);
  ReaderHandle h = ctx.reader();
  if (a.verify) {
    // Written and read back here rather than by rf_write_single_block,
    // which passes over the write's own answer: a locked block then shows
    // as the tag's refusal, not as data that differs.
    for (uint32_t b = 0; b < count; ++b) {
      // Set before the write, so that a failure leaves the number of blocks already written and
      // read back: a refusal at the third block reports 2.
      ctx.result()["blocks_written"] = b;
      const std::string step = "writing block " + std::to_string(first + b);
      ctx.check(step, rf_write_mulblock(h, t.flags, first + b, 1, t.uid, data.data() + 4 * b), t.hint);
      unsigned char back[256] = {};
      ctx.check("reading block " + std::to_string(first + b) + " back",
                rf_read_mulblock(h, t.flags, first + b, 1, t.uid, back), t.hint);
      // The length is checked first, so that a short answer counts as a difference instead of
      // being compared against the zeros the buffer started with.
      if (back[0] < 4 || !std::equal(back + 1, back + 5, data.begin() + 4 * b))
        throw Error(kExitRefused, step + ": the block read back differs from what was written", step);
    }
  } else {
    // Without --verify all blocks go out in one call, and a failure does not tell how many were
    // written.
    ctx.check("writing blocks", rf_write_mulblock(h, t.flags, first, count, t.uid, data.data()), t.hint);
  }
  ctx.print({{"first", first}, {"blocks_written", count}, {"verified", a.verify}},
            "wrote " + std::to_string(count) + " block(s) from " + std::to_string(first) + (a.verify ? ", read back" : ""));
}

void declare_lock(CLI::App& c, Args& a) {
  declare_target(c, a, "BLOCK");
  c.add_flag("--force", a.force, "Lock for good: the block can never be written again");
}

void lock_block(Context& ctx, Args& a) {
  Addressed t = address(a, 1);
  const uint32_t block = static_cast<uint32_t>(parse_number(t.rest[0], "BLOCK", 0, 255));
  // Comes after the block number is parsed, so the message can name the block, and before the
  // reader is asked for.
  permanent(a, "locking block " + std::to_string(block));
  ctx.check("locking block " + std::to_string(block), rf_lock_block(ctx.reader(), t.flags, block, t.uid), t.hint);
  ctx.print({{"locked", "block"}, {"block", block}}, "locked block " + std::to_string(block));
}

void declare_info(CLI::App& c, Args& a) { declare_target(c, a, ""); }

void info(Context& ctx, Args& a) {
  Addressed t = address(a, 0);
  unsigned char out[14] = {};
  ctx.check("reading the system information", rf_get_sysinfo(ctx.reader(), t.flags, t.uid, out), t.hint);
  const uint8_t present = out[1];
  json j = {{"uid", uid_text(out + 2)}};
  std::string human = "UID " + uid_text(out + 2);
  // Byte 0 is the length, byte 1 the flags for the fields present and bytes 2 to 9 the UID, so the
  // optional fields start here.
  size_t at = 10;
  struct Field {
    int bit;
    const char* name;
    const char* label;
    int add;
  };
  const Field fields[] = {{0, "dsfid", "DSFID          ", 0},
                          {1, "afi", "AFI            ", 0},
                          {2, "block_count", "blocks         ", 1},
                          {3, "ic_reference", "IC reference   ", 0}};
  for (const Field& f : fields) {
    if (!(present & (1 << f.bit)) || at > out[0]) continue;
    j[f.name] = out[at] + f.add;
    human += std::string("\n") + f.label + std::to_string(out[at] + f.add);
    ++at;
  }
  ctx.print(j, human);
}

void declare_value(CLI::App& c, Args& a) { declare_target(c, a, "VALUE"); }

void declare_ident_lock(CLI::App& c, Args& a) {
  declare_target(c, a, "");
  c.add_flag("--force", a.force, "Lock for good: it can never be written again");
}

void afi_write(Context& ctx, Args& a) {
  Addressed t = address(a, 1);
  // Parsed before the request, so a value that does not fit one byte never reaches the tag.
  const uint32_t value = static_cast<uint32_t>(parse_number(t.rest[0], "VALUE", 0, 255));
  ctx.check("writing the AFI", rf_write_AFI(ctx.reader(), t.flags, value, t.uid), t.hint);
  ctx.print({{"afi", value}}, "AFI is now " + std::to_string(value));
}

void afi_lock(Context& ctx, Args& a) {
  Addressed t = address(a, 0);
  // The addressing is checked first, so a wrong number of arguments is reported ahead of a missing
  // --force.
  permanent(a, "locking the AFI");
  ctx.check("locking the AFI", rf_lock_AFI(ctx.reader(), t.flags, t.uid), t.hint);
  ctx.print({{"locked", "afi"}}, "AFI locked");
}

void dsfid_write(Context& ctx, Args& a) {
  Addressed t = address(a, 1);
  const uint32_t value = static_cast<uint32_t>(parse_number(t.rest[0], "VALUE", 0, 255));
  ctx.check("writing the DSFID", rf_write_DSFID(ctx.reader(), t.flags, value, t.uid), t.hint);
  ctx.print({{"dsfid", value}}, "DSFID is now " + std::to_string(value));
}

void dsfid_lock(Context& ctx, Args& a) {
  Addressed t = address(a, 0);
  // Same order as for the AFI: the arguments, then --force, and the request to the tag last.
  permanent(a, "locking the DSFID");
  ctx.check("locking the DSFID", rf_lock_DSFID(ctx.reader(), t.flags, t.uid), t.hint);
  ctx.print({{"locked", "dsfid"}}, "DSFID locked");
}

// EAS: the library's requests are never addressed. A UID selects the tag
// first and the request goes to the selected one; --any sends the
// unaddressed form, which every tag in the field obeys.
void declare_eas(CLI::App& c, Args& a) { declare_target(c, a, ""); }

void declare_eas_lock(CLI::App& c, Args& a) {
  declare_eas(c, a);
  c.add_flag("--force", a.force, "Lock for good: the EAS bit can never be changed again");
}

// The flags for the EAS request, having selected the tag named by UID.
uint32_t eas_target(Context& ctx, const Args& a, Hint& hint) {
  Addressed t = address(a, 0);
  // Handed back through the reference because the caller checks its own request later and needs
  // the hint that fits the addressing.
  hint = t.hint;
  if (t.flags & kAddress) {
    ctx.check("selecting the tag", rf_select_uid(ctx.reader(), t.uid), Hint::vicinity);
    // From here on the tag is reached by its selected state, so the caller's request must follow
    // without another tag being selected in between.
    return kSelect;
  }
  // Left for --any, where the flags are 0, and for --selected, where they already hold kSelect and
  // no new selection is needed.
  return t.flags;
}

// The unaddressed form reaches every tag, whatever the answer says.
void check_eas(Context& ctx, const Args& a, const std::string& step, int code, Hint hint) {
  try {
    ctx.check(step, code, hint);
  } catch (Error& e) {
    // The error is caught by reference and thrown on as the same object, so its code and step
    // survive and only the message grows.
    if (a.any) e.message += " (the unaddressed request reached every tag in the field; give a UID to change one tag)";
    throw;
  }
}

// What the human line adds for the unaddressed form.
std::string reach(const Args& a) { return a.any ? " (unaddressed: on every tag in the field that heard it)" : ""; }

void eas_set(Context& ctx, Args& a) {
  Hint hint;
  // Kept as a statement of its own because it may send a select request, which has to be finished
  // before the EAS request goes out.
  const uint32_t flags = eas_target(ctx, a, hint);
  check_eas(ctx, a, "setting the EAS bit", rf_set_EAS(ctx.reader(), flags), hint);
  ctx.print({{"eas", "set"}, {"addressed", !a.any}}, "EAS set" + reach(a));
}

void eas_clear(Context& ctx, Args& a) {
  Hint hint;
  // Resolved ahead of the call for the same reason as in eas_set: the tag has to be selected
  // before the request that relies on it.
  const uint32_t flags = eas_target(ctx, a, hint);
  check_eas(ctx, a, "clearing the EAS bit", rf_clear_EAS(ctx.reader(), flags), hint);
  ctx.print({{"eas", "clear"}, {"addressed", !a.any}}, "EAS cleared" + reach(a));
}

void eas_lock(Context& ctx, Args& a) {
  // Asked before eas_target, which with a UID already talks to the reader; without --force nothing
  // is sent.
  permanent(a, "locking the EAS bit");
  Hint hint;
  const uint32_t flags = eas_target(ctx, a, hint);
  check_eas(ctx, a, "locking the EAS bit", rf_lock_EAS(ctx.reader(), flags), hint);
  ctx.print({{"locked", "eas"}, {"addressed", !a.any}}, "EAS locked" + reach(a));
}

// The reader's status 1, as for an inventory that found nothing: no tag
// answered, so none has its EAS bit set.
constexpr int kNoTagAnswered = 1;

void eas_alarm(Context& ctx, Args& a) {
  Hint hint;
  const uint32_t flags = eas_target(ctx, a, hint);
  unsigned char out[32] = {};
  const int r = rf_alarm_EAS(ctx.reader(), flags, out);
  // Silence is a normal result here and ends without an error, with null as the alarm in the JSON.
  // Other failing codes go on to the check below.
  if (r == kNoTagAnswered) {
    ctx.print({{"alarm", nullptr}}, "no EAS alarm");
    return;
  }
  ctx.check("asking for the EAS alarm", r, hint);
  const std::string hex = to_hex(out, 32);
  ctx.print({{"alarm", hex}}, "EAS alarm " + hex);
}

void declare_select(CLI::App& c, Args& a) { hex_arg(c, "UID", a.uid, "UID, most significant byte first")->required()->type_name("UID"); }

void select(Context& ctx, Args& a) {
  const auto bytes = exact_hex(a.uid, 8, "UID");
  unsigned char uid[8];
  // uid_text below turns the bytes round once more, so the UID is printed in the order it was
  // typed.
  std::reverse_copy(bytes.begin(), bytes.end(), uid);
  ctx.check("selecting the tag", rf_select_uid(ctx.reader(), uid), Hint::vicinity);
  ctx.print({{"selected", uid_text(uid)}}, "selected " + uid_text(uid));
}

// ---- icode: I-CODE1 tags ---------------------------------------------------

constexpr uint8_t kSlotEmpty = 0x01;  // the per-slot status of a slot no tag answered in

void slot_option(CLI::App& c, Args& a) {
  // Besides being called by the read and write declarations, this function serves by itself as the
  // declaration of icode inventory.
  number_arg(c, "--slots", a.slots, "Time-slot code 0-7: 1, 4, 8, 16, 32, 64, 128 or 256 slots (default 1: 4 slots)");
}

// Code 0 stands outside the doubling: 2 << 0 would give 2 where there is 1 slot. Code 1 gives 4,
// code 2 gives 8 and code 7 gives 256.
int slots_of(uint32_t code) { return code == 0 ? 1 : 2 << code; }

// The anticollision the later requests are sized by; returns the serials.
std::vector<std::string> icode_anticoll(Context& ctx, ReaderHandle h, uint32_t code) {
  unsigned char out[256] = {};
  ctx.check("I-CODE1 anticollision", rf_icode_anticoll(h, 0, code, out), Hint::vicinity_any);
  std::vector<std::string> serials;
  // Sent least significant byte first, like an ISO 15693 UID, and written
  // the other way round like one.
  for (int at = 0; at + 8 <= rf_get_datalen(); at += 8) serials.push_back(uid_text(out + at));
  return serials;
}

// Per-slot answers laid out as [status][data] each; raw hex otherwise. A
// slot whose tag did not do it is recorded as a failure.
void per_slot(Context& ctx, const char* step, const unsigned char* out, int length, int slots, int data_size, json& j,
              std::string& human) {
  // A read of 2 blocks has 8 data bytes, so 9 per slot, and four slots must come to exactly 36
  // bytes. Any other length cannot be split reliably and is shown as plain hex.
  const int per = 1 + data_size;
  if (slots <= 0 || length != slots * per) {
    j["reply"] = to_hex(out, static_cast<size_t>(length));
    human = "reply " + to_hex(out, static_cast<size_t>(length));
    return;
  }
  json list = json::array();
  for (int s = 0; s < slots; ++s) {
    const unsigned char* at = out + s * per;
    // Empty slots are left out, but s goes on counting, so the numbers shown are the real slot
    // numbers.
    if (at[0] == kSlotEmpty) continue;
    json e = {{"slot", s}, {"status", at[0]}};
    std::string line = "slot " + std::to_string(s) + ": ";
    if (at[0] == 0) {
      // A write passes a data size of 0: its slots carry a status alone and are reported as done.
      if (data_size) e["data"] = to_hex(at + 1, static_cast<size_t>(data_size));
      line += data_size ? to_hex(at + 1, static_cast<size_t>(data_size)) : "done";
    } else {
      const std::string why = ctx.explain(at[0], Hint::vicinity_any);
      e["message"] = why;
      line += why;
      // Recorded rather than thrown, so one tag's failure does not hide the answers in the slots
      // after it.
      ctx.record(Error(kExitRefused, std::string(step) + ", slot " + std::to_string(s) + ": " + why, step, at[0]));
    }
    list.push_back(e);
    human += (human.empty() ? "" : "\n") + line;
  }
  j["slots"] = list;
  // Reached with no text when all slots were empty; the JSON then holds an empty list.
  if (human.empty()) human = "no tag answered";
}

void icode_inventory(Context& ctx, Args& a) {
  const uint32_t code = static_cast<uint32_t>(parse_number(a.slots, "--slots", 0, 7));
  const auto serials = icode_anticoll(ctx, ctx.reader(), code);
  std::string human;
  for (const auto& s : serials) human += (human.empty() ? "" : "\n") + s;
  // Tags that answer in the same slot yield no serial, so an empty list does not prove an empty
  // field. The next larger code is suggested, except after 7, which is the last one.
  if (human.empty())
    human = "no tags (none answered alone in a slot" +
            std::string(code < 7 ? "; several tags in one slot? try more slots: --slots " + std::to_string(code + 1) : "") +
            ")";
  ctx.print({{"slot_count", slots_of(code)}, {"serials", serials}}, human);
}

void declare_icode_read(CLI::App& c, Args& a) {
  number_arg(c, "BLOCK", a.block, "First block (0-15)")->required();
  number_arg(c, "COUNT", a.count, "Number of blocks (1-16)")->required();
  slot_option(c, a);
}

void icode_read(Context& ctx, Args& a) {
  const uint32_t block = static_cast<uint32_t>(parse_number(a.block, "BLOCK", 0, 15));
  // The upper limit shrinks with the first block so that the range ends at block 15: from block 12
  // at most 4 blocks can be read.
  const uint32_t count = static_cast<uint32_t>(parse_number(a.count, "COUNT", 1, 16 - static_cast<long>(block)));
  const uint32_t code = static_cast<uint32_t>(parse_number(a.slots, "--slots", 0, 7));
  ReaderHandle h = ctx.reader();
  // The serials are not used here; the call is made for the slots it sets up, which must match the
  // code given to per_slot.
  icode_anticoll(ctx, h, code);
  unsigned char out[256] = {};
  ctx.check("I-CODE1 read", rf_icode_read(h, block, count, out), Hint::vicinity_any);
  json j = {{"block", block}, {"count", count}, {"slot_count", slots_of(code)}};
  std::string human;
  per_slot(ctx, "I-CODE1 read", out, rf_get_datalen(), slots_of(code), static_cast<int>(4 * count), j, human);
  ctx.print(j, human);
}

void declare_icode_write(CLI::App& c, Args& a) {
  number_arg(c, "BLOCK", a.block, "Block (2-15; blocks 0 and 1 hold the serial number)")->required();
  hex_arg(c, "HEX", a.hex, "4 bytes as hex")->required();
  hex_arg(c, "--mask", a.mask, "Slot mask, one bit per slot, as hex (default: every slot)");
  slot_option(c, a);
  c.add_flag("--force", a.force, "Write block 2, the write protection, whose bits cannot be cleared again");
}

void icode_write(Context& ctx, Args& a) {
  const uint32_t block = static_cast<uint32_t>(parse_number(a.block, "BLOCK", 0, 15));
  const uint32_t code = static_cast<uint32_t>(parse_number(a.slots, "--slots", 0, 7));
  auto data = exact_hex(a.hex, 4, "HEX");
  if (block == 2) permanent(a, "writing block 2 (a set write-protection bit makes its block read-only for good)");
  ReaderHandle h = ctx.reader();
  icode_anticoll(ctx, h, code);
  // One bit per slot, rounded up to whole bytes: 4 slots need 1 byte and 256 need 32. The slot
  // number belongs to the anticollision just made, so this cannot move above it.
  const size_t mask_bytes = (static_cast<size_t>(rf_get_timeslots()) + 7) / 8;
  // All bits set selects every slot. The minimum of one byte keeps mask.data() pointing at real
  // storage even if the library reports no slots.
  std::vector<uint8_t> mask(std::max<size_t>(mask_bytes, 1), 0xFF);
  if (!a.mask.empty()) {
    auto given = parse_hex(a.mask, "--mask");
    // The library gets a bare pointer without a length, so a mask that is too short would be read
    // past its end.
    if (given.size() != mask_bytes)
      usage_error("--mask: the mask is " + std::to_string(mask_bytes) + " byte(s) for these slots");
    mask = given;
  }
  unsigned char out[256] = {};
  ctx.check("I-CODE1 write", rf_icode_write(h, 0, block, data.data(), mask.data(), out), Hint::vicinity_any);
  json j = {{"block", block}, {"slot_count", slots_of(code)}};
  std::string human;
  per_slot(ctx, "I-CODE1 write", out, rf_get_datalen(), slots_of(code), 0, j, human);
  ctx.print(j, human);
}

// Entries with two null pointers are groups that run nothing themselves; each stands before the
// commands whose names begin with its own.
const Command<Args> kCommands[] = {
    {"inventory", "List the ISO 15693 tags in the field: UID and DSFID", declare_inventory, inventory},
    {"v", "Work on one ISO 15693 tag: blocks, system information, AFI, DSFID, EAS", nullptr, nullptr},
    {"v read", "Read COUNT 4-byte blocks from FIRST", declare_read, read_blocks},
    {"v write", "Write HEX (4 bytes per block) from block FIRST on", declare_write, write_blocks},
    {"v lock", "Lock BLOCK for good (needs --force)", declare_lock, lock_block},
    {"v info", "System information: UID, DSFID, AFI, memory size, IC reference", declare_info, info},
    {"v afi", "Write or lock the tag's AFI", nullptr, nullptr},
    {"v afi write", "Write VALUE (0-255)", declare_value, afi_write},
    {"v afi lock", "Lock it for good (needs --force)", declare_ident_lock, afi_lock},
    {"v dsfid", "Write or lock the tag's DSFID", nullptr, nullptr},
    {"v dsfid write", "Write VALUE (0-255)", declare_value, dsfid_write},
    {"v dsfid lock", "Lock it for good (needs --force)", declare_ident_lock, dsfid_lock},
    {"v eas", "Electronic article surveillance: set, clear, lock, alarm", nullptr, nullptr},
    {"v eas set", "Set the EAS bit (of the tag UID, or with --any of every tag in the field)", declare_eas, eas_set},
    {"v eas clear", "Clear the EAS bit (of the tag UID, or with --any of every tag)", declare_eas, eas_clear},
    {"v eas lock", "Lock the EAS bit for good (needs --force)", declare_eas_lock, eas_lock},
    {"v eas alarm",
     "Ask for the EAS alarm of the tag UID (or with --any of any tag); \"no EAS alarm\" when none sounds", declare_eas,
     eas_alarm},
    {"v select", "Select the tag with UID (for --selected)", declare_select, select},
    {"icode", "I-CODE1 tags: anticollision, 4-byte blocks 0-15 read and written by time slot", nullptr, nullptr},
    {"icode inventory", "Serial numbers of the tags that answer in a slot of their own", slot_option, icode_inventory},
    {"icode read", "Read COUNT blocks from BLOCK in every slot (runs an anticollision first)", declare_icode_read,
     icode_read},
    {"icode write", "Write 4 bytes of HEX to BLOCK in the tags of the chosen slots", declare_icode_write, icode_write},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(CommandFamily::iso15693, add);

}  // namespace
}  // namespace vktl::cli
