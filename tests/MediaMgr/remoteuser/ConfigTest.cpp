// Remote user configuration: the receive codec record, the orientation
// tables with the rotation lock and the operator rule, the CVO switch, and
// the received-stream dump.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "DecodeRig.h"
#include "MediaMgrTestSupport.h"
#include "RemoteUserTestSupport.h"
#include "Utility.h"
#include "properties/PropertiesTesting.h"

using namespace rutest;

// The call order matters, because each accepted profile changes the record that the next one
// starts from. A 0x0 size falls back to 240x320. The frame limit follows the rate between two
// bounds: 10 fps gives 15, 60 gives 30, and 20 stays 20.
TEST(RemoteUserConfig, ReceiveCodecTable) {
    CRemoteUser user(new FakeDecoder);
    _stKMR_DecoderProfile p = Profile(KMR_CODEC_H264, 0, 0, 10);
    p.h264SpsLen = 5;
    std::memcpy(p.h264Sps, "\x67\x42\xc0\x1e\xda", 5);
    p.h264PpsLen = 4;
    std::memcpy(p.h264Pps, "\x68\xce\x3c\x80", 4);
    EXPECT_EQ(0, user.SetRecvCodec(&p));
    EXPECT_EQ(KMR_CODEC_H264, user.GetCodecInfo().type);
    EXPECT_EQ(240, user.GetCodecInfo().imgWidth);
    EXPECT_EQ(320, user.GetCodecInfo().imgHeight);
    EXPECT_EQ(10, user.GetCodecInfo().fps);
    EXPECT_EQ(15, user.GetMaxDTCFrames());

    _stKMR_DecoderProfile fast = Profile(KMR_CODEC_H265, 640, 480, 60);
    EXPECT_EQ(0, user.SetRecvCodec(&fast));
    EXPECT_EQ(30, user.GetMaxDTCFrames());

    _stKMR_DecoderProfile mpeg4 = Profile(96, 320, 240, 20);
    EXPECT_EQ(0, user.SetRecvCodec(&mpeg4));  // kept type, new size and rate
    EXPECT_EQ(KMR_CODEC_H265, user.GetCodecInfo().type);
    EXPECT_EQ(320, user.GetCodecInfo().imgWidth);
    EXPECT_EQ(20, user.GetMaxDTCFrames());

    // A refused profile returns 1 and must leave the record alone, so the width is still 320 from
    // the call before, not 1280.
    _stKMR_DecoderProfile refused = Profile(100, 1280, 720, 30);
    EXPECT_EQ(1, user.SetRecvCodec(&refused));
    EXPECT_EQ(320, user.GetCodecInfo().imgWidth);

    // A negotiated PPS too long for its store is not taken.
    _stKMR_DecoderProfile longPps = Profile(KMR_CODEC_H264, 176, 144, 15);
    // Only the length is raised. The oversized set must not make the whole call fail, so 0 is
    // still expected.
    longPps.h264PpsLen = 200;
    EXPECT_EQ(0, user.SetRecvCodec(&longPps));
}

TEST(RemoteUserConfig, OrientationTable) {
    struct Row {
        int operatorMode;
        const char* rotationLock;  // null: unset
        uint32_t w, h;
        uint8_t orientation;
        // Rotation is the decoder orientation times 90 degrees, so 3 goes with 270. A locked row
        // expects 0 for both, whatever the device reports.
        int decoderOrient, rotation;
    } rows[] = {
        {0, nullptr, 720, 1280, 1, 3, 270},
        {0, nullptr, 1280, 720, 0, 1, 90},
        {0, "1", 1280, 720, 0, 0, 0},      // locked landscape
        {0, "0", 720, 1280, 2, 0, 0},      // locked portrait
        {5, "1", 720, 1280, 3, 0, 0},      // operator rule; the lock is not consulted
        {5, nullptr, 176, 144, 2, 0, 0},   // 176x144 counts as portrait here
        {0, nullptr, 0, 0, 2, 2, 180},     // no rectangle yet: portrait
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.operatorMode) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
        setOperatorMode(r.operatorMode);
        if (r.rotationLock != nullptr)
            properties_testing::Set("ril.ims.rotation", r.rotationLock);
        else
            properties_testing::Unset("ril.ims.rotation");
        FakeDecoder* decoder = new FakeDecoder;
        CRemoteUser user(decoder);
        // The rectangle has to be set before the orientation, because its shape decides the
        // mapping: 720x1280 with orientation 1 gives 3, while 1280x720 with 0 gives 1.
        user.SetDisplayPosition(0, 0, r.w, r.h);
        EXPECT_EQ(0, user.SetDeviceOrientInfo(r.orientation));
        EXPECT_EQ(r.decoderOrient, decoder->orient.load());
        EXPECT_EQ(r.rotation, decoder->rotation.load());
    }
    setOperatorMode(0);
    properties_testing::Unset("ril.ims.rotation");
}

TEST(RemoteUserConfig, CvoOffClearsTheFrameCvo) {
    DecodeRig rig;
    rig.m_user.SetCVOGranularity(1);
    rig.Start();
    ASSERT_TRUE(rig.Handle(IFrame(0), 9000, 1, 0, 3));  // a frame that came turned (CVO 3)
    EXPECT_EQ(3u, rig.m_decoder->Frames()[0].cvo);
    // Fatal on purpose: if the byte were already 0, the last check would pass without anything
    // having been cleared.
    ASSERT_EQ(3, rig.m_user.GetCVO());
    rig.m_user.SetCVOGranularity(1);
    EXPECT_EQ(3, rig.m_user.GetCVO()) << "switching CVO on keeps the frame's byte";
    rig.m_user.SetCVOGranularity(0);
    EXPECT_EQ(0, rig.m_user.GetCVO());
}

TEST(RemoteUserConfig, ReceivedStreamDumpIsNamedByCodec) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dirTemplate[] = "/tmp/ve_ru_dumpXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dirTemplate));
    const std::string root = dirTemplate;
    const char* old = std::getenv("VE_STORAGE_ROOT");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = old != nullptr ? old : "";
    setenv("VE_STORAGE_ROOT", root.c_str(), 1);
    properties_testing::Set("nvl.ims.videoengine.dumps", "2");
    {
        // The inner scope destroys the user before the property is unset and the directory is
        // searched.
        CRemoteUser user(new FakeDecoder);
        _stKMR_DecoderProfile p = Profile(KMR_CODEC_H263PLUS, 176, 144, 15);
        user.SetRecvCodec(&p);
        ASSERT_EQ(0, user.StartReceive());
        EXPECT_EQ(0, user.StopReceive());
    }
    properties_testing::Unset("nvl.ims.videoengine.dumps");
    // The pointer, not the saved text, tells an unset variable from one set to an empty string.
    if (old != nullptr) setenv("VE_STORAGE_ROOT", saved.c_str(), 1); else unsetenv("VE_STORAGE_ROOT");
    bool found = false;
    const std::string dir = root + "/ims_videoengine_dump";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // The suffix is 16 characters long. Testing the size first keeps the unsigned
            // subtraction from wrapping on short names such as "..".
            if (name.size() > 16 && name.compare(name.size() - 16, 16, "_RemoteData.h263") == 0) {
                found = true;
                unlink((dir + "/" + name).c_str());
            }
        }
        closedir(d);
    }
    // rmdir removes only empty directories, so the dump file goes first, then the inner directory,
    // then the root.
    rmdir(dir.c_str());
    rmdir(root.c_str());
    EXPECT_TRUE(found);
}
