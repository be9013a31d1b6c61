/*
 * Carries APDUs over two block protocols, with a BlockIo callback moving the single blocks. In
 * both classes transceive cuts the command into chained I-blocks, then collects the card's chained
 * answer, and the private send settles the card's requests for more time before a block reaches
 * its caller. The sequence bits live in the object from one command to the next, so reset must
 * follow each new activation of the card, or the two sides disagree on block numbers. Retries,
 * extensions and chain links are bounded, so a misbehaving card ends in Outcome::protocol.
 */
#include "pcsc/blocks.h"

#include <algorithm>

namespace vktl::pcsc {
namespace {

constexpr int kRetries = 2;     // a block sent again at the card's request
constexpr int kWaitTimes = 16;  // waiting-time extensions in a row
constexpr int kChainLinks = 64;

Exchange done() { return {Outcome::ok, 0}; }
Exchange broken() { return {Outcome::protocol, 0}; }

// ISO 14443-4 PCB.
constexpr uint8_t kIBlock = 0x02, kChaining = 0x10, kCidFollows = 0x08, kNadFollows = 0x04;
constexpr uint8_t kRAck = 0xA2, kRNak = 0xB2, kDeselect = 0xC2, kWtx = 0xF2;
// The mask drops the chaining, CID, NAD and block number bits, so 02, 03 and 12 all count as
// I-blocks.
bool tcl_i_block(uint8_t pcb) { return (pcb & 0xE2) == kIBlock; }
bool tcl_r_ack(uint8_t pcb) { return (pcb & 0xF6) == kRAck; }
bool tcl_wtx(uint8_t pcb) { return (pcb & 0xF7) == kWtx; }

// T=1 PCB.
constexpr uint8_t kT1More = 0x20, kT1RBlock = 0x80, kT1SRequest = 0xC0, kT1SResponse = 0xE0;
constexpr uint8_t kT1Ifs = 0x01, kT1Abort = 0x02, kT1Wtx = 0x03;
bool t1_i_block(uint8_t pcb) { return (pcb & 0x80) == 0; }
bool t1_r_block(uint8_t pcb) { return (pcb & 0xC0) == kT1RBlock; }
uint8_t t1_nr(uint8_t pcb) { return (pcb >> 4) & 1; }

// Negative codes come from the library and mean a lost line; positive ones are the reader's status
// for a card that did not answer.
Exchange failure(const BlockAnswer& a) { return {a.code < 0 ? Outcome::lost : Outcome::silent, a.code}; }

}  // namespace

// ---- ISO 14443-4 ----------------------------------------------------------

void TclBlocks::reset(size_t fsc) {
  block_ = 0;
  fsc_ = fsc;
}

// On ok the caller finds in a either a non-empty block with code 0, or code kUnseen with a block
// of zeros, so it must look at the code before reading the PCB.
Exchange TclBlocks::send(const BlockIo& io, Bytes block, BlockAnswer& a) {
  for (int i = 0; i < kWaitTimes; ++i) {
    a = io(block);
    if (a.code == kUnseen) return done();
    if (a.code != 0) return failure(a);
    if (a.block.empty()) return broken();
    if (!tcl_wtx(a.block[0])) return done();
    if (a.block.size() < 2) return broken();
    // The low six bits hold the multiplier and are sent back as they came: F2 01 is answered with
    // F2 01.
    block = {kWtx, static_cast<uint8_t>(a.block[1] & 0x3F)};  // the card asked for more time: grant it
  }
  return broken();
}

// With a 256-byte frame the card would take 253 bytes per block, but a link_limit of 247 leaves
// 246, so a 300-byte command goes out as 246 + 54. An empty APDU is sent as a single I-block
// without data.
Exchange TclBlocks::transceive(const BlockIo& io, std::span<const uint8_t> apdu, Bytes& response) {
  // The card's frame holds PCB and CRC besides the information field.
  const size_t chunk = std::max<size_t>(1, std::min(fsc_ > 3 ? fsc_ - 3 : 1, link_limit - 1));
  BlockAnswer a;
  Bytes block;
  size_t at = 0;
  for (int retries = 0;;) {
    const size_t n = std::min(chunk, apdu.size() - at);
    const bool last = at + n == apdu.size();
    block = {static_cast<uint8_t>(kIBlock | block_ | (last ? 0 : kChaining))};
    block.insert(block.end(), apdu.begin() + static_cast<long>(at), apdu.begin() + static_cast<long>(at + n));
    if (Exchange e = send(io, block, a); e.outcome != Outcome::ok) return e;
    // The answer to the last block already begins the response, so it stays in a for the loop
    // below.
    if (last) break;
    // A chained block is acknowledged with R(ACK). Where the reader hides
    // the answer, a one-byte answer can be nothing else.
    if (a.code == kUnseen) {
      if (a.block.size() != 1) return broken();
    } else if (!tcl_r_ack(a.block[0])) {
      return broken();
    } else if ((a.block[0] & 1) != block_) {
      if (++retries > kRetries) return broken();
      continue;  // the card did not take it: the same block again
    }
    // The number moves on only once the card has acknowledged this block; a repeat has to carry
    // the old one.
    block_ ^= 1;
    at += n;
    retries = 0;
  }

  response.clear();
  for (int link = 0, retries = 0; link < kChainLinks; ++link) {
    if (a.code == kUnseen) return broken();  // an answer the reader did not hand over
    const uint8_t pcb = a.block[0];
    if (tcl_i_block(pcb)) {
      // The header grows by a byte for a CID and another for a NAD, which must not end up in the
      // response.
      const size_t head = 1 + ((pcb & kCidFollows) ? 1 : 0) + ((pcb & kNadFollows) ? 1 : 0);
      if (a.block.size() < head) return broken();
      response.insert(response.end(), a.block.begin() + static_cast<long>(head), a.block.end());
      // Toggled before the acknowledgement is built, because R(ACK) carries the number of the
      // block expected next.
      block_ ^= 1;
      if (!(pcb & kChaining)) return done();
      if (Exchange e = send(io, {static_cast<uint8_t>(kRAck | block_)}, a); e.outcome != Outcome::ok) return e;
      continue;
    }
    if (tcl_r_ack(pcb) && ++retries <= kRetries) {  // our last block did not arrive
      // block still holds our last I-block, since acknowledgements are sent from temporaries.
      if (Exchange e = send(io, block, a); e.outcome != Outcome::ok) return e;
      continue;
    }
    return broken();
  }
  return broken();
}

// Any answer counts as present, even one the reader withholds as kUnseen, and block_ stays as it
// is.
Exchange TclBlocks::presence(const BlockIo& io) {
  BlockAnswer a;
  return send(io, {static_cast<uint8_t>(kRNak | block_)}, a);
}

Exchange TclBlocks::deselect(const BlockIo& io) {
  BlockAnswer a;
  return send(io, {kDeselect}, a);
}

// ---- T=1 ------------------------------------------------------------------

void T1Blocks::reset(size_t ifsc) {
  ns_ = 0;
  nr_ = 0;
  ifsc_ = ifsc ? ifsc : 32;
}

Exchange T1Blocks::send(const BlockIo& io, Bytes block, BlockAnswer& a) {
  for (int i = 0; i < kWaitTimes; ++i) {
    a = io(block);
    if (a.code != 0) return a.code == kUnseen ? broken() : failure(a);
    // Once this has passed, NAD, PCB, LEN and LEN bytes of information are there, which the
    // callers rely on when they index the block.
    if (a.block.size() < 3 || a.block.size() < 3u + a.block[2]) return broken();
    const uint8_t pcb = a.block[1];
    // Only S-requests are handled here. S-responses pass through, as set_ifsd waits for one.
    if ((pcb & 0xE0) != kT1SRequest) return done();
    // The card's requests: more time, or a new size of its own frames.
    const uint8_t type = pcb & 0x1F;
    if (type == kT1Abort || a.block[2] != 1) return broken();
    if (type == kT1Ifs) ifsc_ = a.block[3] ? a.block[3] : ifsc_;
    else if (type != kT1Wtx) return broken();
    // The response repeats the type and the one information byte: a request C3 01 05 gets E3 01
    // 05.
    block = {0x00, static_cast<uint8_t>(kT1SResponse | type), 1, a.block[3]};
  }
  return broken();
}

Exchange T1Blocks::set_ifsd(const BlockIo& io, uint8_t ifsd) {
  BlockAnswer a;
  if (Exchange e = send(io, {0x00, static_cast<uint8_t>(kT1SRequest | kT1Ifs), 1, ifsd}, a); e.outcome != Outcome::ok)
    return e;
  return a.block[1] == (kT1SResponse | kT1Ifs) ? done() : broken();
}

Exchange T1Blocks::transceive(const BlockIo& io, std::span<const uint8_t> apdu, Bytes& response) {
  // The smallest limit wins: with an IFSC of 32 a 100-byte command goes out as 32 + 32 + 32 + 4.
  const size_t chunk = std::max<size_t>(1, std::min({ifsc_, link_limit - 3, size_t{254}}));
  BlockAnswer a;
  Bytes block;
  size_t at = 0;
  for (int retries = 0;;) {
    const size_t n = std::min(chunk, apdu.size() - at);
    const bool last = at + n == apdu.size();
    block = {0x00, static_cast<uint8_t>(ns_ << 6 | (last ? 0 : kT1More)), static_cast<uint8_t>(n)};
    block.insert(block.end(), apdu.begin() + static_cast<long>(at), apdu.begin() + static_cast<long>(at + n));
    if (Exchange e = send(io, block, a); e.outcome != Outcome::ok) return e;
    if (last) break;
    if (!t1_r_block(a.block[1])) return broken();
    // N(R) names the block the card wants next. After a block with N(S) 0, PCB 90 means it was
    // taken and 80 asks for it again.
    if (t1_nr(a.block[1]) == ns_) {  // not taken: the same block again
      if (++retries > kRetries) return broken();
      continue;
    }
    ns_ ^= 1;
    at += n;
    retries = 0;
  }

  response.clear();
  bool acknowledged = false;  // our last I-block, by the card's first I-block
  for (int link = 0, retries = 0; link < kChainLinks; ++link) {
    const uint8_t pcb = a.block[1];
    if (t1_i_block(pcb)) {
      // The card's first I-block acknowledges our last one without an R-block, so N(S) advances
      // here, and only once however long the answer's chain is.
      if (!acknowledged) ns_ ^= 1;
      acknowledged = true;
      // A block out of sequence would repeat or lose part of the response, so it ends the
      // exchange.
      if (((pcb >> 6) & 1) != nr_) return broken();
      nr_ ^= 1;
      response.insert(response.end(), a.block.begin() + 3, a.block.begin() + 3 + a.block[2]);
      if (!(pcb & kT1More)) return done();
      if (Exchange e = send(io, {0x00, static_cast<uint8_t>(kT1RBlock | nr_ << 4), 0}, a); e.outcome != Outcome::ok)
        return e;
      continue;
    }
    // Before the first I-block an R-block can still ask for our last block again; after it the
    // card has the whole command, and an R-block makes no sense.
    if (t1_r_block(pcb) && !acknowledged && ++retries <= kRetries) {
      if (Exchange e = send(io, block, a); e.outcome != Outcome::ok) return e;
      continue;
    }
    return broken();
  }
  return broken();
}

Exchange T1Blocks::presence(const BlockIo& io) {
  BlockAnswer a;
  return send(io, {0x00, static_cast<uint8_t>(kT1RBlock | nr_ << 4), 0}, a);
}

}  // namespace vktl::pcsc
