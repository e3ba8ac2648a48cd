// The adapter's one road to the client: events, log lines and recorded
// frames are handed over on the adapter's own thread, never under a lock of
// the adapter or the engine, so a client may call back from any of them.
#include <atomic>

#include "AdapterFixture.h"
#include "qoz/qoz.h"

using namespace kivotest;

namespace {

std::atomic<KivoAdapter*> gQueried{nullptr};
std::atomic<int> gQueries{0};

// A client that looks its session up while it files a state-machine line.
void QueryingLogHandler(std::string line) {
    KivoAdapter* adapter = gQueried.load();
    if (!adapter || line.find("doTransition Completed") == std::string::npos) return;
    unsigned int rtp = 0;
    unsigned long ntp = 0;
    KivoGetRtcpTimeInfo(adapter, 44, &rtp, &ntp);
    gQueries.fetch_add(1);
}

std::atomic<KivoConcreteAdapter*> gWalked{nullptr};
thread_local bool tInSink = false;

// Stands in for the platform's sink: every line, as it is written, walks the
// session map. A line written while the writer holds the map mutex hangs.
void MapWalkingSink(char* line) {
    KivoConcreteAdapter* adapter = gWalked.load();
    if (adapter && !tInSink) {
        tInSink = true;
        adapter->convertToImsSessionId(0);
        tInSink = false;
    }
    SilentLogCallback(line);
}

}  // namespace

TEST_F(AdapterTest, ALogHandlerThatQueriesItsSessionLetsHoldResumeAndStopReturn) {
    SessionConfig config(FreePortPair(), FreePortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 44, 3, &config.info), 0);
    gQueries.store(0);
    gQueried.store(adapter);
    KivoSetLogDumpHandler(adapter, QueryingLogHandler);
    MustReturn("KivoHoldChannel", [&] { EXPECT_EQ(KivoHoldChannel(adapter, 44), 0); });
    MustReturn("KivoResumeChannel", [&] { EXPECT_EQ(KivoResumeChannel(adapter, 44), 0); });
    MustReturn("KivoStopChannel", [&] { EXPECT_EQ(KivoStopChannel(adapter, 44), 0); });
    EXPECT_TRUE(vetest::Eventually([] { return gQueries.load() >= 3; }));
    KivoSetLogDumpHandler(adapter, LogHandler);
    gQueried.store(nullptr);
}

TEST_F(AdapterTest, NoAdapterLineIsWrittenWhileTheSessionMapIsLocked) {
    gWalked.store(concrete);
    QOZSetEngineCallBack(MapWalkingSink);
    SessionConfig a(FreePortPair(), FreePortPair());
    SessionConfig b(FreePortPair(), FreePortPair());
    MustReturn("start", [&] { EXPECT_EQ(KivoStartChannel(adapter, 50, 3, &a.info), 0); });
    MustReturn("start of a known id", [&] { EXPECT_EQ(KivoStartChannel(adapter, 50, 3, &a.info), -1); });
    b.info.CodecInfo = nullptr;  // unwound after its channel was made
    MustReturn("failed start", [&] { EXPECT_EQ(KivoStartChannel(adapter, 51, 3, &b.info), -1); });
    MustReturn("direction change", [&] { EXPECT_EQ(KivoModifyCall(adapter, 50, 1), 0); });
    MustReturn("hold", [&] { EXPECT_EQ(KivoHoldChannel(adapter, 50), 0); });
    MustReturn("resume", [&] { EXPECT_EQ(KivoResumeChannel(adapter, 50), 0); });
    MustReturn("modification", [&] { EXPECT_EQ(KivoModifyChannel(adapter, 50, &a.info), 0); });
    MustReturn("display surface", [&] { EXPECT_EQ(KivoSetDisplaySurface(adapter, nullptr, 0), 0); });
    MustReturn("stop", [&] { EXPECT_EQ(KivoStopChannel(adapter, 50), 0); });
    QOZSetEngineCallBack(SilentLogCallback);
    gWalked.store(nullptr);
}
