// The daemon's reader and writer of frames over a connected stream: one frame
// at a time, laid out by the shared framing helpers (a 4-byte little-endian
// body length, then one protobuf message). Each call reads or writes exactly
// one frame under the byte limit its caller passes for that direction of that
// channel. The limit is checked before anything is allocated, so a hostile
// header costs no memory. The stream is borrowed: never closed here.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio_cancellation.h"
#include "base/cancellation.h"
#include "base/secret_bytes.h"
#include "daemon/host/interop/failure.h"
#include "daemon/ipc/ipc_errors.h"
#include "ipc/message_framing.h"

namespace trd::daemon::ipc {

struct FrameStream {
  static constexpr size_t kHeaderBytes = trd::ipc::MessageFraming::headerSize;

  // The frame texts.
  static std::string OverLimitText(uint64_t length, int64_t max_length) {
    return "Frame is " + std::to_string(length) + " bytes, over the " + std::to_string(max_length) +
           "-byte limit.";
  }

  // Checks a complete header and answers the body length (1..max_length).
  static uint32_t BodyLength(const uint8_t header[kHeaderBytes], int32_t max_length) {
    uint32_t n = trd::ipc::MessageFraming::ReadLength(header);
    if (n == 0) throw IpcProtocolException("Frame is empty.");
    if (n > static_cast<uint32_t>(max_length))
      throw IpcProtocolException(OverLimitText(n, max_length));
    return n;
  }

  // The whole frame of a message: header and body in one buffer. Raises
  // "Message has nothing set." and "Message is {N} bytes, over the
  // {maxLength}-byte limit.".
  static std::vector<uint8_t> Encode(const google::protobuf::MessageLite& message,
                                     int32_t max_length) {
    if (max_length <= 0) throw host::interop::ArgumentOutOfRangeException("maxLength");
    size_t size = message.ByteSizeLong();
    if (size == 0) throw IpcProtocolException("Message has nothing set.");
    if (size > static_cast<size_t>(max_length)) {
      throw IpcProtocolException("Message is " + std::to_string(size) + " bytes, over the " +
                                 std::to_string(max_length) + "-byte limit.");
    }
    std::vector<uint8_t> frame(size + kHeaderBytes);
    trd::ipc::MessageFraming::WriteLength(static_cast<uint32_t>(size), frame.data());
    if (!message.SerializeToArray(frame.data() + kHeaderBytes, static_cast<int>(size))) {
      throw IpcProtocolException("Message has nothing set.");
    }
    return frame;
  }

  // Parses a body; raises "Frame body is not a valid message." with the parse
  // failure nested.
  template <class T>
  static T Parse(const uint8_t* body, size_t length) {
    T message;
    if (!message.ParseFromArray(body, static_cast<int>(length))) {
      try {
        throw std::runtime_error("The body doesn't parse as " + message.GetTypeName() + ".");
      } catch (...) {
        std::throw_with_nested(IpcProtocolException("Frame body is not a valid message."));
      }
    }
    return message;
  }

  // What becomes of a frame's body once it is parsed: `Wiped` overwrites it with zeros, for
  // frames that may carry secrets.
  enum class Body { Kept, Wiped };

  // Reads the next frame as a T; none when the stream ended cleanly before its
  // first byte. Stream failures and cancellation pass through unchanged.
  template <class T, class Stream>
  static boost::asio::awaitable<std::optional<T>> ReadAsync(Stream& stream, int32_t max_length,
                                                            base::CancellationToken token,
                                                            Body body_after = Body::Kept) {
    if (max_length <= 0) throw host::interop::ArgumentOutOfRangeException("maxLength");
    uint8_t header[kHeaderBytes];
    size_t got = 0;
    while (got < kHeaderBytes) {
      auto [ec, n] = co_await stream.async_read_some(
          boost::asio::buffer(header + got, kHeaderBytes - got),
          base::WithCancellation(token, boost::asio::as_tuple(boost::asio::use_awaitable)));
      got += n;
      if (ec == boost::asio::error::eof) {
        if (got == 0) co_return std::nullopt;
        if (got < kHeaderBytes) throw IpcProtocolException("Stream ended inside a frame header.");
        break;
      }
      if (ec) throw boost::system::system_error(ec);
    }
    uint32_t length = BodyLength(header, max_length);
    std::unique_ptr<uint8_t[]> body(new uint8_t[length]);
    struct WipeOnExit {
      uint8_t* bytes;
      size_t size;
      bool wipe;
      ~WipeOnExit() {
        if (wipe) base::SecureZero(bytes, size);
      }
    } wipe_on_exit{body.get(), length, body_after == Body::Wiped};
    auto [ec, n] = co_await boost::asio::async_read(
        stream, boost::asio::buffer(body.get(), length),
        base::WithCancellation(token, boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (ec == boost::asio::error::eof || (!ec && n < length)) {
      try {
        throw boost::system::system_error(boost::asio::error::eof);
      } catch (...) {
        std::throw_with_nested(IpcProtocolException("Stream ended inside a frame body."));
      }
    }
    if (ec) throw boost::system::system_error(ec);
    co_return Parse<T>(body.get(), length);
  }

  // Writes one frame in one write. Nothing reaches the stream when a check fails.
  template <class Stream>
  // `Wiped` overwrites the encoded frame with zeros once it is written (or the write failed),
  // for messages that carry secrets.
  static boost::asio::awaitable<void> WriteAsync(Stream& stream,
                                                 const google::protobuf::MessageLite& message,
                                                 int32_t max_length, base::CancellationToken token,
                                                 Body frame_after = Body::Kept) {
    std::vector<uint8_t> frame = Encode(message, max_length);
    struct WipeOnExit {
      std::vector<uint8_t>& frame;
      bool wipe;
      ~WipeOnExit() {
        if (wipe) base::SecureZero(frame.data(), frame.size());
      }
    } wipe_on_exit{frame, frame_after == Body::Wiped};
    co_await boost::asio::async_write(stream, boost::asio::buffer(frame),
                                      base::WithCancellation(token));
  }
};

}  // namespace trd::daemon::ipc
