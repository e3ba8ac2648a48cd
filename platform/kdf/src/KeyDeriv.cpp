// MIKEY pseudo-random function with HMAC-SHA-256 over OpenSSL.
#include "kdf/KeyDeriv.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

namespace {

constexpr unsigned kHashLen = 32;    // SHA-256 output
constexpr unsigned kPieceLen = 32;   // key material is used in 256-bit pieces
constexpr uint32_t kConstKey = 0x2AD01C64;   // traffic-encrypting key
constexpr uint32_t kConstSalt = 0x39A2C14B;  // salting key

// Wipes a byte vector before it goes away.
struct CWipedBytes {
  std::vector<unsigned char> bytes;
  explicit CWipedBytes(size_t n) : bytes(n, 0) {}
  ~CWipedBytes() {
    // A plain memset on memory about to be freed may be optimised away; OPENSSL_cleanse is not.
    // The vector must keep its initial size, since growing it would leave an unwiped copy behind.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  unsigned char* data() { return bytes.data(); }
  size_t size() const { return bytes.size(); }
};

bool Hmac(const unsigned char* key, size_t keyLen, const unsigned char* data, size_t dataLen,
          unsigned char out[kHashLen]) {
  unsigned int outLen = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(keyLen), data, dataLen, out, &outLen) != nullptr &&
         outLen == kHashLen;
}

// XORs P(piece, label, blocks) into acc (blocks * 32 bytes).
bool XorP(const unsigned char* piece, size_t pieceLen, const CWipedBytes& label, unsigned blocks,
          unsigned char* acc) {
  // The variable a holds the current A_i, input holds A_i followed by the label, and block takes
  // each HMAC result.
  CWipedBytes a(kHashLen);
  CWipedBytes input(kHashLen + label.size());
  CWipedBytes block(kHashLen);
  // A_1 = HMAC(s, label)
  if (!Hmac(piece, pieceLen, label.bytes.data(), label.size(), a.data())) return false;
  // The label's place in input is fixed, so each round replaces only the first 32 bytes.
  std::memcpy(input.data() + kHashLen, label.bytes.data(), label.size());
  for (unsigned i = 0; i < blocks; ++i) {
    std::memcpy(input.data(), a.data(), kHashLen);
    if (!Hmac(piece, pieceLen, input.data(), input.size(), block.data())) return false;
    // XOR builds on what acc already holds, so the caller must zero it before the first piece and
    // pass the same buffer for all pieces.
    for (unsigned j = 0; j < kHashLen; ++j) acc[i * kHashLen + j] ^= block.data()[j];
    // The last block needs no successor, so its extra HMAC is skipped. By now block has been
    // folded into acc and can be reused.
    if (i + 1 < blocks) {  // A_(i+1) = HMAC(s, A_i)
      if (!Hmac(piece, pieceLen, a.data(), kHashLen, block.data())) return false;
      std::memcpy(a.data(), block.data(), kHashLen);
    }
  }
  return true;
}

}  // namespace

extern "C" int keyDeriv(const SrtpKeyMaterial* material, unsigned int csbId, unsigned char* output,
                        unsigned int length, int label) {
  // Done before validation so that every refusal below leaves zeros. A length above the limit is
  // not written to at all.
  if (output && length <= KDF_MAX_OUTPUT) std::memset(output, 0, length);
  // Stays 0 for an unknown label, which the check below rejects.
  uint32_t constant = 0;
  if (label == KDF_LABEL_KEY) constant = kConstKey;
  else if (label == KDF_LABEL_SALT) constant = kConstSalt;
  if (!output || length == 0 || length > KDF_MAX_OUTPUT || constant == 0 || !material ||
      !material->inKey || material->inKeyLen == 0 || material->inKeyLen > KDF_MAX_KEY || !material->randKey || material->randLen == 0 ||
      material->randLen > KDF_MAX_RAND)
    return -1;

  // The 9 fixed bytes are the constant (4), csId (1) and csbId (4).
  CWipedBytes text(9 + material->randLen);
  unsigned char* p = text.data();
  // Shifts write the numbers most significant byte first whatever the host's byte order, so both
  // ends derive the same keys.
  p[0] = static_cast<unsigned char>(constant >> 24);
  p[1] = static_cast<unsigned char>(constant >> 16);
  p[2] = static_cast<unsigned char>(constant >> 8);
  p[3] = static_cast<unsigned char>(constant);
  p[4] = material->csId;
  p[5] = static_cast<unsigned char>(csbId >> 24);
  p[6] = static_cast<unsigned char>(csbId >> 16);
  p[7] = static_cast<unsigned char>(csbId >> 8);
  p[8] = static_cast<unsigned char>(csbId);
  std::memcpy(p + 9, material->randKey, material->randLen);

  // Rounds up to whole hash blocks: 14 bytes need 1, 33 need 2 and the maximum of 256 needs 8.
  const unsigned blocks = (length + kHashLen - 1) / kHashLen;
  CWipedBytes acc(blocks * kHashLen);
  for (uint32_t off = 0; off < material->inKeyLen; off += kPieceLen) {
    // The last piece may be short and is used unpadded: a 40-byte key gives pieces of 32 and 8
    // bytes.
    const uint32_t pieceLen = material->inKeyLen - off < kPieceLen ? material->inKeyLen - off : kPieceLen;
    if (!XorP(material->inKey + off, pieceLen, text, blocks, acc.data())) {
      std::memset(output, 0, length);
      return -1;
    }
  }
  // Output gets its result only once every piece has succeeded. Surplus bytes of the last block
  // are dropped, so 14 bytes come from the front of a 32-byte block.
  std::memcpy(output, acc.data(), length);
  return 0;
}
