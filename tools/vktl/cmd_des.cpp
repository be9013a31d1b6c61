// DES on the host (des encrypt|decrypt) and the reader's own DES (reader-des).
#include <fstream>
#include <iterator>

#include "tools/vktl/cli.h"

namespace vktl::cli {
namespace {

std::string key_hex, key_file, data_hex, in_file, out_file, block_hex;

// Each library call takes at most 65535 bytes; whole blocks per call keep
// the zero padding for the very end, so the result is that of one call.
constexpr size_t kPiece = 65528;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw CLI::ValidationError("file", "cannot read " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// From --key (16 hex digits) or --key-file (8 raw bytes, or the hex text).
std::vector<uint8_t> des_key() {
  std::vector<uint8_t> key;
  if (!key_file.empty()) {
    key = read_file(key_file);
    if (key.size() != 8) {
      std::string text(key.begin(), key.end());
      text.erase(text.find_last_not_of(" \r\n\t") + 1);
      key = parse_hex(text);
    }
  } else {
    key = parse_hex(key_hex);
  }
  if (key.size() != 8) throw CLI::ValidationError("key", "a DES key is 8 bytes (16 hex digits)");
  return key;
}

void run(Context& ctx, bool encrypt) {
  if (in_file.empty() == data_hex.empty()) throw CLI::ValidationError("des", "give either DATA or --in FILE");
  auto key = des_key();
  auto data = in_file.empty() ? parse_hex(data_hex) : read_file(in_file);
  std::vector<uint8_t> out((data.size() + 7) / 8 * 8);
  for (size_t at = 0; at < data.size(); at += kPiece) {
    const size_t n = std::min(kPiece, data.size() - at);
    auto* fn = encrypt ? rf_encrypt : rf_decrypt;
    ctx.check(encrypt ? "encrypt" : "decrypt", fn(key.data(), data.data() + at, static_cast<uint32_t>(n), out.data() + at));
  }
  if (!out_file.empty()) {
    std::ofstream f(out_file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!f) throw CLI::ValidationError("--out", "cannot write " + out_file);
    ctx.print({{"bytes", out.size()}, {"file", out_file}}, "wrote " + std::to_string(out.size()) + " bytes to " + out_file);
    return;
  }
  const std::string hex = to_hex(out.data(), out.size());
  ctx.print({{"data", hex}}, hex);
}

void add(CLI::App& app, Context& ctx) {
  auto* des = app.add_subcommand("des", "DES-ECB on this computer (no reader needed); short data is padded with zeros");
  des->require_subcommand(1);
  for (bool encrypt : {true, false}) {
    auto* sub = des->add_subcommand(encrypt ? "encrypt" : "decrypt", encrypt ? "Encipher data" : "Decipher data");
    auto* key = sub->add_option("--key", key_hex, "Key, 16 hex digits");
    auto* file = sub->add_option("--key-file", key_file, "File holding the key (8 bytes, or as hex text)");
    key->excludes(file);
    sub->add_option("DATA", data_hex, "Data as hex");
    sub->add_option("--in", in_file, "Read the data from this file instead");
    sub->add_option("--out", out_file, "Write the result to this file instead of printing hex");
    sub->callback([&ctx, encrypt] {
      if (key_hex.empty() && key_file.empty()) throw CLI::ValidationError("des", "give --key or --key-file");
      run(ctx, encrypt);
    });
  }

  auto* rdes = app.add_subcommand("reader-des", "Have the reader run its own DES (its key) on one 8-byte block");
  rdes->add_option("HEX", block_hex, "The block, 16 hex digits")->required();
  rdes->callback([&ctx] {
    auto in = parse_hex(block_hex);
    if (in.size() != 8) throw CLI::ValidationError("HEX", "give exactly 8 bytes (16 hex digits)");
    uint8_t out[8] = {};
    ctx.check("reader DES", des_op(ctx.reader(), 0, in.data(), out));
    const std::string hex = to_hex(out, 8);
    ctx.print({{"input", to_hex(in.data(), 8)}, {"output", hex}}, hex);
  });
}

CommandRegistrar reg(46, add);

}  // namespace
}  // namespace vktl::cli
