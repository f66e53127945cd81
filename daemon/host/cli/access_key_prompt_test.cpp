#include "daemon/host/cli/access_key_prompt.h"

#include <gtest/gtest.h>

#include "daemon/host/cli/testing/scripted_terminal.h"
#include "daemon/remote/access_key.h"

namespace trd::daemon::host::cli {
namespace {

using testing::ScriptedTerminal;

// A fixed key, so the test knows what the person would read off the screen.
base::SecretBytes FixedKey() {
  base::SecretBytes key(16);
  for (int i = 0; i < 16; ++i) key.data()[i] = static_cast<uint8_t>(i * 17 + 3);
  return key;
}
const std::string kShown = remote::AccessKey::Format(FixedKey().Span());

std::string Lowered(std::string text, bool keep_dashes) {
  std::string out;
  for (char c : text) {
    if (c == '-' && !keep_dashes) continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

size_t Count(const std::string& screen, const std::string& part) {
  size_t n = 0;
  for (size_t at = screen.find(part); at != std::string::npos; at = screen.find(part, at + 1)) ++n;
  return n;
}

TEST(AccessKeyPrompt, ShowsTheKeyOnceAndAcceptsItTypedBackInAnyForm) {
  const std::string forms[] = {kShown, Lowered(kShown, false), Lowered(kShown, true),
                               "  " + kShown + "  "};
  for (const std::string& typed : forms) {
    ScriptedTerminal terminal;
    terminal.lines = {typed};
    std::optional<base::SecretBytes> key = AccessKeyPrompt::Show(terminal, 0, {}, FixedKey);
    ASSERT_TRUE(key) << typed;
    EXPECT_EQ(key->View(), FixedKey().View());
    EXPECT_EQ(terminal.Screen(),
              "\n    " + kShown +
                  "\n\nSave it now, in a password manager for example.\n\n"
                  "Type the access key again to confirm you saved it (it isn't shown as you "
                  "type): <secret>\n<clear>The access key is confirmed and cleared from the "
                  "screen. If scrolling up still shows it, close this window.\n");
  }
}

TEST(AccessKeyPrompt, WrongKeysAreRetriedThreeTimes) {
  base::SecretBytes other(16);
  ScriptedTerminal terminal;
  terminal.lines = {"not a key", remote::AccessKey::Format(other.Span()), "ZZZZ"};
  EXPECT_FALSE(AccessKeyPrompt::Show(terminal, 0, {}, FixedKey));
  std::string screen = terminal.Screen();
  EXPECT_EQ(terminal.secrets_read, 3);
  EXPECT_EQ(Count(screen, "That isn't an access key: check it and type it again.\n"), 2u);
  EXPECT_EQ(Count(screen, "That isn't the access key above: check it and type it again.\n"), 1u);
  // Cleared without a message.
  EXPECT_EQ(screen.substr(screen.size() - 7), "<clear>");

  // A key that isn't confirmed after a mistake is still accepted on a later try.
  ScriptedTerminal again;
  again.lines = {"nope", kShown};
  EXPECT_TRUE(AccessKeyPrompt::Show(again, 0, {}, FixedKey));
}

TEST(AccessKeyPrompt, AnEmptyEntryEndsAtOnce) {
  for (std::optional<std::string> entry :
       {std::optional<std::string>(""), std::optional<std::string>(" \t"),
        std::optional<std::string>()}) {
    ScriptedTerminal terminal;
    terminal.lines = {entry, kShown};
    EXPECT_FALSE(AccessKeyPrompt::Show(terminal, 0, {}, FixedKey));
    EXPECT_EQ(terminal.secrets_read, 1);
    EXPECT_NE(terminal.Screen().find("No access key was entered.\n<clear>"), std::string::npos);
  }
}

TEST(AccessKeyPrompt, ConnectedSessionsAreWarnedFirst) {
  ScriptedTerminal ended;
  int made = 0;
  EXPECT_FALSE(AccessKeyPrompt::Show(ended, 2, {}, [&] {
    ++made;
    return FixedKey();
  }));
  EXPECT_EQ(made, 0);
  EXPECT_EQ(ended.Screen(),
            "A remote session is connected: whoever is viewing it sees this screen, and will see "
            "the access key. New sessions wait until it is off the screen.\nPress Enter to show "
            "it anyway: ");

  ScriptedTerminal anyway;
  anyway.lines = {"", kShown};
  EXPECT_TRUE(AccessKeyPrompt::Show(anyway, 1, {}, FixedKey));
}

TEST(AccessKeyPrompt, AHoldLostBeforeTheKeyIsShownShowsNoKey) {
  base::CancellationSource lost;
  lost.Cancel();
  ScriptedTerminal terminal;
  terminal.lines = {""};
  EXPECT_FALSE(AccessKeyPrompt::Show(terminal, 1, lost.Token(), FixedKey));
  EXPECT_EQ(terminal.Screen().find(kShown), std::string::npos);
  EXPECT_NE(terminal.Screen().find(std::string(AccessKeyPrompt::kTooLongText) + "\n"),
            std::string::npos);
}

TEST(AccessKeyPrompt, AHoldLostWhileTypingClearsOnceAndRejectsTheKey) {
  for (bool clear_works : {true, false}) {
    base::CancellationSource lost;
    ScriptedTerminal terminal;
    terminal.clear_works = clear_works;
    terminal.lines = {kShown};
    terminal.before_secret = [&] { lost.Cancel(); };
    EXPECT_FALSE(AccessKeyPrompt::Show(terminal, 0, lost.Token(), FixedKey));
    std::string screen = terminal.Screen();
    EXPECT_EQ(Count(screen, "<clear>"), 1u) << screen;
    std::string after = std::string("<clear>") + std::string(AccessKeyPrompt::kTooLongText) + "\n";
    if (!clear_works) after += std::string(AccessKeyPrompt::kCantClearText) + "\n";
    EXPECT_NE(screen.find(after), std::string::npos) << screen;
  }
}

TEST(AccessKeyPrompt, ClearingThatFailsIsSaid) {
  ScriptedTerminal confirmed;
  confirmed.clear_works = false;
  confirmed.lines = {kShown};
  EXPECT_TRUE(AccessKeyPrompt::Show(confirmed, 0, {}, FixedKey));
  EXPECT_NE(confirmed.Screen().find("<clear>The access key is confirmed. It can't be cleared from "
                                    "this window: clear or close it.\n"),
            std::string::npos);

  ScriptedTerminal not_confirmed;
  not_confirmed.clear_works = false;
  EXPECT_FALSE(AccessKeyPrompt::Show(not_confirmed, 0, {}, FixedKey));
  EXPECT_NE(not_confirmed.Screen().find(
                "<clear>It can't be cleared from this window: clear or close it.\n"),
            std::string::npos);
}

TEST(AccessKeyPrompt, Dialogues) {
  ScriptedTerminal intro;
  intro.lines = {""};
  EXPECT_TRUE(AccessKeyPrompt::Introduce(intro));
  EXPECT_EQ(intro.Screen(),
            "\nThis computer gets an access key, which Brackwater asks for to connect to it. It's "
            "shown only once: this computer doesn't keep it.\nStop sharing or recording the "
            "screen before you show it.\nPress Enter to show the access key: <>\n");
  ScriptedTerminal closed;
  EXPECT_FALSE(AccessKeyPrompt::Introduce(closed));

  ScriptedTerminal removal;
  removal.lines = {" YES "};
  EXPECT_TRUE(AccessKeyPrompt::ConfirmRemoval(removal, true));
  EXPECT_EQ(removal.Screen().find("A remote session is connected. Removing the key ends it"), 0u);
  ScriptedTerminal quiet;
  EXPECT_FALSE(AccessKeyPrompt::ConfirmRemoval(quiet, false));
  EXPECT_EQ(quiet.Screen(),
            "If Brackwater expects an access key for this computer, it won't connect until a new "
            "one is set here (access-key set).\nRemove this computer's access key? Sessions will "
            "no longer have to prove it. Type yes to remove it: ");

  ScriptedTerminal enroll;
  enroll.lines = {"yes"};
  EXPECT_TRUE(AccessKeyPrompt::ConfirmRemovalAtEnrollment(enroll, "0123456789abcdef"));
  EXPECT_EQ(enroll.Screen(),
            "\nThis computer has an access key (ID 0123456789abcdef), and this install command "
            "doesn't use one.\nKept, every remote session still has to prove it. Removed, "
            "sessions prove none, and the computer can be reached without a key.\nType yes to "
            "remove the access key, or press Enter to keep it: <yes>\n");
}

TEST(AccessKeyPrompt, IsYes) {
  for (const char* yes : {"yes", "YES", "Yes", "  yes\t"}) EXPECT_TRUE(AccessKeyPrompt::IsYes(yes));
  for (const char* no : {"y", "", "yes please", "yess", "no"}) {
    EXPECT_FALSE(AccessKeyPrompt::IsYes(no)) << no;
  }
  EXPECT_FALSE(AccessKeyPrompt::IsYes(std::nullopt));
}

TEST(AccessKeyPrompt, DescribesTheDaemonsAnswers) {
  struct Case {
    int outcome;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {1, 0,
       "The access key is set (ID 0011223344556677): every remote session to this computer must "
       "prove it."},
      {2, 0, "The access key is removed: remote sessions to this computer no longer prove one."},
      {3, 1,
       "This computer isn't enrolled: generate an install command in Tovan Network and run it "
       "first."},
      {4, 1,
       "The access key wasn't changed: it couldn't be saved. Restart the computer, then try "
       "again."},
      {5, 1,
       "The running Tovan Remote Desktop keeps no access key: it is older than this command. "
       "Restart the computer, then try again."},
      {6, 6,
       "The access key wasn't set: this computer is protected already, by a key it has or one "
       "removed at the computer, and that stays. To set a new one, set a new password in Tovan "
       "Endpoint."},
      {0, 1,
       "Tovan Remote Desktop gave an answer this version doesn't know. Run status to see whether "
       "the key changed."},
      {99, 1,
       "Tovan Remote Desktop gave an answer this version doesn't know. Run status to see whether "
       "the key changed."},
  };
  for (const Case& c : cases) {
    pb::AccessKeyResponse response;
    response.set_outcome(static_cast<pb::AccessKeyOutcome>(c.outcome));
    response.set_key_id("0011223344556677");
    EXPECT_EQ(AccessKeyPrompt::Describe(response), (VerbResult{c.code, c.text})) << c.outcome;
  }
  EXPECT_EQ(AccessKeyPrompt::Describe(std::nullopt),
            (VerbResult{1,
                        "Tovan Remote Desktop didn't answer the access key request. Run status "
                        "to see whether the key changed."}));
}

}  // namespace
}  // namespace trd::daemon::host::cli
