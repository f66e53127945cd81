#include "agent/shared/indicator_status.h"

#include <chrono>
#include <unordered_set>

#include <gtest/gtest.h>

namespace trd::agent::shared {
namespace {

using namespace std::chrono_literals;

const ViewerSession::Instant kStart = ViewerSession::Instant(1'700'000'000'123ms);

TEST(IndicatorStatusTest, NoneIsTheEmptyStatus) {
  EXPECT_EQ(IndicatorStatus::none(), IndicatorStatus({}, CloseBlockHolder::nobody));
  EXPECT_NE(IndicatorStatus::none(), IndicatorStatus({}, CloseBlockHolder::another));
  EXPECT_EQ(&IndicatorStatus::none(), &IndicatorStatus::none());
  EXPECT_TRUE(IndicatorStatus::none().sessions.empty());
}

TEST(IndicatorStatusTest, ComparesSessionsInOrder) {
  const ViewerSession ana("Ana", ViewerAccess::control, kStart, true);
  const ViewerSession bo("Bo", ViewerAccess::view, std::nullopt, false);
  EXPECT_EQ(IndicatorStatus({ana, bo}, CloseBlockHolder::thisSignIn),
            IndicatorStatus({ana, bo}, CloseBlockHolder::thisSignIn));
  EXPECT_NE(IndicatorStatus({ana, bo}, CloseBlockHolder::nobody),
            IndicatorStatus({bo, ana}, CloseBlockHolder::nobody));
  EXPECT_NE(IndicatorStatus({ana}, CloseBlockHolder::nobody),
            IndicatorStatus({ana, bo}, CloseBlockHolder::nobody));
}

TEST(ViewerSessionTest, ComparesEveryField) {
  const ViewerSession base("Zoë", ViewerAccess::view, std::nullopt, true);
  struct Case {
    const char* name;
    ViewerSession other;
    bool equal;
  };
  const Case cases[] = {
      {"same", ViewerSession("Zoë", ViewerAccess::view, std::nullopt, true), true},
      {"canonically equivalent name",
       ViewerSession("Zoe\xCC\x88", ViewerAccess::view, std::nullopt, true), true},
      {"other name", ViewerSession("Zoe", ViewerAccess::view, std::nullopt, true), false},
      {"started on one side only", ViewerSession("Zoë", ViewerAccess::view, kStart, true), false},
      {"other access", ViewerSession("Zoë", ViewerAccess::control, std::nullopt, true), false},
      {"no clipboard", ViewerSession("Zoë", ViewerAccess::view, std::nullopt, false), false},
  };
  for (const Case& c : cases) EXPECT_EQ(base == c.other, c.equal) << c.name;
  EXPECT_EQ(ViewerSession("A", ViewerAccess::view, kStart, false),
            ViewerSession("A", ViewerAccess::view, kStart, false));
  EXPECT_NE(ViewerSession("A", ViewerAccess::view, kStart, false),
            ViewerSession("A", ViewerAccess::view, kStart + 1us, false));
}

TEST(IndicatorOutboundTest, Equality) {
  EXPECT_NE(IndicatorOutbound::clipboardText(""), IndicatorOutbound::stop());
  EXPECT_EQ(IndicatorOutbound::stop(), IndicatorOutbound::stop());
  EXPECT_EQ(IndicatorOutbound::clipboardText("\xC3\xA9"),
            IndicatorOutbound::clipboardText("e\xCC\x81"));
  EXPECT_NE(IndicatorOutbound::clipboardText("a"), IndicatorOutbound::clipboardText("b"));
  // The enumerations serve as set members.
  const std::unordered_set<ViewerAccess> access{ViewerAccess::view, ViewerAccess::control,
                                                ViewerAccess::view};
  const std::unordered_set<CloseBlockHolder> holders{CloseBlockHolder::nobody,
                                                     CloseBlockHolder::another};
  EXPECT_EQ(access.size(), 2u);
  EXPECT_EQ(holders.size(), 2u);
}

}  // namespace
}  // namespace trd::agent::shared
