// The engine object with its real control manager, transports, sender and
// remote users: lifecycle, the shared checks of every KMR_* method, and the
// routing of the channel, address, transport, SRTP and rate-control methods.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "SrtpGlue.h"
#include "qoz/qoz.h"

// Runs the refused levels before the accepted ones, so the priority left by the set-up is checked
// first and then each accepted level replaces it.
TEST(EngineLifecycle, CreateSetsUpPlatformAndDebugLevel) {
    EnginePtr engine = MakeEngine();
    ASSERT_NE(nullptr, engine->GetControlManager());

    // Levels outside 0..4 are refused and leave the priority alone.
    const struct {
        int level;
        int result;
    } cases[] = {{-1, 1}, {5, 1}, {0, 0}, {4, 0}, {2, 0}};
    // The priority is read again on each pass because accepted levels move it. For -1 and 5 the
    // value read here must survive the call; for 0, 4 and 2 the level itself must be read back.
    for (const auto& c : cases) {
        const int before = GetDebugPriority();
        EXPECT_EQ(c.result, engine->KMR_SetDebugLevel(c.level, &LogCapture::Sink)) << c.level;
        EXPECT_EQ(c.result == 0 ? c.level : before, GetDebugPriority()) << c.level;
    }
    // An accepted call comes first, so the sink is certainly in place when 9 is refused and the
    // refusal line can be found.
    engine->KMR_SetDebugLevel(1, &LogCapture::Sink);
    EXPECT_EQ(1, engine->KMR_SetDebugLevel(9, &LogCapture::Sink));
    EXPECT_TRUE(LogCapture::Contains("[F#]debug level is invalid"));

    // The sink registered with the level receives the engine's lines.
    char version[32];
    // Filling the buffer makes an unwanted write visible: after the refused call the first byte
    // must still be 'x'.
    std::memset(version, 'x', sizeof(version));
    // The method asks for at least 32 bytes whatever the text needs. "1.3.0" would fit in 6, yet
    // 31 is refused and 32 is taken.
    EXPECT_EQ(1, engine->KMR_GetVersion(version, 31));
    EXPECT_EQ('x', version[0]);
    EXPECT_EQ(0, engine->KMR_GetVersion(version, 32));
    EXPECT_STREQ("1.3.0", version);
    EXPECT_TRUE(LogCapture::Contains("version (1.3.0)"));
    // Null buffers are refused, not written.
    EXPECT_EQ(1, engine->KMR_GetVersion(nullptr, 64));
    EXPECT_EQ(1, engine->KMR_GetCodecCapability(nullptr, 64));
}

// Follows the socket layer's start count through two channels, a terminate, a new channel and the
// destruction of the engine. The expected counts are 1, 0, 1 and 0.
TEST(EngineLifecycle, DestroyIgnoresNullAndTerminateLeavesObjectUsable) {
    DestroyInstance(nullptr);
    EnginePtr engine = MakeEngine();
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    ASSERT_EQ(1, engine->KMR_CreateChannel());
    // Two channels exist but the count is 1: the layer is started once for the engine's channels
    // together, not once per channel.
    EXPECT_EQ(1, QOZSocketInitCount());
    EXPECT_EQ(0, engine->KMR_Terminate());
    // Every channel deleted, the socket layer stopped, the object alive.
    EXPECT_EQ(0, engine->GetControlManager()->GetChannelCount());
    EXPECT_EQ(0, QOZSocketInitCount());
    // The number is 0 again, so terminate gave the slots back, and the first channel afterwards
    // has to start the socket layer anew.
    EXPECT_EQ(0, engine->KMR_CreateChannel());
    EXPECT_EQ(1, QOZSocketInitCount());
    // Channel 0 is still open here. Destroying the engine must release it, or the count, which can
    // be read without an engine, would stay at 1.
    engine.reset();
    EXPECT_EQ(0, QOZSocketInitCount());
}

// Terminate stops a channel's media before its transport, and the
// transport before the channel is deleted.
TEST(EngineLifecycle, TerminateStopsMediaThenTransportThenChannel) {
    // Channel 0 is created but never started; the work happens on channel 1. That way the stop
    // order is checked for a channel that is not simply the first in the table.
    EnginePtr engine = MakeEngine();
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    ASSERT_EQ(1, engine->KMR_CreateChannel());
    UdpPeer far;
    // A result of 0 means the addresses could not be set up, and starting the transport would then
    // prove nothing.
    ASSERT_NE(0, SetLoopbackAddresses(*engine, 1, far));
    _stKMR_CodecInfo codec = H264Codec();
    ASSERT_EQ(0, engine->KMR_SetSendCodec(1, &codec));
    ASSERT_EQ(0, engine->KMR_StartTransport(1));
    // Only the sending half is started, which decides what the terminate below has to stop.
    ASSERT_EQ(0, engine->KMR_StartFDSR(1, KMR_STATUS_SENDONLY));

    // Creation and start have logged lines of their own; clearing them leaves only what terminate
    // does.
    LogCapture::Clear();
    EXPECT_EQ(0, engine->KMR_Terminate());
    // Four action names are looked for but three are expected. StopReceive must be missing because
    // the channel was send-only. Comparing the whole list also fails on a repeated action or a
    // changed order.
    EXPECT_EQ((std::vector<std::string>{"StopSend", "StopTransport", "deleteChannel"}),
              LogCapture::Actions(1, {"StopSend", "StopReceive", "StopTransport", "deleteChannel"}));
    // The transport manager can still be fetched by number after its channel is deleted, so its
    // state can be read here.
    EXPECT_FALSE(engine->GetControlManager()->GetTransportManager(1)->IsTransportRunning());
    // A count above 0 would mean that the stopped channel still holds the shared send thread.
    EXPECT_EQ(0, engine->GetControlManager()->GetLocalSender().GetSendThreadRefCount());
    // Free slots are not deleted, so no false failure is reported.
    EXPECT_FALSE(LogCapture::Contains("[F#]Failed to delete Remote User"));
    // A second terminate finds nothing to do.
    EXPECT_EQ(0, engine->KMR_Terminate());
}

// Fills the table, frees one slot in the middle, fills it again and then empties the table,
// watching the channel count and the socket layer at each stage.
TEST(EngineChannels, SevenChannelsThenRefusalAndReuseOfLowestFree) {
    EnginePtr engine = MakeEngine();
    CControlManager* cm = engine->GetControlManager();
    EXPECT_EQ(0, QOZSocketInitCount());
    // Numbers are handed out in order from 0, so the seven calls return 0 to 6.
    for (int expected = 0; expected < KMR_MAX_CHANNEL; ++expected) {
        EXPECT_EQ(expected, engine->KMR_CreateChannel());
        EXPECT_EQ(1, QOZSocketInitCount()) << "started once, with the first channel";
        EXPECT_NE(nullptr, cm->GetRemoteUser(expected)) << "every channel gets its remote user";
    }
    // The eighth request fails with -1, which cannot be mistaken for a channel number, and the
    // count checked below stays at 7.
    EXPECT_EQ(-1, engine->KMR_CreateChannel());
    EXPECT_TRUE(LogCapture::Contains("[F#]Can't create channel. Max number of channel is 7"));
    EXPECT_TRUE(LogCapture::Contains("[F#]failed channel create "));
    EXPECT_EQ(7, cm->GetChannelCount());

    // With 0 to 2 and 4 to 6 still in use, slot 3 is the only free one, so the next create has to
    // return 3.
    EXPECT_EQ(0, engine->KMR_DeleteChannel(3));
    EXPECT_EQ(nullptr, cm->GetRemoteUser(3));
    EXPECT_FALSE(cm->IsChannelInUse(3));
    EXPECT_EQ(3, engine->KMR_CreateChannel());

    // The socket count is checked before each delete. It must still be 1 on the seventh pass, when
    // a single channel is left, and fall to 0 only after that delete.
    for (int channel = 0; channel < KMR_MAX_CHANNEL; ++channel) {
        EXPECT_EQ(1, QOZSocketInitCount()) << "still running before the last channel goes";
        EXPECT_EQ(0, engine->KMR_DeleteChannel(channel));
    }
    EXPECT_EQ(0, QOZSocketInitCount());
    EXPECT_EQ(0, cm->GetChannelCount());

    // Deleting a channel that is not in use neither frees nor stops again.
    EXPECT_EQ(0, engine->KMR_DeleteChannel(2));
    // A delete that counted down without looking at the slot would leave -1 here.
    EXPECT_EQ(0, cm->GetChannelCount());
    EXPECT_EQ(0, QOZSocketInitCount());

    // Create and delete channel 0 twice: started and stopped twice.
    for (int round = 0; round < 2; ++round) {
        // Both rounds expect channel 0 and a count that goes from 0 to 1 and back, so the first
        // round may leave nothing behind that blocks a restart.
        EXPECT_EQ(0, engine->KMR_CreateChannel());
        EXPECT_EQ(1, QOZSocketInitCount());
        EXPECT_EQ(0, engine->KMR_DeleteChannel(0));
        EXPECT_EQ(0, QOZSocketInitCount());
    }
}

// A channel deleted with its transport still open has the transport closed
// before it is reset, so no session or thread is left behind (the
// sanitiser build reports what would leak).
TEST(EngineChannels, DeletingAnOpenChannelClosesItsTransport) {
    // No KMR_StopTransport is called here on purpose: the delete itself has to close the running
    // transport.
    EnginePtr engine = MakeEngine();
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    UdpPeer far;
    ASSERT_NE(0, SetLoopbackAddresses(*engine, 0, far));
    ASSERT_EQ(0, engine->KMR_StartTransport(0));
    // The pointer is taken while the channel exists and used again after the delete. This works
    // because the transport manager outlives the channel and is only reset.
    CTransportManager* transport = engine->GetControlManager()->GetTransportManager(0);
    ASSERT_TRUE(transport->IsTransportRunning());
    EXPECT_EQ(0, engine->KMR_DeleteChannel(0));
    EXPECT_FALSE(transport->IsTransportRunning());
    // This was the only channel, so the socket layer must have stopped too, after the transport
    // that used it was closed.
    EXPECT_EQ(0, QOZSocketInitCount());
}

// Client threads creating and deleting channels at once: while a thread
// holds a channel the socket layer runs, and it stops after the last one.
TEST(EngineChannels, SocketLayerStaysBalancedUnderConcurrentChannels) {
    EnginePtr engine = MakeEngine(0);
    // Several threads add to this counter, hence the atomic. The result is judged once, after they
    // have all ended.
    std::atomic<int> stoppedWhileHeld{0};
    std::vector<std::thread> threads;
    // Each thread holds at most one channel, so at most four of the seven slots are taken at once.
    // In total 4 x 40 = 160 create and delete pairs compete for the first start and the last stop.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                const int channel = engine->KMR_CreateChannel();
                // Without a channel the thread may make no claim about the socket layer and has
                // nothing to delete, so it goes on to the next try.
                if (channel < 0) continue;
                // Between its create and its delete this thread's own channel keeps the layer
                // running, whatever the others do, so any value but 1 is an error.
                if (QOZSocketInitCount() != 1) stoppedWhileHeld.fetch_add(1);
                engine->KMR_DeleteChannel(channel);
            }
        });
    }
    // The threads use the engine and the counter by reference. They must be joined before the
    // results are read and before those locals go away.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, stoppedWhileHeld.load());
    EXPECT_EQ(0, QOZSocketInitCount());
    EXPECT_EQ(0, engine->GetControlManager()->GetChannelCount());
}

TEST(EngineChannels, DeleteChannelChecksItsRange) {
    EnginePtr engine = MakeEngine();
    // 7 is the first number past the last slot, 6, and -1 is the first one below slot 0; 100 is
    // far outside.
    for (int channel : {7, -1, 100}) {
        LogCapture::Clear();
        EXPECT_EQ(45, engine->KMR_DeleteChannel(channel));
        // The text is matched with its exact spacing, for example "[F#]channel 7  < 0 or => max(7)
        // ". Delete words its refusal differently from the methods in the table further down.
        EXPECT_TRUE(LogCapture::Contains("[F#]channel " + std::to_string(channel) + "  < 0 or => max(7) "));
    }
}

// ---------------------------------------------------------------------------
// The shared checks: channel first (45), control manager second (47).
// ---------------------------------------------------------------------------

namespace {

// One row of the table that both check tests walk through. The engine and channel are parameters,
// so the same call can be made with a bad channel or on an engine without its control manager.
struct ChannelMethod {
    const char* name;
    std::function<int(NorvelVideoEngineLib&, int)> call;
    int withoutControlManager;  // the result when there is none
};

// Builds the list of calls. A new KMR_* method that takes a channel gets both checks by adding a
// row here, with the result it gives when there is no control manager.
std::vector<ChannelMethod> ChannelMethods() {
    // The arguments are static because the lambdas run after this function has returned. Statics
    // need no capture and stay alive, whereas captured references to ordinary locals would dangle.
    static _stKMR_CodecInfo codec = H264Codec();
    static _stKMR_DecoderProfile profile{};
    static char key[64] = {};
    // One array serves as both key and salt. The lengths passed, 16 and 12, stay inside its 32
    // bytes, as 30 does inside the 64 of the text key.
    static unsigned char material[32] = {};
    // The two EnableSRTP rows are told apart by their argument lists alone. The port rows pass
    // 5000 for RTP and 5001 for RTCP, which keeps the parity warning out of the log.
    return {
        {"StartTransport", [](NorvelVideoEngineLib& e, int c) { return e.KMR_StartTransport(c); }, 47},
        {"StopTransport", [](NorvelVideoEngineLib& e, int c) { return e.KMR_StopTransport(c); }, 47},
        {"SetRemoteIP", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetRemoteIP(c, "127.0.0.1"); }, 47},
        {"SetRemotePort", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetRemotePort(c, 5000); }, 47},
        {"SetRTCPRemotePort", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetRTCPRemotePort(c, 5001); }, 47},
        {"SetLocalIP", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetLocalIP(c, "127.0.0.1"); }, 47},
        {"SetLocalPort", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetLocalPort(c, 5000); }, 47},
        {"SetRTCPLocalPort", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetRTCPLocalPort(c, 5001); }, 47},
        {"SetSendCodec", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetSendCodec(c, &codec); }, 47},
        {"SetRecvCodec", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetRecvCodec(c, &profile); }, 47},
        {"GetPacketizeMode",
         [](NorvelVideoEngineLib& e, int c) {
             // The output variable belongs to the lambda, so each call has a valid place to write
             // to and a refusal cannot be put down to a null pointer.
             _KMR_PACKETIZE_MODE mode = KMR_PACKETIZE_MODE_0;
             return e.KMR_GetPacketizeMode(c, &mode);
         },
         47},
        {"SetAVPFType", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetAVPFType(c, 1, 0x5f); }, 47},
        {"EnableRTCP", [](NorvelVideoEngineLib& e, int c) { return e.KMR_EnableRTCP(c, true, 5000, 0); }, 47},
        {"SetMediaConfig",
         [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetMediaConfig(c, false, 10, 1, 5, 20, 1400); }, 47},
        {"EnableSRTP(suite)",
         [](NorvelVideoEngineLib& e, int c) { return e.KMR_EnableSRTP(c, 1, key, 30, 1, key, 30); }, 47},
        {"EnableSRTP(material)",
         [](NorvelVideoEngineLib& e, int c) {
             return e.KMR_EnableSRTP(c, 7, 0, 1, 1, 1, material, 16, material, 12, 0xFF);
         },
         47},
        {"EnableSRTCP",
         [](NorvelVideoEngineLib& e, int c) { return e.KMR_EnableSRTCP(c, 7, 0, 1, 1, 1, material, 16, material, 12); },
         47},
        {"DisableSRTP", [](NorvelVideoEngineLib& e, int c) { return e.KMR_DisableSRTP(c); }, 47},
        {"DowngradeSRTP", [](NorvelVideoEngineLib& e, int c) { return e.KMR_DowngradeSRTP(c); }, 47},
        {"QOSConfigure",
         [](NorvelVideoEngineLib& e, int c) { return e.KMR_QOSConfigure(c, 384000, 64000, 15, 5, KMR_VFU_PLI); }, 47},
        {"EnableQOS", [](NorvelVideoEngineLib& e, int c) { return e.KMR_EnableQOS(c, true, nullptr); }, 47},
        {"EnableFEC", [](NorvelVideoEngineLib& e, int c) { return e.KMR_EnableFEC(c, false); }, 47},
        {"SetNetworkQoS", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetNetworkQoS(c, 1, 2, 3); }, 47},
        {"GetRtcpTimeInfo",
         [](NorvelVideoEngineLib& e, int c) {
             unsigned int rtp = 0;
             unsigned long ntp = 0;
             return e.KMR_GetRtcpTimeInfo(c, &rtp, &ntp);
         },
         47},
        {"StartFDSR", [](NorvelVideoEngineLib& e, int c) { return e.KMR_StartFDSR(c, KMR_STATUS_SENDRECV); }, 47},
        {"SetVEStatus", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetVEStatus(c, KMR_STATUS_SENDONLY); }, 47},
        {"StopFDSR", [](NorvelVideoEngineLib& e, int c) { return e.KMR_StopFDSR(c); }, 47},
        {"SetRemoteWindowHandle",
         [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetRemoteWindowHandle(c, nullptr, 0); }, 47},
        {"SetRemoteDisplayPosition",
         [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetRemoteDisplayPosition(c, 0, 0, 176, 144); }, 47},
        {"EnableRecording", [](NorvelVideoEngineLib& e, int c) { return e.KMR_EnableRecording(c, nullptr, false); },
         47},
        {"DisableRecording", [](NorvelVideoEngineLib& e, int c) { return e.KMR_DisableRecording(c); }, 47},
        {"DisablePeerDimension", [](NorvelVideoEngineLib& e, int c) { return e.KMR_DisablePeerDimension(c, true); },
         47},
        {"GetLastFrameTime",
         [](NorvelVideoEngineLib& e, int c) {
             // This is the one row that expects 1 instead of 47 without a control manager. Its
             // channel check still answers 45 like the rest.
             unsigned int rtp = 0;
             unsigned long play = 0;
             return e.KMR_GetLastFrameTime(c, &rtp, &play);
         },
         1},
        {"SetFrameDelayTime", [](NorvelVideoEngineLib& e, int c) { return e.KMR_SetFrameDelayTime(c, 100); }, 47},
        {"RemoteCaptureImage",
         [](NorvelVideoEngineLib& e, int c) { return e.KMR_RemoteCaptureImage(c, "/sdcard/never.jpg"); }, 47},
    };
}

}  // namespace

// Channel 0 is created so that there is something to damage: a call that let a bad number through
// to a real slot could show up in the state checked at the end.
TEST(EngineChecks, EveryChannelMethodRefusesChannelsOutsideTheTable) {
    EnginePtr engine = MakeEngine();
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    for (const ChannelMethod& method : ChannelMethods()) {
        for (int channel : {7, -1, 9}) {
            // Cleared for every call, so that a line from an earlier row cannot satisfy the check
            // for this one.
            LogCapture::Clear();
            EXPECT_EQ(45, method.call(*engine, channel)) << method.name << " channel " << channel;
            EXPECT_TRUE(LogCapture::Contains("[F#](" + std::to_string(channel) + ") ")) << method.name;
        }
    }
    // Nothing was touched on the real channel.
    EXPECT_EQ(KMR_STATUS_NSENDRECV, engine->GetControlManager()->GetStatusFDSR(0));
    // The table includes StartFDSR and StartTransport, so an idle status and a stopped transport
    // show that neither call landed on channel 0.
    EXPECT_FALSE(engine->GetControlManager()->GetTransportManager(0)->IsTransportRunning());
}

// Takes the control manager out of a working engine, makes each call and then puts it back,
// because the engine needs it for its own destruction.
TEST(EngineChecks, EveryMethodReportsAMissingControlManager) {
    EnginePtr engine = MakeEngine();
    CControlManager* cm = NorvelVideoEngineLibTestPeer::Detach(engine.get());
    // The guard is declared after the engine and so is destroyed before it. The manager is back in
    // place by the time the engine is torn down, also when a check leaves the test early.
    struct Restore {
        NorvelVideoEngineLib* engine;
        CControlManager* cm;
        ~Restore() { NorvelVideoEngineLibTestPeer::Attach(engine, cm); }
    } restore{engine.get(), cm};

    for (const ChannelMethod& method : ChannelMethods()) {
        LogCapture::Clear();
        // Channel 0 passes the range check, so the result can only come from the missing manager.
        EXPECT_EQ(method.withoutControlManager, method.call(*engine, 0)) << method.name;
    }
    // The channel is still checked first.
    EXPECT_EQ(45, engine->KMR_StartTransport(7));

    LogCapture::Clear();
    // Create returns channel numbers, so it reports the missing manager as -1. A 47 here would
    // look like a channel.
    EXPECT_EQ(-1, engine->KMR_CreateChannel());
    EXPECT_TRUE(LogCapture::Contains("[F#]Control manager is NULL"));
    EXPECT_EQ(47, engine->KMR_DeleteChannel(0));
    // The same -1 would give 45 in the methods of the table. Here it gives 47, because this method
    // has no range check in front of the manager check.
    EXPECT_EQ(47, engine->KMR_SetCVOGranularity(-1, 1, 0));
    char buffer[64];
    EXPECT_EQ(47, engine->KMR_GetCodecCapability(buffer, sizeof(buffer)));
    LogCapture::Clear();
    EXPECT_EQ(47, engine->KMR_Init());
    EXPECT_TRUE(LogCapture::Contains("control is null"));
    LogCapture::Clear();
    // No result is checked for this call or for the callback one below; the logged line is the
    // evidence that each noticed the missing manager and returned.
    engine->KMR_SetSessionType(0, KMR_SESSION_TYPE_PTT);
    EXPECT_TRUE(LogCapture::Contains("[F#]Exit Contrl manager is null"));
    LogCapture::Clear();
    engine->KMR_SetEventCallback(nullptr, nullptr);
    EXPECT_TRUE(LogCapture::Contains("[F#]Control manager is NULL"));
}

// ---------------------------------------------------------------------------
// Routing to the channel's transport
// ---------------------------------------------------------------------------

TEST(EngineRouting, CodecsReachTheTransportAndPacketizeModeFollowsHeaderSpacing) {
    EnginePtr engine = MakeEngine();
    CControlManager* cm = engine->GetControlManager();
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    CTransportManager* transport = cm->GetTransportManager(0);

    _stKMR_CodecInfo codec = H264Codec();
    // The send side uses 112 and the receive side 99, so a mix-up of the two directions would
    // show.
    codec.payloadFormat = 112;
    EXPECT_EQ(0, engine->KMR_SetSendCodec(0, &codec));
    EXPECT_EQ(112, transport->GetSendPayloadType());

    _stKMR_DecoderProfile profile = H264Profile();
    profile.payloadFormat = 99;
    EXPECT_EQ(0, engine->KMR_SetRecvCodec(0, &profile));
    EXPECT_EQ(99, transport->GetRecvPayloadType());

    // A header spacing above zero selects mode 1 and a spacing of zero selects mode 0.
    const struct {
        int headerSpacing;
        _KMR_PACKETIZE_MODE mode;
    } cases[] = {{1100, KMR_PACKETIZE_MODE_1}, {0, KMR_PACKETIZE_MODE_0}};
    // The mode is read from the encoder as it runs.
    for (const auto& c : cases) {
        // The codec is set before each start, since the running encoder is what reports the mode.
        codec.headerSpacing = c.headerSpacing;
        ASSERT_EQ(0, engine->KMR_SetSendCodec(0, &codec));
        ASSERT_EQ(0, engine->KMR_StartFDSR(0, KMR_STATUS_SENDONLY));
        // The variable starts with the opposite of what is expected. For spacing 1100 it holds
        // mode 0 and must come back as mode 1, so a getter that returns 0 without writing would
        // fail.
        _KMR_PACKETIZE_MODE mode = c.mode == KMR_PACKETIZE_MODE_0 ? KMR_PACKETIZE_MODE_1 : KMR_PACKETIZE_MODE_0;
        EXPECT_EQ(0, engine->KMR_GetPacketizeMode(0, &mode));
        EXPECT_EQ(c.mode, mode) << c.headerSpacing;
        // Asked while the encoder is running, so the refusal is due to the null pointer and not to
        // a stopped channel.
        EXPECT_EQ(1, engine->KMR_GetPacketizeMode(0, nullptr));
        // Stopped at the end of each pass so that the next spacing begins with a fresh start.
        ASSERT_EQ(0, engine->KMR_StopFDSR(0));
    }
    // A null record is refused, not read.
    EXPECT_EQ(1, engine->KMR_SetSendCodec(0, nullptr));
    EXPECT_EQ(1, engine->KMR_SetRecvCodec(0, nullptr));
}

TEST(EngineRouting, RateControlSettingsReachTheTransport) {
    EnginePtr engine = MakeEngine();
    CControlManager* cm = engine->GetControlManager();
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    CTransportManager* transport = cm->GetTransportManager(0);

    // Bit rates arrive in bit/s and are handed on in kbit/s, rounded down.
    // A cap below 1 kbit/s would read as "no maximum", and a minimum above
    // the maximum has no rate: both are refused and change nothing.
    const struct {
        unsigned int maxBitrate;
        unsigned int minBitrate;
        int result;
        uint32_t kbps;  // the transport's maximum afterwards
    } cases[] = {{384000, 64000, 0, 384}, {1999, 0, 0, 1}, {999, 0, 1, 1}, {128000, 256000, 1, 1}, {256000, 256000, 0, 256}};
    // The rows build on each other. 384000 gives 384 and 1999 gives 1; 999 would give 0 and is
    // refused, so 1 stays; a minimum of 256000 over a maximum of 128000 is refused and 1 stays
    // again. Equal limits are allowed and give 256.
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, engine->KMR_QOSConfigure(0, c.maxBitrate, c.minBitrate, 15, 5, KMR_VFU_PLI)) << c.maxBitrate;
        EXPECT_EQ(c.kbps, transport->GetMaxBitrate()) << c.maxBitrate;
    }

    // Set and then set back, which shows that the session type can be changed in both directions
    // on an existing channel.
    engine->KMR_SetSessionType(0, KMR_SESSION_TYPE_PTT);
    EXPECT_EQ(KMR_SESSION_TYPE_PTT, transport->GetSessionType());
    engine->KMR_SetSessionType(0, KMR_SESSION_TYPE_DEFAULT);
    EXPECT_EQ(KMR_SESSION_TYPE_DEFAULT, transport->GetSessionType());

    EXPECT_EQ(0, engine->KMR_SetNetworkQoS(0, 3, 4, 5));

    unsigned int rtp = 7;
    unsigned long ntp = 7;
    EXPECT_EQ(0, engine->KMR_GetRtcpTimeInfo(0, &rtp, &ntp)) << "0 whether or not a report has arrived";
    // A missing output pointer is the case that does fail here, unlike a report that has not
    // arrived.
    EXPECT_EQ(1, engine->KMR_GetRtcpTimeInfo(0, nullptr, &ntp));
}

// Time-outs arrive in seconds and are kept in milliseconds; a grant is
// kept times 1.3. Values whose conversion cannot be held are refused with 1,
// the largest that can be are taken.
TEST(EngineRouting, TimeOutsAndGrantOutsideTheirRangesAreRefused) {
    EnginePtr engine = MakeEngine();
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    // With a 32-bit int this is 2147483. Times 1000 that is 2147483000, which still fits; 2147484
    // would give 2147484000, which is past the largest int, 2147483647.
    const int most = std::numeric_limits<int>::max() / 1000;
    // Each limit is tried on one side while the other side is 0, so a check missing from either
    // time-out is noticed. The first two rows are the smallest and the largest accepted pairs.
    const struct {
        int rtpTimeout;
        int rtcpTimeout;
        int result;
    } timeouts[] = {{0, 0, 0},       {most, most, 0}, {most + 1, 0, 1}, {0, most + 1, 1},
                    {-1, 0, 1},      {0, -1, 1},      {std::numeric_limits<int>::max(), 0, 1},
                    {std::numeric_limits<int>::min(), 0, 1}};
    for (const auto& c : timeouts) {
        EXPECT_EQ(c.result, engine->KMR_SetMediaConfig(0, false, c.rtpTimeout, 0, 0, c.rtcpTimeout, 1400))
            << c.rtpTimeout << " " << c.rtcpTimeout;
    }
    // The highest grant accepted is 1000000000, kept as 1300000000; one more is refused. Zero is
    // allowed and negative values are not.
    const struct {
        int grant;
        int result;
    } grants[] = {{0, 0},  {5, 0},  {1000000000, 0}, {1000000001, 1}, {std::numeric_limits<int>::max(), 1},
                  {-1, 1}, {std::numeric_limits<int>::min(), 1}};
    for (const auto& c : grants) EXPECT_EQ(c.result, engine->KMR_SetNetworkQoS(0, 3, 4, c.grant)) << c.grant;
}

// With AVPF off the feedback mask is forced to 0 before the control manager
// sees it, which then picks the short GoP of a channel without feedback.
TEST(EngineRouting, AvpfMaskIsClearedWhileAvpfIsOff) {
    EnginePtr engine = MakeEngine(1);
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    // The forced column says whether the mask had to be changed. In the last row AVPF is off but
    // the mask is already 0, so the GoP is short without the line about forcing.
    const struct {
        int enable;
        unsigned int mask;
        bool forced;
        const char* gop;
    } cases[] = {
        {0, 0x5f, true, "ControlManager::Large GoP is used 2"},
        {1, 0x5f, false, "ControlManager::Large GoP is used 10"},
        {1, 0x04, false, "ControlManager::Large GoP is used 4"},
        {0, 0x00, false, "ControlManager::Large GoP is used 2"},
    };
    for (const auto& c : cases) {
        LogCapture::Clear();
        // The call succeeds in every row: a mask given while AVPF is off is overridden, not
        // refused.
        EXPECT_EQ(0, engine->KMR_SetAVPFType(0, c.enable, c.mask));
        EXPECT_EQ(c.forced, LogCapture::Contains("[F#]AVPF is disabled. so supportAVPFType is changed as 0")) << c.mask;
        EXPECT_TRUE(LogCapture::Contains(c.gop)) << c.enable << " " << c.mask;
    }
}

// The CVO switch is the one per-channel setting that takes any channel: -1
// (the preview before any channel) reaches the control manager.
TEST(EngineRouting, CvoGranularityTakesAnyChannel) {
    EnginePtr engine = MakeEngine(3);
    // These are the two edge values that the table methods answer with 45.
    for (int channel : {-1, 7}) {
        LogCapture::Clear();
        EXPECT_EQ(0, engine->KMR_SetCVOGranularity(channel, 1, 0)) << channel;
        // The line that the shared range check would have written must be missing.
        EXPECT_FALSE(LogCapture::Contains("[F#](" + std::to_string(channel) + ") "));
        EXPECT_TRUE(LogCapture::Contains("ControlManager::set cvo for 3GVT"));
    }
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    EXPECT_EQ(0, engine->KMR_SetCVOGranularity(0, 1, 0));
    // For a real channel the setting goes further than the control manager and can be read back
    // from its transport.
    EXPECT_EQ(1, engine->GetControlManager()->GetTransportManager(0)->GetCVOMode());
}

TEST(EngineRouting, PortParityIsOnlyAWarning) {
    EnginePtr engine = MakeEngine(1);
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    // The calls are stored as functions so that four different setters can share one loop. They
    // hold the engine by reference and run only inside this test.
    const struct {
        std::function<int()> call;
        const char* warning;  // null: none expected
    } cases[] = {
        {[&] { return engine->KMR_SetRemotePort(0, 5001); }, "Warning!!! RTP port is not even"},
        {[&] { return engine->KMR_SetLocalPort(0, 5003); }, "Warning!!! RTP port is not even"},
        {[&] { return engine->KMR_SetRTCPRemotePort(0, 5002); }, "Warning!!! RTCP port is not odd"},
        {[&] { return engine->KMR_SetRTCPLocalPort(0, 5004); }, "Warning!!! RTCP port is not odd"},
        {[&] { return engine->KMR_SetRemotePort(0, 5000); }, nullptr},
        {[&] { return engine->KMR_SetRTCPLocalPort(0, 5001); }, nullptr},
    };
    for (const auto& c : cases) {
        LogCapture::Clear();
        // An odd RTP port or an even RTCP port is still accepted with 0, so callers cannot learn
        // of the mismatch from the result.
        EXPECT_EQ(0, c.call());
        if (c.warning != nullptr) {
            EXPECT_TRUE(LogCapture::Contains(c.warning));
        } else {
            // Only the common beginning is searched for, which rules out both the RTP and the RTCP
            // warning.
            EXPECT_FALSE(LogCapture::Contains("Warning!!!"));
        }
    }
    // The warning comes before the channel check.
    LogCapture::Clear();
    // Channel 9 is out of range and 5001 is odd, so a single call shows both outcomes.
    EXPECT_EQ(45, engine->KMR_SetRemotePort(9, 5001));
    EXPECT_TRUE(LogCapture::Contains("Warning!!! RTP port is not even"));
}

TEST(EngineRouting, SrtpReceiveSideFirstAndFlagsStaySetOnFailure) {
    EnginePtr engine = MakeEngine();
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    // A reference to the transport's own SRTP object, so its state can be read directly after each
    // engine call.
    CSrtpChannel& srtp = engine->GetControlManager()->GetTransportManager(0)->Srtp();
    char key[30];
    // The bytes run 1, 8, 15 and so on up to 204, all different and none of them zero. The first
    // eight therefore form a distinct text to search the log for.
    for (int i = 0; i < 30; ++i) key[i] = static_cast<char>(i * 7 + 1);

    // A refused receive profile: its code comes back and no send context is
    // made; both switches were set before the set-up and stay set.
    EXPECT_EQ(PXR_SRTP_ERR_PROFILE, engine->KMR_EnableSRTP(0, 1, key, 30, 99, key, 30));
    EXPECT_TRUE(srtp.IsSRTPOn());
    EXPECT_TRUE(srtp.IsSRTCPOn());
    // The switches record what was asked for and the contexts what was built, so after a failure
    // the two can differ. The receive side is set up first, which is why its failure leaves no
    // send context either.
    EXPECT_FALSE(srtp.HasRecvSRTPContext());
    EXPECT_FALSE(srtp.HasSendSRTPContext());

    // The same call with an accepted profile works straight after the failure, without a disable
    // in between.
    EXPECT_EQ(0, engine->KMR_EnableSRTP(0, 1, key, 30, 1, key, 30));
    EXPECT_TRUE(srtp.HasRecvSRTPContext());
    EXPECT_TRUE(srtp.HasSendSRTPContext());

    // No key text is ever logged.
    EXPECT_FALSE(LogCapture::Contains(std::string(key, 8)));

    // Disabling closes the contexts for a re-key; the switches stay on.
    EXPECT_EQ(0, engine->KMR_DisableSRTP(0));
    EXPECT_TRUE(srtp.IsSRTPOn());
    EXPECT_TRUE(srtp.IsSRTCPOn());
    EXPECT_FALSE(srtp.HasSendSRTPContext());
    EXPECT_FALSE(srtp.HasRecvSRTPContext());
    // Downgrading is the call that turns the switches off; disabling, just above, only drops the
    // contexts.
    EXPECT_EQ(0, engine->KMR_DowngradeSRTP(0));
    EXPECT_FALSE(srtp.IsSRTPOn());
    EXPECT_FALSE(srtp.IsSRTCPOn());

    // Key-material keying switches SRTP on only; SRTCP has its own call.
    unsigned char material[16];
    unsigned char salt[12];
    // The key bytes run from 0xA0 to 0xAF and the salt bytes from 0x10 to 0x1B, so the two share
    // no value.
    for (int i = 0; i < 16; ++i) material[i] = static_cast<unsigned char>(0xA0 + i);
    for (int i = 0; i < 12; ++i) salt[i] = static_cast<unsigned char>(0x10 + i);
    EXPECT_EQ(0, engine->KMR_EnableSRTP(0, PXR_SRTP_AEAD_AES_128_GCM, 5, 1, 3, 0x11223344, material, 16, salt, 12,
                                        0xFF));
    EXPECT_TRUE(srtp.IsSRTPOn());
    // The downgrade above left both switches off, so SRTCP being off here shows that this form of
    // the call did not touch it.
    EXPECT_FALSE(srtp.IsSRTCPOn());
    EXPECT_TRUE(srtp.HasRecvSRTPContext());
    EXPECT_TRUE(srtp.HasSendSRTPContext());
    EXPECT_EQ(0, engine->KMR_EnableSRTCP(0, PXR_SRTP_AEAD_AES_128_GCM, 5, 1, 3, 0x11223344, material, 16, salt, 12));
    EXPECT_TRUE(srtp.IsSRTCPOn());
    // SRTCP has a receive and a send context of its own, apart from the SRTP ones checked before.
    EXPECT_TRUE(srtp.HasRecvSRTCPContext());
    EXPECT_TRUE(srtp.HasSendSRTCPContext());
}

// A channel's addresses, media configuration and transport start reach the
// real transport: its keep-alive comes to the remote port, and an RTP
// packet sent to the local port raises the first-RTP event through the
// engine event callback that the transport was given.
TEST(EngineRouting, AddressesAndTransportStartOverLoopback) {
    EnginePtr engine = MakeEngine();
    EventRecorder events;
    // Registered before the channel is created and the transport started, so the first packet
    // cannot arrive before there is a callback.
    engine->KMR_SetEventCallback(&EventRecorder::Callback, &events);
    const int channel = engine->KMR_CreateChannel();
    ASSERT_EQ(0, channel);

    UdpPeer far;
    // The claimed port is for RTP and the one above it for RTCP. The sum is an int in C++, hence
    // the casts back to unsigned short.
    const unsigned short local = veports::ClaimPortPair();
    ASSERT_NE(0, local);
    EXPECT_EQ(0, engine->KMR_SetLocalIP(channel, "127.0.0.1"));
    EXPECT_EQ(0, engine->KMR_SetLocalPort(channel, local));
    EXPECT_EQ(0, engine->KMR_SetRTCPLocalPort(channel, static_cast<unsigned short>(local + 1)));
    EXPECT_EQ(0, engine->KMR_SetRemoteIP(channel, "127.0.0.1"));
    EXPECT_EQ(0, engine->KMR_SetRemotePort(channel, far.Port()));
    EXPECT_EQ(0, engine->KMR_SetRTCPRemotePort(channel, static_cast<unsigned short>(far.Port() + 1)));
    _stKMR_CodecInfo codec = H264Codec();
    // Both codecs are set before the start, so the transport knows its payload types when it
    // opens.
    ASSERT_EQ(0, engine->KMR_SetSendCodec(channel, &codec));
    _stKMR_DecoderProfile profile = H264Profile();
    ASSERT_EQ(0, engine->KMR_SetRecvCodec(channel, &profile));
    // The 20 given here is the payload type expected in the keep-alive further down; both
    // time-outs are 0.
    ASSERT_EQ(0, engine->KMR_SetMediaConfig(channel, false, 0, 1, 20, 0, 1400));

    ASSERT_EQ(0, engine->KMR_StartTransport(channel));
    EXPECT_TRUE(engine->GetControlManager()->GetTransportManager(channel)->IsTransportRunning());

    // The transport's keep-alive: a bare RTP header with payload type 20.
    const std::vector<uint8_t> keepAlive = far.Receive();
    // Twelve bytes is the fixed RTP header, with no contributing sources, no extension and no
    // payload.
    ASSERT_EQ(12u, keepAlive.size());
    // 0x80 is RTP version 2 with the padding, extension and source count bits all zero.
    EXPECT_EQ(0x80, keepAlive[0]);
    // The marker bit shares this byte with the payload type, so exactly 20 also means that the
    // marker is clear.
    EXPECT_EQ(20, keepAlive[1]);

    // One RTP packet of the receive payload type to the local port.
    std::vector<uint8_t> rtp = {0x80, 105, 0x00, 0x01, 0, 0, 0x10, 0, 0x12, 0x34, 0x56, 0x78, 0x65, 0x88, 0x84, 0x00};
    // The packet has payload type 105, sequence number 1, timestamp 0x1000 and a four-byte payload
    // starting with 0x65, the header byte of an H.264 IDR slice.
    far.SendTo(local, rtp);
    // The packet still has to travel over loopback and be read, so the test waits for the event
    // instead of checking at once.
    EXPECT_TRUE(events.WaitFor(KMR_EVT_FIRST_RTP, channel));

    // Stopping explicitly is a separate path from the delete that closes an open transport, and it
    // leaves the channel in place to be deleted afterwards.
    EXPECT_EQ(0, engine->KMR_StopTransport(channel));
    EXPECT_FALSE(engine->GetControlManager()->GetTransportManager(channel)->IsTransportRunning());
    EXPECT_EQ(0, engine->KMR_DeleteChannel(channel));
}
