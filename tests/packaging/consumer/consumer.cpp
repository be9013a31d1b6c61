// A C++ program outside the tree, built against an installed vktl32: the
// header from C++, a host-only call with a known answer, and a reader.
//
//   consumer DEVICE
#include <vktl32.h>

#include <array>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer DEVICE\n");
    return 2;
  }
  // The DES example of FIPS 46's validation: 0123456789ABCDEF under
  // 133457799BBCDFF1 is 85E813540F0AB405.
  std::array<unsigned char, 8> key{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  std::array<unsigned char, 8> data{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::array<unsigned char, 8> out{};
  const std::array<unsigned char, 8> want{0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
  if (rf_encrypt(key.data(), data.data(), 8, out.data()) != VKTL_OK || out != want) {
    std::fprintf(stderr, "consumer: rf_encrypt gave the wrong block\n");
    return 1;
  }

  const ReaderHandle h = Open_Device(argv[1], 115200);
  if (h <= 0) {
    std::fprintf(stderr, "consumer: Open_Device: %d\n", static_cast<int>(h));
    return 1;
  }
  std::array<unsigned char, 256> status{};
  const int16_t r = rf_get_status(h, status.data());
  Close_USB(h);
  if (r != VKTL_OK) {
    std::fprintf(stderr, "consumer: rf_get_status: %d\n", r);
    return 1;
  }
  std::printf("consumer: %.*s\n", static_cast<int>(rf_get_datalen()), reinterpret_cast<const char*>(status.data()));
  return 0;
}
