#include "platform/encoder/compression_session.h"

#include "platform/encoder/x264_parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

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

// Small pictures take one slice; large ones one slice per encoder thread, every one of them
// an IDR slice in a key frame.
TEST(CompressionSession, EncodesLengthPrefixedConstrainedBaselineInSlicesByPictureSize) {
  const struct {
    int width, height, slices;
  } cases[] = {{320, 240, 1}, {1920, 1080, EncoderThreads(1920, 1080)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    auto session = Software(c.width, c.height);
    Collector collector;
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(session->EncodeFrame(Picture(c.width, c.height, static_cast<uint8_t>(i * 7)),
                                     i * 33'333, 1'000'000, i == 0 || i == 4, collector.handler()),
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
      const bool key = i == 0 || i == 4;  // forced key frames only
      int slices = 0;
      for (int t : types) {
        EXPECT_NE(t, 7);  // parameter sets travel beside the frame
        EXPECT_NE(t, 8);
        if (t == 1 || t == 5) {
          ++slices;
          EXPECT_EQ(t, key ? 5 : 1);
        }
      }
      EXPECT_EQ(slices, c.slices);
      ASSERT_EQ(s.parameter_sets.size(), 2u);
      EXPECT_EQ(s.parameter_sets[0][0] & 0x1f, 7);
      EXPECT_EQ(s.parameter_sets[1][0] & 0x1f, 8);
      EXPECT_EQ(s.parameter_sets[0][1], 66);       // baseline profile
      EXPECT_TRUE(s.parameter_sets[0][2] & 0x40);  // constrained
    }
  }
}

// Writes the outputs as one Annex B stream, parameter sets in front of each key frame.
void WriteAnnexB(const std::vector<Output>& outputs, const std::string& stream) {
  std::ofstream out(stream, std::ios::binary);
  const char start[] = {0, 0, 0, 1};
  for (const Output& o : outputs) {
    const EncodedSample& s = *o.sample;
    std::vector<std::vector<uint8_t>> units;
    for (size_t at = 0; at + 4 <= s.data.size();) {
      const size_t length = (size_t{s.data[at]} << 24) | (size_t{s.data[at + 1]} << 16) |
                            (size_t{s.data[at + 2]} << 8) | s.data[at + 3];
      units.emplace_back(s.data.begin() + at + 4, s.data.begin() + at + 4 + length);
      at += 4 + length;
    }
    if (!units.empty() && (units[0][0] & 0x1f) == 5) {
      units.insert(units.begin(), s.parameter_sets.begin(), s.parameter_sets.end());
    }
    for (const auto& u : units) {
      out.write(start, sizeof start);
      out.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    }
  }
}

// The outputs as one Annex B stream decoded by ffmpeg; gives each picture's luma plane (empty
// where ffmpeg reported an error).
std::vector<std::vector<uint8_t>> Decode(const std::vector<Output>& outputs, int width,
                                         int height) {
  char folder[] = "/tmp/compression_session_test.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return {};
  const std::string stream = std::string(folder) + "/stream.h264";
  const std::string raw = std::string(folder) + "/pictures.yuv";
  WriteAnnexB(outputs, stream);
  const std::string errors = std::string(folder) + "/errors.txt";
  const std::string command = "ffmpeg -nostdin -v error -y -f h264 -i '" + stream +
                              "' -f rawvideo -pix_fmt yuv420p '" + raw + "' 2>'" + errors + "'";
  std::vector<std::vector<uint8_t>> pictures;
  if (std::system(command.c_str()) == 0 && std::filesystem::file_size(errors) == 0) {
    std::ifstream in(raw, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const size_t luma = static_cast<size_t>(width) * height;
    for (size_t at = 0; at + luma * 3 / 2 <= bytes.size(); at += luma * 3 / 2)
      pictures.emplace_back(bytes.begin() + at, bytes.begin() + at + luma);
  } else {
    ADD_FAILURE() << command << ": " << std::ifstream(errors).rdbuf();
  }
  std::filesystem::remove_all(folder);
  return pictures;
}

// One picture of a stream as ffmpeg's header trace reads its first slice.
struct PictureHeader {
  int nal_ref_idc = 0, nal_unit_type = 0, frame_num = 0, poc_lsb = 0;
};

struct StreamHeaders {
  int poc_type = -1, log2_max_frame_num = 0, log2_max_poc_lsb = 0;
  std::vector<PictureHeader> pictures;
};

// The stream's headers read by an outside reader: ffmpeg's trace_headers.
StreamHeaders TraceHeaders(const std::vector<Output>& outputs) {
  char folder[] = "/tmp/compression_session_test.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return {};
  const std::string stream = std::string(folder) + "/stream.h264";
  const std::string trace = std::string(folder) + "/trace.txt";
  WriteAnnexB(outputs, stream);
  const std::string command = "ffmpeg -nostdin -v verbose -i '" + stream +
                              "' -c copy -bsf:v trace_headers -f null - 2>'" + trace + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  StreamHeaders headers;
  std::ifstream in(trace);
  PictureHeader current;
  bool in_slice = false;
  int nal_ref_idc = 0, nal_unit_type = 0;
  const auto value = [](const std::string& line) {
    return std::atoi(line.c_str() + line.rfind('=') + 1);
  };
  const auto field = [](const std::string& line, const std::string& name) {
    return line.find(" " + name + " ") != std::string::npos;
  };
  for (std::string line; std::getline(in, line);) {
    if (line.find("Slice Header") != std::string::npos) {
      in_slice = true;
      continue;
    }
    if (field(line, "nal_ref_idc")) nal_ref_idc = value(line);
    if (field(line, "nal_unit_type")) nal_unit_type = value(line);
    if (field(line, "log2_max_frame_num_minus4")) headers.log2_max_frame_num = value(line) + 4;
    if (field(line, "pic_order_cnt_type")) headers.poc_type = value(line);
    if (field(line, "log2_max_pic_order_cnt_lsb_minus4"))
      headers.log2_max_poc_lsb = value(line) + 4;
    if (!in_slice) continue;
    if (field(line, "first_mb_in_slice") && value(line) != 0) in_slice = false;  // not the first
    if (field(line, "frame_num")) {
      current = {nal_ref_idc, nal_unit_type, value(line), 0};
      if (headers.poc_type != 0) {
        headers.pictures.push_back(current);
        in_slice = false;
      }
    }
    if (field(line, "pic_order_cnt_lsb")) {
      current.poc_lsb = value(line);
      headers.pictures.push_back(current);
      in_slice = false;
    }
  }
  std::filesystem::remove_all(folder);
  return headers;
}

// Every picture's order count as a decoder derives it from the headers (order counts of type 0
// and 2); a stream that breaks what type 2 allows fails the test.
std::vector<int64_t> PictureOrderCounts(const StreamHeaders& h) {
  std::vector<int64_t> counts;
  const int64_t max_frame_num = int64_t{1} << h.log2_max_frame_num;
  const int64_t max_lsb = int64_t{1} << h.log2_max_poc_lsb;
  int64_t frame_num_offset = 0, previous_frame_num = 0;
  int64_t previous_msb = 0, previous_lsb = 0;
  bool previous_not_reference = false;
  for (const PictureHeader& p : h.pictures) {
    const bool idr = p.nal_unit_type == 5;
    if (h.poc_type == 2) {
      if (idr) {
        frame_num_offset = 0;
      } else if (previous_frame_num > p.frame_num) {
        frame_num_offset += max_frame_num;
      }
      const bool reference = p.nal_ref_idc != 0;
      EXPECT_FALSE(!reference && previous_not_reference)
          << "two pictures that are no reference follow each other";
      previous_not_reference = !reference;
      counts.push_back(idr ? 0 : 2 * (frame_num_offset + p.frame_num) - (reference ? 0 : 1));
      previous_frame_num = p.frame_num;
    } else {
      if (idr) previous_msb = previous_lsb = 0;
      int64_t msb = previous_msb;
      if (p.poc_lsb < previous_lsb && previous_lsb - p.poc_lsb >= max_lsb / 2) {
        msb += max_lsb;
      } else if (p.poc_lsb > previous_lsb && p.poc_lsb - previous_lsb > max_lsb / 2) {
        msb -= max_lsb;
      }
      counts.push_back(msb + p.poc_lsb);
      if (p.nal_ref_idc != 0) {
        previous_msb = msb;
        previous_lsb = p.poc_lsb;
      }
    }
  }
  return counts;
}

// A still screen delivers its last picture again and again: the same buffer is sent as a
// picture that repeats the last one (a slice of skipped macroblocks, not a new encode), which a
// decoder shows as the same picture; a key frame asked for on it is a whole picture, and the
// encoder's next frames decode after the repeats as before. The stream stays within H.264's
// rules as an outside reader of its headers sees them: no two pictures between key frames share
// an order count, and no two pictures that are no reference follow each other.
TEST(CompressionSession, TheSamePictureAgainIsSentAsARepeatThatDecodes) {
  const struct { int width, height; } sizes[] = {{640, 480}, {1920, 1080}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    const screen::PixelBufferRef still = Picture(size.width, size.height, 20);
    auto session = Software(size.width, size.height);
    Collector collector;
    // key, repeat, repeat, key on the same picture, repeat, new, new, repeat, repeat, new
    const bool keys[] = {true, false, false, true, false};
    int64_t at = 0;
    for (bool key : keys) {
      ASSERT_EQ(session->EncodeFrame(still, at += 200'000, 1'000'000, key, collector.handler()),
                kOk);
      session->CompleteFrames();
    }
    screen::PixelBufferRef moved;
    for (uint8_t shade : {60, 90, 0, 0, 120}) {
      if (shade != 0) moved = Picture(size.width, size.height, shade);
      ASSERT_EQ(session->EncodeFrame(moved, at += 200'000, 1'000'000, false, collector.handler()),
                kOk);
      session->CompleteFrames();
    }
    const auto outputs = collector.outputs();
    ASSERT_EQ(outputs.size(), 10u);
    const std::set<size_t> repeats{1, 2, 4, 7, 8};
    for (size_t i = 0; i < outputs.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(outputs[i].sample);
      const std::vector<int> types = Types(outputs[i].sample->data);
      ASSERT_FALSE(types.empty());
      const uint8_t header = outputs[i].sample->data[4];
      EXPECT_NE(header & 0x60, 0);
      if (repeats.count(i) != 0) {
        EXPECT_EQ(types, std::vector<int>{1});
        EXPECT_LT(outputs[i].sample->data.size(), 24u);
      } else {
        EXPECT_EQ(types[0], i == 0 || i == 3 ? 5 : 1);
      }
    }
    const StreamHeaders headers = TraceHeaders(outputs);
    ASSERT_EQ(headers.pictures.size(), outputs.size());
    const std::vector<int64_t> counts = PictureOrderCounts(headers);
    for (size_t i = 1; i < counts.size(); ++i) {
      if (headers.pictures[i].nal_unit_type == 5) continue;
      EXPECT_GT(counts[i], counts[i - 1]) << "picture " << i << " of a stream in decoding order";
    }
    const auto pictures = Decode(outputs, size.width, size.height);
    ASSERT_EQ(pictures.size(), outputs.size());
    for (size_t i : repeats) EXPECT_EQ(pictures[i], pictures[i - 1]) << i;
    EXPECT_NE(pictures[5], pictures[4]);
    EXPECT_NE(pictures[9], pictures[8]);
    // The last new picture decodes to what was encoded, within the codec's loss.
    const size_t middle = static_cast<size_t>(size.height / 2) * size.width + size.width / 2;
    EXPECT_NEAR(pictures[9][middle],
                moved->luma()[size.height / 2 * moved->luma_stride() + size.width / 2], 12);
  }
}

// A picture whose encode failed was never sent: the same picture again is encoded, not sent as
// a repeat of the picture before it.
TEST(CompressionSession, APictureWhoseEncodeFailedIsEncodedAgainNotRepeated) {
  auto session = Software(320, 240);
  Collector collector;
  const screen::PixelBufferRef first = Picture(320, 240, 20), second = Picture(320, 240, 90);
  int64_t at = 0;
  for (const auto& [picture, fail] :
       {std::pair{first, false}, std::pair{second, true}, std::pair{second, false}}) {
    testing::FailEncodes(fail ? 1 : 0);
    at += 33'333;
    ASSERT_EQ(session->EncodeFrame(picture, at, 1'000'000, at == 33'333, collector.handler()), kOk);
    session->CompleteFrames();
  }
  testing::FailEncodes(0);
  auto outputs = collector.outputs();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[1].status, kEncoderFailed);
  outputs.erase(outputs.begin() + 1);
  const auto pictures = Decode(outputs, 320, 240);
  ASSERT_EQ(pictures.size(), 2u);
  const size_t middle = 120 * 320 + 160;
  EXPECT_NEAR(pictures[1][middle], second->luma()[120 * second->luma_stride() + 160], 12)
      << "the picture shown is the one before";
}

// Pictures that tell what changed since the last one encoded have the rest left as it was, and
// still decode to what they show: changes told against the picture before, against one further
// back, and a picture whose record does not reach back to the last one encoded (encoded whole).
TEST(CompressionSession, PicturesThatTellTheirChangesDecodeAsTheyAre) {
  constexpr int kWidth = 640, kHeight = 480;
  auto session = Software(kWidth, kHeight);
  Collector collector;
  // Each picture: a square moved to its place, and what its record tells.
  struct Step {
    int x, y;
    uint64_t version;
    std::vector<std::vector<screen::Area>> steps;
  };
  const Step steps[] = {
      {0, 0, 1, {}},
      {100, 40, 2, {{{0, 0, 48, 48}, {100, 40, 48, 48}}}},
      {300, 200, 4, {{{100, 40, 48, 48}}, {{300, 200, 48, 48}}}},  // told across two versions
      {500, 400, 9, {{{300, 200, 48, 48}, {500, 400, 48, 48}}}},   // a gap: encoded whole
  };
  std::vector<screen::PixelBufferRef> pictures;
  int64_t at = 0;
  for (const Step& step : steps) {
    auto b = std::make_shared<screen::PixelBuffer>(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const bool square = x >= step.x && x < step.x + 48 && y >= step.y && y < step.y + 48;
        b->luma()[y * b->luma_stride() + x] = square ? 230 : static_cast<uint8_t>(40 + (x + y) / 8);
      }
    std::fill_n(b->chroma(), b->chroma_stride() * b->chroma_height(), 128);
    b->changes() = {7, step.version, step.steps};
    pictures.push_back(b);
    ASSERT_EQ(
        session->EncodeFrame(b, at += 33'333, 1'000'000, step.version == 1, collector.handler()),
        kOk);
    session->CompleteFrames();
  }
  const auto decoded = Decode(collector.outputs(), kWidth, kHeight);
  ASSERT_EQ(decoded.size(), pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(i);
    int64_t off = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        off += std::abs(decoded[i][y * kWidth + x] -
                        pictures[i]->luma()[y * pictures[i]->luma_stride() + x]) > 24;
    EXPECT_LT(off, kWidth * kHeight / 200) << "pixels far from the picture encoded";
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

// Pictures that change everywhere, at a rate their content can't have at the finest
// quantiser: the stream keeps to the average bit rate, no second of it holds more than the
// data-rate limit allows, and a picture the limit has no room for is dropped, not failed, a key
// frame asked for in it going out with the next picture that has room.
TEST(CompressionSession, KeepsToTheAverageRateAndTheDataRateLimit) {
  constexpr int kWidth = 320, kHeight = 240;
  const struct {
    int64_t bitrate;
    double limit;  // bytes a second
    bool dropping;
  } cases[] = {{300'000, 56'250, false}, {30'000, 4'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitrate);
    auto session = Software(kWidth, kHeight);
    ASSERT_EQ(session->SetProperty(Property::kAverageBitRate, PropertyValue::Int(c.bitrate)), kOk);
    ASSERT_EQ(
        session->SetProperty(Property::kDataRateLimits, PropertyValue::DataRate({c.limit, 1.0})),
        kOk);
    Collector collector;
    // Smooth waves that drift and turn: natural content, different all over in every picture.
    for (int i = 0; i < 150; ++i) {
      auto b = std::make_shared<screen::PixelBuffer>(kWidth, kHeight);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          b->luma()[y * b->luma_stride() + x] = static_cast<uint8_t>(
              128 + 60 * std::sin(x / 7.0 + i / 5.0) * std::cos(y / 6.0 - i / 7.0) +
              40 * std::sin((x + 2 * y) / 9.0 + i / 3.0));
      std::fill_n(b->chroma(), b->chroma_stride() * b->chroma_height(), 128);
      ASSERT_EQ(
          session->EncodeFrame(b, i * 33'333, 1'000'000, i == 0 || i == 75, collector.handler()),
          kOk);
      session->CompleteFrames();
    }
    const auto outputs = collector.outputs();
    ASSERT_EQ(outputs.size(), 150u);
    std::vector<double> bytes(outputs.size(), 0);
    int dropped = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
      ASSERT_EQ(outputs[i].status, kOk);
      if (outputs[i].sample) {
        bytes[i] = static_cast<double>(outputs[i].sample->data.size());
      } else {
        EXPECT_EQ(outputs[i].flags, kInfoFrameDropped);
        ++dropped;
      }
    }
    for (size_t end = 0; end < bytes.size(); ++end) {
      double second = 0;
      for (size_t i = end >= 29 ? end - 29 : 0; i <= end; ++i) second += bytes[i];
      EXPECT_LE(second, c.limit) << "the second up to picture " << end;
    }
    // The key frame asked for halfway is the first picture that goes out from there.
    for (size_t i = 75; i < outputs.size(); ++i) {
      if (!outputs[i].sample) continue;
      const std::vector<int> types = Types(outputs[i].sample->data);
      EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "picture " << i;
      break;
    }
    if (c.dropping) {
      EXPECT_FALSE(outputs[75].sample) << "the key frame asked for found no room";
      EXPECT_LT(dropped, 140);
      continue;
    }
    EXPECT_EQ(dropped, 0);
    double last_three = 0;
    for (size_t i = 60; i < 150; ++i) last_three += bytes[i];
    EXPECT_LT(last_three * 8 / 3, c.bitrate * 1.15);
    EXPECT_GT(last_three * 8 / 3, c.bitrate * 0.5);
  }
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
