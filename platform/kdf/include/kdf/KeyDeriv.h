// Key derivation for SRTP keyed from key material: the master key and the
// master salt of one crypto session are derived from the key material (a
// group master key, TGK, private call key or MSCCK), the random value sent
// with it, the crypto-session id and the crypto-session-bundle id.
//
// The pseudo-random function is the MIKEY one, built on HMAC-SHA-256: the
// key material is cut into 32-byte pieces s_i, and
//   out = P(s_1, label, m) XOR ... XOR P(s_n, label, m), truncated,
//   P(s, label, m) = HMAC(s, A_1 || label) || ... || HMAC(s, A_m || label),
//   A_0 = label, A_i = HMAC(s, A_(i-1)),
//   label = constant (4 bytes) || csId (1) || csbId (4) || random value,
// with m the number of 32-byte blocks the output needs.
#ifndef KDF_KEYDERIV_H
#define KDF_KEYDERIV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The key material of one direction. The buffers belong to whoever fills
// the record; keyDeriv only reads them.
typedef struct SrtpKeyMaterial {
  uint8_t csId;            // crypto-session id of the direction
  unsigned char* inKey;    // the key material
  uint32_t inKeyLen;       // its length in bytes
  unsigned char* randKey;  // the random value that goes with it
  uint32_t randLen;        // its length in bytes
} SrtpKeyMaterial;

// What to derive.
enum {
  KDF_LABEL_SALT = 1,  // the master salt
  KDF_LABEL_KEY = 8,   // the master key
};

// The longest output, key material and random value keyDeriv accepts.
enum { KDF_MAX_OUTPUT = 256, KDF_MAX_KEY = 256, KDF_MAX_RAND = 1024 };

// Fills exactly length bytes of output. 0 on success; -1 for a missing or
// empty key material or random value, one above its limit, an unknown label
// or a length of 0 or above KDF_MAX_OUTPUT, in which case output (when
// given) is zeroed.
int keyDeriv(const SrtpKeyMaterial* material, unsigned int csbId, unsigned char* output,
             unsigned int length, int label);

#ifdef __cplusplus
}
#endif

#endif  // KDF_KEYDERIV_H
