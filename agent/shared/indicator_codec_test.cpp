#include "agent/shared/indicator_codec.h"

#include <gtest/gtest.h>

#include "Ipc/local_ipc.pb.h"

namespace trd::agent::shared {
namespace {

namespace pb = tovanremotedesktop::ipc::v1;
using Bytes = std::vector<uint8_t>;

Bytes Wire(const pb::ServiceToIndicator& m) {
  const std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

CodecViolation Refusal(const Bytes& body) {
  try {
    IndicatorCodec::decode(body);
  } catch (const CodecViolation& v) {
    return v;
  }
  ADD_FAILURE() << "accepted";
  return CodecViolation::notAMessage();
}

TEST(IndicatorCodecTest, OutboundMessages) {
  EXPECT_EQ(IndicatorCodec::hello(), (Bytes{0x0A, 0x02, 0x08, 0x01}));
  EXPECT_EQ(IndicatorCodec::encode(IndicatorOutbound::stop()), (Bytes{0x12, 0x00}));
  EXPECT_EQ(IndicatorCodec::encode(IndicatorOutbound::clipboardText("hi")),
            (Bytes{0x1A, 0x04, 0x0A, 0x02, 'h', 'i'}));
}

TEST(IndicatorCodecTest, StatusMapping) {
  pb::ServiceToIndicator m;
  auto* status = m.mutable_status();
  auto* a = status->add_sessions();
  a->set_viewer_display_name("Ana");
  a->set_access(pb::SESSION_ACCESS_CONTROL);
  a->mutable_started_at()->set_seconds(1'700'000'000);
  a->mutable_started_at()->set_nanos(5);
  a->set_clipboard(true);
  a->set_viewer_address("10.0.0.1");
  auto* b = status->add_sessions();
  b->set_viewer_display_name("Bo");
  b->set_access(static_cast<pb::SessionAccess>(9));  // undefined: view
  status->set_close_block(pb::CLOSE_BLOCK_HOLDER_OTHER);
  status->set_access_key_protected(true);

  const IndicatorInbound in = IndicatorCodec::decode(Wire(m));
  const auto* got = std::get_if<IndicatorStatus>(&in.value);
  ASSERT_NE(got, nullptr);
  using namespace std::chrono;
  const ViewerSession::Instant started = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(1'700'000'000) + nanoseconds(5)));
  EXPECT_EQ(*got, IndicatorStatus({ViewerSession("Ana", ViewerAccess::control, started, true),
                                   ViewerSession("Bo", ViewerAccess::view, std::nullopt, false)},
                                  CloseBlockHolder::another));

  status->set_close_block(static_cast<pb::CloseBlockHolder>(7));
  const auto undefined = IndicatorCodec::decode(Wire(m));
  EXPECT_EQ(std::get<IndicatorStatus>(undefined.value).closeBlock, CloseBlockHolder::nobody);
}

TEST(IndicatorCodecTest, StartTimeRange) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    bool accepted;
  } cases[] = {
      {0, -1, false},
      {0, 1'000'000'000, false},
      {0, 999'999'999, true},
      {-62'135'596'800, 0, true},
      {-62'135'596'801, 0, false},
      {253'402'300'799, 0, true},
      {253'402'300'800, 0, false},
  };
  for (const Case& c : cases) {
    pb::ServiceToIndicator m;
    m.mutable_status()->add_sessions();  // a whole status fails with one bad session
    auto* t = m.mutable_status()->add_sessions()->mutable_started_at();
    t->set_seconds(c.seconds);
    t->set_nanos(c.nanos);
    if (c.accepted) {
      EXPECT_NO_THROW(IndicatorCodec::decode(Wire(m))) << c.seconds << " " << c.nanos;
    } else {
      EXPECT_EQ(Refusal(Wire(m)), CodecViolation::outOfRange("ViewerSession.started_at"))
          << c.seconds << " " << c.nanos;
    }
  }
}

TEST(IndicatorCodecTest, OtherInboundMessages) {
  pb::ServiceToIndicator m;
  m.mutable_welcome()->set_protocol_version(1);
  EXPECT_EQ(IndicatorCodec::decode(Wire(m)), IndicatorInbound{IndicatorWelcome{1}});
  m.Clear();
  m.mutable_uninstall_result();
  EXPECT_EQ(IndicatorCodec::decode(Wire(m)), IndicatorInbound{IndicatorIgnored{}});
  m.Clear();
  m.mutable_support_file_part();
  EXPECT_EQ(IndicatorCodec::decode(Wire(m)), IndicatorInbound{IndicatorIgnored{}});
  m.Clear();
  m.mutable_clipboard_text()->set_text(std::string(1'048'576, 'a'));
  EXPECT_EQ(IndicatorCodec::decode(Wire(m)),
            IndicatorInbound{IndicatorClipboardText{std::string(1'048'576, 'a')}});
  m.mutable_clipboard_text()->set_text(std::string(1'048'577, 'a'));
  EXPECT_EQ(Refusal(Wire(m)), CodecViolation::outOfRange("ClipboardText.text"));
  EXPECT_EQ(Refusal({}), CodecViolation::emptyEnvelope());
  EXPECT_EQ(Refusal({0x1A, 0x04, 0x0A, 0x02, 0xFF, 0xFE}), CodecViolation::notAMessage());
}

}  // namespace
}  // namespace trd::agent::shared
