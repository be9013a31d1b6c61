// DES on the host (des encrypt|decrypt) and the reader's own DES (reader-des).
#include <optional>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

struct Args {
  std::string key, key_file, data, in, out, block;
};

// Each library call takes at most 65535 bytes; whole blocks per call keep
// the zero padding for the very end, so the result is that of one call.
constexpr size_t kPiece = 65528;

// From --key (16 hex digits) or --key-file (8 raw bytes, or the key as hex
// text). Neither the key nor a part of it is ever shown.
std::vector<uint8_t> des_key(const Args& a) {
  if (!a.key_file.empty()) {
    const auto raw = read_input_file(a.key_file, "--key-file", 256);
    if (raw.size() == 8) return raw;
    std::string text(raw.begin(), raw.end());
    text.erase(text.find_last_not_of(" \r\n\t") + 1);
    return exact_hex(text, 8, "the key in " + a.key_file + " (8 raw bytes, or 16 hex digits)");
  }
  return exact_hex(a.key, 8, "--key (a DES key)");
}

void declare(CLI::App& c, Args& a) {
  auto* key = secret_arg(c, "--key", a.key, "Key, 16 hex digits");
  auto* file = file_arg(c, "--key-file", a.key_file, "File holding the key (8 bytes, or as hex text)");
  key->excludes(file);
  auto* data = hex_arg(c, "DATA", a.data, "Data as hex");
  auto* in = file_arg(c, "--in", a.in, "Read the data from this file instead");
  in->excludes(data);
  file_arg(c, "--out", a.out, "Write the result to this file instead of printing hex");
}

void run(Context& ctx, const Args& a, bool encrypt) {
  if (a.key.empty() && a.key_file.empty()) usage_error("give the key with --key or --key-file");
  if (a.in.empty() && a.data.empty()) usage_error("give the data as DATA or with --in FILE");
  // The output is created first, so that a bad path fails before anything else.
  std::optional<OutputFile> out_file;
  if (!a.out.empty()) out_file.emplace(a.out, "--out");
  auto key = des_key(a);
  auto data = a.in.empty() ? parse_hex(a.data, "DATA") : read_input_file(a.in, "--in");
  if (!encrypt && data.size() % 8 != 0)
    usage_error("DES deciphers whole 8-byte blocks; the data has " + std::to_string(data.size()) + " bytes (" +
                std::to_string(data.size() % 8) + " past the last whole block)");
  std::vector<uint8_t> out((data.size() + 7) / 8 * 8);
  for (size_t at = 0; at < data.size(); at += kPiece) {
    const size_t n = std::min(kPiece, data.size() - at);
    auto* fn = encrypt ? rf_encrypt : rf_decrypt;
    ctx.check(encrypt ? "enciphering" : "deciphering", fn(key.data(), data.data() + at, static_cast<uint32_t>(n), out.data() + at));
  }
  const size_t padded = out.size() - data.size();
  if (padded) ctx.note("des: the last block was filled up with " + std::to_string(padded) + " zero bytes");
  json j = {{"length", out.size()}, {"padded_bytes", padded}};
  if (out_file) {
    out_file->commit(out);
    j["file"] = a.out;
    j["bytes_written"] = out.size();
    ctx.print(j, "wrote " + std::to_string(out.size()) + " bytes to " + a.out);
    return;
  }
  const std::string hex = to_hex(out.data(), out.size());
  j["data"] = hex;
  ctx.print(j, hex);
}

void encrypt(Context& ctx, Args& a) { run(ctx, a, true); }
void decrypt(Context& ctx, Args& a) { run(ctx, a, false); }

void declare_reader_des(CLI::App& c, Args& a) { hex_arg(c, "HEX", a.block, "The block, 16 hex digits")->required(); }

void reader_des(Context& ctx, Args& a) {
  auto in = exact_hex(a.block, 8, "HEX");
  uint8_t out[8] = {};
  ctx.check("running the reader's DES", des_op(ctx.reader(), 0, in.data(), out));
  const std::string hex = to_hex(out, 8);
  ctx.print({{"input", to_hex(in.data(), 8)}, {"output", hex}}, hex);
}

const Command<Args> kCommands[] = {
    {"des", "DES-ECB on this computer (no reader needed); short data is padded with zeros", nullptr, nullptr},
    {"des encrypt", "Encipher data", declare, encrypt},
    {"des decrypt", "Decipher data (whole 8-byte blocks)", declare, decrypt},
    {"reader-des", "Have the reader run its own DES (its key) on one 8-byte block", declare_reader_des, reader_des},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }

CommandRegistrar reg(CommandFamily::des, add);

}  // namespace
}  // namespace vktl::cli
