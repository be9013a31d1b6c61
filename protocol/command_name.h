// Every family's command names in one table, for messages and traces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/crypto.h"
#include "protocol/iso14443.h"
#include "protocol/iso15693.h"
#include "protocol/commands.h"
#include "protocol/mifare.h"
#include "protocol/reader.h"
#include "protocol/tags.h"
#include "protocol/terminal.h"

namespace vktl::cmd {
namespace detail {

inline constexpr char kUnknown[] = "unknown command";
inline constexpr char kJoin[] = " / ";

// Every code's text, zero-terminated, back to back in one pool.
struct NameTable {
  std::array<char, 4096> pool{};
  std::array<uint16_t, 256> at{};  // 0: kUnknown, at the pool's start
  std::array<uint16_t, 256> length{};
};

// Never defined and not constexpr: reaching it while the table is built
// stops the build.
void command_names_overflow_the_pool();

struct Builder {
  NameTable table{};
  size_t used = 0;

  consteval void put(char c) {
    if (used >= table.pool.size()) command_names_overflow_the_pool();
    table.pool[used++] = c;
  }
  consteval void put(const char* text) {
    while (*text != '\0') put(*text++);
  }
  // The names of one code from every list, joined.
  consteval void add_code(uint8_t code, std::span<const std::span<const Named>> lists) {
    const size_t start = used;
    for (const auto& list : lists)
      for (const Named& n : list)
        if (n.code == code) {
          if (used != start) put(kJoin);
          put(n.name);
        }
    if (used == start) return;
    table.at[code] = static_cast<uint16_t>(start);
    table.length[code] = static_cast<uint16_t>(used - start);
    put('\0');
  }
};

consteval NameTable build() {
  const std::span<const Named> lists[] = {core::kNames,   reader::kNames,   crypto::kNames,
                                          mifare::kNames, iso14443::kNames, at080::kNames,
                                          srix4k::kNames, iso15693::kNames, terminal::kNames};
  Builder b;
  b.put(kUnknown);
  b.put('\0');
  b.table.length.fill(sizeof kUnknown - 1);
  for (int code = 0; code < 256; ++code) b.add_code(static_cast<uint8_t>(code), lists);
  return b.table;
}

inline constexpr NameTable kTable = build();

}  // namespace detail

// The words for a command code: "mifare read" for 0x46. A code that several
// reader models use for different requests gives each family's name, joined
// by " / " in the order core, reader, crypto, mifare, iso14443, tags,
// iso15693, terminal ("mifare anticoll level / seek card or mf2 frame" for
// 0x58); a code no family sends gives "unknown command". A zero byte follows
// the name, so data() may be printed as a C string.
constexpr std::string_view command_name(uint8_t code) {
  return {detail::kTable.pool.data() + detail::kTable.at[code], detail::kTable.length[code]};
}

}  // namespace vktl::cmd
