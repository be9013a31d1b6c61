// The block protocols the driver runs itself: ISO 14443-4 towards a
// contactless CPU card, where the reader only carries blocks, and T=1
// towards the cards of the contact slots. Both split long commands into a
// chain, take chained answers, answer waiting-time extensions and check
// presence with a block that changes nothing on the card.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vktl::pcsc {

using Bytes = std::vector<uint8_t>;

// What the reader made of one block sent to the card.
struct BlockAnswer {
  // 0: `block` holds the card's answer. kUnseen: the card answered, but the
  // reader hands over only blocks that match the one sent; `block` is then as
  // long as the answer and all zero. Other positive values: the card did not
  // answer (the reader's status). Negative: the line failed (library code).
  int code = 0;
  Bytes block;
};
inline constexpr int kUnseen = 0x1000;

using BlockIo = std::function<BlockAnswer(std::span<const uint8_t> block)>;

enum class Outcome {
  ok,
  silent,    // the card did not answer
  lost,      // the line failed
  protocol,  // the card's answers made no sense, or it gave up
};

struct Exchange {
  Outcome outcome = Outcome::ok;
  int code = 0;  // the reader's status or library code behind silent / lost
};

// ISO 14443-4 half-duplex block protocol, reader side, without CID and NAD.
class TclBlocks {
 public:
  // A freshly activated card: block number 0, the card's frame size.
  void reset(size_t fsc);
  Exchange transceive(const BlockIo& io, std::span<const uint8_t> apdu, Bytes& response);
  // R(NAK) with the reader's block number: the card answers R(ACK) and
  // keeps its state.
  Exchange presence(const BlockIo& io);
  // S(DESELECT).
  Exchange deselect(const BlockIo& io);

  // Frames the line can carry to the card, block header included.
  size_t link_limit = 247;
  uint8_t block_number() const { return block_; }
  void carried_by_reader() { block_ ^= 1; }  // the reader sent one I-block of ours

 private:
  Exchange send(const BlockIo& io, Bytes block, BlockAnswer& answer);
  uint8_t block_ = 0;
  size_t fsc_ = 32;
};

// T=1 (ISO 7816-3), interface device side. NAD 0, no EDC: the reader adds it.
class T1Blocks {
 public:
  void reset(size_t ifsc);
  // S(IFS request) announcing the interface device's own size.
  Exchange set_ifsd(const BlockIo& io, uint8_t ifsd);
  Exchange transceive(const BlockIo& io, std::span<const uint8_t> apdu, Bytes& response);
  // An R-block: the card sends its last block again, nothing changes.
  Exchange presence(const BlockIo& io);

  size_t link_limit = 251;  // NAD PCB LEN and the information field

 private:
  Exchange send(const BlockIo& io, Bytes block, BlockAnswer& answer);
  uint8_t ns_ = 0;  // N(S) of our next I-block
  uint8_t nr_ = 0;  // N(S) we expect from the card
  size_t ifsc_ = 32;
};

}  // namespace vktl::pcsc
