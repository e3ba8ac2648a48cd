// The library's C entry points: handle checks and the kind table.
#include "rtppayload/rtp_payload.h"

#include <stddef.h>

#include <memory>
#include <new>

#include "Formats.h"
#include "qoz/QozLog.h"

// The records are shared with the transport, the sender and the receiver
// byte for byte; keep their layout where those expect it.
#if UINTPTR_MAX == UINT64_MAX
static_assert(sizeof(RTP_PACK_PARAM_S) == 24 && offsetof(RTP_PACK_PARAM_S, buffer) == 8 &&
                  offsetof(RTP_PACK_PARAM_S, headerRoom) == 20,
              "packetiser set-up record");
// The offsets assume 8-byte pointers, hence the guard on UINTPTR_MAX; a build with narrower
// pointers skips every check in this block. A failed assert means that a field was added, resized
// or moved, and each side that shares the record has to change with it.
static_assert(sizeof(RTP_MEDIA_DSC) == 48 && offsetof(RTP_MEDIA_DSC, nCvoFlag) == 28 &&
                  offsetof(RTP_MEDIA_DSC, nCaptureTime) == 32 &&
                  offsetof(RTP_MEDIA_DSC, nMultiSlice) == 40,
              "unit record");
static_assert(sizeof(RTP_PACK_NOTIFY_S) == 48 && offsetof(RTP_PACK_NOTIFY_S, pBuffer) == 8 &&
                  offsetof(RTP_PACK_NOTIFY_S, nMarker) == 28 && offsetof(RTP_PACK_NOTIFY_S, cvo) == 32 &&
                  offsetof(RTP_PACK_NOTIFY_S, nTimestamp) == 40,
              "packet notice");
static_assert(sizeof(RTP_DEP_PARAM_S) == 16, "depacketiser set-up record");
static_assert(sizeof(RTP_PAY_MEM) == 64 && offsetof(RTP_PAY_MEM, len) == 8 &&
                  offsetof(RTP_PAY_MEM, ts) == 20 && offsetof(RTP_PAY_MEM, marker) == 28 &&
                  offsetof(RTP_PAY_MEM, pt) == 36 && offsetof(RTP_PAY_MEM, packet) == 48 &&
                  offsetof(RTP_PAY_MEM, cvo) == 56,
              "payload record");
// Only offsets are pinned here, not the size, so a field appended after the last one passes, while
// a change that shifts a listed field stops the build.
static_assert(offsetof(RTP_DEP_FRAME_S, pieceSizes) == 8 &&
                  offsetof(RTP_DEP_FRAME_S, pieceData) == 16 &&
                  offsetof(RTP_DEP_FRAME_S, rtpTimestamp) == 28 &&
                  offsetof(RTP_DEP_FRAME_S, lostPackets) == 32 &&
                  offsetof(RTP_DEP_FRAME_S, seqNums) == 40 && offsetof(RTP_DEP_FRAME_S, newNal) == 56 &&
                  offsetof(RTP_DEP_FRAME_S, cvo) == 64,
              "frame record");
#endif

namespace rtppayload {

namespace {

// One row per payload kind: its code, its name for the logs and the makers of its packer and
// depacker. The lookup goes by code, so row order has no effect, and both create functions refuse
// a kind that has no row.
const PayloadKind kKinds[] = {
    {RTP_PAY_KIND_H263, "H.263", MakeH263Packer, MakeH263Depacker},
    {RTP_PAY_KIND_H263PLUS, "H.263+", MakeH263PlusPacker, MakeH263PlusDepacker},
    {RTP_PAY_KIND_H264, "H.264", MakeH264Packer, MakeH264Depacker},
    {RTP_PAY_KIND_H265, "H.265", MakeH265Packer, MakeH265Depacker},
};

constexpr uint32_t kDefaultFramePackets = 1000;
constexpr uint32_t kMaxFramePackets = 65536;

// Handles carry a tag so that a foreign pointer is refused rather than used.
struct PackHandle {
  static constexpr uint32_t kTag = 0x50414b31;  // "PAK1"
  static constexpr const char* kWhat = "packetiser";
  uint32_t tag = kTag;
  uint32_t kind = 0;
  // Largest payload the caller's buffer can take, worked out once at creation. Later size changes
  // are fitted against this and not against the first limit, so they can raise the limit as well
  // as lower it.
  uint32_t payloadRoom = 0;
  std::unique_ptr<CRtpPacketizer> impl;
};

struct DepHandle {
  static constexpr uint32_t kTag = 0x44455031;  // "DEP1"
  static constexpr const char* kWhat = "depacketiser";
  uint32_t tag = kTag;
  std::unique_ptr<CRtpDepacketizer> impl;
};

// The tag is the first data member of both handle types, so a depacketiser given to a packetiser
// call shows 0x44455031 where 0x50414b31 is expected, and the result is null. The check reads
// through the pointer, which must therefore refer to readable memory.
template <class Handle>
Handle* As(void* handle, const char* caller) {
  auto* h = static_cast<Handle*>(handle);
  if (!h || h->tag != Handle::kTag) {
    VE_LOG(1, "[F#]%s: invalid %s %p", caller, Handle::kWhat, handle);
    return nullptr;
  }
  return h;
}

// A handle whose object is made by make(handle), which may fail (null).
template <class Handle, class Make>
Handle* NewHandle(Make make) {
  // The unique_ptr owns the handle until release(), so a failed make frees it. make receives the
  // handle while impl is still null: it may pass the address on but must not use impl.
  std::unique_ptr<Handle> handle(new (std::nothrow) Handle);
  if (!handle) return nullptr;
  handle->impl.reset(make(handle.get()));
  return handle->impl ? handle.release() : nullptr;
}

template <class Handle>
int DeleteHandle(void* handle, const char* caller) {
  Handle* h = As<Handle>(handle, caller);
  if (!h) return -1;
  h->tag = 0;
  delete h;
  return 0;
}

// The payload limit that fits the handle's buffer; 0 when none does.
uint32_t FitPayload(uint32_t wanted, uint32_t room) {
  // Both values must reach kMinPayload, so the result is either 0, meaning refused, or at least
  // that minimum. Beyond that the smaller one wins: wanted 1400 with room 1200 gives 1200,
  // provided 1200 reaches the minimum.
  if (room < kMinPayload || wanted < kMinPayload) return 0;
  return wanted < room ? wanted : room;
}

}  // namespace

const PayloadKind* FindPayloadKind(uint32_t kind) {
  for (const PayloadKind& entry : kKinds) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

}  // namespace rtppayload

using namespace rtppayload;

extern "C" void* rtp_pack_create(const RTP_PACK_PARAM_S* param, RTP_PACK_CALLBACK callback,
                                 void* user) {
  const PayloadKind* kind = param ? FindPayloadKind(param->kind) : nullptr;
  // A non-null kind implies a non-null param, which is why param->buffer can be read here; the log
  // call below has to test param again.
  if (!kind || !param->buffer) {
    VE_LOG(1, "[F#]rtp_pack_create: kind %u, buffer %p refused", param ? param->kind : 0u,
           param ? static_cast<void*>(param->buffer) : nullptr);
    return nullptr;
  }
  const uint32_t room = PayloadRoom(param->bufferSize, param->headerRoom);
  const uint32_t maxPayload = FitPayload(param->maxPayload, room);
  if (maxPayload == 0) {
    VE_LOG(1, "[F#]rtp_pack_create: payload %u, buffer %u, header room %u do not fit",
           param->maxPayload, param->bufferSize, param->headerRoom);
    return nullptr;
  }
  if (maxPayload != param->maxPayload) {
    VE_LOG(1, "rtp_pack_create: payload limit %u lowered to %u", param->maxPayload, maxPayload);
  }
  // NewHandle runs the lambda before it returns, so capturing the locals by reference holds. h
  // goes to the packetiser as its last argument, tying it to the handle the caller will see.
  PackHandle* handle = NewHandle<PackHandle>([&](PackHandle* h) {
    h->kind = kind->kind;
    h->payloadRoom = room;
    return new (std::nothrow)
        CRtpPacketizer(kind->makePacker(), *param, maxPayload, callback, user, h);
  });
  if (!handle) return nullptr;
  VE_LOG(3, "rtp_pack_create: %s, payload %u, header room %u", kind->name, maxPayload,
         param->headerRoom);
  return handle;
}

extern "C" int rtp_pack_put(void* packetiser, const RTP_MEDIA_DSC* unit) {
  PackHandle* h = As<PackHandle>(packetiser, "rtp_pack_put");
  if (!h) return -1;
  if (!unit) {
    VE_LOG(1, "[F#]rtp_pack_put: no unit");
    return -1;
  }
  return h->impl->Put(*unit);
}

extern "C" int rtp_pack_set_packet_size(void* packetiser, uint32_t size, uint32_t kind) {
  PackHandle* h = As<PackHandle>(packetiser, "rtp_pack_set_packet_size");
  if (!h) return -1;
  // With room for 1400 bytes, a size of 1500 becomes 1400 and still succeeds. A refused call
  // leaves the limit in force as it was.
  const uint32_t fitted = FitPayload(size, h->payloadRoom);
  if (kind != h->kind || fitted == 0) {
    VE_LOG(1, "[F#]rtp_pack_set_packet_size: size %u kind %u refused (kind %u)", size, kind,
           h->kind);
    return -1;
  }
  if (fitted != size) VE_LOG(1, "rtp_pack_set_packet_size: %u lowered to %u", size, fitted);
  h->impl->SetMaxPayload(fitted);
  return 0;
}

extern "C" int rtp_pack_delete(void* packetiser) {
  return DeleteHandle<PackHandle>(packetiser, "rtp_pack_delete");
}

extern "C" void* rtp_dep_create(const RTP_DEP_PARAM_S* param, RTP_DEP_CALLBACK callback,
                                void* user) {
  const PayloadKind* kind = param ? FindPayloadKind(param->kind) : nullptr;
  if (!kind) {
    VE_LOG(1, "[F#]rtp_dep_create: kind %u refused", param ? param->kind : 0u);
    return nullptr;
  }
  // A size of 0 selects the default of 1000 packets, and 70000 is cut to 65536 without a refusal;
  // the log line below shows the number in effect.
  uint32_t packets = param->size == 0 ? kDefaultFramePackets : param->size;
  if (packets > kMaxFramePackets) packets = kMaxFramePackets;
  DepHandle* handle = NewHandle<DepHandle>([&](DepHandle* h) {
    return new (std::nothrow) CRtpDepacketizer(kind->makeDepacker(), packets, callback, user, h);
  });
  if (!handle) return nullptr;
  VE_LOG(3, "rtp_dep_create: %s, %u packets per frame", kind->name, packets);
  return handle;
}

extern "C" int rtp_dep_put(void* depacketiser, const RTP_PAY_MEM* record) {
  DepHandle* h = As<DepHandle>(depacketiser, "rtp_dep_put");
  if (!h) return -1;
  if (!record) {
    VE_LOG(1, "[F#]rtp_dep_put: no record");
    return -1;
  }
  h->impl->Put(*record);
  // 1 says only that the record was handed on, whereas rtp_pack_put returns the packetiser's own
  // result.
  return 1;
}

extern "C" int rtp_dep_clear(void* depacketiser) {
  DepHandle* h = As<DepHandle>(depacketiser, "rtp_dep_clear");
  if (!h) return -1;
  h->impl->Clear();
  return 0;
}

extern "C" int rtp_dep_delete(void* depacketiser) {
  return DeleteHandle<DepHandle>(depacketiser, "rtp_dep_delete");
}

extern "C" int rtp_dep_get_stats(void* depacketiser, RTP_DEP_STATS_S* out) {
  DepHandle* h = As<DepHandle>(depacketiser, "rtp_dep_get_stats");
  if (!h || !out) return -1;
  h->impl->GetStats(*out);
  return 0;
}
