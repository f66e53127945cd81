#include "platform/codesign/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

namespace trd::platform::codesign {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRequirement =
    R"(anchor maker and identifier "com.example.app" and team "TEAM1")";

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "trd-codesign-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CodeSignature, TextIsOneFormOnly) {
  SigningKey key = SigningKey::Generate();
  Folder folder;
  Write(folder / "app", "program bytes");
  CodeSigning::SignPath(folder / "app", key, "com.example.app", "TEAM1");
  std::string text = Read(folder / "app.signature");
  std::optional<CodeSignature> parsed = CodeSignature::Parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->statement.identifier, "com.example.app");
  EXPECT_EQ(parsed->statement.team, "TEAM1");
  EXPECT_EQ(parsed->statement.signer, key.Public());
  EXPECT_EQ(parsed->statement.size, 13u);
  EXPECT_EQ(parsed->Text(), text);

  auto edited = [&](std::string from, std::string to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* why;
    std::string text;
  } bad[] = {
      {"no final line end", text.substr(0, text.size() - 1)},
      {"an extra line", text + "more 1\n"},
      {"another version", edited("code-signature 1", "code-signature 2")},
      {"a number with a leading zero", edited("size 13", "size 013")},
      {"upper-case hex",
       edited("key " + base::LowerHex(key.Public()).substr(0, 2), "key " + std::string(2, 'A'))},
      {"an identifier with a space", edited("com.example.app", "com.example app")},
      {"an empty team", edited("team TEAM1", "team ")},
      {"lines out of order",
       edited("identifier com.example.app\nteam TEAM1", "team TEAM1\nidentifier com.example.app")},
      {"too long", text + std::string(CodeSignature::kMaxBytes, '\n')},
  };
  for (const Case& c : bad) EXPECT_EQ(CodeSignature::Parse(c.text), std::nullopt) << c.why;
}

TEST(CodeRequirement, Clauses) {
  auto r = CodeRequirement::Parse(kRequirement);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->anchor, "maker");
  EXPECT_EQ(r->identifier, "com.example.app");
  EXPECT_EQ(r->team, "TEAM1");
  EXPECT_TRUE(CodeRequirement::Parse("anchor maker"));
  for (std::string_view bad :
       {R"(identifier "com.example.app")", "anchor maker and anchor other", "anchor",
        R"(anchor maker and identifier com.example.app)",
        R"(anchor maker and team "A" and team "B")", "anchor maker or team \"A\"",
        R"(anchor maker and identifier "")", "anchor maker and ", ""}) {
    EXPECT_EQ(CodeRequirement::Parse(bad), std::nullopt) << bad;
  }
}

TEST(CodeSigning, FileChecks) {
  SigningKey maker = SigningKey::Generate();
  SigningKey other = SigningKey::Generate();
  TrustAnchors anchors;
  anchors.keys["maker"] = maker.Public();

  struct Case {
    const char* name;
    std::function<void(const std::string& file)> make;
    CodeCheck expected;
    std::string_view requirement = kRequirement;
  };
  auto signed_by = [](const SigningKey& key, const char* identifier, const char* team) {
    return [&key, identifier, team](const std::string& file) {
      Write(file, "program bytes");
      CodeSigning::SignPath(file, key, identifier, team);
    };
  };
  auto then = [](std::function<void(const std::string&)> first,
                 std::function<void(const std::string&)> second) {
    return [first, second](const std::string& file) {
      first(file);
      second(file);
    };
  };
  auto good = signed_by(maker, "com.example.app", "TEAM1");
  std::vector<Case> cases = {
      {"signed by the maker", good, CodeCheck::Satisfied},
      {"only the anchor asked", good, CodeCheck::Satisfied, "anchor maker"},
      {"no signature", [](const std::string& f) { Write(f, "program bytes"); },
       CodeCheck::NotSigned},
      {"not a signature", then(good, [](const std::string& f) { Write(f + ".signature", "x\n"); }),
       CodeCheck::SignatureMalformed},
      {"statement changed after signing",
       then(good,
            [](const std::string& f) {
              std::string t = Read(f + ".signature");
              t.replace(t.find("team TEAM1"), 10, "team TEAM2");
              Write(f + ".signature", t);
            }),
       CodeCheck::SignatureInvalid, R"(anchor maker and team "TEAM2")"},
      {"signed by another key", signed_by(other, "com.example.app", "TEAM1"),
       CodeCheck::UntrustedSigner},
      {"an anchor nobody has", good, CodeCheck::UntrustedSigner, "anchor nobody"},
      {"another identifier", signed_by(maker, "com.example.other", "TEAM1"),
       CodeCheck::RequirementNotMet},
      {"another team", signed_by(maker, "com.example.app", "TEAM9"), CodeCheck::RequirementNotMet},
      {"a byte changed", then(good, [](const std::string& f) { Write(f, "program bytez"); }),
       CodeCheck::Modified},
      {"bytes added", then(good, [](const std::string& f) { Write(f, "program bytes!"); }),
       CodeCheck::Modified},
      {"a pipe for a signature",
       [](const std::string& f) {
         Write(f, "program bytes");
         ASSERT_EQ(::mkfifo((f + ".signature").c_str(), 0644), 0);
       },
       CodeCheck::Unreadable},
      {"no requirement", good, CodeCheck::BadRequirement, "identifier \"com.example.app\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    std::string file = folder / "app";
    c.make(file);
    EXPECT_EQ(CodeSigning::CheckPath(file, c.requirement, anchors), c.expected);
  }
  // A build without a maker key trusts no signature.
  if (TrustAnchors::Maker().keys.empty()) {
    Folder folder;
    good(folder / "app");
    EXPECT_EQ(CodeSigning::CheckPath(folder / "app", kRequirement, TrustAnchors::Maker()),
              CodeCheck::UntrustedSigner);
  }
  Folder folder;
  EXPECT_EQ(CodeSigning::CheckPath(folder / "missing", kRequirement, anchors),
            CodeCheck::Unreadable);
}

// Runs the tool; answers its exit code and what it printed.
std::pair<int, std::string> Tool(const std::vector<std::string>& args) {
  std::string command = TRD_CODESIGN_TOOL;
  for (const std::string& a : args) command += " '" + a + "'";
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(CodesignTool, KeygenSignVerify) {
  Folder folder;
  std::string key = folder / "maker.pem";
  auto [made, public_key] = Tool({"keygen", key});
  ASSERT_EQ(made, 0) << public_key;
  public_key.pop_back();
  EXPECT_TRUE(ParsePublicKey(public_key));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Tool({"keygen", key}).first, 1) << "never over a key that is there";
  EXPECT_EQ(Tool({"public", key}).second, public_key + "\n");

  Write(folder / "app", "program bytes");
  EXPECT_EQ(Tool({"sign", "--key", key, "--identifier", "com.example.app", "--team", "TEAM1",
                  folder / "app"})
                .first,
            0);
  std::string requirement(kRequirement);
  EXPECT_EQ(Tool({"verify", "--anchor", public_key, "--requirement", requirement, folder / "app"}),
            std::make_pair(0, folder / "app" + ": Satisfied\n"));
  Write(folder / "app", "program bytez");
  EXPECT_EQ(Tool({"verify", "--anchor", public_key, "--requirement", requirement, folder / "app"}),
            std::make_pair(1, folder / "app" + ": Modified\n"));

  EXPECT_EQ(
      Tool({"sign", "--key", key, "--identifier", "bad id", "--team", "T", folder / "app"}).first,
      2);
  EXPECT_EQ(Tool({"sign", "--key", key, folder / "app"}).first, 2);
  EXPECT_EQ(Tool({"verify", "--anchor", "00", "--requirement", requirement, folder / "app"}).first,
            2);
}

}  // namespace
}  // namespace trd::platform::codesign
