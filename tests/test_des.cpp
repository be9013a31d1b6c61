// Host DES (rf_encrypt, rf_decrypt) against the standard's published answers,
// OpenSSL and an independent bit-by-bit DES; the reader-side DES request.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>

#include "link/frame.h"
#include "sim/crypto/reader_des.h"
#include "sim_fixture.h"

#if defined(VKTL_HAVE_OPENSSL)
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace vktl::test {
namespace {

using Block = std::array<uint8_t, 8>;

// Takes two hex digits a byte, first pair first: "85E8..." gives 0x85, 0xE8. The text must hold
// all 16 digits, as the loop reads them without looking for an end.
Block block(const char* hex) {
  Block b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  return b;
}

// The length goes to the library as given and may differ from src.size(). The output is sized from
// its low 16 bits rounded up to whole blocks: 3 gives 8 bytes, and 0x10008 also gives 8.
Bytes encrypt(Block key, Bytes src, uint32_t length) {
  Bytes dst(((length & 0xFFFF) + 7) & ~size_t{7});
  EXPECT_EQ(rf_encrypt(key.data(), src.data(), length, dst.data()), 0);
  return dst;
}

// Sized like encrypt's output, so deciphering a partial block also returns the whole block,
// padding effects included.
Bytes decrypt(Block key, Bytes src, uint32_t length) {
  Bytes dst(((length & 0xFFFF) + 7) & ~size_t{7});
  EXPECT_EQ(rf_decrypt(key.data(), src.data(), length, dst.data()), 0);
  return dst;
}

Bytes bytes(const Block& b) { return {b.begin(), b.end()}; }

// FIPS 81's example, the NBS known-answer tests (variable plaintext,
// variable key, S-box tests) and common vectors from the literature.
TEST(Des, PublishedVectorsBothWays) {
  const struct {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
      {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
      {"2001010101010101", "0000000000000000", "7AD16FFB79C45926"},
      {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
      {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
      {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
      {"43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A"},
      {"07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F"},
      {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
      {"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
      {"0101010101010101", "0123456789ABCDEF", "617B3A0CE8F07100"},
      {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
      {"3000000000000000", "1000000000000001", "958E6E627A05557B"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4"},
  };
  // Each row is one full block, so padding plays no part, and the same key must lead from plain to
  // cipher and back.
  for (const auto& c : cases) {
    EXPECT_EQ(encrypt(block(c.key), bytes(block(c.plain)), 8), bytes(block(c.cipher))) << c.key << " " << c.plain;
    EXPECT_EQ(decrypt(block(c.key), bytes(block(c.cipher)), 8), bytes(block(c.plain))) << c.key << " " << c.cipher;
  }
}

// Rivest's chain: sixteen alternating encryptions and decryptions of a block
// under itself as key reach every S-box entry that matters.
TEST(Des, RivestChain) {
  Bytes x = bytes(block("9474B8E8C73BCA7D"));
  for (int i = 0; i < 16; ++i) {
    // The key is copied out first because x is both key and input and is then replaced by the
    // result. A wrong result in one round becomes the key of the next, so it carries through to
    // the final comparison.
    Block key;
    std::copy_n(x.begin(), 8, key.begin());
    x = i % 2 == 0 ? encrypt(key, x, 8) : decrypt(key, x, 8);
  }
  EXPECT_EQ(x, bytes(block("1B1A2DDB4C642438")));
}

TEST(Des, PaddingAndLengths) {
  const Block key = block("0123456789ABCDEF");
  const Bytes abc{'a', 'b', 'c'};
  const Bytes padded{'a', 'b', 'c', 0, 0, 0, 0, 0};

  // 3 bytes become one block: the cipher of the bytes and five zeros, and
  // deciphering gives all 8 of them back.
  const Bytes c3 = encrypt(key, abc, 3);
  EXPECT_EQ(c3, encrypt(key, padded, 8));
  EXPECT_EQ(decrypt(key, c3, 8), padded);

  // 12 bytes to decipher: the first block, then the last 4 bytes padded.
  Bytes twelve(12);
  std::iota(twelve.begin(), twelve.end(), uint8_t{1});
  // Bytes 9 to 12 followed by four zeros form the second block. It is deciphered on its own and
  // appended to the first, which must equal the single 12-byte call.
  Bytes second(twelve.begin() + 8, twelve.end());
  second.resize(8, 0);
  Bytes want = decrypt(key, Bytes(twelve.begin(), twelve.begin() + 8), 8);
  const Bytes tail = decrypt(key, second, 8);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(decrypt(key, twelve, 12), want);

  // Only the low 16 bits of the length count.
  const Bytes eight(8, 0x5A);
  // 0x10008 & 0xFFFF is 8, and the source holds just those 8 bytes.
  EXPECT_EQ(encrypt(key, eight, 0x10008), encrypt(key, eight, 8));

  // Parity bits are ignored; equal blocks give equal blocks (no chaining).
  Block other = key;
  // DES takes 7 key bits from each byte and leaves the lowest for parity, so flipping that bit in
  // all eight bytes must not change the cipher.
  for (auto& b : other) b ^= 0x01;
  EXPECT_EQ(encrypt(other, eight, 8), encrypt(key, eight, 8));
  const Bytes c16 = encrypt(key, Bytes(16, 0x77), 16);
  // Both halves of the plaintext are the same 8 bytes, so without chaining the two cipher blocks
  // match.
  EXPECT_TRUE(std::equal(c16.begin(), c16.begin() + 8, c16.begin() + 8));
}

// Exact-size heap buffers: under AddressSanitizer a read past the source's
// length or a write past the rounded-up length fails the test.
TEST(Des, ReadsAndWritesOnlyWhatItShould) {
  Block key = block("133457799BBCDFF1");
  // The lengths sit on and beside a block boundary, around 7984 (998 blocks), and at the 16-bit
  // maximum, where 65535 rounds up to 65536 bytes of output.
  for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 7983u, 7984u, 7985u, 65535u}) {
    const size_t out = (n + 7) & ~7u;
    // At least one byte is allocated, so length 0 still has a real buffer behind its pointer.
    auto src = std::make_unique<uint8_t[]>(std::max<size_t>(n, 1));
    std::fill_n(src.get(), n, 0x3C);
    Bytes guarded(out + 16, 0xEE);
    auto dst = std::make_unique<uint8_t[]>(std::max<size_t>(out, 1));
    EXPECT_EQ(rf_encrypt(key.data(), src.get(), n, dst.get()), 0) << n;
    EXPECT_EQ(rf_decrypt(key.data(), src.get(), n, dst.get()), 0) << n;
    // And the same in a buffer with a guard after the output.
    std::copy_n(src.get(), n, guarded.begin());
    // Source and destination are the same buffer here, so this also covers working in place. The
    // 16 bytes after the rounded-up output must keep their 0xEE.
    EXPECT_EQ(rf_encrypt(key.data(), guarded.data(), n, guarded.data()), 0);
    EXPECT_TRUE(std::all_of(guarded.begin() + static_cast<long>(out), guarded.end(), [](uint8_t b) { return b == 0xEE; }))
        << n;
  }
  // Length 0 writes nothing at all.
  Bytes dst(8, 0xEE);
  // With length 0 a null source is accepted.
  EXPECT_EQ(rf_encrypt(key.data(), nullptr, 0, dst.data()), 0);
  EXPECT_EQ(dst, Bytes(8, 0xEE));
}

// Source and destination overlapping in every way give what separate
// buffers give, within the working area and beyond it.
TEST(Des, OverlapEqualsSeparateBuffers) {
  // The fixed seed gives the same keys and data in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  Block key;
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  for (uint32_t n : {5u, 8u, 100u, 7984u, 7990u, 20001u, 65535u}) {
    Bytes src(n);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    // The expected results come from separate buffers, before any overlapping call is made.
    const Bytes want_enc = encrypt(key, src, n), want_dec = decrypt(key, src, n);
    for (long delta : {-8001L, -4096L, -9L, -8L, -1L, 0L, 1L, 3L, 8L, 13L, 4096L, 8001L}) {
      // Room for the source, up to 7 bytes of padding and the shift in either direction.
      const long span = static_cast<long>(n) + 8 + std::labs(delta);
      for (bool enc : {true, false}) {
        Bytes buf(static_cast<size_t>(span) + 16, 0xEE);
        // One of the two offsets is 0 and neither is negative: delta -9 puts the source at 9 and
        // the destination at 0, delta 3 puts them at 0 and 3.
        const long s = delta < 0 ? -delta : 0, d = s + delta;
        std::copy(src.begin(), src.end(), buf.begin() + s);
        auto* fn = enc ? rf_encrypt : rf_decrypt;
        // The buffer is rebuilt for each call because an overlapping call overwrites part of its
        // own source.
        ASSERT_EQ(fn(key.data(), buf.data() + s, n, buf.data() + d), 0);
        const Bytes& want = enc ? want_enc : want_dec;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + d))
            << (enc ? "encrypt" : "decrypt") << " length " << n << " offset " << delta;
      }
    }
  }
}

// The simulator's plain DES shares no code with the library's.
TEST(Des, AgreesWithBitByBitDes) {
  std::mt19937 rng(11);
  for (int i = 0; i < 500; ++i) {
    Block key, in;
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(encrypt(key, bytes(in), 8), bytes(sim::crypto::des_block(key, in, false)));
    // Any 8 bytes can be deciphered, so the random block need not be a real cipher block. The last
    // argument of des_block selects deciphering.
    EXPECT_EQ(decrypt(key, bytes(in), 8), bytes(sim::crypto::des_block(key, in, true)));
  }
}

#if defined(VKTL_HAVE_OPENSSL)
// Owns the two providers and the cipher for one test. In OpenSSL 3 DES-ECB lives in the legacy
// provider, and loading a provider explicitly stops the default one from being loaded by itself,
// so both are loaded here.
class OpenSslDes {
 public:
  OpenSslDes() {
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    cipher_ = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  }
  ~OpenSslDes() {
    // The cipher is released before the providers, since its implementation belongs to one of
    // them.
    EVP_CIPHER_free(cipher_);
    if (default_) OSSL_PROVIDER_unload(default_);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
  }
  bool available() const { return legacy_ && cipher_; }
  // ECB without padding over whole blocks.
  Bytes run(const Block& key, const Bytes& in, bool enc) {
    Bytes out(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The steps stop at the first failure. With padding off and whole blocks as input, the update
    // call delivers all the output, so no final call is needed; the length check below confirms
    // it.
    const bool ok = EVP_CipherInit_ex2(ctx, cipher_, key.data(), nullptr, enc ? 1 : 0, nullptr) &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) &&
                    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok && len == static_cast<int>(in.size()));
    return out;
  }

 private:
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
};

TEST(Des, AgreesWithOpenSsl) {
  OpenSslDes ossl;
  if (!ossl.available()) GTEST_SKIP() << "OpenSSL's legacy provider (DES) is not available";
  std::mt19937 rng(3);
  std::uniform_int_distribution<uint32_t> small(0, 64), any(0, 65535);
  for (int i = 0; i < 300; ++i) {
    Block key;
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    // The first 200 runs use 0 to 64 bytes, the next 80 stay below 8000, and the last 20 go up to
    // 65535.
    const uint32_t n = i < 200 ? small(rng) : i < 280 ? rng() % 8000 : any(rng);
    Bytes src(n);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    Bytes padded = src;
    // OpenSSL runs without padding here, so the zeros the library adds by itself must be added by
    // hand: 13 bytes become 16.
    padded.resize((n + 7) & ~7u, 0);
    EXPECT_EQ(encrypt(key, src, n), ossl.run(key, padded, true)) << "length " << n;
    EXPECT_EQ(decrypt(key, src, n), ossl.run(key, padded, false)) << "length " << n;
  }
}
#endif

// ---- Reader-side DES -------------------------------------------------------

class ReaderDes : public SimTest {
 protected:
};

TEST_F(ReaderDes, SendsTheBlockAndReturnsTheReadersAnswer) {
  Block in = block("0123456789ABCDEF"), out{};
  // These values of the second argument must all lead to the same request and answer.
  for (uint32_t ignored : {0u, 1u, 0xFFFFFFFFu}) {
    sim->clear_log();
    ASSERT_EQ(des_op(h, ignored, in.data(), out.data()), 0);
    auto req = only_request();
    EXPECT_EQ(req.command, 0xF0);
    // The request carries nine bytes: a leading 0x00, then the block unchanged.
    EXPECT_EQ(req.data, (Bytes{0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    // The simulated reader enciphers under its own key.
    EXPECT_EQ(out, block("85E813540F0AB405"));
  }
}

TEST_F(ReaderDes, CopiesEightBytesOfALongerReply) {
  Block in{}, out;

  // Four bytes longer than a block, so copying the whole 12-byte reply would overwrite the markers
  // at the end.
  uint8_t wide[12];
  std::fill(std::begin(wide), std::end(wide), 0xEE);
  reply_with({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2});
  ASSERT_EQ(des_op(h, 0, in.data(), wide), 0);
  EXPECT_EQ(Bytes(wide, wide + 12), (Bytes{9, 8, 7, 6, 5, 4, 3, 2, 0xEE, 0xEE, 0xEE, 0xEE}));

  Block untouched;
  untouched.fill(0xEE);
  out = untouched;
  // A reader status is returned as it is, and the output keeps its earlier content.
  reply_with({}, 0x07);
  EXPECT_EQ(des_op(h, 0, in.data(), out.data()), 7);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(des_op(0, 0, in.data(), out.data()), VKTL_ERR_NULL_HANDLE);
}

}  // namespace
}  // namespace vktl::test
