// keyDeriv against vectors worked out independently from the MIKEY PRF
// formula (Python's hmac/hashlib), and against a second computation made
// here with OpenSSL's EVP_MAC interface.
#include "kdf/KeyDeriv.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

namespace {

// Takes the digits in pairs, so "2ad0" gives the bytes 0x2a and 0xd0. An odd last digit is dropped
// and an empty string gives an empty vector.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Digits come out in lower case, high nibble first, so a result compares directly with the
// lower-case strings in kVectors: the byte 0x1e gives "1e".
std::string ToHex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// One call of keyDeriv and its answer. key, rand and expected are hex text while length counts
// bytes, so expected holds twice length digits: 24 for a 12-byte salt.
struct Vector {
  const char* key;
  const char* rand;
  uint8_t csId;
  uint32_t csbId;
  int label;
  unsigned length;
  const char* expected;
};

// Computed with a separate Python implementation of the PRF (32-byte key
// pieces, 32-byte output blocks), including a two-piece key and a two-block
// output.
const Vector kVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "101112131415161718191a1b1c1d1e1f", 1, 0x01020304, KDF_LABEL_KEY, 16,
     "78ad3c8cad451c5ffc24e9851a0f1a51"},
    {"000102030405060708090a0b0c0d0e0f", "101112131415161718191a1b1c1d1e1f", 1, 0x01020304, KDF_LABEL_SALT, 12,
     "1e9da062a37a9cefd6f29b97"},
    {"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "55555555555555555555555555555555", 5,
     0xdeadbeef, KDF_LABEL_KEY, 16, "3656f4ef4a5b50aa662e4b6fcfa8d7e8"},
    {"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "55555555555555555555555555555555", 5,
     0xdeadbeef, KDF_LABEL_SALT, 12, "a5ba09e19a7e80d3f78f9bf8"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
     "00010203040506", 9, 7, KDF_LABEL_KEY, 40,
     "42766d887793207f4f2ce0a648b49c1f601a34c547a42de401c585a2ff71b8bd0509c6c187e805fb"},
};

TEST(KeyDeriv, MatchesIndependentVectors) {
  for (const Vector& v : kVectors) {
    // These vectors must outlive m, which holds bare pointers into them.
    std::vector<unsigned char> key = FromHex(v.key), rnd = FromHex(v.rand);
    SrtpKeyMaterial m{v.csId, key.data(), static_cast<uint32_t>(key.size()), rnd.data(),
                      static_cast<uint32_t>(rnd.size())};
    // Four spare bytes of 0xEE follow the requested length; the loop at the end finds them changed
    // if keyDeriv writes even one byte too many.
    std::vector<unsigned char> out(v.length + 4, 0xEE);
    ASSERT_EQ(0, keyDeriv(&m, v.csbId, out.data(), v.length, v.label));
    EXPECT_EQ(v.expected, ToHex(out.data(), v.length)) << v.key << " label " << v.label;
    for (unsigned i = v.length; i < out.size(); ++i) EXPECT_EQ(0xEE, out[i]) << "wrote past the length";
  }
}

// HMAC-SHA-256 through EVP_MAC, a different OpenSSL path from keyDeriv's.
std::vector<unsigned char> EvpHmac(const std::vector<unsigned char>& key, const std::vector<unsigned char>& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The parameter constructor takes a non-const char pointer, hence a local array instead of a
  // literal; the size 0 makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  std::vector<unsigned char> out(32);
  size_t outLen = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &outLen, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

TEST(KeyDeriv, MatchesOpenSslForRandomSessions) {
  // One 32-byte piece, one output block: out = HMAC(K, HMAC(K, label) || label).
  for (int round = 0; round < 20; ++round) {
    // Even rounds use a 16-byte key and odd ones 32 bytes, both within one key piece, which the
    // short formula above depends on. The random value grows from 16 to 35 bytes over the rounds.
    std::vector<unsigned char> key(round % 2 ? 32 : 16), rnd(16 + round);
    unsigned char ids[5];
    ASSERT_EQ(1, RAND_bytes(key.data(), static_cast<int>(key.size())));
    ASSERT_EQ(1, RAND_bytes(rnd.data(), static_cast<int>(rnd.size())));
    ASSERT_EQ(1, RAND_bytes(ids, sizeof ids));
    // The first byte is widened before its shift because a value of 128 or more moved up by 24
    // would not fit a signed int; the other three stay below 2^24.
    const uint32_t csbId = static_cast<uint32_t>(ids[1]) << 24 | ids[2] << 16 | ids[3] << 8 | ids[4];
    for (int which = 0; which < 2; ++which) {
      const bool isKey = which == 0;
      // Builds the label as four constant bytes, one byte of csId, four bytes of csbId with the
      // most significant first, then the random value. Only the constant tells key from salt. With
      // a 16-byte random value the label is 25 bytes long.
      std::vector<unsigned char> label = isKey ? FromHex("2ad01c64") : FromHex("39a2c14b");
      label.push_back(ids[0]);
      for (int s = 24; s >= 0; s -= 8) label.push_back(static_cast<unsigned char>(csbId >> s));
      label.insert(label.end(), rnd.begin(), rnd.end());
      // The inner HMAC goes in front of the label, and the second HMAC over both is the output
      // block. Appending in the other order would give a different block.
      std::vector<unsigned char> a1 = EvpHmac(key, label);
      a1.insert(a1.end(), label.begin(), label.end());
      std::vector<unsigned char> expected = EvpHmac(key, a1);

      SrtpKeyMaterial m{ids[0], key.data(), static_cast<uint32_t>(key.size()), rnd.data(),
                        static_cast<uint32_t>(rnd.size())};
      unsigned char out[16];
      // A single block yields 32 bytes, so the comparison covers only its first 16 or 12: shorter
      // output is the block cut off, not a different computation.
      const unsigned len = isKey ? 16 : 12;
      ASSERT_EQ(0, keyDeriv(&m, csbId, out, len, isKey ? KDF_LABEL_KEY : KDF_LABEL_SALT));
      EXPECT_EQ(ToHex(expected.data(), len), ToHex(out, len));
    }
  }
}

// Takes one reference output, then changes csId, csbId, the random value and the label one at a
// time, so that a failure points at the input that was ignored.
TEST(KeyDeriv, EveryInputChangesTheOutput) {
  unsigned char key[16] = {1, 2, 3}, rnd[16] = {4, 5, 6};
  SrtpKeyMaterial base{2, key, sizeof key, rnd, sizeof rnd};
  unsigned char ref[16], out[16];
  ASSERT_EQ(0, keyDeriv(&base, 10, ref, 16, KDF_LABEL_KEY));
  SrtpKeyMaterial m = base;
  m.csId = 3;
  keyDeriv(&m, 10, out, 16, KDF_LABEL_KEY);
  EXPECT_NE(ToHex(ref, 16), ToHex(out, 16)) << "csId";
  keyDeriv(&base, 11, out, 16, KDF_LABEL_KEY);
  EXPECT_NE(ToHex(ref, 16), ToHex(out, 16)) << "csbId";
  unsigned char rnd2[16] = {4, 5, 7};
  // Starting again from base undoes the csId change above; otherwise the difference could come
  // from csId and prove nothing about the random value.
  m = base;
  m.randKey = rnd2;
  keyDeriv(&m, 10, out, 16, KDF_LABEL_KEY);
  EXPECT_NE(ToHex(ref, 16), ToHex(out, 16)) << "random value";
  // The salt is not a prefix of the key: the labels differ.
  keyDeriv(&base, 10, out, 12, KDF_LABEL_SALT);
  EXPECT_NE(ToHex(ref, 12), ToHex(out, 12));
}

TEST(KeyDeriv, RefusesBadCallsAndZeroesTheOutput) {
  unsigned char key[16] = {1}, rnd[16] = {2};
  SrtpKeyMaterial ok{1, key, sizeof key, rnd, sizeof rnd};
  // A null pointer with a plausible length and a good pointer with length 0 are separate cases, so
  // a check of just one of the two does not pass.
  SrtpKeyMaterial noKey{1, nullptr, 16, rnd, sizeof rnd};
  SrtpKeyMaterial emptyKey{1, key, 0, rnd, sizeof rnd};
  SrtpKeyMaterial noRand{1, key, sizeof key, nullptr, 16};
  SrtpKeyMaterial emptyRand{1, key, sizeof key, rnd, 0};
  // The length claims one byte more than the limit while the array behind it has only 16, so
  // keyDeriv has to refuse on the length before it reads the key. The same goes for longRand.
  SrtpKeyMaterial longKey{1, key, KDF_MAX_KEY + 1, rnd, sizeof rnd};
  SrtpKeyMaterial longRand{1, key, sizeof key, rnd, KDF_MAX_RAND + 1};
  struct Case {
    const SrtpKeyMaterial* m;
    unsigned length;
    int label;
  } cases[] = {{nullptr, 16, KDF_LABEL_KEY}, {&noKey, 16, KDF_LABEL_KEY},   {&emptyKey, 16, KDF_LABEL_KEY},
               {&noRand, 16, KDF_LABEL_KEY}, {&emptyRand, 16, KDF_LABEL_KEY}, {&ok, 16, 2},
               {&longKey, 16, KDF_LABEL_KEY}, {&longRand, 16, KDF_LABEL_KEY},
               {&ok, 0, KDF_LABEL_KEY},      {&ok, KDF_MAX_OUTPUT + 1, KDF_LABEL_KEY}};
  for (const Case& c : cases) {
    // The buffer has room even for the over-long request, and the 0xAA fill means that zeros found
    // afterwards were written by the refused call.
    std::vector<unsigned char> out(KDF_MAX_OUTPUT + 1, 0xAA);
    EXPECT_EQ(-1, keyDeriv(c.m, 1, out.data(), c.length, c.label));
    // For the over-long request only the return value is checked; with length 0 the loop has
    // nothing to look at.
    if (c.length <= KDF_MAX_OUTPUT) {
      for (unsigned i = 0; i < c.length; ++i) ASSERT_EQ(0, out[i]);
    }
  }
  EXPECT_EQ(-1, keyDeriv(&ok, 1, nullptr, 16, KDF_LABEL_KEY));
}

}  // namespace
