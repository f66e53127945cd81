#include "platform/encoder/compression_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace trd::platform::encoder {
namespace {

struct Output {
  int32_t status;
  uint32_t flags;
  std::optional<EncodedSample> sample;
};

class Collector {
 public:
  OutputHandler handler() {
    return [this](int32_t status, uint32_t flags, const EncodedSample* sample) {
      std::lock_guard lock(mutex_);
      outputs_.push_back({status, flags, sample ? std::optional(*sample) : std::nullopt});
    };
  }
  std::vector<Output> outputs() {
    std::lock_guard lock(mutex_);
    return outputs_;
  }

 private:
  std::mutex mutex_;
  std::vector<Output> outputs_;
};

// NAL unit types of a length-prefixed frame; fails on a bad length.
std::vector<int> Types(const std::vector<uint8_t>& data) {
  std::vector<int> types;
  size_t at = 0;
  while (at + 4 <= data.size()) {
    size_t length = (size_t{data[at]} << 24) | (size_t{data[at + 1]} << 16) |
                    (size_t{data[at + 2]} << 8) | data[at + 3];
    at += 4;
    EXPECT_GT(length, 0u);
    EXPECT_LE(at + length, data.size());
    if (length == 0 || at + length > data.size()) break;
    types.push_back(data[at] & 0x1f);
    at += length;
  }
  EXPECT_EQ(at, data.size());
  return types;
}

screen::PixelBufferRef Picture(int width, int height, uint8_t shade) {
  auto b = std::make_shared<screen::PixelBuffer>(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      b->luma()[y * b->luma_stride() + x] = static_cast<uint8_t>(shade + x + y);
  for (int y = 0; y < b->chroma_height(); ++y)
    for (int x = 0; x < width; ++x) b->chroma()[y * b->chroma_stride() + x] = 128;
  return b;
}

std::shared_ptr<CompressionSession> Software(int width, int height) {
  std::shared_ptr<CompressionSession> session;
  EXPECT_EQ(CompressionSession::Create(width, height, {false, false}, &session), kOk);
  EXPECT_EQ(
      session->SetProperty(Property::kProfileLevel,
                           PropertyValue::Profile(ProfileLevel::kConstrainedBaselineAutoLevel)),
      kOk);
  EXPECT_EQ(session->SetProperty(Property::kRealTime, PropertyValue::Bool(true)), kOk);
  EXPECT_EQ(session->SetProperty(Property::kAllowFrameReordering, PropertyValue::Bool(false)), kOk);
  EXPECT_EQ(session->SetProperty(Property::kAverageBitRate, PropertyValue::Int(1'000'000)), kOk);
  EXPECT_EQ(
      session->SetProperty(Property::kDataRateLimits, PropertyValue::DataRate({187'500, 1.0})),
      kOk);
  EXPECT_EQ(session->PrepareToEncodeFrames(), kOk);
  return session;
}

TEST(CompressionSession, EncodesLengthPrefixedConstrainedBaselineWithOneSliceAFrame) {
  auto session = Software(320, 240);
  Collector collector;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(session->EncodeFrame(Picture(320, 240, static_cast<uint8_t>(i * 7)), i * 33'333,
                                   1'000'000, i == 0 || i == 4, collector.handler()),
              kOk);
    session->CompleteFrames();  // more than a few frames in flight would be dropped
  }
  session->CompleteFrames();
  auto outputs = collector.outputs();
  ASSERT_EQ(outputs.size(), 6u);
  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(outputs[i].status, kOk);
    ASSERT_TRUE(outputs[i].sample);
    const EncodedSample& s = *outputs[i].sample;
    EXPECT_EQ(s.nal_length_size, 4);
    EXPECT_EQ(s.presentation_value, static_cast<int64_t>(i) * 33'333);
    std::vector<int> types = Types(s.data);
    int slices = 0;
    for (int t : types) {
      EXPECT_NE(t, 7);  // parameter sets travel beside the frame
      EXPECT_NE(t, 8);
      slices += t == 1 || t == 5;
    }
    EXPECT_EQ(slices, 1);
    const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
    EXPECT_EQ(idr, i == 0 || i == 4);  // forced key frames only
    ASSERT_EQ(s.parameter_sets.size(), 2u);
    EXPECT_EQ(s.parameter_sets[0][0] & 0x1f, 7);
    EXPECT_EQ(s.parameter_sets[1][0] & 0x1f, 8);
    EXPECT_EQ(s.parameter_sets[0][1], 66);       // baseline profile
    EXPECT_TRUE(s.parameter_sets[0][2] & 0x40);  // constrained
  }
}

TEST(CompressionSession, RatesChangeWithoutANewStreamAndTheOddPictureIsCropped) {
  auto session = Software(320, 240);
  Collector collector;
  session->EncodeFrame(Picture(321, 241, 0), 0, 1'000'000, true, collector.handler());
  session->CompleteFrames();
  session->EncodeFrame(Picture(321, 241, 3), 50'000, 1'000'000, false, collector.handler());
  session->CompleteFrames();
  EXPECT_EQ(session->SetProperty(Property::kAverageBitRate, PropertyValue::Int(300'000)), kOk);
  EXPECT_EQ(session->SetProperty(Property::kExpectedFrameRate, PropertyValue::Int(10)), kOk);
  session->EncodeFrame(Picture(640, 480, 9), 100'000, 1'000'000, false, collector.handler());
  session->CompleteFrames();
  auto outputs = collector.outputs();
  ASSERT_EQ(outputs.size(), 3u);
  ASSERT_TRUE(outputs[1].sample && outputs[2].sample);
  EXPECT_EQ(Types(outputs[1].sample->data), std::vector<int>{1});
  EXPECT_EQ(Types(outputs[2].sample->data), std::vector<int>{1});
}

TEST(CompressionSession, RefusesWhatItCannotDo) {
  auto session = Software(64, 64);
  EXPECT_EQ(session->SetProperty(Property::kAllowFrameReordering, PropertyValue::Bool(true)),
            kPropertyNotSupported);
  EXPECT_EQ(session->SetProperty(Property::kRealTime, PropertyValue::Bool(false)),
            kPropertyNotSupported);
  EXPECT_EQ(session->SetProperty(Property::kMaxKeyFrameIntervalDuration, PropertyValue::Double(2)),
            kPropertyNotSupported);
  EXPECT_EQ(session->SetProperty(Property::kAverageBitRate, PropertyValue::Bool(true)),
            kParameterError);
  EXPECT_EQ(session->UsingHardwareAcceleratedVideoEncoder(), false);
  session->Invalidate();
  session->Invalidate();
  Collector collector;
  EXPECT_EQ(session->EncodeFrame(Picture(64, 64, 0), 0, 1'000'000, false, collector.handler()),
            kInvalidSession);
  EXPECT_TRUE(collector.outputs().empty());
}

TEST(CompressionSession, HardwareKindExistsOnlyWhenATestProvidesIt) {
  std::shared_ptr<CompressionSession> session;
  EXPECT_EQ(CompressionSession::Create(64, 64, {true, true}, &session), kHardwareUnavailable);
  EXPECT_EQ(session, nullptr);
  hardware::SetAvailable(true);
  EXPECT_EQ(CompressionSession::Create(64, 64, {true, true}, &session), kOk);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->UsingHardwareAcceleratedVideoEncoder(), true);
  hardware::SetAvailable(false);
}

}  // namespace
}  // namespace trd::platform::encoder
