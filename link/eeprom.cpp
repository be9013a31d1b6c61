#include "link/eeprom.h"

#include <algorithm>

#include "link/bytes.h"
#include "protocol/commands.h"
#include "link/exchange.h"
#include "link/fixed_reply.h"
#include "vktl32.h"

namespace vktl::link {
namespace {

constexpr int kChunk = 40;

bool valid(int16_t address, int16_t length, int min_length) {
  return address >= 0 && address < kEepromSize && length >= min_length && length <= kEepromSize;
}

}  // namespace

int16_t read_reader_eeprom(port::Handle h, int32_t address32, int32_t length32, uint8_t* out, trace::Mark) {
  const auto address = static_cast<int16_t>(address32), length = static_cast<int16_t>(length32);
  if (!valid(address, length, 1)) return VKTL_ERR_ARG;
  Hold hold(h);
  for (int done = 0; done < length;) {
    const int chunk = std::min(kChunk, length - done);
    const int at = address + done;
    const uint8_t req[] = {u8(at), u8(at >> 8), u8(chunk)};
    // A short chunk stops the read as a failed one does: the chunks before
    // it stay, its own place is not written.
    Scratch reply;
    if (int16_t r = exchange(h, cmd::core::kEepromRead, req, reply); r != VKTL_OK) return r;
    if (int16_t r = take(reply, {out + done, static_cast<size_t>(chunk)}); r != VKTL_OK) return r;
    done += chunk;
  }
  return VKTL_OK;
}

int16_t write_reader_eeprom(port::Handle h, int32_t address32, int32_t length32, const uint8_t* data, trace::Mark) {
  const auto address = static_cast<int16_t>(address32), length = static_cast<int16_t>(length32);
  if (!valid(address, length, 0)) return VKTL_ERR_ARG;
  Hold hold(h);
  int done = 0;
  // The body runs before the test, so length 0 still sends one request with count 0.
  do {
    const int chunk = std::min(kChunk, length - done);
    const int at = address + done;
    uint8_t req[3 + kChunk] = {u8(at), u8(at >> 8), u8(chunk)};
    std::copy_n(data + done, chunk, req + 3);
    if (int16_t r = exchange(h, cmd::core::kEepromWrite, {req, static_cast<size_t>(3 + chunk)}); r != VKTL_OK) return r;
    done += chunk;
  } while (done < length);
  return VKTL_OK;
}

int16_t write_setting_byte(port::Handle h, uint16_t address, uint8_t value, trace::Mark) {
  const uint8_t req[] = {u8(address), u8(address >> 8), 1, value};
  return exchange(h, cmd::core::kEepromWrite, req);
}

}  // namespace vktl::link

using namespace vktl;

namespace {
constexpr int kUserArea = 300;
constexpr int kSerialAddress = 400;
constexpr int kSerialLength = 16;

// Judges the values after the cut to 16 bits, as the loops do: 65546 counts as 10. Address 290
// with length 10 passes, with 11 it fails.
bool user_range(int32_t address32, int32_t length32) {
  const auto address = static_cast<int16_t>(address32), length = static_cast<int16_t>(length32);
  return address >= 0 && address <= kUserArea && length >= 1 && address + length <= kUserArea;
}
}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_swr_eeprom(ReaderHandle h, int32_t address, int32_t length, unsigned char* data) {
  if (!user_range(address, length)) return VKTL_ERR_ARG;
  return link::write_reader_eeprom(h, address, length, data);
}

VKTL_API int16_t VKTL_CALL rf_srd_eeprom(ReaderHandle h, int32_t address, int32_t length, unsigned char* data) {
  if (!user_range(address, length)) return VKTL_ERR_ARG;
  return link::read_reader_eeprom(h, address, length, data);
}

// Reads bytes 400 to 415, beyond what user_range admits, so rf_swr_eeprom cannot overwrite them.
VKTL_API int16_t VKTL_CALL rf_srd_snr(ReaderHandle h, int32_t length, unsigned char* snr) {
  if (static_cast<int16_t>(length) != kSerialLength) return VKTL_ERR_ARG;
  return link::read_reader_eeprom(h, kSerialAddress, kSerialLength, snr);
}

}  // extern "C"
