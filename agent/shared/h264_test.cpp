#include "agent/shared/h264.h"

#include <x264.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trd::agent::shared {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A unit behind a 4-byte big-endian length.
Bytes Prefixed(const Bytes& unit) {
  const auto n = static_cast<std::uint32_t>(unit.size());
  return Concat({{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                 unit});
}

Bytes AnnexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) {
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::optional<AvccToAnnexB::ConversionError> ErrorOf(const Bytes& data, std::int64_t length_size) {
  try {
    AvccToAnnexB::convert(data, length_size, {});
  } catch (const AvccToAnnexB::ConversionError& error) {
    return error;
  }
  return std::nullopt;
}

TEST(AvccToAnnexBTest, RefusesUnsupportedLengthSizesAndTruncatedData) {
  using AvccToAnnexB::ConversionError;
  struct Case {
    Bytes data;
    std::int64_t length_size;
    ConversionError expected;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x02, 0x41, 0x9A}, 3, ConversionError::unsupportedLengthSize(3)},
      {{}, 0, ConversionError::unsupportedLengthSize(0)},
      {{}, 8, ConversionError::unsupportedLengthSize(8)},
      {{0x00, 0x00, 0x00, 0x05, 0x41}, 4, ConversionError::truncated()},
      {{0x00, 0x00}, 4, ConversionError::truncated()},
      {{0x00, 0x02, 0x41, 0x9A, 0x00}, 2, ConversionError::truncated()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(c.data, c.length_size), c.expected) << c.expected.text();
  }
  EXPECT_EQ(ConversionError::unsupportedLengthSize(3).text(), "unsupportedLengthSize(3)");
  EXPECT_EQ(ConversionError::truncated().text(), "truncated");
  EXPECT_NE(ConversionError::unsupportedLengthSize(3), ConversionError::unsupportedLengthSize(0));
  EXPECT_EQ(AvccToAnnexB::supportedLengthSizes(), (std::set<std::int64_t>{1, 2, 4}));
}

TEST(AvccToAnnexBTest, ConvertsUnitsAndDropsFillerData) {
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1F};
  const Bytes pps = {0x68, 0xCE};
  const Bytes unit256(256, 0x41);
  const Bytes unit255(255, 0x01);
  struct Case {
    const char* name;
    Bytes data;
    std::int64_t length_size;
    Bytes expected;
  };
  const Case cases[] = {
      {"one unit", {0x00, 0x00, 0x00, 0x02, 0x41, 0x9A}, 4, AnnexB({{0x41, 0x9A}})},
      {"zero length", {0x00, 0x00, 0x00, 0x00}, 4, {}},
      {"empty", {}, 4, {}},
      {"two-byte length", Concat({{0x01, 0x00}, unit256}), 2, AnnexB({unit256})},
      {"one-byte length", Concat({{0xFF}, unit255}), 1, AnnexB({unit255})},
      {"zero length between units",
       Concat({Prefixed({0x41, 0x01}), {0, 0, 0, 0}, Prefixed({0x41, 0x02})}), 4,
       AnnexB({{0x41, 0x01}, {0x41, 0x02}})},
      {"filler removed", Concat({Prefixed({0x41, 0x9A}), Prefixed({0x0C, 0xFF, 0xFF, 0x80})}), 4,
       AnnexB({{0x41, 0x9A}})},
      {"filler only", Prefixed({0x0C, 0xFF, 0x80}), 4, {}},
      {"non-IDR never gains parameter sets",
       Concat({Prefixed({0x09, 0xF0}), Prefixed({0x41, 0x9A})}), 4,
       AnnexB({{0x09, 0xF0}, {0x41, 0x9A}})},
  };
  const ByteView sets[] = {sps, pps};
  for (const Case& c : cases) {
    EXPECT_EQ(AvccToAnnexB::convert(c.data, c.length_size, sets), c.expected) << c.name;
  }
}

TEST(AvccToAnnexBTest, CompletesParameterSetsOfIdrPictures) {
  const Bytes aud = {0x09, 0xF0};
  const Bytes sei = {0x06, 0x05, 0x01};
  const Bytes idr = {0x65, 0x88, 0x84};
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1F};
  const Bytes own_sps = {0x67, 0x64, 0x00, 0x28};
  const Bytes pps = {0x68, 0xCE, 0x3C};
  const Bytes own_pps = {0x68, 0xEB};
  struct Case {
    const char* name;
    std::vector<Bytes> units;
    std::vector<Bytes> parameter_sets;
    Bytes expected;
  };
  const Case cases[] = {
      {"delimiter stays first", {aud, idr}, {sps, pps}, AnnexB({aud, sps, pps, idr})},
      {"own SPS kept, PPS added",
       {sei, own_sps, idr},
       {sps, pps},
       AnnexB({own_sps, pps, sei, idr})},
      {"own SPS and PPS keep their order",
       {idr, own_sps, own_pps},
       {sps, pps},
       AnnexB({idr, own_sps, own_pps})},
      {"no delimiter", {sei, idr}, {sps, pps}, AnnexB({sps, pps, sei, idr})},
      {"empty and foreign entries unused", {idr}, {{}, sei, pps, sps}, AnnexB({sps, pps, idr})},
      {"missing type stays missing", {idr}, {pps}, AnnexB({pps, idr})},
  };
  for (const Case& c : cases) {
    Bytes data;
    for (const Bytes& unit : c.units) data = Concat({data, Prefixed(unit)});
    std::vector<ByteView> sets(c.parameter_sets.begin(), c.parameter_sets.end());
    EXPECT_EQ(AvccToAnnexB::convert(data, 4, sets), c.expected) << c.name;
  }
}

TEST(SequenceParameterSetProfileTest, ReadsProfileFlagsAndLevel) {
  struct Case {
    Bytes sps;
    std::optional<SequenceParameterSetProfile> expected;
    bool constrained_baseline;
    const char* profile_level_id;
  };
  const Case cases[] = {
      {{0x67, 0x42, 0xC0, 0x1F, 0xDA}, SequenceParameterSetProfile(66, 0xC0, 31), true, "42c01f"},
      {{0x67, 0x42, 0x80, 0x1F}, SequenceParameterSetProfile(66, 0x80, 31), false, "42801f"},
      {{0x67, 0x64, 0x00, 0x28}, SequenceParameterSetProfile(100, 0x00, 40), false, "640028"},
      {{0x67, 0x42, 0xC0}, std::nullopt, false, ""},
      {{0x68, 0x42, 0xC0, 0x1F}, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    const auto profile = SequenceParameterSetProfile::from(c.sps);
    ASSERT_EQ(profile, c.expected);
    if (!profile) continue;
    EXPECT_EQ(profile->isConstrainedBaseline(), c.constrained_baseline);
    EXPECT_EQ(profile->profileLevelID(), c.profile_level_id);
  }
  EXPECT_EQ(SequenceParameterSetProfile(0x0A, 0x01, 0x02).profileLevelID(), "0a0102");
}

// What the software encoder gives in length-prefixed mode: one sample per
// picture, and the parameter sets from its stream headers without prefixes.
struct Encoded {
  std::vector<Bytes> samples;
  std::vector<Bytes> parameter_sets;
  Bytes sps;
};

Encoded EncodeWithX264(const char* profile, bool repeat_headers, bool filler, int frames) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 48;
  x264_param_t param;
  EXPECT_EQ(x264_param_default_preset(&param, "ultrafast", "zerolatency"), 0);
  param.i_width = kWidth;
  param.i_height = kHeight;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = 30;
  param.i_fps_den = 1;
  param.i_keyint_max = 4;
  param.i_threads = 1;
  param.b_annexb = 0;
  param.b_repeat_headers = repeat_headers ? 1 : 0;
  param.b_aud = 1;
  param.i_log_level = X264_LOG_WARNING;
  param.b_vfr_input = 0;
  if (std::string(profile) == "high") {
    // The fast preset turns off the tools that make a stream High profile.
    param.b_cabac = 1;
    param.analyse.b_transform_8x8 = 1;
  }
  if (filler) {
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = 4000;
    param.rc.i_vbv_max_bitrate = 4000;
    param.rc.i_vbv_buffer_size = 400;
    param.rc.b_filler = 1;
    param.i_nal_hrd = X264_NAL_HRD_CBR;
  }
  EXPECT_EQ(x264_param_apply_profile(&param, profile), 0);
  x264_t* encoder = x264_encoder_open(&param);
  EXPECT_NE(encoder, nullptr);
  Encoded out;
  if (encoder == nullptr) return out;

  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  EXPECT_GT(x264_encoder_headers(encoder, &nals, &nal_count), 0);
  for (int i = 0; i < nal_count; ++i) {
    Bytes unit(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) out.sps = unit;
    if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) out.parameter_sets.push_back(unit);
  }

  x264_picture_t picture;
  EXPECT_EQ(x264_picture_alloc(&picture, X264_CSP_I420, kWidth, kHeight), 0);
  x264_picture_t encoded;
  auto collect = [&](int size) {
    if (size <= 0) return;
    Bytes sample;
    for (int i = 0; i < nal_count; ++i) {
      sample.insert(sample.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    out.samples.push_back(std::move(sample));
  };
  for (int frame = 0; frame < frames; ++frame) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        picture.img.plane[0][y * picture.img.i_stride[0] + x] =
            static_cast<std::uint8_t>((x * 7 + y * 3 + frame * 11) ^ (frame * x));
      }
    }
    std::memset(picture.img.plane[1], 128, picture.img.i_stride[1] * kHeight / 2);
    std::memset(picture.img.plane[2], 128, picture.img.i_stride[2] * kHeight / 2);
    picture.i_pts = frame;
    collect(x264_encoder_encode(encoder, &nals, &nal_count, &picture, &encoded));
  }
  while (x264_encoder_delayed_frames(encoder) > 0) {
    collect(x264_encoder_encode(encoder, &nals, &nal_count, nullptr, &encoded));
  }
  x264_picture_clean(&picture);
  x264_encoder_close(encoder);
  return out;
}

bool HasType(const Bytes& avcc, std::uint8_t type) {
  for (ByteView unit : AvccToAnnexB::nalUnits(avcc, 4)) {
    if ((unit[0] & ipc::H264::typeMask) == type) return true;
  }
  return false;
}

// Checks that every unit of `annexb` sits behind 00 00 00 01 with nothing in
// between, that no filler is left, and that each IDR picture is preceded by an
// SPS and a PPS. Returns the number of IDR pictures.
int CheckAnnexBAccessUnit(const Bytes& annexb) {
  const auto ranges = ipc::H264::nalUnits(annexb);
  EXPECT_FALSE(ranges.empty());
  std::size_t expected_begin = 4;
  bool seen_sps = false;
  bool seen_pps = false;
  int idr = 0;
  for (const ipc::H264::NalRange& range : ranges) {
    EXPECT_EQ(range.begin, expected_begin);
    EXPECT_TRUE(std::equal(annexb.begin() + range.begin - 4, annexb.begin() + range.begin,
                           std::begin(ipc::H264::startCode)));
    expected_begin = range.end + 4;
    const std::uint8_t type = annexb[range.begin] & ipc::H264::typeMask;
    EXPECT_NE(type, ipc::H264::fillerData);
    seen_sps = seen_sps || type == ipc::H264::sps;
    seen_pps = seen_pps || type == ipc::H264::pps;
    if (type == ipc::H264::idrSlice) {
      EXPECT_TRUE(seen_sps && seen_pps) << "IDR slice without parameter sets in front";
      ++idr;
    }
  }
  EXPECT_EQ(expected_begin - 4, annexb.size()) << "bytes after the last unit";
  return idr;
}

TEST(AvccToAnnexBTest, ConvertsRealEncoderOutput) {
  struct Case {
    const char* profile;
    bool repeat_headers;
    bool filler;
    std::uint8_t profile_idc;
    bool constrained_baseline;
  };
  const Case cases[] = {
      {"baseline", false, false, 66, true},
      {"baseline", false, true, 66, true},
      {"high", true, false, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.profile << " repeat_headers=" << c.repeat_headers << " filler=" << c.filler);
    const Encoded encoded = EncodeWithX264(c.profile, c.repeat_headers, c.filler, 10);
    ASSERT_EQ(encoded.samples.size(), 10u);
    ASSERT_EQ(encoded.parameter_sets.size(), 2u);

    bool raw_has_filler = false;
    bool raw_idr_lacks_sps = false;
    for (const Bytes& sample : encoded.samples) {
      raw_has_filler = raw_has_filler || HasType(sample, ipc::H264::fillerData);
      raw_idr_lacks_sps = raw_idr_lacks_sps || (HasType(sample, ipc::H264::idrSlice) &&
                                                !HasType(sample, ipc::H264::sps));
    }
    // The fixture has to show what the conversion repairs.
    EXPECT_EQ(raw_has_filler, c.filler);
    EXPECT_EQ(raw_idr_lacks_sps, !c.repeat_headers);

    std::vector<ByteView> sets(encoded.parameter_sets.begin(), encoded.parameter_sets.end());
    int idr_pictures = 0;
    for (const Bytes& sample : encoded.samples) {
      const Bytes annexb = AvccToAnnexB::convert(sample, 4, sets);
      const int idr = CheckAnnexBAccessUnit(annexb);
      EXPECT_EQ(idr > 0, ipc::H264::containsIDR(annexb));
      EXPECT_EQ(idr > 0, HasType(sample, ipc::H264::idrSlice));
      if (idr > 0) {
        ++idr_pictures;
        // The access unit delimiter stays in front of the parameter sets.
        const auto types = ipc::H264::nalTypes(annexb);
        ASSERT_GE(types.size(), 3u);
        EXPECT_THAT(std::vector<std::uint8_t>(types.begin(), types.begin() + 3),
                    ElementsAre(ipc::H264::accessUnitDelimiter, ipc::H264::sps, ipc::H264::pps));
      }
    }
    EXPECT_GE(idr_pictures, 2);

    const auto profile = SequenceParameterSetProfile::from(encoded.sps);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->profileIdc(), c.profile_idc);
    EXPECT_EQ(profile->isConstrainedBaseline(), c.constrained_baseline);
    EXPECT_EQ(profile->levelIdc(), encoded.sps[3]);
  }
}

}  // namespace
}  // namespace trd::agent::shared
