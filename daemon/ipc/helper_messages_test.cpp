#include "daemon/ipc/helper_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trd::daemon::ipc {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(NalTypes, FindsUnitsAcrossStartCodeForms) {
  struct Case {
    std::string bytes;
    std::vector<uint8_t> types;
  } cases[] = {
      {std::string("\x00\x00\x00\x01\x67\x01\x00\x00\x01\x65\x88", 11), {7, 5}},
      {std::string("\xAA\xBB\x00\x00\x01\x41\x9A", 7), {1}},      // leading bytes belong to no unit
      {std::string("\x00\x00\x01\x00\x00\x00\x01\x41", 8), {1}},  // empty unit skipped
      {std::string("\x00\x00\x01\x00\x00", 5), {}},               // only trailing zeros
      {std::string("\x01\x02\x03\x04", 4), {}},                   // no start code
      {std::string("\x00\x00\x01", 3), {}},
      {std::string("\x00\x00\x00\x00\x00\x01\x25\x00\x00\x01\x06", 11), {5, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(NalTypes(Bytes(c.bytes)), c.types);
}

pb::HelperToService Health(std::vector<int> faults) {
  pb::HelperToService m;
  auto* h = m.mutable_health();
  for (int f : faults) h->add_faults(static_cast<pb::HelperFault>(f));
  return m;
}

TEST(HelperMessages, HealthFaults) {
  EXPECT_TRUE(HelperMessages::InRange(Health({})));
  EXPECT_TRUE(HelperMessages::InRange(Health({5, 6, 9})));
  EXPECT_TRUE(HelperMessages::InRange(Health({1})));
  EXPECT_FALSE(HelperMessages::InRange(Health({5, 5})));
  EXPECT_FALSE(HelperMessages::InRange(Health({10})));
  EXPECT_FALSE(HelperMessages::InRange(Health({0})));
  EXPECT_FALSE(HelperMessages::InRange(Health({-3})));
}

TEST(HelperMessages, VideoFormat) {
  struct Case {
    uint32_t w, h;
    int codec, encoder;
    bool ok;
  } cases[] = {
      {1920, 1080, 1, 1, true},  {2, 2, 1, 0, true},        {4096, 2304, 1, 2, true},
      {1921, 1080, 1, 1, false}, {4098, 1080, 1, 1, false}, {1920, 2306, 1, 1, false},
      {0, 1080, 1, 1, false},    {1920, 1080, 0, 1, false}, {1920, 1080, 2, 1, false},
      {1920, 1080, 1, 3, false},
  };
  for (const Case& c : cases) {
    pb::HelperToService m;
    auto* f = m.mutable_video_format();
    f->set_width(c.w);
    f->set_height(c.h);
    f->set_codec(static_cast<pb::VideoCodec>(c.codec));
    f->set_encoder(static_cast<pb::VideoEncoder>(c.encoder));
    EXPECT_EQ(HelperMessages::InRange(m), c.ok) << c.w << "x" << c.h << " codec " << c.codec;
  }
}

TEST(HelperMessages, VideoFrameKeyframeMustMatchIdr) {
  const std::string idr("\x00\x00\x00\x01\x67\x42\x00\x00\x01\x65\x88", 11);
  const std::string slice("\x00\x00\x01\x41\x9A", 5);
  struct Case {
    std::string au;
    bool keyframe, ok;
  } cases[] = {
      {idr, true, true},
      {slice, false, true},
      {slice, true, false},
      {idr, false, false},
      {std::string("\x12\x34", 2), false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    pb::HelperToService m;
    m.mutable_video_frame()->set_access_unit(c.au);
    m.mutable_video_frame()->set_keyframe(c.keyframe);
    EXPECT_EQ(HelperMessages::InRange(m), c.ok);
  }
}

TEST(HelperMessages, DesktopAndOthers) {
  pb::HelperToService m;
  m.mutable_desktop_changed()->set_desktop(pb::INPUT_DESKTOP_DEFAULT);
  m.mutable_desktop_changed()->set_sequence(1);
  EXPECT_TRUE(HelperMessages::InRange(m));
  m.mutable_desktop_changed()->set_sequence(0);
  EXPECT_FALSE(HelperMessages::InRange(m));
  m.mutable_desktop_changed()->set_sequence(3);
  m.mutable_desktop_changed()->set_desktop(static_cast<pb::InputDesktop>(5));
  EXPECT_FALSE(HelperMessages::InRange(m));

  pb::HelperToService stop;
  stop.mutable_user_stopped_sharing();
  EXPECT_TRUE(HelperMessages::InRange(stop));
  pb::HelperToService hello;
  hello.mutable_hello()->set_protocol_version(1);
  EXPECT_FALSE(HelperMessages::InRange(hello));
  EXPECT_FALSE(HelperMessages::InRange(pb::HelperToService()));
}

}  // namespace
}  // namespace trd::daemon::ipc
