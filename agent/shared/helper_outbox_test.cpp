#include "agent/shared/helper_outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace trd::agent::shared {
namespace {

HelperMessage Frame(uint64_t t, size_t size = 4) {
  return HelperMessage::videoFrame(t, false, std::vector<uint8_t>(size, 0));
}
HelperMessage Health(int n) { return HelperMessage::videoFormat(n, n); }  // any control message
HelperMessage Desktop(uint32_t seq) {
  return HelperMessage::desktopChanged(InputDesktop::userSession, seq, false);
}

std::vector<HelperMessage> Drain(HelperOutbox& box, size_t n) {
  std::vector<HelperMessage> out;
  for (size_t i = 0; i < n; ++i) out.push_back(*box.next());
  return out;
}

TEST(HelperOutboxTest, FramesAreRefusedFirstAndLeaveLast) {
  HelperOutbox box;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(box.post(Frame(i)));
  EXPECT_FALSE(box.post(Frame(4)));
  EXPECT_TRUE(box.post(HelperMessage::health({})));
  auto got = Drain(box, 5);
  EXPECT_EQ(got[0], HelperMessage::health({}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i + 1], Frame(i));
}

TEST(HelperOutboxTest, AccessUnitSizeLimit) {
  HelperOutbox box;
  EXPECT_EQ(HelperOutbox::maxAccessUnitBytes, 8'388'585);
  EXPECT_FALSE(box.post(Frame(0, 8'388'586)));
  EXPECT_TRUE(box.post(Frame(0, 8'388'585)));
}

TEST(HelperOutboxTest, OverflowSlotsKeepTheNewestDesktopAndTheStop) {
  HelperOutbox box;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(box.post(Health(i)));
  EXPECT_FALSE(box.post(HelperMessage::health({})));
  EXPECT_TRUE(box.post(Frame(1)));
  EXPECT_TRUE(box.post(Desktop(1)));
  EXPECT_TRUE(box.post(Desktop(2)));  // replaces 1 in the slot
  EXPECT_TRUE(box.post(HelperMessage::userStoppedSharing()));
  auto got = Drain(box, 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i], Health(i));
  // With room again, a new change replaces the held-over one instead of queueing.
  EXPECT_TRUE(box.post(Desktop(3)));
  EXPECT_TRUE(box.post(Health(99)));
  EXPECT_EQ(*box.next(), Health(99));
  EXPECT_EQ(*box.next(), HelperMessage::userStoppedSharing());
  EXPECT_EQ(*box.next(), Desktop(3));
  EXPECT_EQ(*box.next(), Frame(1));
}

TEST(HelperOutboxTest, NextBlocksUntilPostOrClose) {
  HelperOutbox box;
  auto waiting = std::async(std::launch::async, [&] { return box.next(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  box.post(Desktop(5));
  EXPECT_EQ(*waiting.get(), Desktop(5));

  auto closing = std::async(std::launch::async, [&] { return box.next(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  box.close();
  EXPECT_EQ(closing.get(), std::nullopt);
}

TEST(HelperOutboxTest, CloseDiscardsAndRefusesEverything) {
  HelperOutbox box;
  box.post(HelperMessage::health({}));
  box.post(Frame(0));
  box.close();
  EXPECT_EQ(box.next(), std::nullopt);
  for (const auto& m : {HelperMessage::health({}), Desktop(1), HelperMessage::videoFormat(1, 1),
                        Frame(1), HelperMessage::userStoppedSharing()}) {
    EXPECT_FALSE(box.post(m));
  }
}

}  // namespace
}  // namespace trd::agent::shared
