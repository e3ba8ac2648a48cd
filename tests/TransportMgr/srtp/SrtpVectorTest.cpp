// Packets protected through the glue against an independent computation of
// SRTP and SRTCP (AES counter mode with HMAC-SHA1, and AES-GCM), written
// here from the RFC text with OpenSSL. The key derivation of that
// computation is first checked against the RFC 3711 key-derivation vectors.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "SrtpTestUtil.h"

using namespace srtptest;
using Bytes_t = std::vector<unsigned char>;

namespace {

// A 32-byte key selects AES-256, any other length AES-128; iv must be a full 16-byte counter
// block. Counter mode keeps the length, so no final call is needed, and zeros as input give the
// bare keystream, which Prf relies on.
Bytes_t AesCtr(const Bytes_t& key, const Bytes_t& iv, const Bytes_t& in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, key.size() == 32 ? EVP_aes_256_ctr() : EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  Bytes_t out(in.size());
  int n = 0;
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

// The SRTP key derivation with a key derivation rate of 0: AES-CM keystream
// under the master key from IV = (salt XOR label at byte 7) || 0x0000. A
// 12-byte salt is zero-padded at its end.
Bytes_t Prf(const Bytes_t& masterKey, Bytes_t salt, uint8_t label, size_t n) {
  // salt is a copy, so the caller's stays as it is. The label stands in front of a 48-bit index
  // that is 0 here; right-aligned in 14 bytes, that puts it at byte 7. The two zeros added last
  // are the block counter's start.
  salt.resize(14, 0);
  salt[7] ^= label;
  salt.push_back(0);
  salt.push_back(0);
  // Twenty bytes take two blocks, with counters 0 and 1.
  return AesCtr(masterKey, salt, Bytes_t(n, 0));
}

Bytes_t Concat(Bytes_t a, const Bytes_t& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes_t Be32(uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v)};
}

// The caller must keep at + v.size() within iv; nothing checks it.
void XorAt(Bytes_t& iv, size_t at, const Bytes_t& v) {
  for (size_t i = 0; i < v.size(); ++i) iv[at + i] ^= v[i];
}

// Gives the full 20 bytes; the tests cut it to the tag length of the profile.
Bytes_t HmacSha1(const Bytes_t& key, const Bytes_t& data) {
  unsigned char out[20];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
  return Bytes_t(out, out + n);
}

// Returns the ciphertext with the 16-byte tag behind it, which is the order on the wire.
Bytes_t Gcm(const Bytes_t& key, const Bytes_t& iv, const Bytes_t& aad, const Bytes_t& in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  // The IV length has to be set after the cipher is chosen and before the IV is given, hence the
  // two init calls.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data());
  int n = 0;
  // A null output marks the input as associated data, which must be fed in before the plaintext.
  EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  Bytes_t out(in.size() + 16);
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  // Writes no more ciphertext in GCM but completes the tag, so it must come before the tag is
  // read.
  EVP_EncryptFinal_ex(c, out.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// A 16-byte key and a 14-byte salt. Joined in this order they are the 30 bytes that direct keying
// takes.
const Bytes_t kMasterKey = FromHex("e13e0484609dadb8701888a725ca3713");
const Bytes_t kMasterSalt = FromHex("0ec675ad498afeebb6960b3aabe6");

// Labels 0, 1 and 2 give the SRTP cipher key, authentication key and salt. With the derivation
// pinned to published values, a mismatch in the tests below does not come from Prf.
TEST(SrtpVector, OracleKeyDerivationReproducesRfc3711) {
  EXPECT_EQ("c617d7d9a8c66b8fb01db5818865570e", Hex(Prf(kMasterKey, kMasterSalt, 0, 16)));
  EXPECT_EQ("304e24d1266d80b4aee89eba9ff3", Hex(Prf(kMasterKey, kMasterSalt, 2, 14)));
  EXPECT_EQ("cebe4ab1fe3776777c465212694ad1a2fe4a7645", Hex(Prf(kMasterKey, kMasterSalt, 1, 20)));
}

// Protects packets seq, seq+1, ... with a send context of the glue.
std::vector<Bytes_t> ProtectRtp(int profile, const Bytes_t& key, SrtpKeyMaterial* material, unsigned keyId,
                                int keyType, unsigned csbId, uint16_t firstSeq, int count, uint32_t ssrc) {
  int status = 0;
  // A copy, because the session call takes a non-const pointer. An empty key goes in as null: then
  // the keys come from material.
  Bytes_t k = key;
  srtp_t ctx = PXR_SRTP_OpenSession(profile, ssrc, k.empty() ? nullptr : k.data(), PXR_SRTP_SEND, keyId, keyType,
                                    csbId, material, &status);
  EXPECT_NE(nullptr, ctx);
  std::vector<Bytes_t> out;
  for (int i = 0; i < count && ctx; ++i) {
    // The cast wraps: firstSeq 65535 gives 65535, then 0. A payload of 77 bytes ends in a partial
    // AES block of 13, so that case is covered too.
    Packet p = MakeRtp(static_cast<uint16_t>(firstSeq + i), ssrc, 77);
    // The MKI is asked for only with key material; direct keying has none.
    EXPECT_EQ(0, srtp_protect_mki(ctx, p.data(), &p.len, material ? 1 : 0, 0));
    out.push_back(p.bytes());
  }
  PXR_SRTP_CloseSession(ctx);
  return out;
}

// Profiles 1 and 2 differ only in the tag length, 10 or 4 bytes. Starting at 65535 puts the second
// packet behind the wrap, so the roll-over count enters both its IV and its tag.
TEST(SrtpVector, AesCmHmacSha1MatchesTheIndependentComputation) {
  for (int profile : {1, 2}) {
    SCOPED_TRACE(profile);
    const size_t tagLen = profile == 1 ? 10 : 4;
    const uint32_t ssrc = 0xCAFEBABE;
    const std::vector<Bytes_t> got =
        ProtectRtp(profile, Concat(kMasterKey, kMasterSalt), nullptr, 0, 0, 0, 65535, 2, ssrc);
    ASSERT_EQ(2u, got.size());
    const Bytes_t ke = Prf(kMasterKey, kMasterSalt, 0, 16), ka = Prf(kMasterKey, kMasterSalt, 1, 20),
                  ks = Prf(kMasterKey, kMasterSalt, 2, 14);
    for (int i = 0; i < 2; ++i) {
      const uint16_t seq = static_cast<uint16_t>(65535 + i);
      const uint32_t roc = i;  // the second packet follows the wrap
      const Bytes_t clear = MakeRtp(seq, ssrc, 77).bytes();
      Bytes_t header(clear.begin(), clear.begin() + 12), payload(clear.begin() + 12, clear.end());
      // The 14-byte salt grows to a 16-byte counter block: SSRC at bytes 4 to 7, roll-over count
      // at 8 to 11, sequence number at 12 and 13, block counter in the last two. The second packet
      // XORs 00 00 00 01 00 00 into bytes 8 to 13.
      Bytes_t iv = Concat(ks, {0, 0});
      XorAt(iv, 4, Be32(ssrc));
      XorAt(iv, 8, Concat(Be32(roc), {static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)}));
      Bytes_t packet = Concat(header, AesCtr(ke, iv, payload));
      // The tag covers the roll-over count although the packet does not carry it.
      Bytes_t tag = HmacSha1(ka, Concat(packet, Be32(roc)));
      tag.resize(tagLen);
      EXPECT_EQ(Hex(Concat(packet, tag)), Hex(got[i])) << "packet " << i;
    }
  }
}

TEST(SrtpVector, SrtcpAesCmMatchesTheIndependentComputation) {
  int status = 0;
  Bytes_t key = Concat(kMasterKey, kMasterSalt);
  srtp_t ctx = PXR_SRTP_OpenSession(1, 0, key.data(), PXR_SRTP_SEND, 0, 0, 0, nullptr, &status);
  ASSERT_NE(nullptr, ctx);
  const uint32_t ssrc = 0x01020304;
  Packet p = MakeRtcp(ssrc);
  const Bytes_t clear = p.bytes();
  ASSERT_EQ(0, srtp_protect_rtcp_mki(ctx, p.data(), &p.len, 0, 0));
  PXR_SRTP_CloseSession(ctx);

  // SRTCP has labels of its own, 3, 4 and 5, so its keys differ from the SRTP ones under the same
  // master key.
  const Bytes_t ke = Prf(kMasterKey, kMasterSalt, 3, 16), ka = Prf(kMasterKey, kMasterSalt, 4, 20),
                ks = Prf(kMasterKey, kMasterSalt, 5, 14);
  // The first packet of a fresh context has index 1, not 0.
  const uint32_t index = 1;
  Bytes_t iv = Concat(ks, {0, 0});
  XorAt(iv, 4, Be32(ssrc));
  // The 32-bit index is right-aligned in the six bytes 8 to 13, so it starts at 10.
  XorAt(iv, 10, Be32(index));
  // The first 8 bytes, header and SSRC, stay clear; everything behind them is encrypted, the whole
  // SDES packet included.
  Bytes_t body = Concat(Bytes_t(clear.begin(), clear.begin() + 8), AesCtr(ke, iv, Bytes_t(clear.begin() + 8, clear.end())));
  // The top bit says that the packet is encrypted, so the word is 80 00 00 01. It is added before
  // the tag is computed because the tag covers it.
  body = Concat(body, Be32(0x80000000u | index));
  Bytes_t tag = HmacSha1(ka, body);
  tag.resize(10);
  EXPECT_EQ(Hex(Concat(body, tag)), Hex(p.bytes()));
}

// AES-GCM: IV = (00 00 || SSRC || ROC || SEQ) XOR session salt, the header
// as associated data, the 16-byte tag after the ciphertext, then the MKI.
Bytes_t ExpectedGcmRtp(const Bytes_t& masterKey, const Bytes_t& masterSalt, uint16_t seq, uint32_t ssrc,
                       const Bytes_t& mki) {
  // The master key length also sets the session key length, and with it AES-128 or AES-256 in both
  // Prf and Gcm.
  const Bytes_t ke = Prf(masterKey, masterSalt, 0, masterKey.size()), ks = Prf(masterKey, masterSalt, 2, 12);
  const Bytes_t clear = MakeRtp(seq, ssrc, 77).bytes();
  Bytes_t header(clear.begin(), clear.begin() + 12), payload(clear.begin() + 12, clear.end());
  Bytes_t iv = ks;
  // Bytes 6 to 9 are the roll-over count's place. It is left out as 0, so this function holds only
  // for packets before the first wrap.
  XorAt(iv, 2, Be32(ssrc));
  XorAt(iv, 10, {static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)});
  // The MKI is added after sealing, so the tag does not cover it. Direct keying passes an empty
  // one.
  return Concat(Concat(header, Gcm(ke, iv, header, payload)), mki);
}

TEST(SrtpVector, AesGcmMatchesTheIndependentComputation) {
  const Bytes_t key128 = FromHex("000102030405060708090a0b0c0d0e0f");
  const Bytes_t key256 = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes_t salt = FromHex("517569642070726f2071756f");
  struct Case {
    int profile;
    Bytes_t key;
  } cases[] = {{7, key128}, {8, key256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    // The key and 12-byte salt together are 28 bytes for profile 7 and 44 for profile 8.
    const std::vector<Bytes_t> got = ProtectRtp(c.profile, Concat(c.key, salt), nullptr, 0, 0, 0, 0xF17B, 1, 0xCAFEBABE);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(Hex(ExpectedGcmRtp(c.key, salt, 0xF17B, 0xCAFEBABE, {})), Hex(got[0]));
  }
}

// Key-material keying: master key and salt are keyDeriv's, and the packet
// ends in the MKI.
TEST(SrtpVector, KeyMaterialContextUsesTheDerivedKeysAndTheMki) {
  Bytes_t inKey = Bytes(32, 6), rnd = Bytes(16, 7);
  SrtpKeyMaterial m{9, inKey.data(), 32, rnd.data(), 16};
  unsigned char key[16], salt[12];
  // keyDeriv belongs to the glue, so this checks that the session uses its results, not the
  // derivation itself. The bundle id must be the one given to ProtectRtp below; the label alone
  // separates key from salt.
  ASSERT_EQ(0, keyDeriv(&m, 0x0000ABCD, key, 16, KDF_LABEL_KEY));
  ASSERT_EQ(0, keyDeriv(&m, 0x0000ABCD, salt, 12, KDF_LABEL_SALT));
  const std::vector<Bytes_t> got = ProtectRtp(7, {}, &m, 0x00001234, 0, 0x0000ABCD, 42, 1, 0x5555);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(Hex(ExpectedGcmRtp(Bytes_t(key, key + 16), Bytes_t(salt, salt + 12), 42, 0x5555,
                               FromHex("000012340000abcd"))),
            Hex(got[0]));
}

TEST(SrtpVector, SrtcpAesGcmMatchesTheIndependentComputation) {
  const Bytes_t key = FromHex("000102030405060708090a0b0c0d0e0f"), salt = FromHex("517569642070726f2071756f");
  int status = 0;
  Bytes_t direct = Concat(key, salt);
  srtp_t ctx = PXR_SRTP_OpenSession(7, 0, direct.data(), PXR_SRTP_SEND, 0, 0, 0, nullptr, &status);
  ASSERT_NE(nullptr, ctx);
  const uint32_t ssrc = 0x4950A1B2;
  Packet p = MakeRtcp(ssrc);
  const Bytes_t clear = p.bytes();
  ASSERT_EQ(0, srtp_protect_rtcp_mki(ctx, p.data(), &p.len, 0, 0));
  PXR_SRTP_CloseSession(ctx);

  // There is no label 4 here: GCM makes the tag with the cipher key.
  const Bytes_t ke = Prf(key, salt, 3, 16), ks = Prf(key, salt, 5, 12);
  const uint32_t index = 1;
  Bytes_t iv = ks;
  // SSRC at bytes 2 to 5, two zero bytes, then the index at 8 to 11.
  XorAt(iv, 2, Be32(ssrc));
  XorAt(iv, 8, Be32(index));
  const Bytes_t header(clear.begin(), clear.begin() + 8);
  const Bytes_t eIndex = Be32(0x80000000u | index);
  // The flag and index word is authenticated with the header but sent behind the tag, so the
  // packet is 8 + 16 + 16 + 4 = 44 bytes.
  const Bytes_t sealed = Gcm(ke, iv, Concat(header, eIndex), Bytes_t(clear.begin() + 8, clear.end()));
  EXPECT_EQ(Hex(Concat(Concat(header, sealed), eIndex)), Hex(p.bytes()));
}

}  // namespace
