#include "daemon/remote/access_proof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/remote/access_key_labels.h"

namespace trd::daemon::remote {
namespace {

using sessions::AllowedOperations;

constexpr std::string_view kDevice = "aa:bb:cc:dd:ee:01";
constexpr std::string_view kSession = "ses_abc123";
constexpr std::string_view kAgentPrint =
    "sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:"
    "99";
constexpr std::string_view kViewerPrint =
    "sha-256 "
    "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:"
    "20";

std::string Offer(std::string_view ending = "\r\n") {
  std::string e(ending);
  return "v=0" + e + "o=- 1 2 IN IP4 127.0.0.1" + e + "s=-" + e + "t=0 0" + e +
         "a=fingerprint:" + std::string(kAgentPrint) + e + "m=video 9 UDP/TLS/RTP/SAVPF 96" + e +
         "a=mid:0" + e + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" + e + "a=mid:1" + e;
}

std::vector<uint8_t> Key() { return std::vector<uint8_t>(16, 0x5A); }

// ---- an implementation of the viewer's side written apart from the code under test ----

std::string Base64Url(const uint8_t* data, std::size_t n) {
  std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
  const int length = EVP_EncodeBlock(out.data(), data, static_cast<int>(n));
  std::string text(reinterpret_cast<char*>(out.data()), length);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

void Field(std::string& input, std::string_view bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  input += static_cast<char>(n >> 24);
  input += static_cast<char>(n >> 16);
  input += static_cast<char>(n >> 8);
  input += static_cast<char>(n);
  input += bytes;
}

struct ViewerFields {
  std::string role = "answer";
  std::string session{kSession};
  std::string device{kDevice};
  std::string key_id;  // raw 8 bytes
  std::string operations = "control,view";
  std::string agent_print{kAgentPrint};
  std::string viewer_print{kViewerPrint};
  std::string offer_nonce;  // raw 16 bytes
  std::string answer_nonce = std::string(16, '\x42');
};

std::string ViewerLine(const SessionKey& key, const ViewerFields& f) {
  std::string input;
  Field(input, access_key_labels::kProof);
  Field(input, "1");
  Field(input, f.role);
  Field(input, f.session);
  Field(input, f.device);
  Field(input, f.key_id);
  Field(input, f.operations);
  Field(input, f.agent_print);
  Field(input, f.viewer_print);
  Field(input, f.offer_nonce);
  Field(input, f.answer_nonce);
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.MacKey.data(), 32, reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &length);
  return "a=x-qk-access:1 " +
         Base64Url(reinterpret_cast<const uint8_t*>(f.key_id.data()), f.key_id.size()) + " " +
         Base64Url(reinterpret_cast<const uint8_t*>(f.answer_nonce.data()), 16) + " " +
         Base64Url(mac, 32);
}

std::string Answer(const std::string& proof_line, std::string_view print = kViewerPrint) {
  return "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:" + std::string(print) +
         "\r\n" + proof_line + "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n";
}

class AccessProofTest : public ::testing::Test {
 protected:
  AccessProofTest() : key_(AccessKey::Derive(Key(), kDevice)) {
    signed_ = AccessProof::SignOffer(&key_, kSession,
                                     AllowedOperations::View | AllowedOperations::Control, Offer());
    fields_.key_id.assign(reinterpret_cast<const char*>(key_.KeyId.data()), 8);
    fields_.offer_nonce.assign(reinterpret_cast<const char*>(signed_.Proof.Nonce.data()), 16);
  }
  AnswerCheck Verify(const std::string& answer) {
    return AccessProof::VerifyAnswer(&key_, &signed_.Proof, answer);
  }

  SessionKey key_;
  SignedOffer signed_;
  ViewerFields fields_;
};

TEST_F(AccessProofTest, AnIndependentlyMadeAnswerVerifies) {
  const std::string answer = Answer(ViewerLine(key_, fields_));
  const AnswerCheck check = Verify(answer);
  ASSERT_TRUE(check.IsVerified()) << check.Problem.value_or("");
  EXPECT_EQ(check.Sdp->find("x-qk-access"), std::string::npos);
  EXPECT_EQ(*check.Sdp, Answer("").replace(Answer("").find("\r\n\r\n"), 4, "\r\n"));
}

TEST_F(AccessProofTest, TheOffersLineIsWhatAViewerCanCheck) {
  // The viewer's own check of the offer: the same fields, role "offer", no viewer fields.
  const std::string& sdp = signed_.Sdp;
  const std::size_t at = sdp.find("a=x-qk-access:1 ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(sdp.find("m=video"), sdp.find("\r\n", at) + 2) << "the line goes before the media";
  std::string input;
  Field(input, access_key_labels::kProof);
  Field(input, "1");
  Field(input, "offer");
  Field(input, kSession);
  Field(input, kDevice);
  Field(input, fields_.key_id);
  Field(input, "control,view");
  Field(input, kAgentPrint);
  Field(input, fields_.offer_nonce);
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.MacKey.data(), 32, reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &length);
  const std::string expected = "a=x-qk-access:1 " + Base64Url(key_.KeyId.data(), 8) + " " +
                               Base64Url(signed_.Proof.Nonce.data(), 16) + " " +
                               Base64Url(mac, 32) + "\r\n";
  EXPECT_EQ(sdp.substr(at, expected.size()), expected);
  // Nothing else of the offer changed.
  EXPECT_EQ(std::string(sdp).erase(at, expected.size()), Offer());
}

TEST_F(AccessProofTest, ChangingAnyCoveredFieldFails) {
  struct Change {
    const char* what;
    void (*apply)(ViewerFields&);
  };
  const Change changes[] = {
      {"session id", [](ViewerFields& f) { f.session = "ses_other"; }},
      {"device id", [](ViewerFields& f) { f.device = "aa:bb:cc:dd:ee:02"; }},
      {"operations", [](ViewerFields& f) { f.operations = "view"; }},
      {"agent fingerprint", [](ViewerFields& f) { f.agent_print[10] = '0'; }},
      {"offer nonce", [](ViewerFields& f) { f.offer_nonce[0] ^= 1; }},
      {"role", [](ViewerFields& f) { f.role = "offer"; }},
  };
  for (const Change& c : changes) {
    ViewerFields f = fields_;
    c.apply(f);
    EXPECT_EQ(Verify(Answer(ViewerLine(key_, f))).Problem,
              "the answer's access proof doesn't verify")
        << c.what;
  }
  // The viewer's fingerprint: the answer carries another one than the proof covers.
  const std::string other_print(std::string(kViewerPrint).replace(9, 1, "F"));
  EXPECT_EQ(Verify(Answer(ViewerLine(key_, fields_), other_print)).Problem,
            "the answer's access proof doesn't verify");
  // The answer's nonce: the line carries another one than the MAC covers.
  std::string line = ViewerLine(key_, fields_);
  ViewerFields other_nonce = fields_;
  other_nonce.answer_nonce = std::string(16, '\x43');
  const std::string nonce_text =
      Base64Url(reinterpret_cast<const uint8_t*>(other_nonce.answer_nonce.data()), 16);
  line.replace(16 + 11 + 1, 22, nonce_text);
  EXPECT_EQ(Verify(Answer(line)).Problem, "the answer's access proof doesn't verify");
  // Another key: another key id.
  ViewerFields other_key = fields_;
  other_key.key_id = std::string(8, '\x01');
  EXPECT_EQ(Verify(Answer(ViewerLine(key_, other_key))).Problem,
            "the answer proves another access key");
}

TEST_F(AccessProofTest, UncoveredLinesAndPlacesDontMatter) {
  const std::string line = ViewerLine(key_, fields_);
  std::string answer = Answer(line);
  answer.replace(answer.find("s=-"), 3, "s=another name");
  EXPECT_TRUE(Verify(answer).IsVerified());
  // The proof line inside a media section, and beside it a line of another version.
  std::string moved = Answer("a=x-qk-access:2 whatever") + line + "\r\n";
  const AnswerCheck check = Verify(moved);
  ASSERT_TRUE(check.IsVerified()) << check.Problem.value_or("");
  EXPECT_EQ(check.Sdp->find("x-qk-access"), std::string::npos);
}

TEST_F(AccessProofTest, MalformedMissingAndReplayedProofs) {
  const std::string line = ViewerLine(key_, fields_);
  EXPECT_EQ(Verify(Answer("a=mid:x")).Problem, "the answer has no access proof, or more than one");
  EXPECT_EQ(Verify(Answer(line + "\r\n" + line)).Problem,
            "the answer has no access proof, or more than one");
  std::string no_print = Answer(line);
  no_print.erase(
      no_print.find("a=fingerprint:"),
      no_print.find("\r\n", no_print.find("a=fingerprint:")) + 2 - no_print.find("a=fingerprint:"));
  EXPECT_EQ(Verify(no_print).Problem, "the answer has no single DTLS fingerprint");
  const std::string malformed[] = {
      line + " extra",
      std::string(line).replace(line.size() - 1, 1, "="),
      std::string(line).replace(line.size() - 2, 1, "+"),
      std::string(line).replace(line.size() - 2, 1, "/"),
      std::string(line).replace(16, 1, "  "),
      "a=x-qk-access:1 short",
  };
  for (const std::string& m : malformed) {
    EXPECT_EQ(Verify(Answer(m)).Problem, "the answer's access proof is malformed") << m;
  }
  // A MAC of 43 symbols leaves two bits unused: "B" (value 1) sets one, which no MAC's
  // canonical text does.
  std::string noncanonical = line;
  noncanonical.back() = 'B';
  EXPECT_EQ(Verify(Answer(noncanonical)).Problem, "the answer's access proof is malformed");
  // The offer's own line handed back.
  const std::size_t at = signed_.Sdp.find("a=x-qk-access:1 ");
  const std::string replay = signed_.Sdp.substr(at, signed_.Sdp.find("\r\n", at) - at);
  EXPECT_EQ(Verify(Answer(replay, kAgentPrint)).Problem,
            "the answer's access proof doesn't verify");
}

// What `write` writes to a memory BIO.
template <class Write>
std::string PemOf(Write write) {
  BIO* out = BIO_new(BIO_s_mem());
  write(out);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  return pem;
}

// A self-signed certificate as a DTLS peer makes one, in PEM, and its fingerprint under `md`
// as OpenSSL's own certificate digest gives it.
struct Certificate {
  std::string pem;
  std::string Print(const EVP_MD* md, const char* name) const {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x509 = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    X509_digest(x509, md, digest, &size);
    X509_free(x509);
    std::string text = std::string(name) + " ";
    for (unsigned int i = 0; i < size; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
      text += hex;
    }
    return text;
  }
  static Certificate Make() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x509 = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("viewer"), -1, -1, 0);
    X509_set_issuer_name(x509, X509_get_subject_name(x509));
    X509_set_pubkey(x509, key);
    X509_sign(x509, key, EVP_sha256());
    Certificate made{PemOf([x509](BIO* out) { PEM_write_bio_X509(out, x509); })};
    X509_free(x509);
    EVP_PKEY_free(key);
    return made;
  }
};

TEST(AccessProof, TheViewersCertificateMustBeTheOneItsAnswerProved) {
  const Certificate viewer = Certificate::Make();
  const Certificate other = Certificate::Make();
  const std::string proved = viewer.Print(EVP_sha256(), "sha-256");
  constexpr const char* kOther = "the viewer's DTLS certificate isn't the one its answer proved";
  constexpr const char* kUnread = "the viewer's DTLS certificate can't be read";
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  const std::string public_key = PemOf([key](BIO* out) { PEM_write_bio_PUBKEY(out, key); });
  EVP_PKEY_free(key);
  const struct {
    const char* what;
    std::string proved;
    std::vector<std::string> certificates;
    std::optional<std::string> problem;
  } cases[] = {
      {"the proved one", proved, {viewer.pem}, std::nullopt},
      {"on every transport", proved, {viewer.pem, viewer.pem}, std::nullopt},
      {"hashed as the answer names it",
       viewer.Print(EVP_sha512(), "sha-512"),
       {viewer.pem},
       std::nullopt},
      {"another certificate", proved, {other.pem}, kOther},
      {"another on one transport", proved, {viewer.pem, other.pem}, kOther},
      {"the right hash under another name",
       std::string(proved).replace(0, 7, "sha-384"),
       {viewer.pem},
       "the fingerprint the answer proved can't be read"},
      {"no certificate", proved, {}, kUnread},
      {"a transport without one", proved, {viewer.pem, ""}, kUnread},
      {"no PEM", proved, {"not a certificate"}, kUnread},
      {"a key, not a certificate", proved, {public_key}, kUnread},
      {"a proved hash that isn't one",
       "sha-1 AA:BB",
       {viewer.pem},
       "the fingerprint the answer proved can't be read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessProof::CertificateProblem(c.proved, c.certificates), c.problem) << c.what;
  }
}

TEST(AccessProof, LineEndingsFollowTheOffer) {
  const SessionKey key = AccessKey::Derive(Key(), kDevice);
  const auto crlf = AccessProof::SignOffer(&key, kSession, AllowedOperations::View, Offer("\r\n"));
  const auto lf = AccessProof::SignOffer(&key, kSession, AllowedOperations::View, Offer("\n"));
  const std::size_t at = lf.Sdp.find("a=x-qk-access:1 ");
  EXPECT_EQ(lf.Sdp.find('\r'), std::string::npos);
  EXPECT_EQ(lf.Sdp.substr(lf.Sdp.find('\n', at) + 1, 2), "m=");
  const std::size_t crlf_at = crlf.Sdp.find("a=x-qk-access:1 ");
  EXPECT_EQ(crlf.Sdp.substr(crlf.Sdp.find('\n', crlf_at) - 1, 3), "\r\nm");
}

TEST(AccessProof, FingerprintsAndMediaStarts) {
  const std::string hex32 =
      "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
      "88:99";
  std::string lower_hex = hex32;
  for (char& c : lower_hex) c = static_cast<char>(std::tolower(c));
  const std::string session = "a=fingerprint:SHA-256 " + lower_hex + "\r\n";
  const std::string media = "a=fingerprint:sha-256 " + hex32 + "\r\n";
  EXPECT_EQ(AccessProof::Fingerprint("v=0\r\n" + session + "m=a\r\n" + media), "sha-256 " + hex32);
  EXPECT_EQ(AccessProof::Fingerprint("v=0\r\n" + media + "m=a\r\na=fingerprint:sha-256 " +
                                     std::string(hex32).replace(0, 2, "00") + "\r\n"),
            std::nullopt);
  EXPECT_EQ(AccessProof::Fingerprint("v=0\r\na=fingerprint:sha-1 AA:BB\r\n" + media), std::nullopt);
  EXPECT_EQ(AccessProof::Fingerprint("v=0\r\nm=a\r\n"), std::nullopt);
  EXPECT_EQ(AccessProof::Fingerprint("a=fingerprint:sha-256 " + hex32.substr(3)), std::nullopt);
  EXPECT_EQ(AccessProof::Fingerprint("a=fingerprint:sha-256" + hex32), std::nullopt);

  EXPECT_EQ(AccessProof::MediaStart("m=video\r\n"), 0u);
  EXPECT_EQ(AccessProof::MediaStart("v=0\r\nm=video\r\n"), 5u);
  EXPECT_EQ(AccessProof::MediaStart("v=0\r\nx=m=\r\n"), std::nullopt);

  const SessionKey key = AccessKey::Derive(Key(), kDevice);
  try {
    AccessProof::SignOffer(&key, kSession, AllowedOperations::View,
                           "v=0\r\na=fingerprint:sha-1 AA:BB\r\n" + media + "m=a\r\n");
    FAIL();
  } catch (const AccessProofException& e) {
    EXPECT_STREQ(e.what(), "The offer has no single DTLS fingerprint to prove.");
  }
  try {
    AccessProof::SignOffer(&key, kSession, AllowedOperations::View, "v=0\r\n" + media);
    FAIL();
  } catch (const AccessProofException& e) {
    EXPECT_STREQ(e.what(), "The offer has no media section.");
  }
}

TEST(AccessProof, OperationsText) {
  EXPECT_EQ(AccessProof::Operations(AllowedOperations::View | AllowedOperations::Control),
            "control,view");
  EXPECT_EQ(AccessProof::Operations(AllowedOperations::View | AllowedOperations::Control |
                                    AllowedOperations::Clipboard | AllowedOperations::CtrlAltDel),
            "clipboard,control,ctrlAltDel,view");
  EXPECT_EQ(AccessProof::Operations(AllowedOperations::None), "");
}

TEST(Base64Url, CanonicalTextOnly) {
  const std::vector<uint8_t> bytes = {0xFB, 0xFF, 0x00, 0x10};
  EXPECT_EQ(Base64UrlEncode(bytes), "-_8AEA");
  EXPECT_EQ(Base64UrlDecode("-_8AEA"), bytes);
  EXPECT_EQ(Base64UrlDecode("-_8AEB"), std::nullopt);
  EXPECT_EQ(Base64UrlDecode("-_8AEA=="), std::nullopt);
  EXPECT_EQ(Base64UrlDecode("+/8AEA"), std::nullopt);
  EXPECT_EQ(Base64UrlDecode("A"), std::nullopt);
}

}  // namespace
}  // namespace trd::daemon::remote
