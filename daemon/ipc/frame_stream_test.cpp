#include "daemon/ipc/frame_stream.h"

#include <gtest/gtest.h>

#include "Ipc/local_ipc.pb.h"
#include "daemon/ipc/testing/run_async.h"

namespace trd::daemon::ipc {
namespace {

namespace pb = ::tovanremotedesktop::ipc::v1;
using testing::Frame;
using testing::RunAsync;
using testing::SocketPair;

// What reading one frame from these bytes gives: the message's debug text, "none", or the failure
// text.
std::string ReadOne(const std::string& bytes, int32_t limit) {
  boost::asio::io_context io;
  SocketPair pair(io);
  pair.PeerWrite(bytes);
  try {
    auto m = RunAsync(io, FrameStream::ReadAsync<pb::HelperToService>(pair.daemon, limit, {}));
    return m ? "message " + m->ShortDebugString() : "none";
  } catch (const IpcProtocolException& e) {
    return e.what();
  }
}

TEST(FrameStream, ReadCases) {
  pb::HelperToService health;
  health.mutable_health()->add_faults(pb::HELPER_FAULT_CAPTURE_UNAVAILABLE);
  const std::string body = health.SerializeAsString();
  std::string body64(64, '\0');
  {
    pb::HelperToService big;
    big.mutable_video_frame()->set_access_unit(std::string(60, 'x'));
    body64 = big.SerializeAsString();
    ASSERT_EQ(body64.size(), 64u);
  }
  struct Case {
    std::string bytes;
    int32_t limit;
    std::string want;
  } cases[] = {
      {"", 64, "none"},
      {Frame(body), 64, "message health { faults: HELPER_FAULT_CAPTURE_UNAVAILABLE }"},
      {std::string("\x05\x00", 2), 64, "Stream ended inside a frame header."},
      {std::string("\x00\x00\x00\x00", 4), 64, "Frame is empty."},
      {Frame(body64), 64, "message video_frame { access_unit: \"" + std::string(60, 'x') + "\" }"},
      {std::string("\x41\x00\x00\x00", 4) + std::string(65, 'a'), 64,
       "Frame is 65 bytes, over the 64-byte limit."},
      {"\xFF\xFF\xFF\xFF", 8388608, "Frame is 4294967295 bytes, over the 8388608-byte limit."},
      {"\xFF\xFF\xFF\xFF", 65536, "Frame is 4294967295 bytes, over the 65536-byte limit."},
      {std::string("\x00\x00\x00\x80", 4), 65536,
       "Frame is 2147483648 bytes, over the 65536-byte limit."},
      {std::string("\x0A\x00\x00\x00", 4) + "abcdef", 64, "Stream ended inside a frame body."},
      {Frame("\xFF\xFF\xFF"), 64, "Frame body is not a valid message."},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadOne(c.bytes, c.limit), c.want) << c.want;
}

TEST(FrameStream, BodyEndCarriesTheEndOfStreamAsCause) {
  boost::asio::io_context io;
  SocketPair pair(io);
  pair.PeerWrite(std::string("\x0A\x00\x00\x00", 4) + "abc");
  try {
    RunAsync(io, FrameStream::ReadAsync<pb::HelperToService>(pair.daemon, 64, {}));
    FAIL();
  } catch (const IpcProtocolException& e) {
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const boost::system::system_error& cause) {
      EXPECT_EQ(cause.code(), boost::asio::error::eof);
    }
  }
}

TEST(FrameStream, AFrameThenCleanEnd) {
  boost::asio::io_context io;
  SocketPair pair(io);
  pb::HelperToService m;
  m.mutable_user_stopped_sharing();
  pair.PeerWrite(testing::FrameOf(m));
  auto first = RunAsync(io, FrameStream::ReadAsync<pb::HelperToService>(pair.daemon, 64, {}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_user_stopped_sharing());
  EXPECT_FALSE(RunAsync(io, FrameStream::ReadAsync<pb::HelperToService>(pair.daemon, 64, {})));
}

TEST(FrameStream, WriteIsHeaderThenBodyInOneFrame) {
  boost::asio::io_context io;
  SocketPair pair(io);
  pb::ServiceToHelper m;
  m.mutable_welcome()->set_protocol_version(1);
  RunAsync(io, FrameStream::WriteAsync(pair.daemon, m, 65536, {}));
  // A frame wiped after its write goes out whole all the same.
  RunAsync(io, FrameStream::WriteAsync(pair.daemon, m, 65536, {}, FrameStream::Body::Wiped));
  pair.daemon.shutdown(boost::asio::socket_base::shutdown_send);
  EXPECT_EQ(pair.PeerReadAll(), Frame(m.SerializeAsString()) + Frame(m.SerializeAsString()));
}

TEST(FrameStream, WriteRefusalsWriteNothing) {
  boost::asio::io_context io;
  SocketPair pair(io);
  pb::ServiceToIndicator big;
  big.mutable_support_file_part()->set_data(std::string(2097153 - 8, 'z'));
  ASSERT_EQ(big.ByteSizeLong(), 2097153u);
  auto write = [&](const google::protobuf::MessageLite& m, int32_t cap) -> std::string {
    try {
      RunAsync(io, FrameStream::WriteAsync(pair.daemon, m, cap, {}));
      return "written";
    } catch (const IpcProtocolException& e) {
      return e.what();
    }
  };
  EXPECT_EQ(write(big, 2097152), "Message is 2097153 bytes, over the 2097152-byte limit.");
  EXPECT_EQ(write(pb::ServiceToHelper(), 65536), "Message has nothing set.");
  EXPECT_THROW(write(big, 0), host::interop::ArgumentException);
  pair.daemon.shutdown(boost::asio::socket_base::shutdown_send);
  EXPECT_EQ(pair.PeerReadAll(), "");
}

TEST(FrameStream, CancellationPassesThrough) {
  boost::asio::io_context io;
  SocketPair pair(io);
  base::CancellationSource source(std::chrono::milliseconds(50));
  try {
    RunAsync(io, FrameStream::ReadAsync<pb::HelperToService>(pair.daemon, 64, source.Token()));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::IsCancellation(e)) << e.what();
  }
}

}  // namespace
}  // namespace trd::daemon::ipc
