// The messages of the JSON signing API: which bodies each request takes and how it reads
// them, the exact text of the responses, and the data classes' operations (certificate
// description from a dump, dump dates, PEM armour, crypto-tool classes).
#include "U_CAdES_JSON.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ExceptionText.h"
#include "KvBase64.h"
#include "KvClock.h"
#include "KvText.h"
#include "RecordingLogSink.h"
#include "TempDir.h"
#include "TestPki.h"
#include "U_CryptLib_Parsers.h"
#include "U_LogFile.h"

namespace dravik {
namespace {

using Strings = std::vector<std::string>;

// Installs a logger on a recording sink as HostLoger for the test's duration.
class CAdESJsonLogTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = HostLoger.exchange(&loger_); }
  void TearDown() override { HostLoger.store(previous_); }

  std::size_t Records(std::string_view prefix) const { return sink_.Find(prefix).size(); }

  testing::TRecordingSink sink_;
  TManualClock clock_;
  THostLoger loger_{sink_, clock_};
  THostLoger* previous_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Requests: refused bodies

struct RefusedCase {
  const char* why;
  TsftInputClass create;
  const char* body;
};

// Minimal valid parts, so that each refused row differs from a taken body in one thing.
#define SIGN_OK R"("keySessID": "s", "data": ["d"])"
#define GENKEY_OK R"("subject": [], "keyAlg": "RSA", "keyLength": "2048", "cryptoProvider": "p")"

TEST(TsftInputLoad, RefusedBodiesAnswerFalse) {
  const RefusedCase cases[] = {
      {"not JSON", CreateRequest<TsftCertInfo>, "{"},
      {"empty body", CreateRequest<TsftSysInfo>, ""},
      {"an array", CreateRequest<TsftCertInfo>, "[]"},
      {"a string", CreateRequest<TsftCertInfo>, R"("x")"},
      {"duplicate member", CreateRequest<TsftCertInfo>, R"({"keySessID": "a", "keySessID": "b"})"},
      {"unknown top member", CreateRequest<TsftCertInfo>, R"({"keySessID": "a", "other": 1})"},
      {"unknown systeminfo member", CreateRequest<TsftSysInfo>, R"({"ipaddr": "1.2.3.4"})"},
      {"initkey without X509data", CreateRequest<TsftInitKey>, R"({"authData": "a"})"},
      {"initkey extra member", CreateRequest<TsftInitKey>, R"({"X509data": "", "keySessID": ""})"},
      {"providerInfo extra member", CreateRequest<TsftInitKey>,
       R"({"X509data": "", "providerInfo": {"providerName": "p", "version": 1}})"},
      {"providerType not a number", CreateRequest<TsftInitKey>,
       R"({"X509data": "", "providerInfo": {"providerType": "abc"}})"},
      {"text given an object", CreateRequest<TsftInitKey>, R"({"X509data": {}})"},
      {"text given null", CreateRequest<TsftInitKey>, R"({"X509data": null})"},
      {"SCOM container with a Dravik member", CreateRequest<TsftInitKey>,
       R"({"X509data": "", "containerInfo": )"
       R"({"_type": "ContainerSCOMNative", "containerLocationName": "n"}})"},
      {"container info not an object", CreateRequest<TsftInitKey>,
       R"({"X509data": "", "containerInfo": "ContainerSCOMNative"})"},
      {"container info without members", CreateRequest<TsftInitKey>,
       R"({"X509data": "", "containerInfo": {}})"},
      {"container type not a text", CreateRequest<TsftInitKey>,
       R"({"X509data": "", "containerInfo": {"_type": ["ContainerSCOMNative"]}})"},
      {"both @type and _type", CreateRequest<TsftInitKey>,
       R"({"X509data": "", "containerInfo": {"@type": "ContainerDBODravik", "_type": "x"}})"},
      {"signpreinit without keyInfo", CreateRequest<TsftSignPreInit>, R"({"data": []})"},
      {"signpreinit without data", CreateRequest<TsftSignPreInit>,
       R"({"keyInfo": {"X509data": ""}})"},
      {"keyInfo without X509data", CreateRequest<TsftSignPreInit>,
       R"({"keyInfo": {"providerInfo": {}}, "data": []})"},
      {"keyInfo with an initkey member", CreateRequest<TsftSignPreInit>,
       R"({"keyInfo": {"X509data": "", "authData": ""}, "data": []})"},
      {"keyInfo providerInfo extra member", CreateRequest<TsftSignPreInit>,
       R"({"keyInfo": {"X509data": "", "providerInfo": {"x": 1}}, "data": []})"},
      {"sign without keySessID", CreateRequest<TsftSign>, R"({"data": ["d"]})"},
      {"sign without data", CreateRequest<TsftSign>, R"({"keySessID": "s"})"},
      {"sign extra member", CreateRequest<TsftSign>, "{" SIGN_OK R"(, "keyInfo": {}})"},
      {"sign data a number", CreateRequest<TsftSign>, R"({"keySessID": "s", "data": 1})"},
      {"sign data item not a text", CreateRequest<TsftSign>, R"({"keySessID": "s", "data": [{}]})"},
      {"check without providerInfo", CreateRequest<TsftCheck>,
       R"({"certificate": "c", "data": [], "signedData": []})"},
      {"check without signedData", CreateRequest<TsftCheck>,
       R"({"providerInfo": {}, "certificate": "c", "data": []})"},
      {"signedData item extra member", CreateRequest<TsftCheck>,
       R"({"providerInfo": {}, "certificate": "c", "data": [],)"
       R"( "signedData": [{"signType": "CMS", "data": "d", "sign": "x"}]})"},
      {"signedData not an array", CreateRequest<TsftCheck>,
       R"({"providerInfo": {}, "certificate": "c", "data": [], "signedData": "x"})"},
      {"findcertificates without certificates", CreateRequest<TsftFindCerts>,
       R"({"cipfName": "n"})"},
      {"certificate criterion extra member", CreateRequest<TsftFindCerts>,
       R"({"certificates": [{"serialNumber": "01", "owner": "x"}]})"},
      {"criterion subject extra member", CreateRequest<TsftFindCerts>,
       R"({"certificates": [{"subject": {"commonName": "c", "title": "t"}}]})"},
      {"generatekey without keyUsageTypes", CreateRequest<TsftGenerateKey>, "{" GENKEY_OK "}"},
      {"generatekey without subject", CreateRequest<TsftGenerateKey>,
       R"({"keyAlg": "", "keyLength": "", "cryptoProvider": "", "keyUsageTypes": ""})"},
      {"subject item extra member", CreateRequest<TsftGenerateKey>,
       R"({"subject": [{"cn": "x"}], "keyAlg": "", "keyLength": "", "cryptoProvider": "",)"
       R"( "keyUsageTypes": ""})"},
      {"keyUsageTypes an array", CreateRequest<TsftGenerateKey>,
       "{" GENKEY_OK R"(, "keyUsageTypes": []})"},
  };
  for (const RefusedCase& c : cases) {
    const std::unique_ptr<TsftInputBase> request = c.create();

    const bool taken = request->LoadFromJSON(c.body);

    EXPECT_FALSE(taken) << c.why << ": " << c.body;
  }
}

TEST_F(CAdESJsonLogTest, RefusedLoadWritesOneErrorRecordNamingTheCause) {
  TsftSign unknownKey;
  TsftSign badJson;

  EXPECT_FALSE(unknownKey.LoadFromJSON("{" SIGN_OK R"(, "extra": 1})"));
  EXPECT_FALSE(badJson.LoadFromJSON(R"({"keySessID": )"));

  EXPECT_EQ(Records("LoadFromJSON: Exception EAbort: Operation aborted"), 1u);
  EXPECT_EQ(Records("LoadFromJSON: Exception EJSONParserError: "), 1u);
  EXPECT_EQ(Records("LoadFromJSON: "), 2u);
}

// ---------------------------------------------------------------------------------------
// Requests: what taken bodies fill

TEST(TsftInputLoad, InitKeyReadsEveryMemberAndChoosesTheContainerClass) {
  TsftInitKey request;

  ASSERT_TRUE(request.LoadFromJSON(
      R"({"providerInfo": {"providerInterface": "i", "providerName": "n", "providerType": 75,)"
      R"( "providerAlhoritm": "a"}, "X509data": "MIIB", "signType": "CMS", "authData": "QQ==",)"
      R"( "containerInfo": {"_type": "ContainerDBODravik", "containerLocationName": "c1"}})"));

  EXPECT_EQ(request.providerInfo->providerInterface, "i");
  EXPECT_EQ(request.providerInfo->providerName, "n");
  EXPECT_EQ(request.providerInfo->providerType, 75);
  EXPECT_EQ(request.providerInfo->providerAlhoritm, "a");
  EXPECT_EQ(request.X509data, "MIIB");
  EXPECT_EQ(request.signType, "CMS");
  EXPECT_EQ(request.authData, "QQ==");
  const auto* dravik = dynamic_cast<const TsftContainerInfoDravik*>(request.containerInfo.get());
  ASSERT_NE(dravik, nullptr);
  EXPECT_EQ(dravik->_type, "ContainerDBODravik");
  EXPECT_EQ(dravik->containerLocationName, "c1");
}

TEST(TsftInputLoad, ContainerInfoIsChosenByItsFirstMemberValue) {
  const struct {
    const char* containerInfo;
    const char* written;  // the container info as the request then writes it
  } cases[] = {
      {R"({"_type": "containerscomnative", "keyFile": "/k"})",
       R"({ "_type" : "containerscomnative", "keyFile" : "/k", "keyPath" : "", )"
       R"("certPath" : "", "CAFiles" : "", "CRLFiles" : "" })"},
      {R"({"@type": "ContainerDBODravik", "containerLocationName": "c"})",
       R"({ "_type" : "ContainerDBODravik", "containerLocationName" : "c" })"},
      // The type is read from whatever member comes first.
      {R"({"containerLocationName": "ContainerDBODravik"})",
       R"({ "_type" : "", "containerLocationName" : "ContainerDBODravik" })"},
      {R"({"keyFile": "/k", "_type": "ContainerSCOMNative"})", "null"},
      {R"({"_type": "ContainerOther", "anything": 1})", "null"},
      {R"({"_type": 5})", "null"},
  };
  for (const auto& c : cases) {
    TsftInitKey request;
    request.containerInfo = std::make_unique<TsftContainerInfoDravik>();

    const bool taken = request.LoadFromJSON(std::string(R"({"X509data": "", "containerInfo": )") +
                                            c.containerInfo + "}");

    ASSERT_TRUE(taken) << c.containerInfo;
    const std::string json = request.AsJSONString();
    const std::string marker = R"("containerInfo" : )";
    const std::size_t start = json.find(marker) + marker.size();
    const std::size_t end = json.find(R"(, "signType")");
    EXPECT_EQ(json.substr(start, end - start), c.written) << c.containerInfo;
  }
}

TEST(TsftInputLoad, RequiredKeysInAnotherCaseArePresentButNotRead) {
  TsftInitKey initKey;
  TsftSignPreInit preInit;

  ASSERT_TRUE(initKey.LoadFromJSON(R"({"x509DATA": "MIIB", "AUTHDATA": "QQ=="})"));
  ASSERT_TRUE(preInit.LoadFromJSON(R"({"KeyInfo": {"X509data": "a"}, "DATA": ["d"]})"));

  EXPECT_EQ(initKey.X509data, "");
  EXPECT_EQ(initKey.authData, "");
  EXPECT_EQ(preInit.keyInfo->X509data, "");
  EXPECT_EQ(preInit.data.Count(), 0);
}

TEST(TsftInputLoad, AtTypeIsRenamedAsAMemberNameOnly) {
  TsftInitKey initKey;
  TsftSign sign;

  ASSERT_TRUE(initKey.LoadFromJSON(
      R"({"X509data": "", "authData": "{\"@type\": 1}", "signType": "@type",)"
      R"( "containerInfo": {"\u0040type": "ContainerDBODravik", "containerLocationName": "@type"}})"
      R"( trailing "@type")"));
  ASSERT_TRUE(
      sign.LoadFromJSON(R"({"keySessID": "mail@type.example", "data": ["@type", "x\"@type\"y"]})"));

  EXPECT_EQ(initKey.authData, R"({"@type": 1})");
  EXPECT_EQ(initKey.signType, "@type");
  const auto* dravik = dynamic_cast<const TsftContainerInfoDravik*>(initKey.containerInfo.get());
  ASSERT_NE(dravik, nullptr);
  EXPECT_EQ(dravik->_type, "ContainerDBODravik");
  EXPECT_EQ(dravik->containerLocationName, "@type");
  EXPECT_EQ(sign.keySessID, "mail@type.example");
  EXPECT_EQ(sign.data.Lines(), (Strings{"@type", "x\"@type\"y"}));
}

TEST(TsftInputLoad, StringListsTakeArraysAndLineTexts) {
  TsftSign sign;
  TsftCheck check;
  TsftFindCerts find;

  ASSERT_TRUE(sign.LoadFromJSON(R"({"keySessID": "s", "signType": "CMS", "data": "a\r\nb\nc"})"));
  ASSERT_TRUE(check.LoadFromJSON(
      R"({"providerInfo": {"providerName": "p"}, "certificate": "c", "data": ["d1", "d2"],)"
      R"( "CRLs": "r1", "certificatesCA": ["ca1", "ca2"], "checkFlags": "5",)"
      R"( "signedData": [{"signType": "CMS", "data": "s1"}, {"data": "s2"}]})"));
  ASSERT_TRUE(find.LoadFromJSON(
      "{\"certificates\": [], \"issuersSKI\": \"a1\\nb2\", \"cipfClass\": \"кс1\\nКВ1\"}"));

  EXPECT_EQ(sign.keySessID, "s");
  EXPECT_EQ(sign.signType, "CMS");
  EXPECT_EQ(sign.data.Lines(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(check.providerInfo->providerName, "p");
  EXPECT_EQ(check.certificate, "c");
  EXPECT_EQ(check.data.Lines(), (Strings{"d1", "d2"}));
  EXPECT_EQ(check.CRLs.Lines(), Strings{"r1"});
  EXPECT_EQ(check.certificatesCA.Lines(), (Strings{"ca1", "ca2"}));
  EXPECT_EQ(check.checkFlags, "5");
  ASSERT_EQ(check.signedData.Count(), 2);
  EXPECT_EQ(check.signedData.GetItem(0).signType, "CMS");
  EXPECT_EQ(check.signedData.GetItem(1).data, "s2");
  EXPECT_EQ(find.issuersSKI.DelimitedText(), "a1;b2");
  EXPECT_EQ(find.cipfClass.GetPolicyOIDs(), "1.2.643.100.113.1;1.2.643.100.113.4");
}

TEST(TsftInputLoad, FindCertificatesReadsItsCriteria) {
  TsftFindCerts find;

  ASSERT_TRUE(find.LoadFromJSON(
      R"({"providerInfo": {"providerType": 80}, "cipfName": "tool", "findFlags": "3",)"
      R"( "certificates": [{"serialNumber": "0A", "subject": {"commonName": "Ivan"},)"
      R"( "issuer": {"inn": "77"}, "cipfClasses": ["КС2"]}, {}]})"));

  EXPECT_EQ(find.providerInfo->providerType, 80);
  EXPECT_EQ(find.cipfName, "tool");
  EXPECT_EQ(find.findFlags, "3");
  ASSERT_EQ(find.certificates.Count(), 2);
  EXPECT_EQ(find.certificates[0].serialNumber, "0A");
  EXPECT_EQ(find.certificates[0].subject->commonName, "Ivan");
  EXPECT_EQ(find.certificates[0].issuer->inn, "77");
  EXPECT_EQ(find.certificates[0].cipfClasses.Lines(), Strings{"КС2"});
  EXPECT_EQ(find.certificates[1].serialNumber, "");
}

TEST(TsftInputLoad, InfoRequestsTakeAnEmptyObject) {
  TsftCertInfo certInfo;
  TsftSysInfo sysInfo;
  TsftSysInfo sysInfoFilled;

  EXPECT_TRUE(certInfo.LoadFromJSON("{}"));
  EXPECT_TRUE(sysInfo.LoadFromJSON(" {} trailing"));
  ASSERT_TRUE(sysInfoFilled.LoadFromJSON(R"({"ipAddress": "10.0.0.1"})"));

  EXPECT_EQ(sysInfoFilled.ipAddress, "10.0.0.1");
}

TEST(TsftInputLoad, GenerateKeyTellsNullKeyUsagesFromEmptyOnes) {
  const struct {
    const char* keyUsageTypes;
    const char* expected;
  } cases[] = {
      {"null", "DIGITAL_SIGNATURE,NON_REPUDIATION,KEY_ENCIPHERMENT,DATA_ENCIPHERMENT"},
      {R"("")", ""},
      {R"("DIGITAL_SIGNATURE")", "DIGITAL_SIGNATURE"},
  };
  for (const auto& c : cases) {
    TsftGenerateKey request;

    const bool taken = request.LoadFromJSON(std::string("{" GENKEY_OK R"(, "keyUsageTypes": )") +
                                            c.keyUsageTypes + "}");

    ASSERT_TRUE(taken) << c.keyUsageTypes;
    EXPECT_EQ(request.keyUsageTypes, c.expected) << c.keyUsageTypes;
  }
}

TEST(TsftInputLoad, GenerateKeyReadsSubjectsAndTexts) {
  TsftGenerateKey request;

  ASSERT_TRUE(request.LoadFromJSON(
      R"({"subject": [{"commonName": "Ivan", "organization": "Org", "title": "Boss",)"
      R"( "givenname": "I"}, {"snils": "123"}], "keyAlg": "RSA", "keyLength": "2048",)"
      R"( "containerName": "c", "cryptoProvider": "p", "keyUsageOIDs": "1.3.6",)"
      R"( "keyUsageTypes": "", "exportableKey": "1", "certificateTemplate": "t"})"));

  ASSERT_EQ(request.subject.Count(), 2);
  EXPECT_EQ(request.subject[0].commonName, "Ivan");
  EXPECT_EQ(request.subject[0].organization, "Org");
  EXPECT_EQ(request.subject[0].title, "Boss");
  EXPECT_EQ(request.subject[0].givenname, "I");
  EXPECT_EQ(request.subject[1].snils, "123");
  EXPECT_EQ(request.keyAlg, "RSA");
  EXPECT_EQ(request.keyLength, "2048");
  EXPECT_EQ(request.containerName, "c");
  EXPECT_EQ(request.cryptoProvider, "p");
  EXPECT_EQ(request.keyUsageOIDs, "1.3.6");
  EXPECT_EQ(request.exportableKey, "1");
  EXPECT_EQ(request.certificateTemplate, "t");
}

TEST(TsftInputLoad, SignPreInitKeepsItsKeyInfoAsSentWithoutContainer) {
  const std::string pem =
      Base64Encode("-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----");
  TsftSignPreInit request;

  ASSERT_TRUE(request.LoadFromJSON(
      R"({"keyInfo": {"providerInfo": {"providerName": "p"}, "X509data": ")" + pem +
      R"(", "containerInfo": {"_type": "ContainerDBODravik", "containerLocationName": "c"}},)"
      R"( "signType": "CAdES_T", "data": ["d1"]})"));

  EXPECT_EQ(request.keyInfo->providerInfo->providerName, "p");
  EXPECT_EQ(request.keyInfo->X509data, pem);
  EXPECT_EQ(request.keyInfo->containerInfo, nullptr);
  EXPECT_EQ(request.signType, "CAdES_T");
  EXPECT_EQ(request.data.Lines(), Strings{"d1"});
}

TEST_F(CAdESJsonLogTest, InitKeyTurnsBase64OfPemIntoThePemBody) {
  const std::string der = Base64Encode(std::string("\x30\x82\x01\x0a\x02\x01", 6));
  const struct {
    const char* name;
    std::string sent;
    std::string expected;
    std::size_t isBase64Records;
  } cases[] = {
      {"PEM with CR LF",
       Base64Encode("-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAAAA\r\n-----END CERTIFICATE-----\r\n"),
       "MIIBAAAA", 0},
      {"PEM in lower case, one line",
       Base64Encode("-----begin certificate-----MIIB-----end certificate-----"), "MIIB", 0},
      {"PEM with LF only",
       Base64Encode("-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\n-----END CERTIFICATE-----\n"), "", 1},
      {"DER", der, der, 1},
      {"empty", "", "", 0},
      {"base64 of a text with a brace", Base64Encode("{MIIB}"), "", 0},
  };
  for (const auto& c : cases) {
    const std::size_t before = Records("IsBase64: ");
    TsftInitKey request;

    ASSERT_TRUE(request.LoadFromJSON(R"({"X509data": ")" + c.sent + R"("})")) << c.name;

    EXPECT_EQ(request.X509data, c.expected.empty() ? c.sent : c.expected) << c.name;
    EXPECT_EQ(Records("IsBase64: ") - before, c.isBase64Records) << c.name;
  }
}

TEST(TsftInputFactory, CreatesTheRouteClass) {
  const struct {
    TsftInputClass create;
    const char* className;
  } cases[] = {
      {CreateRequest<TsftGenerateKey>, "TsftGenerateKey"},
      {CreateRequest<TsftSignPreInit>, "TsftSignPreInit"},
      {CreateRequest<TsftInitKey>, "TsftInitKey"},
      {CreateRequest<TsftSign>, "TsftSign"},
      {CreateRequest<TsftCheck>, "TsftCheck"},
      {CreateRequest<TsftCertInfo>, "TsftCertInfo"},
      {CreateRequest<TsftSysInfo>, "TsftSysInfo"},
      {CreateRequest<TsftFindCerts>, "TsftFindCerts"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.create()->ClassName(), c.className);
  EXPECT_EQ(CreateResponse<TsftResultSignPreInit>()->ClassName(), "TsftResultSignPreInit");
}

// ---------------------------------------------------------------------------------------
// Sign types

TEST(SignTypeFromName, MatchesWholeNamesWithoutCaseAndNeverGivesCAdESA) {
  const struct {
    const char* name;
    TsftSignType expected;
  } cases[] = {
      {"PLAIN", TsftSignType::stPLAIN},       {"sft", TsftSignType::stSFT},
      {"CMS", TsftSignType::stCMS},           {"CAdES_BES", TsftSignType::stCAdES_BES},
      {"cades_t", TsftSignType::stCAdES_T},   {"CAdES_X_Long_Type_1", TsftSignType::stCAdES_X},
      {"CAdES_A", TsftSignType::stCAdES_X},   {"", TsftSignType::stCAdES_BES},
      {"CAdES_X", TsftSignType::stCAdES_BES}, {"CMS ", TsftSignType::stCAdES_BES},
  };
  for (const auto& c : cases) EXPECT_EQ(SignTypeFromName(c.name), c.expected) << c.name;
  EXPECT_EQ(SignTypeName(TsftSignType::stCAdES_X), "CAdES_X_Long_Type_1");
}

// ---------------------------------------------------------------------------------------
// Responses

constexpr const char* kSuccess = R"({ "error" : { "code" : 0, "text" : "success" }, )";
#define EMPTY_NAME                                                                           \
  R"({ "commonName" : "", "organizationalUnit" : "", "organization" : "", "country" : "", )" \
  R"("state" : "", "locality" : "", "inn" : "", "ogrn" : "", "ogrnip" : "", "snils" : "", )" \
  R"("email" : "" })"
#define EMPTY_CERT                                                                  \
  R"({ "serialNumber" : "", "subject" : )" EMPTY_NAME R"(, "issuer" : )" EMPTY_NAME \
  R"(, "validFrom" : "", "validUntil" : "", "publicKey" : "", "thumbprint" : "", )" \
  R"("cipfName" : "", "cipfClasses" : [], "body" : "" })"

TEST(TsftResultWrite, EveryResponseIsTheEnvelopeAndItsData) {
  TsftResult check;
  TsftResultInitKey initKey;
  initKey.data->signData = "c2ln";
  initKey.data->keySessID = "{A}";
  TsftResultSign sign;
  sign.data->Add().signType = "CMS";
  sign.data->GetItem(0).data = "MII/";
  sign.data->Add().data = "b";
  TsftResultSignPreInit preInit;
  preInit.data->Add().signType = "PLAIN";
  preInit.keySessID = "{B}";
  TsftResultCertInfoArray found;
  TsftResultSysInfo sysInfo;
  sysInfo.data->OS = "Linux";
  sysInfo.data->macAddrees = "00-1A";
  TsftResultGenerateKey generated;
  generated.data->containerName = "c";
  generated.data->request = "MIIC";
  TsftResultCertInfo certInfo;
  TsftResultKeyContainerSFT noClient;
  noClient.error->text = "TInterProConfig.Initialize FAILED!";

  const struct {
    TsftResultBase& response;
    std::string expected;
  } cases[] = {
      {check, std::string(kSuccess) + R"("data" : "" })"},
      {initKey,
       std::string(kSuccess) + R"("data" : { "signData" : "c2ln", "keySessID" : "{A}" } })"},
      {sign, std::string(kSuccess) + R"("data" : [{ "signType" : "CMS", "data" : "MII/" }, )"
                                     R"({ "signType" : "", "data" : "b" }] })"},
      {preInit, std::string(kSuccess) +
                    R"("data" : [{ "signType" : "PLAIN", "data" : "" }], "keySessID" : "{B}" })"},
      {found, std::string(kSuccess) + R"("certificates" : [] })"},
      {sysInfo, std::string(kSuccess) + R"("data" : { "OS" : "Linux", "OSVersion" : "", )"
                                        R"("ipAddrees" : "", "macAddrees" : "00-1A" } })"},
      {generated,
       std::string(kSuccess) + R"("data" : { "containerName" : "c", "request" : "MIIC" } })"},
      {certInfo, std::string(kSuccess) + R"("data" : )" EMPTY_CERT " }"},
      {noClient, R"({ "error" : { "code" : 0, "text" : "TInterProConfig.Initialize FAILED!" }, )"
                 R"("data" : { "fullName" : "", "shortName" : "", "persons" : [] } })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.AsJSONString(), c.expected) << c.response.ClassName();
  }
}

TEST(TsftResultWrite, MakeJSONCarriesTheTextAsData) {
  EXPECT_EQ(TsftResult::MakeJSON("3.1.0.0"), std::string(kSuccess) + R"("data" : "3.1.0.0" })");
  EXPECT_EQ(TsftResult::MakeJSON("a\"/\x01"), std::string(kSuccess) + R"("data" : "a\"/\u0001" })");
}

TEST(TsftResultWrite, KeyContainerAlwaysCarriesAnSCOMContainerInfo) {
  TsftResultKeyContainerSFT response;
  response.data->fullName = "Client";
  TsftKeyContainerSFT::TsftPerson& person = response.data->persons.Add();
  person.name = "Ivan";
  person.keyContainers.Add().X509data = "MIIB";

  EXPECT_EQ(response.AsJSONString(),
            std::string(kSuccess) +
                R"("data" : { "fullName" : "Client", "shortName" : "", "persons" : [{ "name" : )"
                R"("Ivan", "position" : "", "keyContainers" : [{ "providerInfo" : { )"
                R"("providerInterface" : "", "providerName" : "", "providerType" : 0, )"
                R"("providerAlhoritm" : "" }, "containerInfo" : { "_type" : )"
                R"("ContainerSCOMNative", "keyFile" : "", "keyPath" : "", "certPath" : "", )"
                R"("CAFiles" : "", "CRLFiles" : "" }, "certificateInfo" : )" EMPTY_CERT
                R"(, "X509data" : "MIIB" }] }] } })");
}

// ---------------------------------------------------------------------------------------
// Certificate description

constexpr std::string_view kDump =
    "PKey=\r\nMFkwEwYH\r\nKoZIzj0C\r\n\r\n"
    "CPolicies=\r\n1.2.643.100.113.2\r\n1.2.643.100.113.1\r\n\r\n"
    "SN=0A1B\r\nCN=Ivan\r\nOU=Dept\r\nO=Org\r\nC=RU\r\nS=State\r\nL=City\r\nE=i@x.ru\r\n"
    "INN=7700\r\nOGRN=1027\r\nOGRNIP=3040\r\nSNILS=123\r\n"
    "ICN=CA\r\nIO=CA Org\r\nIC=RU\r\nIE=ca@x.ru\r\n"
    "NotBefore=01-02-2024 03:04:05 +0000\r\nNotAfter=31-12-2025 23:59:59 +0300\r\n"
    "Thmb=ABCDEF\r\nSTOOL=Tool 2.0\r\n";

TEST(TsftCertificateInfoLoad, FillsEveryMemberFromTheDumpFields) {
  TCertFieldsDictionary fields;
  ParseCertificateDump(kDump, fields);
  TsftResultCertInfo response;

  response.data->LoadFromFields(&fields,
                                "\r\n-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAA==\r\n"
                                "-----END CERTIFICATE-----\r\n");

  EXPECT_EQ(response.AsJSONString(),
            std::string(kSuccess) +
                R"("data" : { "serialNumber" : "0A1B", "subject" : { "commonName" : "Ivan", )"
                R"("organizationalUnit" : "Dept", "organization" : "Org", "country" : "RU", )"
                R"("state" : "State", "locality" : "City", "inn" : "7700", "ogrn" : "1027", )"
                R"("ogrnip" : "3040", "snils" : "123", "email" : "i@x.ru" }, "issuer" : { )"
                R"("commonName" : "CA", "organizationalUnit" : "", "organization" : "CA Org", )"
                R"("country" : "RU", "state" : "", "locality" : "", "inn" : "", "ogrn" : "", )"
                R"("ogrnip" : "", "snils" : "", "email" : "ca@x.ru" }, )"
                R"("validFrom" : "2024-02-01T03:04:05.000+0000", )"
                R"("validUntil" : "2025-12-31T23:59:59.000+0000", )"
                R"("publicKey" : "MFkwEwYHKoZIzj0C", "thumbprint" : "ABCDEF", )"
                R"("cipfName" : "Tool 2.0", "cipfClasses" : ["КС1", "КС2"], )"
                R"("body" : "MIIBAA==" } })");
}

TEST(TsftCertificateInfoLoad, MissingFieldsEmptyTheMembersAndNullFieldsChangeNothing) {
  TCertFieldsDictionary fields;
  ParseCertificateDump("SN=01\r\nNotBefore=bad date here\r\n", fields);
  TsftCertificateInfo info;
  info.validUntil = "old";
  info.thumbprint = "old";
  info.subject->commonName = "old";
  info.issuer->commonName = "old";
  info.cipfClasses.Add("old");
  TsftCertificateInfo untouched;
  untouched.serialNumber = "kept";

  info.LoadFromFields(&fields, "");
  untouched.LoadFromFields(nullptr, "MIIB");

  EXPECT_EQ(info.serialNumber, "01");
  EXPECT_EQ(info.validFrom, "bad date here");
  EXPECT_EQ(info.validUntil, "");
  EXPECT_EQ(info.thumbprint, "");
  EXPECT_EQ(info.subject->commonName, "");
  EXPECT_EQ(info.issuer->commonName, "");
  EXPECT_EQ(info.cipfClasses.Count(), 0);
  EXPECT_EQ(untouched.serialNumber, "kept");
  EXPECT_EQ(untouched.body, "");
}

TEST(TsftCertificateInfoLoad, FromX509WithoutAPluginFillsOnlyTheBody) {
  TsftCertificateInfo info;
  TsftCertificateInfo empty;
  empty.serialNumber = "kept";

  info.LoadFromX509("-----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE-----");
  empty.LoadFromX509("");

  EXPECT_EQ(info.body, "MIIB");
  EXPECT_EQ(info.serialNumber, "");
  EXPECT_EQ(empty.serialNumber, "kept");
}

TEST(FormatCertDate, RewritesDumpDatesAsIsoAndKeepsOtherTexts) {
  const struct {
    const char* dump;
    const char* expected;
  } cases[] = {
      {"01-02-2024 03:04:05 +0000", "2024-02-01T03:04:05.000+0000"},
      {"31-12-2025 23:59:59 +0300", "2025-12-31T23:59:59.000+0000"},
      {"1-2-2024 3:04:05 +0000", "2024-02-01T03:04:05.000+0000"},
      {"01-02-24 10:20:30 +0000", "2024-02-01T10:20:30.000+0000"},
      {"01-02-99 10:20:30 +0000", "1999-02-01T10:20:30.000+0000"},
      {"29-02-2024 +0000", "2024-02-29T00:00:00.000+0000"},
      {"01-02-2024 10:20 +0000", "2024-02-01T10:20:00.000+0000"},
      {"29-02-2023 00:00:00 +0000", "29-02-2023 00:00:00 +0000"},
      {"01-02-2024 24:00:00 +0000", "01-02-2024 24:00:00 +0000"},
      {"2024-02-01 03:04:05 +0000", "2024-02-01 03:04:05 +0000"},
      {"01-02-202 03:04:05 +0000", "01-02-202 03:04:05 +0000"},
      {"01-02-2024 03:04:05", "01-02-2024 03:04:05"},
      {"01-02-2024 03:04:5x +0000", "01-02-2024 03:04:5x +0000"},
      {"+0000", "+0000"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.dump;

    TsftCertificateInfo::FormatCertDate(text);

    EXPECT_EQ(text, c.expected) << c.dump;
  }
}

TEST(StripPemArmor, RemovesCertificateArmourAndCrLfPairsOnly) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE-----", "MIIB"},
      {" \r\n-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAA==\r\n-----END CERTIFICATE-----\r\n\t",
       "MIIBAA=="},
      {"-----begin certificate-----\r\nMIIB\r\n-----End Certificate-----", "MIIB"},
      {"MIIB\nAA\rBB\r\nCC", "MIIB\nAA\rBBCC"},
      {"-----BEGIN CERTIFICATE REQUEST-----\r\nMIIB\r\n-----END CERTIFICATE REQUEST-----",
       "-----BEGIN CERTIFICATE REQUEST-----MIIB-----END CERTIFICATE REQUEST-----"},
      {"-----BEGIN CERTIFICATE-----", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripPemArmor(c.text), c.expected) << c.text;
}

// ---------------------------------------------------------------------------------------
// Crypto-tool classes

TEST(TSignClassesList, SetFromPoliciesGivesKnownClassesInTableOrder) {
  const struct {
    const char* policies;
    Strings expected;
  } cases[] = {
      {"1.2.643.100.113.2\r\n1.2.643.100.113.1", {"КС1", "КС2"}},
      {"1.2.643.100.113.6;1.2.643.100.113.4;1.2.643.100.113.4", {"КВ1", "КА1"}},
      {"1.2.643.100.113.3 1.2.643.100.113.5", {"КС3", "КВ2"}},
      {"1.2.643.100.114.1\r\n2.5.29.32.0", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    TSignClassesList list;
    list.Add("old");

    list.SetFromPolicies(c.policies);

    EXPECT_EQ(list.Lines(), c.expected) << c.policies;
  }
}

TEST(TSignClassesList, GetPolicyOIDsMapsKnownNamesInListOrderWithTheDelimiter) {
  const struct {
    Strings names;
    char delimiter;
    const char* expected;
  } cases[] = {
      {{"КВ1", "КХ9", "кс1"}, ';', "1.2.643.100.113.4;1.2.643.100.113.1"},
      {{"ка1", "Кв2"}, ',', "1.2.643.100.113.6,1.2.643.100.113.5"},
      // Latin "K" and "C" in place of the Cyrillic letters are not class names.
      {{"KC1", "КC1", "KС1"}, ',', ""},
      {{"unknown"}, ';', ""},
      {{}, ';', ""},
  };
  for (const auto& c : cases) {
    TSignClassesList list;
    list.SetDelimiter(c.delimiter);
    list.Assign(c.names);

    EXPECT_EQ(list.GetPolicyOIDs(), c.expected) << c.expected;
  }
}

// ---------------------------------------------------------------------------------------
// Key containers of an outside client

TEST(TsftKeyContainerLoad, X509FromFile_TakesOnlyACertificateAsBase64OfItsDer) {
  const testing::TPkey key = testing::NewEcKey();
  const testing::TX509 first = testing::SelfSigned(key.get(), {});
  testing::TCertificateProfile profile;
  profile.subject = {{"2.5.4.3", "Second"}};
  const testing::TX509 second = testing::SelfSigned(key.get(), profile);
  const std::string der = testing::DerOf(first.get());
  const std::string pem = testing::PemOf(first.get());
  std::string crlfPem;
  for (const std::string& line : SplitLines(pem)) crlfPem += line + "\r\n";
  const std::string keyPem = "-----BEGIN PRIVATE KEY-----\nMAMCAQU=\n-----END PRIVATE KEY-----\n";
  const struct {
    const char* name;
    std::string content;
    bool certificate;  // whether `first` is taken, else nothing
  } cases[] = {
      {"PEM", pem, true},
      {"PEM with a byte order mark and CR LF", "\xEF\xBB\xBF" + crlfPem, true},
      {"PEM after other text and blocks, before a second certificate",
       "Subject: x\n" + keyPem + pem + testing::PemOf(second.get()), true},
      {"DER", der, true},
      {"DER followed by a second certificate", der + testing::DerOf(second.get()), true},
      {"Base64 of DER", Base64Encode(der) + "\r\n", true},
      {"PKCS#8 private key in DER", testing::PrivateKeyDerOf(key.get(), true), false},
      {"EC private key in DER", testing::PrivateKeyDerOf(key.get(), false), false},
      {"private key in Base64", Base64Encode(testing::PrivateKeyDerOf(key.get(), true)), false},
      {"enciphered PEM certificate", testing::EncipheredPemOf(first.get()), false},
      {"a certificate's first bytes only", der.substr(0, der.size() / 2), false},
      {"PEM armour around no certificate", keyPem, false},
      {"empty file", "", false},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsftKeyContainerSFT::TsftKeyContainer container;
    container.X509data = "old";

    const bool loaded = container.LoadX509FromFile(dir.Write("file.cer", c.content));

    EXPECT_EQ(loaded, c.certificate);
    EXPECT_EQ(container.X509data, c.certificate ? Base64Encode(der) : "");
  }
  TsftKeyContainerSFT::TsftKeyContainer missing;
  missing.X509data = "old";
  EXPECT_FALSE(missing.LoadX509FromFile(dir / "none.pem"));
  EXPECT_EQ(missing.X509data, "");
}

// What stands at the path, and how large a file is, decide before its content does: a folder
// is no file, a file past the bound is not read, and whatever else is there cannot be read.
TEST(TsftKeyContainerLoad, X509FromFile_FoldersAndLargeFilesGiveNothingOtherThingsRaise) {
  using TX509File = TsftKeyContainerSFT::TsftKeyContainer::TX509File;
  constexpr std::size_t kBound = TsftKeyContainerSFT::TsftKeyContainer::kMaxX509FileSize;
  const testing::TX509 certificate = testing::SelfSigned(testing::NewEcKey().get(), {});
  const std::string pem = testing::PemOf(certificate.get());
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "folder.cer");
  ASSERT_EQ(::mkfifo((dir / "pipe.cer").c_str(), 0600), 0);
  const struct {
    std::string path;
    TX509File result;
    std::string error;  // what it throws instead
  } cases[] = {
      {dir.Write("bound.cer", pem + std::string(kBound - pem.size(), '\n')), TX509File::Loaded, ""},
      {dir.Write("past.cer", pem + std::string(kBound + 1 - pem.size(), '\n')), TX509File::TooLarge,
       ""},
      {dir / "folder.cer", TX509File::NoFile, ""},
      {dir / "none.cer", TX509File::NoFile, ""},
      {dir / "pipe.cer", TX509File::NoFile,
       "EFOpenError: Cannot open file \"" + dir / "pipe.cer" + "\". Not a regular file"},
      {"/dev/null", TX509File::NoFile,
       "EFOpenError: Cannot open file \"/dev/null\". Not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TsftKeyContainerSFT::TsftKeyContainer container;
    container.X509data = "old";
    TX509File result = TX509File::Loaded;

    EXPECT_EQ(testing::ErrorOf([&] { result = container.ReadX509File(c.path); }), c.error);

    if (c.error.empty()) {
      EXPECT_EQ(result, c.result);
    }
    const bool loaded = c.error.empty() && c.result == TX509File::Loaded;
    EXPECT_EQ(container.X509data, loaded ? testing::Base64DerOf(certificate.get()) : "");
  }
}

}  // namespace
}  // namespace dravik
