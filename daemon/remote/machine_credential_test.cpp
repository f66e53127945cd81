#include "daemon/remote/machine_credential.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/host/interop/failure.h"
#include "platform/keychain/keychain.h"

namespace trd::daemon::remote {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

MachineCredential Sample(bool with_key) {
  MachineCredential c;
  c.DeviceId = "aa:bb:cc:dd:ee:01";
  c.HostId = "host-1";
  c.Token = std::make_shared<const BearerCredential>("bearer-token-1");
  c.IssuedAt = RemoteContract::TryTime("2026-01-02T03:04:05.1234567+02:00");
  c.Relay = boost::urls::url("wss://relay.example.com/v1/agent/connect");
  IceServer s;
  s.Urls = {"stun:stun.example.com:3478", "turn:turn.example.com"};
  s.Username = "user";
  s.Credential = base::SecretText("pass\"word");
  c.IceServers.push_back(s);
  c.Backend = boost::urls::url("https://api.example.com/");
  if (with_key) c.AccessKey = AccessKey::Derive(std::vector<uint8_t>(16, 7), c.DeviceId);
  return c;
}

std::string Document(const MachineCredential& c) {
  std::vector<uint8_t> buffer(MachineCredentialFormat::kMaxDocument, 0xEE);
  base::SecretBytes doc = MachineCredentialFormat::Write(&c, buffer);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
  return std::string(doc.View());
}

std::optional<MachineCredential> Read(const std::string& document) {
  return MachineCredentialFormat::Read(Bytes(document));
}

TEST(MachineCredentialFormat, WritesVersionsTwoAndThree) {
  const MachineCredential keyed = Sample(true);
  const std::string v3 = Document(keyed);
  EXPECT_EQ(v3.substr(0, 12), "{\"version\":3");
  EXPECT_NE(v3.find(R"("accessKey":{"keyId":")"), std::string::npos);
  EXPECT_NE(v3.find(R"(,"accessKeyProtected":true})"), std::string::npos);
  EXPECT_NE(v3.find(R"("issuedAt":"2026-01-02T03:04:05.1234567+02:00")"), std::string::npos);
  EXPECT_NE(v3.find(R"("credential":"pass\"word")"), std::string::npos);
  auto back = Read(v3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AccessKey, keyed.AccessKey);
  EXPECT_TRUE(back->IsProtected());
  EXPECT_EQ(back->Token->Token(), "bearer-token-1");
  EXPECT_EQ(back->IceServers[0].Credential->View(), "pass\"word");
  EXPECT_EQ(back->IssuedAt, keyed.IssuedAt);
  EXPECT_TRUE(back->IsFor(boost::urls::url("HTTPS://API.example.com:443/")));
  EXPECT_FALSE(back->IsFor(boost::urls::url("https://api.example.com:8443/")));
  EXPECT_FALSE(back->IsFor(std::nullopt));
  EXPECT_EQ(LogText(*back),
            "MachineCredential { IssuedAt = 2026-01-02T03:04:05.1234567+02:00, Relay = "
            "relay.example.com, IceServers = 1, Backend = api.example.com, AccessKey = " +
                keyed.AccessKey->KeyIdHex() + " }");

  // The key removed without ending the protection: version 2, still protected.
  MachineCredential removed = keyed;
  removed.AccessKey.reset();
  removed.AccessKeyProtected = true;
  const std::string v2 = Document(removed);
  EXPECT_EQ(v2.substr(0, 12), "{\"version\":2");
  EXPECT_EQ(v2.find("accessKey\""), std::string::npos);
  EXPECT_NE(v2.find(R"("accessKeyProtected":true})"), std::string::npos);
  EXPECT_TRUE(Read(v2)->IsProtected());
  MachineCredential plain = Sample(false);
  const std::string unprotected = Document(plain);
  EXPECT_EQ(unprotected.find("accessKeyProtected"), std::string::npos);
  EXPECT_FALSE(Read(unprotected)->IsProtected());
}

TEST(MachineCredentialFormat, WriteRefusesWhatWouldNotReadBack) {
  MachineCredential bad = Sample(false);
  bad.Token = std::make_shared<const BearerCredential>("has space");
  std::vector<uint8_t> buffer(4096, 0xEE);
  try {
    MachineCredentialFormat::Write(&bad, buffer);
    FAIL();
  } catch (const host::interop::ArgumentException& e) {
    EXPECT_STREQ(e.what(), "Not a credential this format can keep: it wouldn't read back.");
    EXPECT_EQ(e.ParamName(), "credential");
  }
  std::vector<uint8_t> small(64, 0xEE);
  try {
    MachineCredentialFormat::Write(&bad, small);
    FAIL();
  } catch (const host::interop::ArgumentException& e) {
    EXPECT_STREQ(e.what(), "Not a credential this format can keep: it is too long.");
  }
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0; }));
}

// The members of a readable version 2 document, with one of them changed.
std::string V2(const std::string& replace_from = "", const std::string& replace_to = "") {
  std::string doc =
      R"({"version":2,"deviceId":"aa:bb:cc:dd:ee:01","hostId":"h","siteId":"s","token":"t0k",)"
      R"("issuedAt":"2026-01-02T03:04:05Z","relayUrl":"wss://relay.example.com/x",)"
      R"("iceServers":[{"urls":["stun:a"],"username":"u","credential":"c"}],)"
      R"("backend":"https://api.example.com/"})";
  if (!replace_from.empty()) {
    const auto at = doc.find(replace_from);
    EXPECT_NE(at, std::string::npos) << replace_from;
    doc.replace(at, replace_from.size(), replace_to);
  }
  return doc;
}

TEST(MachineCredentialFormat, ReadRules) {
  const std::string key =
      R"("accessKey":{"keyId":"AQIDBAUGBwg=","macKey":")" + std::string(43, 'A') + R"(="})";
  struct Case {
    std::string what;
    std::string document;
    bool reads;
  };
  const Case cases[] = {
      {"version 2", V2(), true},
      {"version 1 without backend",
       V2(R"("version":2)", R"("version":1)").replace(V2().find(R"(,"backend")"), 37, ""), true},
      {"version 1 with backend", V2(R"("version":2)", R"("version":1)"), false},
      {"version 3 with key",
       V2(R"("version":2)", R"("version":3)").replace(V2().size() - 1, 1, "," + key + "}"), true},
      {"version 3 without key", V2(R"("version":2)", R"("version":3)"), false},
      {"version 2 with key", V2().replace(V2().size() - 1, 1, "," + key + "}"), false},
      {"version 4", V2(R"("version":2)", R"("version":4)"), false},
      {"version 2.0", V2(R"("version":2)", R"("version":2.0)"), false},
      {"version as text", V2(R"("version":2)", R"("version":"2")"), false},
      {"no backend", V2(R"(,"backend":"https://api.example.com/")", ""), false},
      {"backend path", V2("api.example.com/", "api.example.com/v1/"), false},
      {"backend upper case", V2("api.example.com", "API.example.com"), false},
      {"backend port 443", V2("api.example.com/", "api.example.com:443/"), false},
      {"backend plain loopback", V2("https://api.example.com/", "http://127.0.0.1:8080/"), true},
      {"backend plain", V2("https://api.example.com/", "http://api.example.com/"), false},
      {"backend query", V2("api.example.com/", "api.example.com/?a"), false},
      {"device id", V2("aa:bb:cc:dd:ee:01", "AA:BB:CC:DD:EE:01"), false},
      {"host id", V2(R"("hostId":"h")", R"("hostId":"h h")"), false},
      {"site id kind", V2(R"("siteId":"s")", R"("siteId":5)"), false},
      {"token", V2(R"("token":"t0k")", R"("token":"")"), false},
      {"issuedAt", V2("03:04:05Z", "03:04:05"), false},
      {"relay", V2("wss://relay", "ws://relay"), false},
      {"relay query", V2("/x\"", "/x?q\""), false},
      {"no ice servers",
       V2(R"("iceServers":[{"urls":["stun:a"],"username":"u","credential":"c"}],)", ""), false},
      {"bad ice url", V2("stun:a", "http:a"), false},
      {"ice username kind", V2(R"("username":"u")", R"("username":null)"), false},
      {"accessKeyProtected yes",
       V2().replace(V2().size() - 1, 1, R"(,"accessKeyProtected":"yes"})"), false},
      {"accessKeyProtected false",
       V2().replace(V2().size() - 1, 1, R"(,"accessKeyProtected":false})"), true},
      {"repeated member", V2().replace(V2().size() - 1, 1, R"(,"token":"x"})"), false},
      {"unknown member", V2().replace(V2().size() - 1, 1, R"(,"later":{"a":[1]}})"), true},
      {"not json", "{", false},
      {"empty", "", false},
      {"too deep", V2().replace(V2().size() - 1, 1, R"(,"x":[[[[[[[[1]]]]]]]]})"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.document).has_value(), c.reads) << c.what;
  auto v1 = Read(cases[1].document);
  ASSERT_TRUE(v1);
  EXPECT_FALSE(v1->Backend.has_value());
  auto v3 = Read(cases[3].document);
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->AccessKey->DeviceId, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(v3->AccessKey->KeyIdHex(), "0102030405060708");
  EXPECT_FALSE(Read(std::string(MachineCredentialFormat::kMaxDocument + 1, ' ')).has_value());
  const std::string bad_keys[] = {
      R"("keyId":"AQIDBAUGBwg","macKey")",   // no padding
      R"("keyId":"AQIDBAUGBw==","macKey")",  // 7 bytes
      R"("keyId":"AQIDBAUGBwg_","macKey")",  // the URL alphabet
  };
  for (const std::string& k : bad_keys) {
    std::string doc = cases[3].document;
    doc.replace(doc.find(R"("keyId":"AQIDBAUGBwg=","macKey")"), 31, k);
    EXPECT_FALSE(Read(doc).has_value()) << k;
  }
}

class MachineCredentialKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trd-credential-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    path_ = root_ + "/System.keychain";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::unique_ptr<platform::keychain::Keychain> Raw() {
    std::unique_ptr<platform::keychain::Keychain> k;
    EXPECT_EQ(platform::keychain::Keychain::Open(path_, k, "daemon"),
              platform::keychain::KeychainStatus::Success);
    return k;
  }
  std::string Failure(auto call, bool* damaged = nullptr) {
    try {
      call();
    } catch (const MachineCredentialStoreException& e) {
      if (damaged) *damaged = e.Damaged();
      return e.what();
    }
    return "";
  }
  const platform::keychain::ItemQuery item_{MachineCredentialKeychain::kService,
                                            MachineCredentialKeychain::kAccount};
  std::string root_, path_;
};

TEST_F(MachineCredentialKeychainTest, KeepsReadsAndDeletes) {
  MachineCredentialKeychain store(path_, "daemon");
  EXPECT_FALSE(store.Read().has_value());
  store.Delete();
  store.Write(Sample(true));
  auto read = store.Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->AccessKey, Sample(true).AccessKey);
  store.Write(Sample(false));
  EXPECT_FALSE(store.Read()->AccessKey.has_value());
  store.Delete();
  EXPECT_FALSE(store.Read().has_value());
  EXPECT_THROW(MachineCredentialKeychain(""), host::interop::ArgumentException);
}

TEST_F(MachineCredentialKeychainTest, FailuresAreTypedAndWorded) {
  MachineCredentialKeychain store(path_, "daemon");
  store.Write(Sample(false));
  ASSERT_EQ(Raw()->SetLocked(true), platform::keychain::KeychainStatus::Success);
  bool damaged = true;
  EXPECT_EQ(Failure([&] { store.Read(); }, &damaged), "The keychain is locked (OSStatus 3).");
  EXPECT_FALSE(damaged);
  EXPECT_EQ(Failure([&] { store.Write(Sample(false)); }), "The keychain is locked (OSStatus 3).");
  EXPECT_EQ(Failure([&] { store.Delete(); }), "The keychain is locked (OSStatus 3).");
  ASSERT_EQ(Raw()->SetLocked(false), platform::keychain::KeychainStatus::Success);

  // Another program's item: never read, and writing over it is caught by the read-back.
  ASSERT_EQ(Raw()->Delete(item_), platform::keychain::KeychainStatus::Success);
  ASSERT_EQ(Raw()->AddAs(item_, "x", Bytes(V2()), "/usr/bin/other"),
            platform::keychain::KeychainStatus::Success);
  EXPECT_EQ(Failure([&] { store.Read(); }, &damaged),
            "The kept credential can't be read by this daemon (OSStatus 3).");
  EXPECT_TRUE(damaged);
  EXPECT_EQ(Failure([&] { store.Write(Sample(false)); }),
            "The credential was written where this daemon can't read it back (OSStatus 3): the "
            "item belongs to another program or build, and only root can remove it.");
  store.Delete();

  // An item of this program that isn't a credential.
  ASSERT_EQ(Raw()->Add(item_, "x", Bytes("{\"version\":9}")),
            platform::keychain::KeychainStatus::Success);
  EXPECT_EQ(Failure([&] { store.Read(); }, &damaged), "The kept credential is damaged.");
  EXPECT_TRUE(damaged);

  // A keychain folder that isn't the store's own.
  fs::permissions(path_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  EXPECT_EQ(Failure([&] { store.Read(); }, &damaged),
            "The keychain couldn't be opened (OSStatus 5).");
  EXPECT_FALSE(damaged);
}

}  // namespace
}  // namespace trd::daemon::remote
