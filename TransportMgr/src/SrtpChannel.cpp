// Set-up and tear-down of one channel's SRTP and SRTCP contexts.
#include "SrtpChannel.h"

#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

// The key-material overloads accept this one profile; the direct ones take whatever
// PXR_SRTP_IsKnownProfile accepts.
bool IsKeyMaterialProfile(int profile) { return profile == PXR_SRTP_AEAD_AES_128_GCM; }

// Opens a context from either a direct key or stored material; callers with stored material pass a
// null key. On failure the library's status is only logged, the caller gets PXR_SRTP_ERR_CREATE
// and *context is null.
int Open(int profile, uint32_t ssrc, unsigned char* key, int direction, unsigned int keyId, int keyType,
         unsigned int csbId, SrtpKeyMaterial* material, srtp_t* context) {
  int status = 0;
  *context = PXR_SRTP_OpenSession(profile, ssrc, key, direction, keyId, keyType, csbId, material, &status);
  if (*context) return PXR_SRTP_OK;
  VE_LOG(1, "[F#]PXR_SRTP_OpenSession Failed [%d]", status);
  return PXR_SRTP_ERR_CREATE;
}

void Close(srtp_t& context) {
  // A null context is skipped, and the handle is cleared even when the library reports a failure,
  // so no later call closes it again.
  if (context && PXR_SRTP_CloseSession(context) != 0) VE_LOG(1, "[F#]SRTP_CloseSession() Failed");
  context = nullptr;
}

// Closes a context and clears every reference that names it.
void CloseShared(srtp_t& context, srtp_t& alias) {
  // The comparison has to come before Close, which nulls context. An alias that names a different
  // context stays open.
  if (alias == context) alias = nullptr;
  Close(context);
}

void LogKeyIds(unsigned int keyId, int keyType) {
  if (g_engBinary.load()) VE_LOG(3, "keyId(%u), keytype(%d)\n", keyId, keyType);
}

}  // namespace

// ---- stored key material ----------------------------------------------------

bool CSrtpChannel::CKeyStore::Store(unsigned char csId, const unsigned char* key, unsigned int keyLen,
                                    const unsigned char* rnd, unsigned int rndLen) {
  // Clearing first, and again after a failed copy, leaves the store either complete or empty,
  // which is what Empty and OpenSend rely on.
  Clear();
  if (!inKey.Assign(key, keyLen) || !randKey.Assign(rnd, rndLen)) {
    Clear();
    return false;
  }
  record.csId = csId;
  // The record points into the copies held here, so it is valid only until inKey or randKey is
  // reset or assigned again.
  record.inKey = inKey.Data();
  record.inKeyLen = keyLen;
  record.randKey = randKey.Data();
  record.randLen = rndLen;
  return true;
}

int CSrtpChannel::CKeyStore::OpenRecv(int profile, unsigned int id, int type, unsigned char csId, unsigned int csb,
                                      const unsigned char* key, unsigned int keyLen, const unsigned char* rnd,
                                      int rndLen, srtp_t* context) {
  if (!Store(csId, key, keyLen, rnd, static_cast<unsigned int>(rndLen))) return PXR_SRTP_ERR_NO_KEY;
  // The ids are set after Store because its Clear puts them back to 0, 0 and 1. If the library
  // then refuses to open the context, the material stays stored.
  keyId = id;
  csbId = csb;
  keyType = type;
  return Open(profile, 0, nullptr, PXR_SRTP_RECV, keyId, keyType, csbId, &record, context);
}

int CSrtpChannel::CKeyStore::OpenSend(int profile, uint32_t ssrc, unsigned char csId, srtp_t* context) const {
  if (Empty()) return PXR_SRTP_ERR_NO_KEY;
  // Works on a copy so that the receive side's csId stays as stored. The copy still points at the
  // store's key bytes, so the caller must hold m_RecvLock throughout the call.
  SrtpKeyMaterial material = record;
  material.csId = csId;
  return Open(profile, ssrc, nullptr, PXR_SRTP_SEND, keyId, keyType, csbId, &material, context);
}

void CSrtpChannel::CKeyStore::Clear() {
  if (!inKey.Empty()) VE_LOG(3, "SRTP_CloseSession() free InKey ");
  if (!randKey.Empty()) VE_LOG(3, "SRTP_CloseSession() free Rand ");
  inKey.Reset();
  randKey.Reset();
  record = SrtpKeyMaterial{};
  keyId = 0;
  csbId = 0;
  keyType = 1;
}

// ---- life -------------------------------------------------------------------

CSrtpChannel::~CSrtpChannel() { CloseAll(); }

void CSrtpChannel::Reset() {
  // CloseAll takes both locks itself, so it must run before m_SendLock is taken here; calling it
  // with the lock held would deadlock.
  CloseAll();
  m_nLocalSsrc = 0;
  m_nRtpSendDropped = 0;
  m_nRtpRecvDropped = 0;
  m_nRtcpSendDropped = 0;
  m_nRtcpRecvDropped = 0;
  std::lock_guard<std::mutex> guard(m_SendLock);
  m_nSendRoc = 0;
}

void CSrtpChannel::CloseAll() {
  // Every context goes, whatever the switches say: AES-GCM SRTCP contexts
  // outlive KMR_DisableSRTP and end only here.
  {
    std::lock_guard<std::mutex> guard(m_SendLock);
    // A separate SRTCP context is closed first. When both handles name one context, closing it
    // here would leave m_hSendSrtp dangling and the next line would close it a second time.
    if (m_hSendSrtcp != m_hSendSrtp) Close(m_hSendSrtcp);
    CloseShared(m_hSendSrtp, m_hSendSrtcp);
  }
  {
    std::lock_guard<std::mutex> guard(m_RecvLock);
    CloseRecvLocked();
    m_SrtpKeys.Clear();
    m_SrtcpKeys.Clear();
  }
  // The switches go off last. Clearing them while contexts were still being closed would let
  // packets pass in the clear instead of being dropped.
  m_bSrtpOn = false;
  m_bSrtcpOn = false;
}

// The caller holds m_RecvLock. Learned senders belong to the closed context and go with it, while
// stored key material is left for the caller to clear or keep. m_nLearnedSenders follows the list
// so that GetStats can read it without the lock.
void CSrtpChannel::CloseRecvLocked() {
  if (m_hRecvSrtcp != m_hRecvSrtp) Close(m_hRecvSrtcp);
  CloseShared(m_hRecvSrtp, m_hRecvSrtcp);
  m_GroupSenders.clear();
  m_nLearnedSenders = 0;
}

void CSrtpChannel::RefreshSendTrailersLocked() {
  uint32_t rtp = 0, rtcp = 0;
  // The length depends on the context and on its MKI setting, so both must be in place before this
  // call. Without a context it stays 0.
  if (m_hSendSrtp) srtp_get_protect_trailer_length(m_hSendSrtp, m_nSendSrtpMki, 0, &rtp);
  if (m_hSendSrtcp) srtp_get_protect_rtcp_trailer_length(m_hSendSrtcp, m_nSendSrtcpMki, 0, &rtcp);
  m_nSendRtpTrailer = static_cast<int>(rtp);
  m_nSendRtcpTrailer = static_cast<int>(rtcp);
}

// A direct key is exactly the suite's master key followed by its salt: the
// library reads that many bytes from it. A profile the library has no
// lengths for reaches the library, which refuses it.
bool CSrtpChannel::DirectKeyFits(int profile, const char* key, unsigned int keyLength) {
  const unsigned int needed = PXR_SRTP_DirectKeyLength(profile);
  return key != nullptr && (needed == 0 || keyLength == needed);
}

int CSrtpChannel::CheckKeyMaterial(unsigned char* inKey, unsigned int inKeyLen, unsigned char* randKey,
                                   int randLen) {
  // randLen is signed, so negative values have to be refused here: OpenRecv casts it to unsigned,
  // where -1 would become 4294967295.
  if (!inKey || !randKey || inKeyLen == 0 || inKeyLen > KDF_MAX_KEY || randLen <= 0 || randLen > KDF_MAX_RAND)
    return PXR_SRTP_ERR_NO_KEY;
  return PXR_SRTP_OK;
}

// ---- direct keying ------------------------------------------------------------

int CSrtpChannel::EnableRecvSRTP(int profile, char* pKey, unsigned int keyLength) {
  VE_LOG(3, "EnableRecvSRTP Entry, profile(%d)", profile);
  // Both checks come before anything is closed, so a refused profile or key leaves the running
  // contexts untouched.
  if (!PXR_SRTP_IsKnownProfile(profile)) return PXR_SRTP_ERR_PROFILE;
  if (!DirectKeyFits(profile, pKey, keyLength)) return PXR_SRTP_ERR_NO_KEY;

  std::lock_guard<std::mutex> guard(m_RecvLock);
  CloseRecvLocked();
  // With the stores emptied, a later key-material send set-up returns PXR_SRTP_ERR_NO_KEY until
  // its receive side has been set up again.
  m_SrtpKeys.Clear();
  m_SrtcpKeys.Clear();
  m_nRecvSrtpMki = 0;
  m_nRecvSrtcpMki = 0;
  m_nRecvSrtpProfile = profile;
  m_nRecvSrtcpProfile = profile;
  srtp_t context = nullptr;
  const int result = Open(profile, 0, reinterpret_cast<unsigned char*>(pKey), PXR_SRTP_RECV, 0, 0, 0,
                          &m_SrtpKeys.record, &context);
  // Both handles name the one context, or are both null after a failure. The inequality tests
  // before each close depend on this sharing.
  m_hRecvSrtp = context;
  m_hRecvSrtcp = context;
  return result;
}

int CSrtpChannel::EnableSendSRTP(int profile, char* pKey, unsigned int keyLength) {
  VE_LOG(3, "EnableSendSRTP Entry, profile(%d)", profile);
  if (!PXR_SRTP_IsKnownProfile(profile)) return PXR_SRTP_ERR_PROFILE;
  if (!DirectKeyFits(profile, pKey, keyLength)) return PXR_SRTP_ERR_NO_KEY;

  int result;
  {
    std::lock_guard<std::mutex> guard(m_SendLock);
    if (m_hSendSrtcp != m_hSendSrtp) Close(m_hSendSrtcp);
    CloseShared(m_hSendSrtp, m_hSendSrtcp);
    m_nSendSrtpProfile = profile;
    m_nSendSrtcpProfile = profile;
    // The new context starts a new packet stream, so its roll-over count starts again too.
    m_nSendRoc = 0;
    m_nSendSrtpMki = 0;
    m_nSendSrtcpMki = 0;
    srtp_t context = nullptr;
    result = Open(profile, m_nLocalSsrc, reinterpret_cast<unsigned char*>(pKey), PXR_SRTP_SEND, 0, 0, 0,
                  &m_SrtpKeys.record, &context);
    m_hSendSrtp = context;
    m_hSendSrtcp = context;
    RefreshSendTrailersLocked();
  }
  // A failed send set-up takes the receive direction down as well. This happens after m_SendLock
  // is released, because the two locks are never held together.
  if (result != PXR_SRTP_OK) {
    std::lock_guard<std::mutex> guard(m_RecvLock);
    CloseRecvLocked();
  }
  return result;
}

// ---- key-material keying -------------------------------------------------------

int CSrtpChannel::EnableRecvSRTP(int profile, unsigned int keyId, int keyType, unsigned char csId,
                                 unsigned int csbId, unsigned char* inKey, unsigned int inKeyLen,
                                 unsigned char* randKey, int randLen) {
  VE_LOG(3, "EnableRecvSRTP Entry, profile(%d)", profile);
  LogKeyIds(keyId, keyType);
  if (!IsKeyMaterialProfile(profile)) return PXR_SRTP_ERR_PROFILE;
  if (CheckKeyMaterial(inKey, inKeyLen, randKey, randLen) != PXR_SRTP_OK) return PXR_SRTP_ERR_NO_KEY;

  std::lock_guard<std::mutex> guard(m_RecvLock);
  // Ends the SRTP context only. An SRTCP context of its own keeps running, while one shared from
  // direct keying is closed and its SRTCP handle cleared.
  CloseShared(m_hRecvSrtp, m_hRecvSrtcp);
  m_GroupSenders.clear();
  m_nLearnedSenders = 0;
  m_nRecvSrtpProfile = profile;
  m_nRecvSrtpMki = 1;
  // Writes straight into the handle, which CloseShared has just nulled, so it stays null when
  // storing or opening fails.
  return m_SrtpKeys.OpenRecv(profile, keyId, keyType, csId, csbId, inKey, inKeyLen, randKey, randLen, &m_hRecvSrtp);
}

int CSrtpChannel::EnableSendSRTP(int profile, unsigned int keyId, int keyType, unsigned char csId,
                                 unsigned int /*csbId*/, unsigned char* /*inKey*/, unsigned int /*inKeyLen*/,
                                 unsigned char* /*randKey*/, int /*randLen*/) {
  // Must follow the key-material EnableRecvSRTP, whose stored key it uses. The keyId and keyType
  // given here are only logged; the stored ones go to the library.
  VE_LOG(3, "EnableSendSRTP Entry, profile(%d)", profile);
  LogKeyIds(keyId, keyType);
  if (!IsKeyMaterialProfile(profile)) return PXR_SRTP_ERR_PROFILE;

  srtp_t context = nullptr;
  int result;
  {
    // The store is guarded by the receive lock, so the context is opened into a local under it and
    // installed later under m_SendLock. Until then the old send context stays in use.
    std::lock_guard<std::mutex> guard(m_RecvLock);
    result = m_SrtpKeys.OpenSend(profile, m_nLocalSsrc, csId, &context);
    // Nothing stored means nothing changes: the present contexts of both directions stay. A failed
    // open, in contrast, closes the SRTP receive context here and puts a null send context in
    // place below.
    if (result == PXR_SRTP_ERR_NO_KEY) return result;
    if (result != PXR_SRTP_OK) {
      CloseShared(m_hRecvSrtp, m_hRecvSrtcp);
      m_GroupSenders.clear();
      m_nLearnedSenders = 0;
    }
  }
  std::lock_guard<std::mutex> guard(m_SendLock);
  CloseShared(m_hSendSrtp, m_hSendSrtcp);
  m_nSendSrtpProfile = profile;
  m_nSendSrtpMki = 1;
  m_nSendRoc = 0;
  m_hSendSrtp = context;
  RefreshSendTrailersLocked();
  return result;
}

int CSrtpChannel::EnableRecvSRTCP(int profile, unsigned int keyId, int keyType, unsigned char csId,
                                  unsigned int csbId, unsigned char* inKey, unsigned int inKeyLen,
                                  unsigned char* randKey, int randLen) {
  VE_LOG(3, "EnableRecvSRTCP Entry, profile(%d)", profile);
  LogKeyIds(keyId, keyType);
  if (!IsKeyMaterialProfile(profile)) return PXR_SRTP_ERR_PROFILE;
  if (CheckKeyMaterial(inKey, inKeyLen, randKey, randLen) != PXR_SRTP_OK) return PXR_SRTP_ERR_NO_KEY;

  std::lock_guard<std::mutex> guard(m_RecvLock);
  if (m_hRecvSrtcp != m_hRecvSrtp) Close(m_hRecvSrtcp);
  // Needed for the shared case, where the line above closes nothing: SRTP keeps the context and
  // SRTCP merely lets go of it.
  m_hRecvSrtcp = nullptr;
  m_nRecvSrtcpProfile = profile;
  m_nRecvSrtcpMki = 1;
  return m_SrtcpKeys.OpenRecv(profile, keyId, keyType, csId, csbId, inKey, inKeyLen, randKey, randLen,
                              &m_hRecvSrtcp);
}

int CSrtpChannel::EnableSendSRTCP(int profile, unsigned int keyId, int keyType, unsigned char /*csId*/,
                                  unsigned int /*csbId*/, unsigned char* /*inKey*/, unsigned int /*inKeyLen*/,
                                  unsigned char* /*randKey*/, int /*randLen*/) {
  // Must follow EnableRecvSRTCP, which fills m_SrtcpKeys; the key arguments are ignored as in
  // EnableSendSRTP.
  VE_LOG(3, "EnableSendSRTCP Entry, profile(%d)", profile);
  LogKeyIds(keyId, keyType);
  if (!IsKeyMaterialProfile(profile)) return PXR_SRTP_ERR_PROFILE;

  srtp_t context = nullptr;
  int result;
  {
    std::lock_guard<std::mutex> guard(m_RecvLock);
    // SRTCP's send side keeps the receive side's csId as well.
    result = m_SrtcpKeys.OpenSend(profile, m_nLocalSsrc, m_SrtcpKeys.record.csId, &context);
    if (result == PXR_SRTP_ERR_NO_KEY) return result;
    if (result != PXR_SRTP_OK) {
      // A failed open ends SRTCP reception only; a context shared with SRTP stays open for SRTP.
      if (m_hRecvSrtcp != m_hRecvSrtp) Close(m_hRecvSrtcp);
      m_hRecvSrtcp = nullptr;
    }
  }
  std::lock_guard<std::mutex> guard(m_SendLock);
  // After direct keying the old handle is the SRTP context, which must survive when SRTCP gets one
  // of its own.
  if (m_hSendSrtcp != m_hSendSrtp) Close(m_hSendSrtcp);
  m_nSendSrtcpProfile = profile;
  m_nSendSrtcpMki = 1;
  m_hSendSrtcp = context;
  RefreshSendTrailersLocked();
  return result;
}

// ---- disabling ---------------------------------------------------------------

int CSrtpChannel::DisableSendSRTP() {
  std::lock_guard<std::mutex> guard(m_SendLock);
  // With direct keying this ends SRTCP sending too. The switches are not touched here, so the
  // engine has to clear them before packets may pass in the clear.
  CloseShared(m_hSendSrtp, m_hSendSrtcp);
  RefreshSendTrailersLocked();
  return 0;
}

int CSrtpChannel::DisableRecvSRTP() {
  std::lock_guard<std::mutex> guard(m_RecvLock);
  CloseShared(m_hRecvSrtp, m_hRecvSrtcp);
  m_GroupSenders.clear();
  m_nLearnedSenders = 0;
  // The send side opens from this store, so a key-material EnableSendSRTP fails with
  // PXR_SRTP_ERR_NO_KEY after this; a send context already open is unaffected.
  m_SrtpKeys.Clear();
  return 0;
}

int CSrtpChannel::DisableSendSRTCP() {
  std::lock_guard<std::mutex> guard(m_SendLock);
  // Only AES-GCM SRTCP has a context of its own; with direct keying this is
  // the SRTP context, closed by DisableSendSRTP.
  if (m_hSendSrtcp != m_hSendSrtp) Close(m_hSendSrtcp);
  // In the shared case the handle is only detached, and SRTP goes on sending with the context.
  m_hSendSrtcp = nullptr;
  RefreshSendTrailersLocked();
  return 0;
}

int CSrtpChannel::DisableRecvSRTCP() {
  std::lock_guard<std::mutex> guard(m_RecvLock);
  if (m_hRecvSrtcp != m_hRecvSrtp) Close(m_hRecvSrtcp);
  m_hRecvSrtcp = nullptr;
  // Empties the SRTCP store only; the SRTP keys and their contexts stay usable.
  m_SrtcpKeys.Clear();
  return 0;
}

// ---- state -------------------------------------------------------------------

_stSrtpStats CSrtpChannel::GetStats() const {
  // Each counter is read on its own without a lock, so the values may come from slightly different
  // moments.
  return _stSrtpStats{m_nRtpSendDropped.load(), m_nRtpRecvDropped.load(), m_nRtcpSendDropped.load(),
                      m_nRtcpRecvDropped.load(), m_nLearnedSenders.load()};
}

bool CSrtpChannel::HasSendSRTPContext() const {
  // The answer holds only while the lock does; a set-up or disable on another thread can change it
  // right after the return.
  std::lock_guard<std::mutex> guard(m_SendLock);
  return m_hSendSrtp != nullptr;
}
bool CSrtpChannel::HasSendSRTCPContext() const {
  std::lock_guard<std::mutex> guard(m_SendLock);
  return m_hSendSrtcp != nullptr;
}
bool CSrtpChannel::HasRecvSRTPContext() const {
  std::lock_guard<std::mutex> guard(m_RecvLock);
  return m_hRecvSrtp != nullptr;
}
bool CSrtpChannel::HasRecvSRTCPContext() const {
  std::lock_guard<std::mutex> guard(m_RecvLock);
  return m_hRecvSrtcp != nullptr;
}
unsigned long CSrtpChannel::GetSendRolloverCount() const {
  // The count is a plain field, not an atomic, so even this read needs the send lock.
  std::lock_guard<std::mutex> guard(m_SendLock);
  return m_nSendRoc;
}
