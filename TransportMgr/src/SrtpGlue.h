// Thin glue over libsrtp2: opening, extending and closing one library
// context, the roll-over trailer of key-material SRTP, and hex formatting.
// Plain functions without state of their own; the contexts they hand out
// are owned by the caller (CSrtpChannel).
#ifndef TRANSPORTMGR_SRTPGLUE_H
#define TRANSPORTMGR_SRTPGLUE_H

#include <srtp2/srtp.h>

#include <cstdint>

#include "kdf/KeyDeriv.h"

// Results of the transport's SRTP set-up operations.
enum {
  PXR_SRTP_OK = 0,
  PXR_SRTP_ERR_NO_KEY = 13,    // a required key buffer is missing (or too short)
  PXR_SRTP_ERR_CREATE = 32,    // the library context could not be created
  PXR_SRTP_ERR_PROFILE = 34,   // the profile is refused
};

// Directions of PXR_SRTP_OpenSession.
enum { PXR_SRTP_SEND = 1, PXR_SRTP_RECV = 2 };

// Profile numbers (libsrtp2's own).
enum {
  PXR_SRTP_AES_CM_128_HMAC_SHA1_80 = 1,
  PXR_SRTP_AES_CM_128_HMAC_SHA1_32 = 2,
  PXR_SRTP_NULL_HMAC_SHA1_80 = 5,
  PXR_SRTP_NULL_HMAC_SHA1_32 = 6,
  PXR_SRTP_AEAD_AES_128_GCM = 7,
  PXR_SRTP_AEAD_AES_256_GCM = 8,
};

// Sizes of key-material keying.
enum {
  PXR_SRTP_GCM_KEY_LEN = 16,
  PXR_SRTP_GCM_SALT_LEN = 12,
  PXR_SRTP_ROC_LEN = 4,  // roll-over trailer after every key-material SRTP packet
};

// True for the profiles that name a suite (1, 2, 5, 6, 7, 8).
bool PXR_SRTP_IsKnownProfile(int profile);
// Master key plus master salt length of a profile, 0 when the library has
// no suite for it (profile 6 among them).
unsigned int PXR_SRTP_DirectKeyLength(int profile);
// MKI length used for key-material contexts: 8 for a group key (key type 0)
// with a non-zero key id, else 4.
int PXR_SRTP_MkiLength(unsigned int keyId, int keyType);

// Creates one context. direction 1 send (any outbound SSRC), 2 receive (any
// inbound). With a key (master key followed by master salt) the context uses
// it as is, without MKI; profile 7 without a key derives master key and salt
// from material and csbId and carries the MKI of keyId/keyType/csbId. The
// library status goes to *status; returns null unless it is 0.
srtp_t PXR_SRTP_OpenSession(int profile, unsigned int ssrc, unsigned char* key, int direction,
                            unsigned int keyId, int keyType, unsigned int csbId,
                            SrtpKeyMaterial* material, int* status);
// Adds a stream for one sender SSRC to an AES-GCM receive context, keyed
// from material with the sender's csbId and the 8-byte MKI (keyId, csbId).
// Returns the library status.
int PXR_SRTP_UpdateSession(srtp_t context, unsigned int ssrc, unsigned int keyId, unsigned int csbId,
                           SrtpKeyMaterial* material);
// srtp_dealloc; returns its status (0 for a null context).
int PXR_SRTP_CloseSession(srtp_t context);
// Appends the roll-over trailer when enabled: a packet whose sequence number
// is 0 first increments *roc; then the low 32 bits of *roc are written
// big-endian after the packet and *length grows by 4. The caller provides
// the room. Returns 0 (-1 for a missing argument or a packet shorter than an
// RTP header).
int PXR_SRTP_AddROC(unsigned char* packet, int* length, int enabled, unsigned long* roc);

// Lower-case hexadecimal digit of the low four bits.
char PXR_nibble_to_hex_char(int nibble);
// Writes at most the first 512 bytes as hexadecimal digits and a final zero
// into text, which holds twice the converted length plus one; returns text.
char* PXR_octet_string_hex_string(const void* bytes, int length, char* text);

#endif  // TRANSPORTMGR_SRTPGLUE_H
