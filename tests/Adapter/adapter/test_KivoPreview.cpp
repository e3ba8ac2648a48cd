// Preview and camera control over the engine's synthetic camera, and a call
// between two sessions on 127.0.0.1 fed by that camera.
#include "AdapterFixture.h"
#include "VeTestSupport.h"
#include "window/WindowTesting.h"

using namespace kivotest;

TEST_F(AdapterTest, PreviewEventsGoToTheSessionThatHoldsTheCamera) {
    EXPECT_EQ(KivoStartPreview(adapter, 5, 2), -1);  // no such camera
    EXPECT_EQ(CountLogged("[F#] CABF : Wrong cameraId(=2)!!"), 1);

    android::sp<android::Surface> preview = WindowTestCreateSurface();
    ASSERT_EQ(KivoSetPreviewSurface(adapter, preview.get(), 0), 0);
    ASSERT_EQ(KivoStartPreview(adapter, 14, 1), 0);
    EXPECT_EQ(CountLogged("[E#] CABS : cameraId=1"), 1);
    EXPECT_TRUE(vetest::Eventually([&] { return listener.Has(14, 6); }));  // camera started
    EXPECT_EQ(KivoSwitchCamera(adapter), 0);
    EXPECT_TRUE(vetest::Eventually([&] { return listener.Has(14, 10) || listener.Has(14, 11); }));
    EXPECT_EQ(KivoStopPreview(adapter), 0);
    EXPECT_TRUE(vetest::Eventually([&] { return listener.Has(14, 9); }));  // camera stopped
    EXPECT_EQ(KivoSetPreviewSurface(adapter, nullptr, 0), 0);
}

TEST_F(AdapterTest, ACallOnLoopbackCarriesCameraVideoToTheOtherSession) {
    ClientSurfaces surfaces;
    ASSERT_TRUE(ShowFrontCamera(adapter, surfaces, 10));
    CrossedSessions call;
    ASSERT_EQ(KivoStartChannel(adapter, 10, 1, &call.a.info), 0);  // sends
    ASSERT_EQ(KivoStartChannel(adapter, 11, 2, &call.b.info), 0);  // receives
    // The receiving session hears the sender: first RTP, then its first frame
    // drawn into the display surface.
    EXPECT_TRUE(vetest::Eventually([&] { return listener.Has(11, 17); }));
    EXPECT_TRUE(vetest::Eventually([&] { return listener.Has(11, 5); }));
    EXPECT_FALSE(listener.Has(10, 17));
    EXPECT_EQ(KivoStopChannel(adapter, 11), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 10), 0);
    EXPECT_EQ(KivoStopPreview(adapter), 0);
    KivoSetDisplaySurface(adapter, nullptr, 0);
    KivoSetPreviewSurface(adapter, nullptr, 0);
}

TEST_F(AdapterTest, TheAdapterHoldsOneReferenceOnEachSurfaceUntilReplacedOrDeleted) {
    android::sp<android::Surface> display = WindowTestCreateSurface();
    const int32_t own = display->getStrongCount();
    // No session yet: the surface is only kept for the next start.
    EXPECT_EQ(KivoSetDisplaySurface(adapter, display.get(), 0x00ff00), 0);
    EXPECT_EQ(display->getStrongCount(), own + 1);
    EXPECT_EQ(KivoSetDisplaySurface(adapter, nullptr, 0), 0);
    EXPECT_EQ(display->getStrongCount(), own);

    EXPECT_EQ(KivoSetDisplaySurface(adapter, display.get(), 0), 0);
    CurrentAdapter().store(nullptr);
    KivoDeleteInstance();
    EXPECT_EQ(display->getStrongCount(), own);
    adapter = KivoGetInstance(&listener, LogHandler);
    concrete = static_cast<KivoConcreteAdapter*>(adapter);
    CurrentAdapter().store(concrete);
}

TEST_F(AdapterTest, APreviewStartWithTheOtherCameraSwitchesTheRunningCamera) {
    android::sp<android::Surface> preview = WindowTestCreateSurface();
    ASSERT_EQ(KivoSetPreviewSurface(adapter, preview.get(), 0), 0);
    ASSERT_EQ(KivoStartPreview(adapter, 14, 1), 0);
    ASSERT_TRUE(vetest::Eventually([&] { return listener.Has(14, 6); }));
    auto device = [&] {
        int width = 0, height = 0, fps = 0, id = -1;
        KivoGetCameraInfo(adapter, &width, &height, &fps, &id);
        return id;
    };
    // The camera names its device once its start has gone through.
    EXPECT_TRUE(vetest::Eventually([&] { return device() == 1; }));  // the front camera's device
    ASSERT_EQ(KivoStartPreview(adapter, 14, 0), 0);
    EXPECT_TRUE(vetest::Eventually([&] { return device() == 0; }));  // the back one, as the hold record says
    EXPECT_TRUE(vetest::Eventually([&] { return listener.Has(14, 10); }));
    EXPECT_EQ(KivoStopPreview(adapter), 0);
    KivoSetPreviewSurface(adapter, nullptr, 0);
}
