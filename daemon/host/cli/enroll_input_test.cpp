#include "daemon/host/cli/enroll_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/remote/access_key.h"

namespace trd::daemon::host::cli {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Text(const std::optional<base::SecretBytes>& bytes) {
  return bytes ? std::string(bytes->View()) : std::string("(none)");
}

base::SecretBytes SomeKey() {
  base::SecretBytes key(16);
  for (int i = 0; i < 16; ++i) key.data()[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}
const std::string kKeyText = remote::AccessKey::Format(SomeKey().Span());

std::string Lowered(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A pipe whose other end the test writes; `close` ends the input.
struct PipeInput {
  PipeInput(const std::string& bytes, bool close) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    writer.Reset(fds[1]);
    input = std::make_unique<DescriptorInput>(base::UniqueDescriptor(fds[0]));
    std::thread([fd = fds[1], bytes] { (void)!::write(fd, bytes.data(), bytes.size()); }).join();
    if (close) writer.Reset();
  }
  base::UniqueDescriptor writer;
  std::unique_ptr<DescriptorInput> input;
};

TEST(EnrollInput, TokenParser) {
  struct Case {
    std::string input;
    std::string token;
  };
  const std::string longest(1024, 'T');
  const Case cases[] = {
      {"tok-EN_1\n", "tok-EN_1"},
      {"tok\r\n", "tok"},
      {"\xEF\xBB\xBFtok\n", "tok"},
      {"tok", "tok"},
      {longest, longest},
      {longest + "\r\n", longest},
      {longest + "T", "(none)"},
      {"tok\n\n", "(none)"},  // only one line end is dropped
      {"to k", "(none)"},
      {"tok\tx", "(none)"},
      {"tok\nsecond", "(none)"},
      {"t\xC3\xA9", "(none)"},
      {"", "(none)"},
      {"\n", "(none)"},
      {"\xEF\xBB\xBF", "(none)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(EnrollInput::Read(Bytes(c.input))), c.token) << c.input.size() << " bytes";
  }
}

TEST(EnrollInput, TokenAndKeyParser) {
  struct Case {
    std::string input;
    std::string token;
    bool key;
  };
  const Case cases[] = {
      {"tok\r\n" + kKeyText + "\r\n", "tok", true},
      {"tok\n" + kKeyText, "tok", true},
      {"tok\n" + Lowered(kKeyText), "tok", true},
      {"tok\n", "tok", false},
      {"tok", "tok", false},
      {"tok\nnot a key\n", "tok", false},
      {"to k\n" + kKeyText + "\n", "(none)", false},
      {"tok\n" + kKeyText + "\n" + std::string(1088, 'x'), "(none)", false},
  };
  for (const Case& c : cases) {
    auto [token, key] = EnrollInput::ReadWithKey(Bytes(c.input));
    EXPECT_EQ(Text(token), c.token) << c.input;
    EXPECT_EQ(key.has_value(), c.key) << c.input;
    if (key) {
      EXPECT_EQ(key->View(), SomeKey().View());
    }
  }
}

TEST(EnrollInput, KeyParser) {
  for (const std::string& ok : {kKeyText, kKeyText + "\n", kKeyText + "\r\n", Lowered(kKeyText)}) {
    std::optional<base::SecretBytes> key = EnrollInput::ReadKey(Bytes(ok));
    ASSERT_TRUE(key) << ok;
    EXPECT_EQ(key->View(), SomeKey().View());
  }
  std::string wrong_check = kKeyText;
  wrong_check.back() = wrong_check.back() == '0' ? '1' : '0';
  for (const std::string& bad : {wrong_check, kKeyText + "\n\n", std::string("\xff\xfe"),
                                 std::string(""), kKeyText.substr(0, 30)}) {
    EXPECT_FALSE(EnrollInput::ReadKey(Bytes(bad))) << bad;
  }
}

TEST(EnrollInput, Readers) {
  struct Case {
    const char* name;
    EnrollInputRead (*read)(InputStream&, bool, base::CancellationToken);
    std::string input;
    VerbResult result;
  };
  const VerbResult ok{0, ""};
  const VerbResult no_token{6, std::string(EnrollInput::kNoTokenText)};
  const VerbResult not_a_key{2, std::string(EnrollInput::kNotAKeyText)};
  const Case cases[] = {
      {"token", EnrollInput::ReadToken, "tok\n", ok},
      {"empty token", EnrollInput::ReadToken, "", no_token},
      {"token over the buffer", EnrollInput::ReadToken, std::string(5000, 'T'), no_token},
      {"token that isn't text", EnrollInput::ReadToken, "\x01\x02", no_token},
      {"token and key", EnrollInput::ReadTokenWithKey, "tok\n" + kKeyText + "\n", ok},
      {"token without key",
       EnrollInput::ReadTokenWithKey,
       "tok\n",
       {2, std::string(EnrollInput::kNoKeyAfterTokenText)}},
      {"no token before the key", EnrollInput::ReadTokenWithKey, "\n" + kKeyText, no_token},
      {"key", EnrollInput::ReadKeyOnly, kKeyText + "\r\n", ok},
      {"key of 59 bytes", EnrollInput::ReadKeyOnly, kKeyText + std::string(25, ' '), not_a_key},
      {"key that isn't text", EnrollInput::ReadKeyOnly, "\xC0\xAF", not_a_key},
      {"empty key", EnrollInput::ReadKeyOnly, "", not_a_key},
  };
  for (const Case& c : cases) {
    PipeInput pipe(c.input, /*close=*/true);
    EnrollInputRead read = c.read(*pipe.input, true, {});
    EXPECT_EQ(read.Result, c.result) << c.name;
    EXPECT_EQ(read.Result.Code == 0, read.Token.has_value() || read.Key.has_value()) << c.name;
  }
}

// Standard input that can't be read at all (a directory, a descriptor open only for writing)
// is refused like input that holds nothing.
TEST(EnrollInput, UnreadableInputIsRefused) {
  char tmpl[] = "/tmp/trd-input-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/written";
  const VerbResult no_token{6, std::string(EnrollInput::kNoTokenText)};
  const VerbResult not_a_key{2, std::string(EnrollInput::kNotAKeyText)};
  for (bool directory : {true, false}) {
    auto input = [&] {
      int fd = directory ? ::open(dir.c_str(), O_RDONLY | O_CLOEXEC)
                         : ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      return std::make_unique<DescriptorInput>(base::UniqueDescriptor(fd));
    };
    EXPECT_EQ(EnrollInput::ReadToken(*input(), true, {}).Result, no_token) << directory;
    EXPECT_EQ(EnrollInput::ReadTokenWithKey(*input(), true, {}).Result, no_token) << directory;
    EXPECT_EQ(EnrollInput::ReadKeyOnly(*input(), true, {}).Result, not_a_key) << directory;
  }
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

TEST(EnrollInput, NotRedirectedReadsNothing) {
  PipeInput pipe("tok\n", true);
  EXPECT_EQ(EnrollInput::ReadToken(*pipe.input, false, {}).Result,
            (VerbResult{2,
                        "enroll reads the registration token from standard input: pipe it in, "
                        "as the install script does."}));
  EXPECT_EQ(EnrollInput::ReadTokenWithKey(*pipe.input, false, {}).Result.Code, 2);
  EXPECT_EQ(EnrollInput::ReadKeyOnly(*pipe.input, false, {}).Result,
            (VerbResult{2,
                        "access-key set --access-key-input reads the new access key from "
                        "standard input: pipe it in, as the app that set it does. Without the "
                        "option, the key is shown on the terminal instead."}));
  // The token is still there for a reader that may read it.
  EXPECT_EQ(Text(EnrollInput::ReadToken(*pipe.input, true, {}).Token), "tok");
}

TEST(EnrollInput, InputKeptOpenTimesOut) {
  {
    PipeInput pipe("tok\n", /*close=*/false);
    base::CancellationSource limit(50ms);
    EXPECT_EQ(EnrollInput::ReadToken(*pipe.input, true, limit.Token()).Result,
              (VerbResult{1,
                          "No registration token was read within 2 minutes. Generate a new "
                          "install command in Tovan Network and run it."}));
  }
  PipeInput pipe(kKeyText, /*close=*/false);
  base::CancellationSource limit(50ms);
  EnrollInputRead read = EnrollInput::ReadKeyOnly(*pipe.input, true, limit.Token());
  EXPECT_FALSE(read.Key);
  EXPECT_EQ(read.Result,
            (VerbResult{1,
                        "No access key was read within 30 seconds: close standard input once "
                        "the key is written. Nothing was changed."}));
}

}  // namespace
}  // namespace trd::daemon::host::cli
