// CPU-card commands: apdu (through T=CL, type B, a SAM slot or the contact
// slot), atr and ats.
#include <algorithm>
#include <bit>
#include <iostream>
#include <optional>
#include <sstream>

#include "protocol/apdu_secret.h"
#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFieldOffMs = 10;

struct Args {
  std::vector<std::string> apdus;
  std::string file;
  std::string slot;
  bool type_b = false;
  bool keep_going = false;
};

// Where the APDUs go.
struct Target {
  enum Kind { type_a, type_b, sam, contact } kind;
  int slot = 0;  // SAM slot 0-3
  std::string name;
};

Target target(const std::string& slot, bool type_b) {
  if (type_b) return {Target::type_b, 0, "type B card"};
  if (slot.empty()) return {Target::type_a, 0, "type A card"};
  if (slot == "contact") return {Target::contact, 0, "contact card"};
  if (slot.size() == 4 && slot.compare(0, 3, "sam") == 0 && slot[3] >= '0' && slot[3] <= '3')
    return {Target::sam, slot[3] - '0', "SAM " + slot.substr(3)};
  usage_error("--slot: give sam0, sam1, sam2, sam3 or contact");
}

// The card answered in a way this dialogue cannot go on from.
[[noreturn]] void refuse(const std::string& what) { throw Error(kExitRefused, what); }

// An answer's status word: success (9000, 61xx) and warnings (62xx, 63xx) let
// a sequence go on; everything else is an error.
bool sw_is_error(uint16_t sw) {
  const unsigned sw1 = sw >> 8;
  return !(sw == 0x9000 || sw1 == 0x61 || sw1 == 0x62 || sw1 == 0x63);
}

std::string sw_words(uint16_t sw) {
  const unsigned sw1 = sw >> 8, sw2 = sw & 0xFF;
  // The groups whose second byte is a number say it.
  if (sw1 == 0x61) return "success; " + std::to_string(sw2) + " more bytes available";
  if (sw1 == 0x6C) return "wrong expected length; " + std::to_string(sw2) + " bytes available";
  if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) return "verification failed; " + std::to_string(sw2 & 0x0F) + " tries left";
  const char* w = vktl_status_text(VKTL_TEXT_CARD_ISO7816, sw);
  return w ? w : (sw_is_error(sw) ? "error" : "warning");
}

// An APDU as it is shown: the data of the commands that carry a PIN or a
// key (protocol/apdu_secret.h, the rule the trace follows too) is left out, its
// length kept.
std::string shown_command(const Bytes& apdu) {
  if (!apdu::carries_secret(apdu)) return to_hex(apdu.data(), apdu.size());
  return to_hex(apdu.data(), apdu::kHeader) + "(" + std::to_string(apdu.size() - apdu::kHeader) + " bytes not shown)";
}

// The card's bytes behind a header whose last byte gives their count, kept
// within what the reply held.
Bytes behind_header(const uint8_t* reply, size_t received, size_t header) {
  if (received < header) return {};
  const size_t n = std::min<size_t>(reply[header - 1], received - header);
  return {reply + header, reply + header + n};
}

// One card dialogue: activation, APDUs with the block numbering each path
// needs, and the end.
class Session {
 public:
  Session(Context& ctx, Target t) : ctx_(ctx), t_(std::move(t)), h_(ctx.reader()) {}

  // Activates or resets the card; returns its ATS, ATQB or ATR.
  Bytes open() {
    uint8_t answer[256] = {};
    switch (t_.kind) {
      case Target::type_a: {
        const int r = rf_pro_rst(h_, answer);
        if (r > 0)
          if (const std::string why = why_no_apdus(h_); !why.empty())
            throw Error(kExitRefused, "activating the card: " + why, "activating the card", r);
        ctx_.check("activating the card", r, Hint::card);
      } break;
      case Target::type_b:
        // Protocol values are the reader's: 1 type B, 0 type A.
        ctx_.check("switching to type B", rf_select_protocal(h_, 1));
        ctx_.check("asking for a type B card", rf_requestb(h_, 1, 0, 0, answer), Hint::card);  // WUPB, every AFI
        if (rf_get_datalen() < 5) refuse("asking for a type B card: the answer holds no PUPI");
        pupi_ = answer[1] | answer[2] << 8 | answer[3] << 16 | static_cast<uint32_t>(answer[4]) << 24;
        {
          Bytes atqb(answer, answer + rf_get_datalen());
          ctx_.check("sending ATTRIB", rf_attrib(h_, pupi_, 0, 0x00, 0x08, 0x01));  // CID 0, 256-byte frames, ISO 14443-4
          return atqb;
        }
      case Target::sam:
        ctx_.check("resetting the " + t_.name, rf_sam_sel_rst(h_, static_cast<uint32_t>(t_.slot), 0, answer));
        break;
      case Target::contact:
        ctx_.check("resetting the contact card", rf_cpu_rst(h_, 0, answer), Hint::card);
        break;
    }
    return {answer, answer + rf_get_datalen()};
  }

  // One command APDU; returns the response APDU.
  Bytes transfer(const Bytes& apdu) {
    uint8_t reply[256] = {};
    switch (t_.kind) {
      case Target::type_a: {
        Bytes req{0x00, 0x00, 0x00, static_cast<uint8_t>(apdu.size())};
        req.insert(req.end(), apdu.begin(), apdu.end());
        ctx_.check("sending the APDU", rf_pro_trn(h_, req.data(), reply));
        return behind_header(reply, rf_get_datalen(), 4);
      }
      case Target::type_b: {
        Bytes block{static_cast<uint8_t>(0x02 | block_)};  // I-block, no CID
        block.insert(block.end(), apdu.begin(), apdu.end());
        ctx_.check("sending the APDU", rf_apdu_trn(h_, 0, 0, 0, static_cast<uint32_t>(block.size()), block.data(), reply));
        Bytes answer = behind_header(reply, rf_get_datalen(), 4);
        if (answer.empty() || answer[0] != block[0]) refuse("APDU: the card answered with another block");
        block_ ^= 1;
        return {answer.begin() + 1, answer.end()};
      }
      case Target::sam:
      case Target::contact: {
        // A T=1 I-block: NAD, PCB with the send sequence number, LEN, INF.
        Bytes block{0x00, static_cast<uint8_t>(block_ << 6), static_cast<uint8_t>(apdu.size())};
        block.insert(block.end(), apdu.begin(), apdu.end());
        ctx_.check("sending the APDU", t_.kind == Target::sam ? rf_sam_sel_trn(h_, static_cast<uint32_t>(t_.slot), block.data(), reply)
                                                  : rf_cpu_trn(h_, block.data(), reply));
        const size_t received = rf_get_datalen();
        if (received < 3 || (reply[1] & 0x80)) refuse("APDU: the card did not answer with an information block");
        block_ ^= 1;
        return behind_header(reply, received, 3);
      }
    }
    return {};
  }

  void close() {
    switch (t_.kind) {
      case Target::type_a:
        rf_pro_halt(h_);
        break;
      case Target::type_b:
        rf_haltb(h_, pupi_);
        rf_select_protocal(h_, 0);
        // A short field reset leaves no type B card or tag selected for the
        // next program that works the field.
        rf_reset(h_, kFieldOffMs);
        break;
      case Target::sam:
      case Target::contact:
        break;
    }
  }

 private:
  Context& ctx_;
  Target t_;
  ReaderHandle h_;
  uint32_t pupi_ = 0;
  uint8_t block_ = 0;
};

// Largest APDU each path carries in one request of at most 251 bytes.
size_t max_apdu(Target::Kind kind) {
  switch (kind) {
    case Target::type_a: return 247;   // behind the 4-byte header
    case Target::type_b: return 246;   // behind the header and the I-block's PCB
    default: return 248;               // behind the T=1 prologue
  }
}

std::string historical_text(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  return s;
}

// Protocols offered and historical bytes of an ATR.
json describe_atr(const Bytes& atr, std::string& human) {
  std::vector<int> protocols;
  size_t i = 1;
  if (atr.size() < 2) return {{"atr", to_hex(atr.data(), atr.size())}};
  const size_t k = atr[1] & 0x0F;
  uint8_t y = atr[1] & 0xF0;
  while (i < atr.size()) {
    const size_t td = i + static_cast<size_t>(std::popcount(static_cast<unsigned>(y)));
    if (!(y & 0x80) || td >= atr.size()) {
      i = td;
      break;
    }
    if (std::find(protocols.begin(), protocols.end(), atr[td] & 0x0F) == protocols.end()) protocols.push_back(atr[td] & 0x0F);
    y = atr[td] & 0xF0;
    i = td;
  }
  if (protocols.empty()) protocols.push_back(0);
  const size_t hist_from = std::min(i + 1, atr.size());
  const Bytes hist(atr.begin() + static_cast<long>(hist_from), atr.begin() + static_cast<long>(std::min(hist_from + k, atr.size())));
  human = "ATR " + to_hex(atr.data(), atr.size()) + "\nprotocols";
  for (int p : protocols) human += " T=" + std::to_string(p);
  human += "\nhistorical " + to_hex(hist.data(), hist.size()) + " '" + historical_text(hist) + "'";
  return {{"atr", to_hex(atr.data(), atr.size())}, {"protocols", protocols}, {"historical", to_hex(hist.data(), hist.size())}};
}

json describe_ats(const Bytes& ats, std::string& human) {
  static const int fsc[] = {16, 24, 32, 40, 48, 64, 96, 128, 256};
  json j{{"ats", to_hex(ats.data(), ats.size())}};
  human = "ATS " + to_hex(ats.data(), ats.size());
  if (ats.size() >= 2 && ats[0] >= 2) {
    const uint8_t t0 = ats[1];
    const int size = (t0 & 0x0F) < 9 ? fsc[t0 & 0x0F] : 256;
    size_t at = 2 + ((t0 >> 4) & 1) + ((t0 >> 5) & 1) + ((t0 >> 6) & 1);
    const size_t end = std::min<size_t>(ats[0], ats.size());
    const Bytes hist(ats.begin() + static_cast<long>(std::min(at, end)), ats.begin() + static_cast<long>(end));
    j["frame_size"] = size;
    j["historical"] = to_hex(hist.data(), hist.size());
    human += "\nframe size " + std::to_string(size) + " bytes\nhistorical " + to_hex(hist.data(), hist.size()) + " '" +
             historical_text(hist) + "'";
  }
  return j;
}

void declare_apdu(CLI::App& c, Args& a) {
  auto* given =
      c.add_option("APDU", a.apdus, "Command APDUs as hex, sent in order in one card session")->type_name("HEX");
  file_arg(c, "-f,--file", a.file,
           "Read the APDUs from FILE (- for standard input): one per line, '#' starts a comment")
      ->excludes(given);
  auto* slot = text_arg(c, "--slot", a.slot, "Send to a slot instead: sam0, sam1, sam2, sam3 or contact", "SLOT");
  c.add_flag("--type-b", a.type_b, "Send to the ISO 14443 type B card")->excludes(slot);
  c.add_flag("--keep-going", a.keep_going, "Go on with the next APDU after an error status word");
}

// A script of APDUs, as scriptor takes one: one per line, blanks allowed
// inside, '#' to the end of the line a comment. Standard input is read up
// to a bound, as a file would be.
std::vector<std::pair<std::string, std::string>> apdu_lines(const std::string& file) {
  constexpr size_t kMostInput = 1 << 20;
  std::string text;
  if (file == "-") {
    char buf[65536];
    while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) {
      text.append(buf, static_cast<size_t>(std::cin.gcount()));
      if (text.size() > kMostInput) file_error("-f -: standard input holds more than 1 MiB of APDUs");
    }
  } else {
    const auto bytes = read_input_file(file, "-f");
    text.assign(bytes.begin(), bytes.end());
  }
  const std::string name = file == "-" ? "standard input" : file;
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(text);
  std::string line;
  for (int n = 1; std::getline(lines, line); ++n) {
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    out.emplace_back(line, "line " + std::to_string(n) + " of " + name);
  }
  if (out.empty()) usage_error("-f: " + name + " holds no APDU (one per line, as hex)");
  return out;
}

void apdu(Context& ctx, Args& a) {
  const Target t = target(a.slot, a.type_b);
  std::vector<std::pair<std::string, std::string>> texts;
  if (!a.file.empty()) {
    texts = apdu_lines(a.file);
  } else {
    if (a.apdus.empty()) usage_error("give the APDUs as hex, or a file of them with -f FILE");
    for (size_t i = 0; i < a.apdus.size(); ++i) texts.emplace_back(a.apdus[i], "APDU " + std::to_string(i + 1));
  }
  std::vector<Bytes> commands;
  for (const auto& [text, where] : texts) {
    commands.push_back(parse_hex(text, where));
    if (commands.back().size() < 4 || commands.back().size() > max_apdu(t.kind))
      usage_error(where + ": an APDU holds 4 to " + std::to_string(max_apdu(t.kind)) + " bytes here, not " +
                  std::to_string(commands.back().size()));
  }

  Session session(ctx, t);
  session.open();
  json answers = json::array();
  ctx.result()["card"] = t.name;
  std::optional<Error> first_error;
  for (size_t i = 0; i < commands.size(); ++i) {
    const Bytes& c = commands[i];
    const Bytes r = session.transfer(c);
    const std::string cmd_hex = shown_command(c);
    std::string human = "> " + cmd_hex + "\n< ";
    const std::string step = "APDU " + std::to_string(i + 1);
    std::optional<Error> failed;
    if (r.size() < 2) {
      answers.push_back({{"command", cmd_hex}, {"response", to_hex(r.data(), r.size())}});
      human += to_hex(r.data(), r.size()) + " (no status word)";
      failed = Error(kExitRefused, step + ": the card's answer holds no status word", step);
    } else {
      const uint16_t sw = static_cast<uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
      const std::string data = to_hex(r.data(), r.size() - 2), sw_hex = to_hex(r.data() + r.size() - 2, 2);
      answers.push_back({{"command", cmd_hex}, {"data", data}, {"sw", sw_hex}, {"status", sw_words(sw)}});
      human += (data.empty() ? "" : data + " ") + sw_hex + " " + sw_words(sw);
      if (sw_is_error(sw))
        failed = Error(kExitRefused, step + ": the card answered " + sw_hex + ": " + sw_words(sw), step);
    }
    ctx.say(human);
    ctx.result()["answers"] = answers;
    if (failed) {
      if (!first_error) first_error = failed;
      if (!a.keep_going) {
        session.close();
        if (i + 1 < commands.size())
          failed->message += " (" + std::to_string(commands.size() - i - 1) + " more not sent; --keep-going sends them)";
        throw *failed;
      }
    }
  }
  session.close();
  if (first_error) throw *first_error;
}

void declare_atr(CLI::App& c, Args& a) {
  text_arg(c, "--slot", a.slot, "sam0 (default), sam1, sam2, sam3 or contact", "SLOT");
}

void atr(Context& ctx, Args& a) {
  const Target t = target(a.slot.empty() ? "sam0" : a.slot, false);
  Session session(ctx, t);
  std::string human;
  json j = describe_atr(session.open(), human);
  j["card"] = t.name;
  ctx.print(j, t.name + "\n" + human);
}

void declare_ats(CLI::App& c, Args& a) { c.add_flag("--type-b", a.type_b, "Ask for the type B card instead"); }

void ats(Context& ctx, Args& a) {
  const Target t = target("", a.type_b);
  Session session(ctx, t);
  const Bytes answer = session.open();
  session.close();
  std::string human;
  json j;
  if (a.type_b) {
    const std::string pupi = answer.size() >= 5 ? to_hex(answer.data() + 1, 4) : "";
    j = {{"atqb", to_hex(answer.data(), answer.size())}, {"pupi", pupi}};
    human = "ATQB " + to_hex(answer.data(), answer.size()) + "\nPUPI " + pupi;
  } else {
    j = describe_ats(answer, human);
  }
  j["card"] = t.name;
  ctx.print(j, human);
}

const Command<Args> kCommands[] = {
    {"apdu",
     "Send command APDUs to a CPU card: the type A card in the field (T=CL), a type B card, a SAM or the contact "
     "card; an error status word ends the sequence",
     declare_apdu, apdu},
    {"atr", "Reset a SAM or the contact card and show its answer to reset", declare_atr, atr},
    {"ats", "Activate the CPU card in the field and show its ATS (or, for type B, its ATQB)", declare_ats, ats},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(CommandFamily::apdu, add);

}  // namespace
}  // namespace vktl::cli
