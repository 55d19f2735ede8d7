// The crypto operations against the real plugin library, loaded through the plugin host. The
// commands sent are read back from the host's log records. Where an operation must get past
// a plugin step whatever the library can do yet, the library's fault knob of test-hook
// builds makes that step answer a chosen code.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DravikConfig.h"
#include "KvBase64.h"
#include "KvClock.h"
#include "KvObject.h"
#include "KvText.h"
#include "PluginHostFixture.h"
#include "RecordingLogSink.h"
#include "TempDir.h"
#include "TestPki.h"
#include "U_CAdES_JSON.h"
#include "U_CAdES_JSON_Data.h"
#include "U_Gate_CryptLib.h"
#include "U_LogFile.h"
#include "U_PluginHost.h"
#include "U_PluginJSON.h"

namespace dravik {
namespace {

using Strings = std::vector<std::string>;

// A sent command in short, without its engine: "set Name=Value", "export 45 100 data",
// "import 12 1 data", "get Property", or the method's name. The guard's error fetches are
// left out.
std::string Summary(const TDecodedPluginCommand& command) {
  // An absent parameter reads as "?", so a summary still forms and a missing value shows up as a
  // plain mismatch in the expected list instead of a null pointer being dereferenced.
  const auto param = [&](std::string_view name) {
    const std::string* value = command.Param(name);
    return value ? *value : std::string("?");
  };
  // The kinds are tried in turn and the first match decides the summary; any other method falls
  // through to its bare name. For example, SetCryptoParamValue with ParamName "Crypto Provider"
  // and Value "Other" becomes "set Crypto Provider=Other".
  if (command.Method == "SetCryptoParamValue")
    return "set " + param("ParamName") + "=" + param("Value");
  if (command.Method == "ExportCryptoObject")
    return "export " + param("DataType") + " " + param("Flags") + " " + param("sParamData");
  if (command.Method == "ImportCryptoObject")
    return "import " + param("DataType") + " " + param("Flags") + " " + param("sData");
  // Only the first parameter's name is kept, never its value; a GetProperty with no parameters
  // falls through to the bare "GetProperty".
  if (command.Method == "GetProperty" && !command.Params.empty())
    return "get " + command.Params[0].name;
  return command.Method;
}

// True only for a GetProperty whose first parameter is LastErrorCode or LastError, so the expected
// lists need not count how often these are read.
bool IsErrorFetch(const TDecodedPluginCommand& command) {
  return command.Method == "GetProperty" && !command.Params.empty() &&
         (command.Params[0].name == "LastErrorCode" || command.Params[0].name == "LastError");
}

// Each test gets its own key store. SetUp points DRAVIK_KEYSTORE at "store" inside dir_, which is
// where the real-library tests below write certificates under store/certs and look for containers
// under store/containers.
class CryptoOperationsTest : public testing::TPluginHostFixture {
 protected:
  void SetUp() override {
    // The base setup runs first, and the variable is set with overwrite on, so it replaces any
    // value already in the environment.
    TPluginHostFixture::SetUp();
    ::setenv("DRAVIK_KEYSTORE", (dir_ / "store").c_str(), 1);
  }
  void TearDown() override {
    // The variable is removed after the base teardown so no later test inherits this test's store
    // path.
    TPluginHostFixture::TearDown();
    ::unsetenv("DRAVIK_KEYSTORE");
  }

  // Each call reads the host's log afresh, so a count taken before an operation and summaries
  // taken after it each reflect the records at that moment.
  std::vector<TDecodedPluginCommand> Sent() const { return SentCommands(); }
  // Counts raw commands, error fetches included, which is the kind of index SentSince expects for
  // `from`.
  std::size_t SentCount() const { return Sent().size(); }
  // The sent commands in short from the one numbered `from` on, error fetches left out.
  Strings SentSince(std::size_t from = 0) const {
    Strings summaries;
    const std::vector<TDecodedPluginCommand> commands = Sent();
    // `from` indexes the raw command list, so it must come from SentCount and not from a count of
    // summaries. A `from` at or past the end gives an empty list.
    for (std::size_t i = from; i < commands.size(); ++i) {
      if (!IsErrorFetch(commands[i])) summaries.push_back(Summary(commands[i]));
    }
    return summaries;
  }
  // The summaries of the given kind ("set ", "export ", ...) only.
  Strings SentOfKind(std::string_view kind) const {
    Strings found;
    // Reads from the very first command, not from a mark. It is used only in tests where a single
    // operation has run, so earlier cases cannot leak into its result.
    for (const std::string& summary : SentSince()) {
      if (summary.starts_with(kind)) found.push_back(summary);
    }
    return found;
  }
};

// ---------------------------------------------------------------------------------------
// Helpers

TEST(JoinIssuersSKI, EmptyListGivesNothingElseBase64OfTheMarkedList) {
  TStringList list;
  list.SetDelimiter(';');
  // An empty list gives an empty string rather than the encoding of a bare mark.
  EXPECT_EQ(JoinIssuersSKI(list), "");

  list.Add("A1");
  list.Add("B2");

  // Otherwise the items are joined with ';' behind a "|||" mark and the whole text is Base64
  // encoded.
  EXPECT_EQ(Base64Decode(JoinIssuersSKI(list), true), "|||A1;B2");
}

// The cases show how the input is handled. It is split on commas and names are matched without
// case. A blank next to a name makes it unknown (" NON_REPUDIATION" gives nothing). Empty and
// unknown parts are dropped, duplicates are kept, and known parts are sent without underscores,
// joined by ';' in input order.
TEST(MapKeyUsageTypes, MapsKnownWholePartsWithoutCaseInOrder) {
  const struct {
    const char* types;
    const char* sent;
  } cases[] = {
      {"digital_signature,,CRL_SIGN,NO_SUCH_USAGE", "DIGITALSIGNATURE;CRLSIGN"},
      {" NON_REPUDIATION", ""},
      {"NON_REPUDIATION ,KEY_AGREEMENT", "KEYAGREEMENT"},
      {"", ""},
      {",", ""},
      {"DIGITAL_SIGNATURE,NON_REPUDIATION,KEY_ENCIPHERMENT,DATA_ENCIPHERMENT,KEY_AGREEMENT,"
       "KEY_CERTSIGN,CRL_SIGN,ENCIPHER_ONLY",
       "DIGITALSIGNATURE;NONREPUDIATION;KEYENCIPHERMENT;DATAENCIPHERMENT;KEYAGREEMENT;"
       "KEYCERTSIGN;CRLSIGN;ENCIPHERONLY"},
      {"CRL_SIGN,CRL_SIGN", "CRLSIGN;CRLSIGN"},
  };
  for (const auto& c : cases) {
    // The input text is streamed into the failure message so a failing case names itself.
    EXPECT_EQ(MapKeyUsageTypes(c.types), c.sent) << c.types;
  }
}

TEST(NewContainerName, IsZrtFollowedByANewGuidInRegistryForm) {
  const std::string name = NewContainerName();

  // 42 is 5 for "ZRT-{", 36 for the GUID's 32 hex digits and four dashes, and 1 for the closing
  // "}".
  ASSERT_EQ(name.size(), 42u);
  EXPECT_TRUE(name.starts_with("ZRT-{") && name.ends_with("}")) << name;
  // Positions 5 to 40 hold the GUID. Dashes fall at 13, 18, 23 and 28, after groups of 8, 4, 4 and
  // 4 digits; every other position must be an upper-case hex digit.
  for (std::size_t i = 5; i < 41; ++i) {
    const char c = name[i];
    const bool dash = i == 13 || i == 18 || i == 23 || i == 28;
    EXPECT_TRUE(dash ? c == '-' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << name;
  }
  // A second call must give a different name, so the name is new on each call.
  EXPECT_NE(NewContainerName(), name);
}

// ---------------------------------------------------------------------------------------
// FindCertificates

TEST_F(CryptoOperationsTest, FindCertificates_SendsTheFiltersThenTheSearch) {
  ASSERT_TRUE(LoadLibrary());
  TsftFindCerts request;
  request.cipfName = "Tool";
  // Upper-case, unknown and lower-case class names are mixed. The expected policies line shows
  // "КС2" and "кс1" mapped to OIDs regardless of case, in the given order, with "unknown" dropped.
  request.cipfClass.Add("КС2");
  request.cipfClass.Add("unknown");
  request.cipfClass.Add("кс1");
  auto& subject = *request.certificates.Add().subject;
  subject.commonName = "Ivanov";
  subject.inn = "7700";
  subject.ogrn = "102";
  subject.ogrnip = "304";
  // Only the first certificate's subject is sent; this second one must leave no trace in the
  // expected list.
  request.certificates.Add().subject->commonName = "not looked at";
  request.issuersSKI.Add("A1");
  request.issuersSKI.Add("B2");
  // Prefilled so the check below shows the output list is cleared rather than appended to.
  std::vector<std::string> certs = {"left over"};

  FindCertificates(request, certs);

  EXPECT_EQ(certs, Strings{});
  const Strings sent = SentSince();
  // Only the first 19 summaries are fixed: the engine start, the sign tool, the policies and
  // sixteen subject fields. Fields the request leaves unset are still sent, with empty values.
  ASSERT_GE(sent.size(), 19u);
  EXPECT_EQ(Strings(sent.begin(), sent.begin() + 19),
            (Strings{"InitCryptoEngineByType", "set Key gen - Sign tool=Tool",
                     "set Key gen - Certificate policies=1.2.643.100.113.2;1.2.643.100.113.1",
                     "set Key gen - Common name=Ivanov", "set Key gen - INN=7700",
                     "set Key gen - OGRN=102", "set Key gen - OGRNIP=304",
                     "set Key gen - Country/Region=", "set Key gen - State=", "set Key gen - City=",
                     "set Key gen - Company=", "set Key gen - Department=", "set Key gen - e-mail=",
                     "set Key gen - Title=", "set Key gen - SNILS=", "set Key gen - Street=",
                     "set Key gen - FIO=", "set Key gen - SurName=", "set Key gen - GivenName="}));
  // The issuers travel in the one export of type 45 with flags 100, as the same Base64 text
  // JoinIssuersSKI gives for "A1;B2".
  EXPECT_EQ(SentOfKind("export"), Strings{"export 45 100 " + Base64Encode("|||A1;B2")});
  // Whatever comes between, the last command sent is Release.
  EXPECT_EQ(sent.back(), "Release");
}

TEST_F(CryptoOperationsTest, FindCertificates_FlagsAndEmptyFilters_AreSentAsTheRulesSay) {
  ASSERT_TRUE(LoadLibrary());
  const struct {
    const char* findFlags;
    const char* sentFlags;
  } cases[] = {{"", "100"}, {"x5", "100"}, {" 5", "100"}, {"5", "5"}, {"-1", "-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.findFlags);
    // All cases share one loaded library, so each case looks only at the commands sent after its
    // own starting count.
    const std::size_t from = SentCount();
    TsftFindCerts request;
    request.findFlags = c.findFlags;
    std::vector<std::string> certs;

    FindCertificates(request, certs);

    Strings exports, subjectSets;
    for (const std::string& summary : SentSince(from)) {
      if (summary.starts_with("export")) exports.push_back(summary);
      if (summary.starts_with("set Key gen - Common name") ||
          summary.starts_with("set Key gen - INN"))
        subjectSets.push_back(summary);
    }
    // The trailing blank is the empty data: with no issuers nothing follows the flags.
    EXPECT_EQ(exports, Strings{std::string("export 45 ") + c.sentFlags + " "});
    // With no certificate entries in the request, no subject field is sent at all, not even an
    // empty one.
    EXPECT_EQ(subjectSets, Strings{});
  }
}

TEST_F(CryptoOperationsTest, FindCertificates_NothingFoundOrRefused_GivesAnEmptyList) {
  const struct {
    const char* name;
    bool load;
    // Each fault entry names a method, optionally "/" and a data type, then "=" the code to answer
    // and optionally "|" an error text; entries are separated by ';'.
    const char* faults;
  } cases[] = {
      {"no library", false, ""},
      {"engine refused", true, "InitCryptoEngineByType=12|Too many engines"},
      {"search refused", true, "ExportCryptoObject/45=5|Bad filter"},
      {"output refused", true, "ExportCryptoObject/45=0;GetProperty/MimeCurrentData=10|No data"},
      {"nothing found", true, "ExportCryptoObject/45=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need fault answers are skipped on builds without test hooks; the "no library"
    // case runs on every build.
    if (*c.faults && !DRAVIK_TEST_HOOKS) continue;
    if (c.load) {
      ASSERT_TRUE(LoadLibrary(c.faults));
    }
    std::vector<std::string> certs = {"left over"};

    FindCertificates(TsftFindCerts(), certs);

    EXPECT_EQ(certs, Strings{});
  }
}

// ---------------------------------------------------------------------------------------
// GenerateKeyRequest

// A key generation request with every member set, and a second subject that is not used.
void FillKeyRequest(TsftGenerateKey& request, bool withSubject = true) {
  // The provider "Other" matches none of the names that choose algorithms, so the run below sends
  // no hash or encrypt algorithm.
  request.keyAlg = "RSA";
  request.keyLength = "2048";
  request.containerName = "mine";
  request.cryptoProvider = "Other";
  // Comma-separated OIDs are sent joined by ';'.
  request.keyUsageOIDs = "1.1,1.2";
  request.keyUsageTypes = "digital_signature,CRL_SIGN";
  request.exportableKey = "Yes";
  request.certificateTemplate = "Tpl";
  // Without a subject the list stays empty, a request GenerateKeyRequest refuses before sending
  // anything.
  if (!withSubject) return;
  TsftSubjectInfo& s = request.subject.Add();
  s.commonName = "CN";
  s.organization = "O";
  s.organizationalUnit = "OU";
  s.country = "RU";
  s.state = "ST";
  s.locality = "L";
  s.inn = "INN";
  s.ogrn = "OGRN";
  s.ogrnip = "OGRNIP";
  s.snils = "SNILS";
  s.email = "E";
  s.title = "T";
  s.street = "STREET";
  s.fio = "FIO";
  s.surname = "SUR";
  s.givenname = "GIVEN";
  // This second subject checks that only the first one is sent.
  request.subject.Add().commonName = "not looked at";
}

TEST_F(CryptoOperationsTest, GenerateKeyRequest_SendsTheSubjectAndChoicesInOrder) {
  SKIP_WITHOUT_TEST_HOOKS();
  // The container export of type 11 is made to answer 7, so the run ends at a known point with a
  // known error.
  ASSERT_TRUE(LoadLibrary("ExportCryptoObject/11=7|Container exists"));
  TsftGenerateKey request;
  FillKeyRequest(request);
  // `text` starts as "kept" to show that a failed export leaves it untouched.
  std::string name, text = "kept", error;

  EXPECT_FALSE(GenerateKeyRequest(request, name, text, error));

  // The container name is handed back even though the call fails.
  EXPECT_EQ(name, "mine");
  EXPECT_EQ(text, "kept");
  // The error is the answered code and text joined by ": ".
  EXPECT_EQ(error, "7: Container exists");
  // Subject fields come first, in a different order from FindCertificates (Company and Department
  // before Country). Provider, algorithm, length, usages and template follow, then six fields sent
  // empty. ClearCash and Release still come after the failed export.
  EXPECT_EQ(SentSince(), (Strings{"InitCryptoEngineByType",
                                  "set Container Name Location=ZRT_NAME:mine",
                                  "set Key gen - Common name=CN",
                                  "set Key gen - Company=O",
                                  "set Key gen - Department=OU",
                                  "set Key gen - Country/Region=RU",
                                  "set Key gen - State=ST",
                                  "set Key gen - City=L",
                                  "set Key gen - INN=INN",
                                  "set Key gen - OGRN=OGRN",
                                  "set Key gen - OGRNIP=OGRNIP",
                                  "set Key gen - SNILS=SNILS",
                                  "set Key gen - e-mail=E",
                                  "set Key gen - Title=T",
                                  "set Key gen - Street=STREET",
                                  "set Key gen - FIO=FIO",
                                  "set Key gen - SurName=SUR",
                                  "set Key gen - GivenName=GIVEN",
                                  "set Crypto Provider=Other",
                                  "set Key gen - Request Type=RSA",
                                  "set Key gen - Key Length=2048",
                                  "set Key Usage OIDs=1.1;1.2",
                                  "set Secret Key Usage Types=DIGITALSIGNATURE;CRLSIGN",
                                  "set Key gen - Exportable key=Yes",
                                  "set Key gen - Certificate template=Tpl",
                                  "set Key gen - Expire period=",
                                  "set Key gen - Request Validity=",
                                  "set Key gen - Request PKey Validity=",
                                  "set Key gen - Request Blank Karty=",
                                  "set Key gen - Request Template Name=",
                                  "set Key gen - SMIME Capabilities=",
                                  "export 11 0 ",
                                  "ClearCash",
                                  "Release"}));
}

TEST_F(CryptoOperationsTest, GenerateKeyRequest_ProviderAndUsages_ChooseTheAlgorithmParams) {
  SKIP_WITHOUT_TEST_HOOKS();
  // One fault set serves all cases. Each run fails at the export after its parameters are sent, so
  // the result of the call is not checked.
  ASSERT_TRUE(LoadLibrary("ExportCryptoObject/11=7|Container exists"));
  const struct {
    const char* provider;
    const char* keyUsageOIDs;
    Strings sent;  // the algorithm and usage parameters, in order
  } cases[] = {
      {"Microsoft Enhanced",
       "",
       {"set Hash Algorithm=SHA1", "set Encrypt Algorithm=RC4",
        "set Key Usage OIDs=1.3.6.1.5.5.7.3.2"}},
      {"crypto-pro GOST R 34.10-2012 STRONG CSP",
       "1.1",
       {"set Hash Algorithm=1.2.643.7.1.1.2.3", "set Encrypt Algorithm=GOST_28147",
        "set Key Usage OIDs=1.1"}},
      {"Crypto-Pro GOST R 34.10-2012",
       ",",
       {"set Hash Algorithm=1.2.643.7.1.1.2.2", "set Encrypt Algorithm=GOST_28147",
        "set Key Usage OIDs=;"}},
      {"My Microsoft", "", {"set Key Usage OIDs=1.3.6.1.5.5.7.3.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const std::size_t from = SentCount();
    TsftGenerateKey request;
    FillKeyRequest(request);
    request.cryptoProvider = c.provider;
    request.keyUsageOIDs = c.keyUsageOIDs;
    std::string name, text, error;

    GenerateKeyRequest(request, name, text, error);

    Strings sent;
    for (const std::string& summary : SentSince(from)) {
      if (summary.starts_with("set Hash Algorithm") ||
          summary.starts_with("set Encrypt Algorithm") || summary.starts_with("set Key Usage OIDs"))
        sent.push_back(summary);
    }
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(CryptoOperationsTest, GenerateKeyRequest_EmptyContainerName_ChoosesANewOneKeptOnFailure) {
  SKIP_WITHOUT_TEST_HOOKS();
  ASSERT_TRUE(LoadLibrary("ExportCryptoObject/11=7|Container exists"));
  TsftGenerateKey request;
  FillKeyRequest(request);
  // With an empty name a new one is made in the same 42-character "ZRT-{...}" form as
  // NewContainerName.
  request.containerName.clear();
  std::string name, text, error;

  EXPECT_FALSE(GenerateKeyRequest(request, name, text, error));

  ASSERT_EQ(name.size(), 42u);
  EXPECT_TRUE(name.starts_with("ZRT-{")) << name;
  // The name handed back is the same one sent in the container location.
  EXPECT_EQ(SentOfKind("set Container Name Location"),
            Strings{"set Container Name Location=ZRT_NAME:" + name});
  EXPECT_EQ(error, "7: Container exists");
}

TEST_F(CryptoOperationsTest, GenerateKeyRequest_NoSubjectOrNoEngine_AnswersFalse) {
  {
    SCOPED_TRACE("no subject");
    ASSERT_TRUE(LoadLibrary());
    TsftGenerateKey request;
    // No subject, with the library loaded: nothing may be sent and all three outputs must stay as
    // they were.
    FillKeyRequest(request, false);
    std::string name = "n", text = "t", error = "e";

    EXPECT_FALSE(GenerateKeyRequest(request, name, text, error));

    EXPECT_EQ(name + text + error, "nte");
    EXPECT_EQ(SentCount(), 0u);
  }
  {
    SCOPED_TRACE("no library");
    // The library is unloaded, so the engine cannot start.
    UnloadLibrary();
    TsftGenerateKey request;
    FillKeyRequest(request);
    std::string name = "n", text = "t", error = "e";

    EXPECT_FALSE(GenerateKeyRequest(request, name, text, error));

    EXPECT_EQ(name, "n");
    EXPECT_EQ(text, "t");
    // Here name and text stay, but error is overwritten with ": ", an empty code and an empty text
    // joined by the usual separator.
    EXPECT_EQ(error, ": ");
  }
}

// ---------------------------------------------------------------------------------------
// VerifySignature

// A verification request with two CA certificates and one revocation list, and a second
// data text and signed item that are not used.
void FillCheckRequest(TsftCheck& request, const char* signType, bool withSignedItem = true) {
  // The provider name is sent as "Crypto Provider".
  request.providerInfo->providerName = "Provider";
  request.certificate = "CERT";
  // Each CA certificate becomes an "import 12 1", the signer certificate an "import 11 1" and each
  // CRL an "import 23 0", in that order.
  request.certificatesCA.Add("CA1");
  request.certificatesCA.Add("CA2");
  request.CRLs.Add("CRL1");
  // Only the first data text goes into the check.
  request.data.Add("DATA");
  request.data.Add("not looked at");
  // With no signed item, VerifySignature must send nothing.
  if (!withSignedItem) return;
  TsftResultSignedDataItem& item = request.signedData.Add();
  item.signType = signType;
  item.data = "SIG";
  request.signedData.Add().data = "not looked at";
}

TEST_F(CryptoOperationsTest, VerifySignature_SendsImportsThenTheInputOfItsKind) {
  SKIP_WITHOUT_TEST_HOOKS();
  // Every import answers 0 and the check export answers 60, so the full sequence runs and that
  // error is handed back.
  ASSERT_TRUE(LoadLibrary("ImportCryptoObject=0;ExportCryptoObject=60|Bad signature"));
  const struct {
    const char* signType;
    // "plain" in any case exports type 64 with certificate, data and signature joined by \x01.
    // Every other type, unknown ones included, exports type 63 with data and signature only. The
    // literals are split after each \x01 because the hex escape would otherwise swallow the
    // following "D".
    std::string exported;
  } cases[] = {
      {"plain", "export 64 7 " + Base64Encode("CERT\x01"
                                              "DATA\x01"
                                              "SIG")},
      {"PLAIN", "export 64 7 " + Base64Encode("CERT\x01"
                                              "DATA\x01"
                                              "SIG")},
      {"CAdES_BES", "export 63 7 " + Base64Encode("DATA\x01"
                                                  "SIG")},
      {"no such type", "export 63 7 " + Base64Encode("DATA\x01"
                                                     "SIG")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signType);
    const std::size_t from = SentCount();
    TsftCheck request;
    FillCheckRequest(request, c.signType);
    std::string code, text;

    EXPECT_FALSE(VerifySignature(request, code, text));

    // On failure the code and text come from the refused export.
    EXPECT_EQ(code, "60");
    EXPECT_EQ(text, "Bad signature");
    EXPECT_EQ(
        SentSince(from),
        (Strings{"InitCryptoEngineByType", "set User certificate file=", "set CA certificates dir=",
                 "set Abonents cerificates dir=", "set CRL dir=", "set Crypto Provider=Provider",
                 "set User UID Location=SN", "import 12 1 CA1", "import 12 1 CA2",
                 "import 11 1 CERT", "import 23 0 CRL1", c.exported, "ClearCash", "Release"}));
  }
}

TEST_F(CryptoOperationsTest, VerifySignature_CheckFlags_AreSentAsANumberOr7) {
  SKIP_WITHOUT_TEST_HOOKS();
  ASSERT_TRUE(LoadLibrary("ImportCryptoObject=0;ExportCryptoObject=0"));
  const struct {
    const char* checkFlags;
    const char* sent;
  } cases[] = {{"", "7"}, {"seven", "7"}, {"3", "3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checkFlags);
    const std::size_t from = SentCount();
    TsftCheck request;
    FillCheckRequest(request, "CMS");
    request.checkFlags = c.checkFlags;
    // On success code and text are left as they were.
    std::string code = "kept", text = "kept";

    EXPECT_TRUE(VerifySignature(request, code, text));

    EXPECT_EQ(code + text, "keptkept");
    Strings exports;
    for (const std::string& summary : SentSince(from)) {
      if (summary.starts_with("export")) exports.push_back(summary);
    }
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_TRUE(exports[0].starts_with(std::string("export 63 ") + c.sent + " ")) << exports[0];
  }
}

TEST_F(CryptoOperationsTest, VerifySignature_RefusedImport_StopsThereWithItsCodeAndText) {
  SKIP_WITHOUT_TEST_HOOKS();
  const struct {
    const char* faults;
    const char* lastSent;
    const char* code;
    const char* text;
  } cases[] = {
      {"ImportCryptoObject/12=5|Bad CA", "import 12 1 CA1", "5", "Bad CA"},
      {"ImportCryptoObject/12=0;ImportCryptoObject/11=5|Bad signer", "import 11 1 CERT", "5",
       "Bad signer"},
      {"ImportCryptoObject/12=0;ImportCryptoObject/11=0;ImportCryptoObject/23=104|Bad CRL",
       "import 23 0 CRL1", "104", "Bad CRL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    // Each case reloads the library with its own faults.
    ASSERT_TRUE(LoadLibrary(c.faults));
    const std::size_t from = SentCount();
    TsftCheck request;
    FillCheckRequest(request, "CMS");
    std::string code, text;

    EXPECT_FALSE(VerifySignature(request, code, text));

    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
    Strings sent = SentSince(from);
    // The refused import is third from the end, followed only by ClearCash and Release.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[sent.size() - 3], c.lastSent);
    EXPECT_EQ(sent[sent.size() - 2], "ClearCash");
  }
}

TEST_F(CryptoOperationsTest, VerifySignature_NoSignedItemOrNoEngine_AnswersFalse) {
  {
    SCOPED_TRACE("no signed data item");
    ASSERT_TRUE(LoadLibrary());
    TsftCheck request;
    FillCheckRequest(request, "CMS", false);
    std::string code = "c", text = "t";

    EXPECT_FALSE(VerifySignature(request, code, text));

    // Nothing is sent and both outputs stay as they were.
    EXPECT_EQ(code + text, "ct");
    EXPECT_EQ(SentCount(), 0u);
  }
  {
    SCOPED_TRACE("no library");
    UnloadLibrary();
    TsftCheck request;
    FillCheckRequest(request, "CMS");
    std::string code = "c", text = "t";

    EXPECT_FALSE(VerifySignature(request, code, text));

    // Without the library both outputs are cleared to empty, unlike GenerateKeyRequest, which
    // writes ": " into its error.
    EXPECT_EQ(code, "");
    EXPECT_EQ(text, "");
  }
}

TEST_F(CryptoOperationsTest, VerifySignature_NoDataText_RaisesAfterHandingOnTheStateAndFreeing) {
  SKIP_WITHOUT_TEST_HOOKS();
  // Imports answer 0, so the call gets past them to the empty data list.
  ASSERT_TRUE(LoadLibrary("ImportCryptoObject=0"));
  TsftCheck request;
  FillCheckRequest(request, "CMS");
  request.data.Clear();
  std::string code = "c", text = "t";

  // The call throws EListError. Before that, code "0" and an empty text are already written,
  // ClearCash and Release still go out, and no export is sent.
  EXPECT_THROW(VerifySignature(request, code, text), EListError);

  EXPECT_EQ(code, "0");
  EXPECT_EQ(text, "");
  const Strings sent = SentSince();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(Strings(sent.end() - 2, sent.end()), (Strings{"ClearCash", "Release"}));
  EXPECT_EQ(SentOfKind("export"), Strings{});
}

// ---------------------------------------------------------------------------------------
// Against the library's own crypto operations

TEST_F(CryptoOperationsTest, GenerateKeyRequest_RealLibrary_WritesTheContainerAndGivesItsRequest) {
  ASSERT_TRUE(LoadLibrary());
  TsftGenerateKey request;
  FillKeyRequest(request);
  // An EC key with an empty length, on the library's own operations with no faults set.
  request.keyAlg = "EC";
  request.keyLength = "";
  request.containerName = "generated";
  // Registration numbers are digits.
  TsftSubjectInfo& subject = request.subject[0];
  subject.inn = "007701234567";
  subject.ogrn = "1027700132195";
  subject.ogrnip = "304500116000157";
  subject.snils = "12345678901";
  std::string name, text, error;

  ASSERT_TRUE(GenerateKeyRequest(request, name, text, error)) << error;
  EXPECT_EQ(name, "generated");
  // The container is written into the key store that SetUp pointed DRAVIK_KEYSTORE at.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "store/containers/generated/key.pem"));
  std::string joined;
  // The request comes back as Base64 in lines of at most 64 characters. Joined and decoded, it
  // must open with 0x30, the DER tag of a SEQUENCE.
  for (const std::string& line : SplitLines(text)) {
    EXPECT_LE(line.size(), 64u);
    joined += line;
  }
  const std::string der = Base64Decode(joined, true);
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);

  std::string again, againText = "kept";
  // A second request with the same container name fails with code 7 and leaves the text untouched.
  EXPECT_FALSE(GenerateKeyRequest(request, again, againText, error));
  EXPECT_TRUE(error.starts_with("7: ")) << error;
  EXPECT_EQ(againText, "kept");
}

TEST_F(CryptoOperationsTest, FindCertificates_RealLibrary_FindsTheStoreCertificatesThatMatch) {
  ASSERT_TRUE(LoadLibrary());
  const std::string pem = testing::ReadFileBytes(DRAVIK_TEST_CA_FILE);
  ASSERT_FALSE(pem.empty());
  // The CA certificate is placed in the store, where the search looks.
  dir_.Write("store/certs/ca.pem", pem);
  std::string body;
  // The PEM body without its armour lines, joined with no breaks, is the form the search is
  // expected to return.
  for (const std::string& line : SplitLines(pem)) {
    if (!line.starts_with("-----")) body += line;
  }
  const struct {
    const char* name;
    const char* cipfName;
    Strings found;
  } cases[] = {
      {"no filter", "", {body}},
      {"another sign tool", "No such tool", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsftFindCerts request;
    request.cipfName = c.cipfName;
    std::vector<std::string> certs;

    FindCertificates(request, certs);

    EXPECT_EQ(certs, c.found);
  }
}

TEST_F(CryptoOperationsTest, FindCertificates_IssuersWithColonsOrBlanks_FindTheSameCertificates) {
  ASSERT_TRUE(LoadLibrary());
  const testing::TTestCa ca("Issuer CA");
  const testing::TTestCa other("Other CA");
  const testing::TPkey key = testing::NewEcKey();
  const testing::TX509 issued = ca.Issue(key.get(), {});
  dir_.Write("store/certs/issued.pem", testing::PemOf(issued.get()));
  // The other CA's certificate carries the same subject key. It must never be found, so a match
  // comes from the issuer's key id and not from the certificate's own key.
  dir_.Write("store/certs/other.pem", testing::PemOf(other.Issue(key.get(), {}).get()));
  const std::string hex = ca.KeyIdHex();
  std::string colons, blanks;
  // The key id is written in pairs, upper-case with ':' and lower-case with blanks; for a hex id
  // "AB12" this gives "AB:12" and "ab 12".
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    colons += (at ? ":" : "") + hex.substr(at, 2);
    blanks += (at ? " " : "") + LowerCase(hex.substr(at, 2));
  }
  const Strings found = {testing::Base64DerOf(issued.get())};
  const struct {
    const char* name;
    Strings issuers;
    Strings expected;
  } cases[] = {
      {"with ':'", {colons}, found},
      {"with blanks", {blanks}, found},
      {"after an empty item and an unknown one", {"", "00 11", blanks}, found},
      {"an empty item only", {""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsftFindCerts request;
    request.issuersSKI.Assign(c.issuers);
    std::vector<std::string> certs;

    FindCertificates(request, certs);

    EXPECT_EQ(certs, c.expected);
  }
}

}  // namespace
}  // namespace dravik
