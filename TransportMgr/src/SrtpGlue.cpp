// libsrtp2 glue: policies for direct and key-material keying.
#include "SrtpGlue.h"

#include <cstring>
#include <mutex>
#include <string.h>

#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

constexpr int kMaxHexBytes = 512;
constexpr int kMaxMkiLen = 8;

// libsrtp needs one process-wide initialisation before its first context.
bool InitLibrary() {
  static std::once_flag once;
  static srtp_err_status_t result = srtp_err_status_ok;
  std::call_once(once, [] { result = srtp_init(); });
  return result == srtp_err_status_ok;
}

void PutBe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Master key, salt and MKI of one key-material stream; wiped when it goes.
struct CDerivedKey {
  unsigned char keyAndSalt[PXR_SRTP_GCM_KEY_LEN + PXR_SRTP_GCM_SALT_LEN] = {};
  unsigned char mki[kMaxMkiLen] = {};
  int mkiLen = 0;
  srtp_master_key_t entry = {};
  srtp_master_key_t* entries[1] = {&entry};

  ~CDerivedKey() { explicit_bzero(keyAndSalt, sizeof keyAndSalt); }

  // The MKI is the csbId, preceded by the key id in the 8-byte form. False
  // when the key derivation refused the material.
  bool Build(const SrtpKeyMaterial* material, unsigned int keyId, unsigned int csbId, int mkiLength) {
    mkiLen = mkiLength;
    if (mkiLen == 8) {
      PutBe32(mki, keyId);
      PutBe32(mki + 4, csbId);
    } else {
      PutBe32(mki, csbId);
    }
    // Salt first, then key, as the key derivation is called for them.
    const bool salt =
        keyDeriv(material, csbId, keyAndSalt + PXR_SRTP_GCM_KEY_LEN, PXR_SRTP_GCM_SALT_LEN, KDF_LABEL_SALT) == 0;
    const bool key = keyDeriv(material, csbId, keyAndSalt, PXR_SRTP_GCM_KEY_LEN, KDF_LABEL_KEY) == 0;
    entry.key = keyAndSalt;
    entry.mki_id = mki;
    entry.mki_size = static_cast<unsigned int>(mkiLen);
    return salt && key;
  }

  // The MKI as a number (csbId, plus the key id times 2^32 in the 8-byte
  // form) and as 16 hex digits.
  unsigned long long MkiNumber(unsigned int keyId, unsigned int csbId) const {
    return mkiLen == 8 ? (static_cast<unsigned long long>(keyId) << 32) | csbId : csbId;
  }
  void MkiText(char text[2 * kMaxMkiLen + 1]) const { PXR_octet_string_hex_string(mki, kMaxMkiLen, text); }
};

// False when the library has no policy for the profile: a policy left
// cleared would mean no cipher and no authentication at all.
bool SetProfilePolicies(srtp_policy_t& policy, int profile) {
  const srtp_profile_t p = static_cast<srtp_profile_t>(profile);
  return srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, p) == srtp_err_status_ok &&
         srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, p) == srtp_err_status_ok;
}

}  // namespace

bool PXR_SRTP_IsKnownProfile(int profile) {
  switch (profile) {
    case PXR_SRTP_AES_CM_128_HMAC_SHA1_80:
    case PXR_SRTP_AES_CM_128_HMAC_SHA1_32:
    case PXR_SRTP_NULL_HMAC_SHA1_80:
    case PXR_SRTP_NULL_HMAC_SHA1_32:
    case PXR_SRTP_AEAD_AES_128_GCM:
    case PXR_SRTP_AEAD_AES_256_GCM:
      return true;
    default:
      return false;
  }
}

unsigned int PXR_SRTP_DirectKeyLength(int profile) {
  if (!PXR_SRTP_IsKnownProfile(profile)) return 0;
  const srtp_profile_t p = static_cast<srtp_profile_t>(profile);
  return srtp_profile_get_master_key_length(p) + srtp_profile_get_master_salt_length(p);
}

int PXR_SRTP_MkiLength(unsigned int keyId, int keyType) { return keyType == 0 && keyId != 0 ? 8 : 4; }

srtp_t PXR_SRTP_OpenSession(int profile, unsigned int ssrc, unsigned char* key, int direction,
                            unsigned int keyId, int keyType, unsigned int csbId,
                            SrtpKeyMaterial* material, int* status) {
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  CDerivedKey derived;
  int result = srtp_err_status_bad_param;
  srtp_t context = nullptr;

  if (profile == PXR_SRTP_AEAD_AES_128_GCM && !key) {
    // A refused derivation leaves the policy without a key: no context.
    if (derived.Build(material, keyId, csbId, PXR_SRTP_MkiLength(keyId, keyType))) {
      policy.keys = derived.entries;
      policy.num_master_keys = 1;
      if (g_engBinary.load()) {
        char mkiText[2 * kMaxMkiLen + 1];
        derived.MkiText(mkiText);
        VE_LOG(3, "[I#]csbid(GUK-ID/PCK-ID/MSCCK-ID) %u keyId(GMK-ID) %u MKI %llu ssrc %u csId %d", csbId, keyId,
               derived.MkiNumber(keyId, csbId), ssrc, material->csId);
        VE_LOG(3, "[I#]randlength %u inkeylen %u mkiLength %d", material->randLen, material->inKeyLen,
               derived.mkiLen);
        VE_LOG(3, "[I#]MKI String %s", mkiText);
      }
    }
  } else {
    policy.key = key;
  }
  policy.ssrc.type = direction == PXR_SRTP_SEND ? ssrc_any_outbound : ssrc_any_inbound;
  policy.ssrc.value = ssrc;
  const bool policies = SetProfilePolicies(policy, profile);

  // Without any key the library is not asked: it would read a null key.
  if (!policies || !(policy.key || policy.keys)) {
    result = srtp_err_status_bad_param;
  } else if (!InitLibrary()) {
    result = srtp_err_status_init_fail;
  } else {
    result = srtp_create(&context, &policy);
  }
  if (result != srtp_err_status_ok) context = nullptr;
  if (status) *status = result;
  return context;
}

int PXR_SRTP_UpdateSession(srtp_t context, unsigned int ssrc, unsigned int keyId, unsigned int csbId,
                           SrtpKeyMaterial* material) {
  if (!context || !material || !material->inKey || !material->randKey) return srtp_err_status_bad_param;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  CDerivedKey derived;
  if (!derived.Build(material, keyId, csbId, 8)) return srtp_err_status_bad_param;
  policy.keys = derived.entries;
  policy.num_master_keys = 1;
  policy.ssrc.type = ssrc_specific;
  policy.ssrc.value = ssrc;
  if (!SetProfilePolicies(policy, PXR_SRTP_AEAD_AES_128_GCM)) return srtp_err_status_bad_param;
  if (g_engBinary.load()) {
    char mkiText[2 * kMaxMkiLen + 1];
    derived.MkiText(mkiText);
    VE_LOG(3, "[I#]csbid(GUK-ID/PCK-ID/MSCCK-ID) %u keyId(GMK-ID) %u MKI %llu ssrc %u", csbId, keyId,
           derived.MkiNumber(keyId, csbId), ssrc);
    VE_LOG(3, "[I#]MKI Length %d MKI String %s", derived.mkiLen, mkiText);
  }
  return srtp_add_stream(context, &policy);
}

int PXR_SRTP_CloseSession(srtp_t context) { return context ? srtp_dealloc(context) : srtp_err_status_ok; }

int PXR_SRTP_AddROC(unsigned char* packet, int* length, int enabled, unsigned long* roc) {
  if (!enabled) return 0;
  if (!packet || !length || !roc || *length < 12) return -1;
  if (packet[2] == 0 && packet[3] == 0) ++*roc;
  PutBe32(packet + *length, static_cast<uint32_t>(*roc));
  *length += PXR_SRTP_ROC_LEN;
  return 0;
}

char PXR_nibble_to_hex_char(int nibble) { return "0123456789abcdef"[nibble & 0xF]; }

char* PXR_octet_string_hex_string(const void* bytes, int length, char* text) {
  if (!text) return text;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  int n = p && length > 0 ? length : 0;
  if (n > kMaxHexBytes) n = kMaxHexBytes;
  for (int i = 0; i < n; ++i) {
    text[2 * i] = PXR_nibble_to_hex_char(p[i] >> 4);
    text[2 * i + 1] = PXR_nibble_to_hex_char(p[i]);
  }
  text[2 * n] = '\0';
  return text;
}
