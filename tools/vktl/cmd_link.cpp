// Reader-wide commands: info, EEPROM, check mode.
#include <cstring>

#include "tools/vktl/cli.h"
#include "tools/vktl/probe.h"

namespace vktl::cli {
namespace {

// The end of the range, not its last address: ADDR may go up to 299, and ADDR plus the byte count
// may reach 300 but not pass it.
constexpr long kUserArea = 300;  // EEPROM addresses 0..299 are the user's

// One struct serves the commands of this table. The fields hold the text as typed, and each
// command parses and checks it before it asks for the reader.
struct Args {
  std::string addr, len, hex, mode;
};

void info(Context& ctx, Args&) {
  unsigned char ver[19] = {};
  lib_ver(ver);
  ReaderHandle h = ctx.reader();
  unsigned char status[256] = {};
  ctx.check("reading the status text", rf_get_status(h, status));
  // Taken before the next reader call: rf_get_datalen has no argument that says which answer is
  // meant, and the serial number is read right after.
  const size_t status_len = static_cast<size_t>(rf_get_datalen());
  unsigned char snr[16] = {};
  ctx.check("reading the serial number", rf_srd_snr(h, 16, snr));
  const std::string text = printable(status, status_len);
  const std::string serial = printable(snr, 16);
  // The mode comes from the context, where check_mode below stores it; it is not asked from the
  // reader here.
  const std::string mode = check_mode_name(ctx.check_mode);
  ctx.print({{"library", reinterpret_cast<char*>(ver)},
             {"status", text},
             {"serial", serial},
             {"serial_hex", to_hex(snr, 16)},
             {"check_mode", ctx.check_mode},
             {"check_mode_name", mode}},
            std::string("library ") + reinterpret_cast<char*>(ver) + "\nstatus  " + text + "\nserial  " + serial +
                "\ncheck   " + mode);
}

void declare_eeprom_read(CLI::App& c, Args& a) {
  number_arg(c, "ADDR", a.addr, "Start address (0 to 299)")->required();
  number_arg(c, "LEN", a.len, "Number of bytes (1 to 300 - ADDR)")->required();
}

void eeprom_read(Context& ctx, Args& a) {
  const long addr = parse_number(a.addr, "ADDR", 0, kUserArea - 1);
  // The upper limit depends on ADDR: from 290 at most 10 bytes may be read, so the range ends at
  // address 299 at the latest.
  const long len = parse_number(a.len, "LEN", 1, kUserArea - addr);
  std::vector<uint8_t> buf(static_cast<size_t>(len));
  ctx.check("reading the EEPROM", rf_srd_eeprom(ctx.reader(), static_cast<int32_t>(addr), static_cast<int32_t>(len), buf.data()));
  const std::string hex = to_hex(buf.data(), buf.size());
  ctx.print({{"address", addr}, {"length", len}, {"data", hex}}, hex);
}

void declare_eeprom_write(CLI::App& c, Args& a) {
  number_arg(c, "ADDR", a.addr, "Start address (0 to 299)")->required();
  hex_arg(c, "HEX", a.hex, "Bytes as hex text")->required();
}

void eeprom_write(Context& ctx, Args& a) {
  const long addr = parse_number(a.addr, "ADDR", 0, kUserArea - 1);
  auto data = parse_hex(a.hex, "HEX");
  // Two bytes at 298 make 300 and fit; three make 301 and are refused. Empty data is refused here
  // too, before the reader is used.
  if (data.empty() || addr + static_cast<long>(data.size()) > kUserArea)
    usage_error("the user area is addresses 0 to 299: " + std::to_string(data.size()) + " bytes do not fit from " +
                std::to_string(addr));
  ctx.check("writing the EEPROM",
            rf_swr_eeprom(ctx.reader(), static_cast<int32_t>(addr), static_cast<int32_t>(data.size()), data.data()));
  ctx.print({{"address", addr}, {"bytes_written", data.size()}},
            "wrote " + std::to_string(data.size()) + " bytes at " + std::to_string(addr));
}

void declare_check_mode(CLI::App& c, Args& a) { number_arg(c, "MODE", a.mode, "0 (XOR), 1 (CRC-16) or 0x81 (CRC-8)")->required(); }

void check_mode(Context& ctx, Args& a) {
  const long mode = parse_number(a.mode, "MODE", 0, 0x81);
  // The range check above also lets through 2 to 0x80, which are no modes.
  if (mode != 0 && mode != 1 && mode != 0x81) usage_error("MODE must be 0 (XOR), 1 (CRC-16) or 0x81 (CRC-8)");
  ctx.check("switching the check mode", rf_comm_check(ctx.reader(), static_cast<uint32_t>(mode)));
  // Stored after the switch has been checked, so a refused switch leaves the context with the old
  // mode.
  ctx.check_mode = mode;
  const std::string name = check_mode_name(mode);
  ctx.print({{"check_mode", mode}, {"check_mode_name", name}},
            "check mode " + name + (mode == 0 ? "" : " (later commands need --check-mode " + check_mode_text_of(mode) + ")"));
}

// A row without functions is a group: "eeprom" exists to hold the two rows whose names start with
// it. A row with a null declare function, such as info, takes no arguments of its own.
const Command<Args> kCommands[] = {
    {"info", "Library version, reader status text, serial number and check mode", nullptr, info},
    {"eeprom", "Read or write the reader's user EEPROM (addresses 0 to 299)", nullptr, nullptr},
    {"eeprom read", "Read LEN bytes from ADDR", declare_eeprom_read, eeprom_read},
    {"eeprom write", "Write HEX bytes at ADDR", declare_eeprom_write, eeprom_write},
    {"check-mode", "Switch the link's check code: 0 (XOR), 1 (CRC-16) or 0x81 (CRC-8)", declare_check_mode, check_mode},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(CommandFamily::link, add);

}  // namespace
}  // namespace vktl::cli
