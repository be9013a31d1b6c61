// Memory cards in the field through the pseudo-APDUs of apdu.h: keys,
// MIFARE authentication, block reads and writes on each card's block size,
// value blocks.
#include <algorithm>
#include <cstring>

#include "pcsc/field.h"
#include "pcsc/field_parts.h"

namespace vktl::pcsc {

using namespace field_parts;

namespace {

constexpr unsigned kIso15693Chunk = 8;  // blocks per read, well inside one reply

// A card's refusal as a status word: library codes of a block that is no
// value block, a value that would leave its range; anything else is the
// card (or reader) saying no.
uint16_t refusal(int code) {
  switch (code) {
    case VKTL_ERR_VALUE:
    case VKTL_ERR_VALUE_READ:
      return sw::kIncompatible;
    case VKTL_ERR_UNDERFLOW:
    case VKTL_ERR_OVERFLOW:
      return sw::kSecured;
    case VKTL_ERR_ARG:
      return sw::kWrongParameter;
    default:
      return sw::kSecurity;
  }
}

// A MIFARE value block in full: value, its inverse, value, and the address
// byte twice with its inverse. The library checks less before it sends.
bool value_block(const uint8_t* b) {
  // For value 100 the bytes are 64 00 00 00, then 9B FF FF FF, then 64 00 00 00 again. With
  // address byte 04 the block ends in 04 FB 04 FB. One differing bit in any copy makes the block
  // fail.
  for (int i = 0; i < 4; ++i)
    if (b[i] != b[8 + i] || b[i] != static_cast<uint8_t>(~b[4 + i])) return false;
  return b[12] == b[14] && b[13] == b[15] && b[12] == static_cast<uint8_t>(~b[13]);
}

}  // namespace

// Decodes the command, lets the branch for its operation set a status word and perhaps data, and
// builds the response in one place at the end. A refusal by the card or by a check here still ends
// as Step::done, because the status word carries it. Step::lost is kept for a failed line, and
// then no response is built.
FieldSlot::Step FieldSlot::pseudo(std::span<const uint8_t> command, Bytes& response) {
  const Decoded d = decode_pseudo(command);
  if (!d.command) {
    finish(response, {}, d.refusal);
    return Step::done;
  }
  const Pseudo& p = *d.command;
  Bytes data;
  uint16_t sw = sw::kOk;
  Step s = Step::done;
  switch (p.op) {
    case Op::get_uid:
    case Op::get_historical: {
      // Historical bytes are offered for Type A cards of kind tcl_a only; a UID is answered for
      // any kind. Both come from what is stored in card_, without talking to the card.
      if (p.op == Op::get_historical && card_.kind != Kind::tcl_a) {
        sw = sw::kUnsupported;
        break;
      }
      const Bytes& all = p.op == Op::get_uid ? card_.uid : card_.historical;
      if (p.le == 0 || p.le == 256 || p.le == all.size()) {
        data = all;
      } else if (p.le < all.size()) {
        // Too short a length returns no data but tells the caller the right one in the low bits: a
        // 7-byte UID asked for with le 4 gives kWrongLe combined with 7, and the caller can repeat
        // with that.
        sw = static_cast<uint16_t>(sw::kWrongLe | all.size());
      } else {
        data = all;
        // Asking for more than there is still returns everything. For a 4-byte UID and le 10, the
        // four bytes go out with kEndOfData, which the check before finish() lets through with its
        // data.
        sw = sw::kEndOfData;
      }
      break;
    }
    case Op::load_key:
      keys_.store(p.key_slot, p.data);
      break;
    case Op::authenticate:
      s = authenticate(p, sw);
      break;
    case Op::verify:
      if (card_.kind != Kind::at88rf020) {
        sw = sw::kUnsupported;
      } else if (p.data.size() != 8) {
        sw = sw::kWrongLength;
      } else {
        uint8_t secret[8];
        std::copy(p.data.begin(), p.data.end(), secret);
        s = step(at88rf020_check(line_.handle(), 0, secret));
        std::fill(std::begin(secret), std::end(secret), 0);
        if (s == Step::refused) sw = sw::kFailed;
        // The refusal is already in the status word, so the step becomes done; only a lost line
        // must reach the caller as it is.
        if (s != Step::lost) s = Step::done;
      }
      break;
    case Op::read:
      s = read(p, data, sw);
      break;
    case Op::update:
      s = update(p, sw);
      break;
    case Op::read_value:
    case Op::value:
    case Op::copy_value:
      s = value(p, data, sw);
      break;
  }
  if (s == Step::lost) return s;
  // A read over several blocks may fail after some were collected. Those are dropped, so an error
  // goes out as a bare status word and never with partial data.
  if (sw != sw::kOk && sw != sw::kEndOfData) data.clear();
  finish(response, data, sw);
  return Step::done;
}

// Proves a stored key for the sector holding the addressed block and records that sector in
// card_.auth_sector, which read(), update() and value() compare with before they touch a MIFARE
// Classic block. The kind, address and key slot are checked first, so a bad request leaves the
// card's present authentication alone.
FieldSlot::Step FieldSlot::authenticate(const Pseudo& p, uint16_t& sw) {
  if (!mifare_classic()) {
    sw = sw::kUnsupported;
    return Step::done;
  }
  if (p.address >= block_count()) {
    sw = sw::kWrongParameter;
    return Step::done;
  }
  const KeyStore::Key* key = keys_.find(p.key_slot);
  if (!key) {
    sw = sw::kKeyUnusable;
    return Step::done;
  }
  // A failed authentication sends the card back to idle: select it again.
  if (!card_.active) {
    if (Step s = select_type_a(); s != Step::done) {
      sw = sw::kFailed;
      // A card that cannot be selected is reported as a failed authentication; a lost line is
      // passed up instead.
      return s == Step::lost ? s : Step::done;
    }
  }
  uint8_t k[6];
  std::copy(key->begin(), key->end(), k);
  const int16_t r = rf_authentication_key(line_.handle(), p.key_b ? 4 : 0, p.address / 4, k);
  std::fill(std::begin(k), std::end(k), 0);
  const Step s = step(r);
  if (s == Step::lost) return s;
  if (s == Step::refused) {
    // No sector counts as open after a refusal, not even one authenticated earlier. Clearing
    // active makes the next attempt select the card first; without that, even the right key would
    // meet an idle card.
    card_.auth_sector = -1;
    card_.active = false;
    sw = sw::kFailed;
    return Step::done;
  }
  card_.auth_sector = sector_of(p.address);
  return Step::done;
}

// Reads whole blocks in the card's own block size, except that an Ultralight read may be cut to
// any length up to 16 bytes. Length and address range are checked before the card is asked, so a
// request reaching past the last block fails as a whole.
FieldSlot::Step FieldSlot::read(const Pseudo& p, Bytes& data, uint16_t& sw) {
  const ReaderHandle h = line_.handle();
  Bytes buf = scratch();
  const bool all = p.le == 0 || p.le == 256;
  // Turns the requested length into a block count, with 0 meaning a length that does not fit. For
  // 16-byte blocks, le 32 gives 2 and le 20 gives 0. A length of 0 or 256 means one block here,
  // not the rest of the card.
  auto blocks_asked = [&](unsigned size) -> unsigned {
    if (all) return 1;
    return p.le % size == 0 ? p.le / size : 0;
  };
  switch (card_.kind) {
    case Kind::mifare_1k:
    case Kind::mifare_4k: {
      const unsigned n = blocks_asked(16);
      if (n == 0) { sw = sw::kWrongLength; return Step::done; }
      if (p.address + n > block_count()) { sw = sw::kWrongParameter; return Step::done; }
      // Both ends of the range must lie in the authenticated sector. With sector 1 open, blocks 4
      // to 6 pass, while three blocks from 6 reach block 8 in sector 2 and are refused before the
      // first read.
      if (sector_of(p.address) != card_.auth_sector || sector_of(p.address + n - 1) != card_.auth_sector) {
        sw = sw::kSecurity;
        return Step::done;
      }
      for (unsigned b = p.address; b < p.address + n; ++b) {
        const Step s = step(rf_read(h, b, buf.data()));
        if (s != Step::done) {
          sw = sw::kSecurity;
          return s == Step::lost ? s : Step::done;
        }
        data.insert(data.end(), buf.begin(), buf.begin() + 16);
      }
      return Step::done;
    }
    case Kind::ultralight: {
      // A read gives four pages from the one asked for.
      if (!all && p.le > 16) { sw = sw::kWrongLength; return Step::done; }
      if (p.address >= block_count()) { sw = sw::kWrongParameter; return Step::done; }
      const Step s = step(rf_read(h, p.address, buf.data()));
      if (s != Step::done) { sw = sw::kSecurity; return s == Step::lost ? s : Step::done; }
      // The card's answer is 16 bytes whatever was asked, so a shorter request is cut here: le 6
      // takes one page and half of the next.
      data.assign(buf.begin(), buf.begin() + (all ? 16 : p.le));
      return Step::done;
    }
    case Kind::iso15693: {
      const unsigned n = blocks_asked(4);
      if (n == 0) { sw = sw::kWrongLength; return Step::done; }
      if (p.address + n > block_count()) { sw = sw::kWrongParameter; return Step::done; }
      // Long reads go out in chunks: ten blocks from address 0 become one request for 8 blocks and
      // one for the remaining 2.
      for (unsigned b = p.address; b < p.address + n; b += kIso15693Chunk) {
        const unsigned count = std::min(kIso15693Chunk, p.address + n - b);
        const int16_t r = rf_read_mulblock(h, kIsoAddressed, b, count, card_.uid.data(), buf.data());
        const Step s = step(r);
        if (s != Step::done) {
          sw = r == 0x10 ? sw::kWrongParameter : sw::kSecurity;  // the tag's "block not available"
          return s == Step::lost ? s : Step::done;
        }
        // The first reply byte is the count of data bytes after it. It is capped at four bytes per
        // requested block, so a larger count cannot pull in bytes beyond the request.
        data.insert(data.end(), buf.begin() + 1, buf.begin() + 1 + std::min<size_t>(buf[0], 4 * count));
      }
      return Step::done;
    }
    case Kind::icode1: {
      const unsigned n = blocks_asked(4);
      if (n == 0) { sw = sw::kWrongLength; return Step::done; }
      if (p.address + n > block_count()) { sw = sw::kWrongParameter; return Step::done; }
      const Step s = step(rf_icode_read(h, p.address, n, buf.data()));
      if (s != Step::done || buf[0] != 0) {  // one time slot: its status, then the data
        sw = sw::kSecurity;
        return s == Step::lost ? s : Step::done;
      }
      data.assign(buf.begin() + 1, buf.begin() + 1 + 4 * n);
      return Step::done;
    }
    case Kind::srix4k: {
      const unsigned n = blocks_asked(4);
      if (n == 0) { sw = sw::kWrongLength; return Step::done; }
      if (p.address + n > block_count()) { sw = sw::kWrongParameter; return Step::done; }
      for (unsigned b = p.address; b < p.address + n; ++b) {
        uint32_t v = 0;
        const Step s = step(srix4k_read(h, b, &v));
        if (s != Step::done) { sw = sw::kWrongParameter; return s == Step::lost ? s : Step::done; }
        uint8_t bytes[4];
        std::memcpy(bytes, &v, 4);  // the tag's bytes in memory order
        data.insert(data.end(), bytes, bytes + 4);
      }
      return Step::done;
    }
    case Kind::at88rf020: {
      const unsigned n = blocks_asked(8);
      if (n == 0) { sw = sw::kWrongLength; return Step::done; }
      if (p.address + n > block_count()) { sw = sw::kWrongParameter; return Step::done; }
      for (unsigned b = p.address; b < p.address + n; ++b) {
        const Step s = step(at88rf020_read(h, 0, b, buf.data()));
        if (s != Step::done) { sw = sw::kSecurity; return s == Step::lost ? s : Step::done; }
        data.insert(data.end(), buf.begin(), buf.begin() + 8);
      }
      return Step::done;
    }
    default:
      sw = sw::kUnsupported;
      return Step::done;
  }
}

// Writes block by block after checking length, range and sector for the whole request. If a block
// fails midway, the ones before it stay written, and the status word does not tell how many there
// were.
FieldSlot::Step FieldSlot::update(const Pseudo& p, uint16_t& sw) {
  const ReaderHandle h = line_.handle();
  Bytes buf = scratch();
  unsigned size = 0;
  switch (card_.kind) {
    case Kind::mifare_1k: case Kind::mifare_4k: size = 16; break;
    case Kind::ultralight: case Kind::iso15693: case Kind::icode1: case Kind::srix4k: size = 4; break;
    case Kind::at88rf020: size = 8; break;
    default: sw = sw::kUnsupported; return Step::done;
  }
  // Data must fill whole blocks, so 32 bytes are two MIFARE blocks and 20 bytes are refused.
  // Ultralight takes exactly one page per command.
  if (p.data.size() % size != 0 || (card_.kind == Kind::ultralight && p.data.size() != 4)) {
    sw = sw::kWrongLength;
    return Step::done;
  }
  const unsigned n = static_cast<unsigned>(p.data.size() / size);
  if (p.address + n > block_count()) {
    sw = sw::kWrongParameter;
    return Step::done;
  }
  if (mifare_classic() && (sector_of(p.address) != card_.auth_sector || sector_of(p.address + n - 1) != card_.auth_sector)) {
    sw = sw::kSecurity;
    return Step::done;
  }
  for (unsigned i = 0; i < n; ++i) {
    const unsigned block = p.address + i;
    // Sized for the largest block; for smaller ones the bytes after the data stay zero.
    uint8_t in[16] = {};
    std::copy_n(p.data.begin() + static_cast<long>(i * size), size, in);
    int16_t r = VKTL_OK;
    switch (card_.kind) {
      case Kind::mifare_1k: case Kind::mifare_4k: case Kind::ultralight:
        r = rf_write(h, block, in);  // Ultralight: the first four bytes go to the page
        break;
      case Kind::iso15693:
        r = rf_write_mulblock(h, kIsoAddressed, block, 1, card_.uid.data(), in);
        break;
      case Kind::icode1: {
        uint8_t mask[32] = {0x01};  // the one time slot of the last anticollision
        r = rf_icode_write(h, 0, block, in, mask, buf.data());
        // The call can succeed while the tag reports an error in its status byte. Moving that byte
        // into r makes the check after the switch treat it as a failure.
        if (r == VKTL_OK && buf[0] != 0) r = buf[0];
        break;
      }
      case Kind::srix4k: {
        uint32_t v;
        std::memcpy(&v, in, 4);
        r = srix4k_write(h, block, &v);
        break;
      }
      case Kind::at88rf020:
        r = at88rf020_write(h, 0, block, in);
        break;
      default:
        break;
    }
    const Step s = step(r);
    if (s != Step::done) {
      sw = card_.kind == Kind::iso15693 && r == 0x10 ? sw::kWrongParameter : sw::kSecurity;
      return s == Step::lost ? s : Step::done;
    }
  }
  return Step::done;
}

// Handles reading, storing, adding, taking and copying value blocks. The blocks involved must lie
// in the authenticated sector, and for a copy that includes the target.
FieldSlot::Step FieldSlot::value(const Pseudo& p, Bytes& data, uint16_t& sw) {
  if (!mifare_classic()) {
    sw = sw::kUnsupported;
    return Step::done;
  }
  // A copy has two addresses, so the higher one is held against the card's size.
  const unsigned last = p.op == Op::copy_value ? std::max(p.address, p.target) : p.address;
  if (last >= block_count()) {
    sw = sw::kWrongParameter;
    return Step::done;
  }
  if (sector_of(p.address) != card_.auth_sector || (p.op == Op::copy_value && sector_of(p.target) != card_.auth_sector)) {
    sw = sw::kSecurity;
    return Step::done;
  }
  const ReaderHandle h = line_.handle();
  // Storing creates the value block, so whatever is there now does not matter. The other
  // operations need a well-formed one at the source address, and it is read and checked in full
  // before any value command is sent.
  if (!(p.op == Op::value && p.value_op == ValueOp::store)) {
    Bytes block = scratch();
    const Step s = step(rf_read(h, p.address, block.data()));
    if (s != Step::done) {
      sw = sw::kSecurity;
      return s == Step::lost ? s : Step::done;
    }
    if (!value_block(block.data())) {
      sw = sw::kIncompatible;
      return Step::done;
    }
  }
  int16_t r = VKTL_OK;
  uint32_t v = 0;
  switch (p.op) {
    case Op::read_value:
      r = rf_readval(h, p.address, &v);
      // The value goes out with its high byte first, so 100 becomes 00 00 00 64, the reverse of
      // its order in the block.
      if (r == VKTL_OK) data = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v)};
      break;
    case Op::value:
      switch (p.value_op) {
        case ValueOp::store: r = rf_initval(h, p.address, p.value); break;
        case ValueOp::add: r = rf_increment(h, p.address, p.value); break;
        case ValueOp::take: r = rf_decrement(h, p.address, p.value); break;
      }
      break;
    default:
      r = rf_restore(h, p.address);
      // Restore loads the source value into the card's internal register and transfer writes that
      // register to the target. After a failed restore there is nothing valid to transfer, so the
      // target is left alone.
      if (r == VKTL_OK) r = rf_transfer(h, p.target);
      break;
  }
  const Step s = step(r);
  // The raw library code is still needed here, since step() reports only that the card refused,
  // while the status word depends on why.
  if (s == Step::refused) sw = refusal(r);
  return s == Step::lost ? s : Step::done;
}

}  // namespace vktl::pcsc
