// Reader-wide commands: info, EEPROM, check mode.
#include <cstring>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

std::string printable(const uint8_t* b, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && b[i]; ++i) s += (b[i] >= 0x20 && b[i] < 0x7F) ? static_cast<char>(b[i]) : '.';
  return s;
}

void add(CLI::App& app, Context& ctx) {
  auto* info = app.add_subcommand("info", "Library version, reader status text, serial number and check mode");
  info->callback([&ctx] {
    unsigned char ver[19] = {};
    lib_ver(ver);
    ReaderHandle h = ctx.reader();
    unsigned char status[256] = {};
    ctx.check("read status", rf_get_status(h, status));
    const size_t status_len = static_cast<size_t>(rf_get_datalen());
    unsigned char snr[16] = {};
    ctx.check("read serial number", rf_srd_snr(h, 16, snr));
    const std::string text = printable(status, status_len);
    const std::string serial = printable(snr, 16);
    const std::string mode = check_mode_name(ctx.check_mode);
    ctx.print({{"library", reinterpret_cast<char*>(ver)}, {"status", text}, {"serial", serial},
               {"serial_hex", to_hex(snr, 16)}, {"check_mode", ctx.check_mode}, {"check_mode_name", mode}},
              std::string("library ") + reinterpret_cast<char*>(ver) + "\nstatus  " + text + "\nserial  " + serial +
                  "\ncheck   " + mode);
  });

  auto* ee = app.add_subcommand("eeprom", "Read or write the reader's user EEPROM (addresses 0 to 299)");
  ee->require_subcommand(1);
  auto* rd = ee->add_subcommand("read", "Read LEN bytes from ADDR");
  static std::string addr_s, len_s, hex_s;
  rd->add_option("ADDR", addr_s, "Start address")->required();
  rd->add_option("LEN", len_s, "Number of bytes")->required();
  rd->callback([&ctx] {
    const long addr = parse_number(addr_s), len = parse_number(len_s);
    if (addr < 0 || len < 1 || addr + len > 300) throw CLI::ValidationError("eeprom read", "the user area is addresses 0 to 299");
    std::vector<uint8_t> buf(static_cast<size_t>(len));
    ctx.check("eeprom read", rf_srd_eeprom(ctx.reader(), static_cast<int32_t>(addr), static_cast<int32_t>(len), buf.data()));
    const std::string hex = to_hex(buf.data(), buf.size());
    ctx.print({{"address", addr}, {"length", len}, {"data", hex}}, hex);
  });
  auto* wr = ee->add_subcommand("write", "Write HEX bytes at ADDR");
  wr->add_option("ADDR", addr_s, "Start address")->required();
  wr->add_option("HEX", hex_s, "Bytes as hex text")->required();
  wr->callback([&ctx] {
    const long addr = parse_number(addr_s);
    auto data = parse_hex(hex_s);
    if (addr < 0 || data.empty() || addr + static_cast<long>(data.size()) > 300)
      throw CLI::ValidationError("eeprom write", "the user area is addresses 0 to 299");
    ctx.check("eeprom write", rf_swr_eeprom(ctx.reader(), static_cast<int32_t>(addr), static_cast<int32_t>(data.size()), data.data()));
    ctx.print({{"address", addr}, {"written", data.size()}}, "wrote " + std::to_string(data.size()) + " bytes at " + std::to_string(addr));
  });

  auto* cm = app.add_subcommand("check-mode", "Switch the link's check code: 0 (XOR), 1 (CRC-16) or 0x81 (CRC-8)");
  static std::string mode_s;
  cm->add_option("MODE", mode_s, "0, 1 or 0x81")->required();
  cm->callback([&ctx] {
    const long mode = parse_number(mode_s);
    if (mode != 0 && mode != 1 && mode != 0x81) throw CLI::ValidationError("check-mode", "mode must be 0, 1 or 0x81");
    ctx.check("set check mode", rf_comm_check(ctx.reader(), static_cast<uint32_t>(mode)));
    ctx.check_mode = mode;
    const std::string name = check_mode_name(mode);
    ctx.print({{"check_mode", mode}, {"name", name}},
              "check mode " + name + " (later commands need --check-mode " + mode_s + ")");
  });
}

CommandRegistrar reg(10, add);

}  // namespace
}  // namespace vktl::cli
