// Host-side DES of caller data: ECB, zero padding to whole blocks, through a
// working copy so that source and destination may overlap.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crypto/des.h"
#include "vktl32.h"

namespace {

using vktl::des::Direction;

constexpr size_t kBlock = 8;
// 998 blocks: the area applications of this reader family count on, since
// overlapping source and destination behave as separate buffers within it.
constexpr size_t kWorkArea = 7984;
static_assert(kWorkArea % kBlock == 0);

// A plain memset before return may be dropped as a dead store; a call
// through a volatile pointer may not.
void* (*const volatile wipe)(void*, int, size_t) = std::memset;

// Lengths beyond the working area go through it one area at a time, in the
// order memmove would use, so that an overlapping destination never
// overwrites source bytes that are still to be read: each area's source is
// copied whole before that area's output is written, and the areas written
// before it lie on the side of the source that has been read already.
int16_t run(const unsigned char* key, const unsigned char* src, uint32_t length32, unsigned char* dst,
            Direction dir) {
  vktl::des::Schedule ks;
  vktl::des::make_schedule(key, dir, ks);

  const size_t length = length32 & 0xFFFF;
  const size_t total = (length + kBlock - 1) / kBlock * kBlock;
  const size_t areas = (total + kWorkArea - 1) / kWorkArea;
  const bool backwards = reinterpret_cast<uintptr_t>(dst) > reinterpret_cast<uintptr_t>(src);
  uint8_t work[kWorkArea];
  size_t used = 0;
  for (size_t n = 0; n < areas; ++n) {
    const size_t at = (backwards ? areas - 1 - n : n) * kWorkArea;
    const size_t out_len = std::min(kWorkArea, total - at);
    const size_t in_len = std::min(out_len, length - at);
    std::memcpy(work, src + at, in_len);
    std::memset(work + in_len, 0, out_len - in_len);
    vktl::des::crypt_blocks(ks, work, dst + at, out_len / kBlock);
    used = std::max(used, out_len);
  }
  wipe(work, 0, used);
  wipe(&ks, 0, sizeof ks);
  return VKTL_OK;
}

}  // namespace

extern "C" {

VKTL_API int16_t VKTL_CALL rf_encrypt(unsigned char* key, unsigned char* src, uint32_t length, unsigned char* dst) {
  return run(key, src, length, dst, Direction::encrypt);
}

VKTL_API int16_t VKTL_CALL rf_decrypt(unsigned char* key, unsigned char* src, uint32_t length, unsigned char* dst) {
  return run(key, src, length, dst, Direction::decrypt);
}

}  // extern "C"
