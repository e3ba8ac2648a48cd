// Helpers of the SRTP tests: packets, keys, log capture and the set-up
// order that the engine object uses.
#ifndef TESTS_TRANSPORTMGR_SRTP_SRTPTESTUTIL_H
#define TESTS_TRANSPORTMGR_SRTP_SRTPTESTUTIL_H

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SrtpChannel.h"
#include "Utility.h"
#include "qoz/qoz.h"

namespace srtptest {

// The transport's packet work buffer.
constexpr int kCapacity = 1512;

// The buffer is kCapacity bytes from the start, so a protect call can append tag, MKI and trailer
// in place; len counts the used bytes at its front. It is an int because the protect calls take
// &p.len, while the unprotect calls take an unsigned length, hence ulen().
struct Packet {
  std::vector<unsigned char> buf = std::vector<unsigned char>(kCapacity, 0);
  int len = 0;
  unsigned char* data() { return buf.data(); }
  unsigned int ulen() const { return static_cast<unsigned int>(len); }
  std::vector<unsigned char> bytes() const { return std::vector<unsigned char>(buf.begin(), buf.begin() + len); }
};

// Writes a 12-byte header without CSRCs or extension. The result depends on the arguments alone,
// so a test can call it again to get the clear packet to compare with. payload may be at most
// kCapacity - 12 = 1500; nothing checks it.
inline Packet MakeRtp(uint16_t seq, uint32_t ssrc, int payload = 160, uint8_t fill = 0x5A) {
  Packet p;
  unsigned char* b = p.data();
  b[0] = 0x80;
  b[1] = 0x60 | 0x80;  // marker, payload type 96
  b[2] = static_cast<unsigned char>(seq >> 8);
  b[3] = static_cast<unsigned char>(seq);
  // Follows the 16-bit seq, so it falls back at a wrap: seq 65535 gives 196695000, seq 0 gives
  // 90000.
  const uint32_t ts = 90000u + seq * 3000u;
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<unsigned char>(ssrc >> (24 - 8 * i));
  // Counts up from fill modulo 256: from 0x5A, byte 166 is 0 again.
  for (int i = 0; i < payload; ++i) b[12 + i] = static_cast<unsigned char>(fill + i);
  p.len = 12 + payload;
  return p;
}

// A receiver report without report blocks followed by an SDES CNAME.
inline Packet MakeRtcp(uint32_t ssrc) {
  Packet p;
  // The last two bytes are the RTCP length in 32-bit words minus one: 1 means 8 bytes.
  const unsigned char rr[] = {0x80, 0xC9, 0x00, 0x01};
  std::memcpy(p.data(), rr, 4);
  for (int i = 0; i < 4; ++i) p.buf[4 + i] = static_cast<unsigned char>(ssrc >> (24 - 8 * i));
  // Length 3 means 16 bytes. The four zeros after it are the SSRC's place, filled in below; the
  // last two end the item list and pad it to a 32-bit boundary.
  const unsigned char sdes[] = {0x81, 0xCA, 0x00, 0x03, 0, 0, 0, 0, 0x01, 0x04, 'z', 'u', 'q', '1', 0, 0};
  std::memcpy(p.data() + 8, sdes, sizeof sdes);
  for (int i = 0; i < 4; ++i) p.buf[12 + i] = static_cast<unsigned char>(ssrc >> (24 - 8 * i));
  p.len = 8 + sizeof sdes;
  return p;
}

// Repeatable test bytes, so that both ends can build the same key: Bytes(32, 1) starts 8, 21, 34.
// Another seed shifts the whole sequence.
inline std::vector<unsigned char> Bytes(size_t n, uint8_t seed) {
  std::vector<unsigned char> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<unsigned char>(seed * 7 + i * 13 + 1);
  return k;
}

// Writes lower-case digits, so the strings it is compared with must be lower case too.
inline std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string Hex(const std::vector<unsigned char>& v) { return Hex(v.data(), v.size()); }

// Takes two digits at a time. Testing i + 1 against the size leaves out a lone last digit and
// makes an empty string give an empty vector.
inline std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Every log line written while it lives, at the highest debug level and as
// an engineering build.
class CLogCapture {
 public:
  // Saves the old settings before changing them and empties the list before the sink is set, so
  // that lines of an earlier capture cannot satisfy Contains. Only one capture may live at a time:
  // they share one list, and the first to end removes the callback.
  CLogCapture() {
    m_oldLevel = GetDebugPriority();
    m_oldEng = g_engBinary.load();
    QOZSetDebugLevel(4);
    g_engBinary = 1;
    {
      std::lock_guard<std::mutex> g(Mutex());
      Lines().clear();
    }
    QOZSetEngineCallBack(&Sink);
  }
  // The callback goes first, then the two settings return to their saved values. The callback is
  // set to null, not to one that was set before.
  ~CLogCapture() {
    QOZSetEngineCallBack(nullptr);
    QOZSetDebugLevel(m_oldLevel);
    g_engBinary = m_oldEng;
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads still log.
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> g(Mutex());
    return Lines();
  }
  bool Contains(const std::string& text) const {
    for (const std::string& l : Get())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  // Static because the callback is a plain function pointer without an object, which is also why
  // the list and its mutex are static. The text is copied into a string at once.
  static void Sink(char* line) {
    std::lock_guard<std::mutex> g(Mutex());
    Lines().push_back(line);
  }
  // A static inside a member function needs no definition outside the header, and it is built on
  // first use.
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> l;
    return l;
  }
  int m_oldLevel;
  int m_oldEng;
};

// Key material of one session and the engine's order of set-up calls.
struct KeyMaterial {
  // Two channels given the defaults share key and random bytes, so a test sets only the fields it
  // is about. A group key is keyType 0.
  unsigned int keyId = 0;
  int keyType = 1;
  unsigned int csbId = 0x01020304;
  std::vector<unsigned char> inKey = Bytes(32, 1);
  std::vector<unsigned char> rand = Bytes(16, 2);
};

using KeyMaterialCall = int (CSrtpChannel::*)(int, unsigned int, int, unsigned char, unsigned int, unsigned char*,
                                               unsigned int, unsigned char*, int);

// The receive side with recvCsId, then, when it succeeded, the send side
// with sendCsId.
inline int EnableSides(CSrtpChannel& ch, KeyMaterialCall recv, KeyMaterialCall send, KeyMaterial& m,
                       unsigned char sendCsId, unsigned char recvCsId) {
  const unsigned int keyLen = static_cast<unsigned int>(m.inKey.size());
  const int randLen = static_cast<int>(m.rand.size());
  int r = (ch.*recv)(7, m.keyId, m.keyType, recvCsId, m.csbId, m.inKey.data(), keyLen, m.rand.data(), randLen);
  if (r != 0) return r;
  return (ch.*send)(7, m.keyId, m.keyType, sendCsId, m.csbId, m.inKey.data(), keyLen, m.rand.data(), randLen);
}

// As KMR_EnableSRTP with key material.
inline int EnableKeyMaterial(CSrtpChannel& ch, KeyMaterial m, unsigned char sendCsId, unsigned char recvCsId) {
  // The parameter type KeyMaterialCall picks the nine-argument overloads of these names;
  // EnableDirect uses the three-argument ones. For two channels to talk, the sendCsId of one must
  // be the recvCsId of the other.
  ch.SetSRTPOn(true);
  return EnableSides(ch, &CSrtpChannel::EnableRecvSRTP, &CSrtpChannel::EnableSendSRTP, m, sendCsId, recvCsId);
}

// As KMR_EnableSRTCP.
inline int EnableKeyMaterialRtcp(CSrtpChannel& ch, KeyMaterial m, unsigned char csId) {
  // Both directions take the same csId here, so the two ends are set up alike.
  ch.SetSRTCPOn(true);
  return EnableSides(ch, &CSrtpChannel::EnableRecvSRTCP, &CSrtpChannel::EnableSendSRTCP, m, csId, csId);
}

// As KMR_EnableSRTP with a crypto-suite key.
inline int EnableDirect(CSrtpChannel& ch, int sendProfile, std::vector<unsigned char> sendKey, int recvProfile,
                        std::vector<unsigned char> recvKey) {
  // Turns on both protocols, though only the SRTP enable calls follow.
  ch.SetSRTPOn(true);
  ch.SetSRTCPOn(true);
  int r = ch.EnableRecvSRTP(recvProfile, reinterpret_cast<char*>(recvKey.data()),
                            static_cast<unsigned int>(recvKey.size()));
  if (r != 0) return r;
  return ch.EnableSendSRTP(sendProfile, reinterpret_cast<char*>(sendKey.data()),
                           static_cast<unsigned int>(sendKey.size()));
}

// As KMR_DowngradeSRTP.
inline int DisableAll(CSrtpChannel& ch) {
  // The result is that of the receive side alone. Both sides are disabled before the two switches
  // go off.
  ch.DisableSendSRTP();
  int r = ch.DisableRecvSRTP();
  ch.SetSRTPOn(false);
  ch.SetSRTCPOn(false);
  return r;
}

}  // namespace srtptest

#endif  // TESTS_TRANSPORTMGR_SRTP_SRTPTESTUTIL_H
