// Key generation (export 11): the container in the key store and the certificate request.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "KvText.h"
#include "PluginCryptoSupport.h"

namespace dravik::testing {
namespace {

namespace fs = std::filesystem;

using PluginKeyGenerationTest = PluginCryptoTest;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> FolderNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string EntryText(X509_NAME* name, int nid, int* type = nullptr) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return "<none>";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  if (type) *type = ASN1_STRING_type(value);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

TEST_F(PluginKeyGenerationTest, Export11_EcWithSubject_WritesContainerAndAnswersSignedRequest) {
  const TEngine engine;
  engine.Set("Container Name Location", "ZRT_NAME:Key {1}");
  engine.Set("Key gen - Request Type", "ECDSA");
  engine.Set("Key gen - Common name", "Иванов Иван");
  engine.Set("Key gen - Country/Region", "RU");
  engine.Set("Key gen - e-mail", "ivanov@example.org");
  engine.Set("Key gen - INN", "007701234567");
  engine.Set("Key gen - SNILS", "12345678901");
  engine.Set("Key gen - FIO", "Иванов Иван Иванович");
  engine.Set("Key Usage OIDs", "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4");
  engine.Set("Secret Key Usage Types", "DIGITALSIGNATURE;NONREPUDIATION");

  ASSERT_EQ(engine.Export(11, ""), "0") << engine.LastError();
  const std::string text = engine.Output();

  // The request's text: Base64 lines of 64 characters joined by CR LF, without armour.
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(text.find("-----"), std::string::npos);
  EXPECT_EQ(text.substr(64, 2), "\r\n");
  EXPECT_NE(text.substr(text.size() - 1), "\n");
  for (std::size_t at = 0; at + 1 < lines.size(); ++at) EXPECT_EQ(lines[at].size(), 64u);

  const TX509Req request = RequestFromBase64(text);
  const TPkey key = RequestKey(request.get());
  EXPECT_EQ(X509_REQ_verify(request.get(), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_ecdsa_with_SHA256);
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  int cnType = 0;
  int countryType = 0;
  EXPECT_EQ(EntryText(subject, NID_commonName, &cnType), "Иванов Иван");
  EXPECT_EQ(cnType, V_ASN1_UTF8STRING);
  EXPECT_EQ(EntryText(subject, NID_countryName, &countryType), "RU");
  EXPECT_EQ(countryType, V_ASN1_PRINTABLESTRING);
  EXPECT_EQ(EntryText(subject, OBJ_txt2nid("1.2.643.3.131.1.1")), "007701234567");
  EXPECT_EQ(EntryText(subject, OBJ_txt2nid("1.2.643.100.3")), "12345678901");
  EXPECT_EQ(EntryText(subject, NID_pkcs9_emailAddress), "ivanov@example.org");
  EXPECT_EQ(EntryText(subject, NID_surname), "<none>");  // the FIO is recorded only

  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
  ASSERT_NE(extensions, nullptr);
  int critical = 0;
  auto* usage =
      static_cast<ASN1_BIT_STRING*>(X509V3_get_d2i(extensions, NID_key_usage, &critical, nullptr));
  auto* extended = static_cast<EXTENDED_KEY_USAGE*>(
      X509V3_get_d2i(extensions, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(usage, nullptr);
  ASSERT_NE(extended, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_TRUE(ASN1_BIT_STRING_get_bit(usage, 0));  // digitalSignature
  EXPECT_TRUE(ASN1_BIT_STRING_get_bit(usage, 1));  // nonRepudiation
  EXPECT_FALSE(ASN1_BIT_STRING_get_bit(usage, 2));
  ASSERT_EQ(sk_ASN1_OBJECT_num(extended), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(extended, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(extended, 1)), NID_email_protect);
  ASN1_BIT_STRING_free(usage);
  EXTENDED_KEY_USAGE_free(extended);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);

  const fs::path container = fs::path(StoreRoot()) / "containers" / "Key%20{1}";
  EXPECT_EQ(FolderNames(container),
            (std::vector<std::string>{"container.ini", "key.pem", "request.pem"}));
  struct stat info {};
  ASSERT_EQ(::stat((container / "key.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(container / "key.pem").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(ReadFile(container / "container.ini").find("Иванов Иван Иванович"), std::string::npos);
}

// Each attribute in the string type the field's certificates carry it in.
TEST_F(PluginKeyGenerationTest, Export11_SubjectAttributes_HaveTheFieldsStringTypes) {
  const struct {
    const char* parameter;
    const char* value;
    const char* oid;
    int type;
  } cases[] = {
      {"Key gen - Country/Region", "RU", "2.5.4.6", V_ASN1_PRINTABLESTRING},
      {"Key gen - State", "77 Москва", "2.5.4.8", V_ASN1_UTF8STRING},
      {"Key gen - City", "Москва", "2.5.4.7", V_ASN1_UTF8STRING},
      {"Key gen - Street", "ул. Тверская, д. 1", "2.5.4.9", V_ASN1_UTF8STRING},
      {"Key gen - Company", "ООО \"Ромашка\"", "2.5.4.10", V_ASN1_UTF8STRING},
      {"Key gen - Department", "Бухгалтерия", "2.5.4.11", V_ASN1_UTF8STRING},
      {"Key gen - Title", "Director", "2.5.4.12", V_ASN1_UTF8STRING},
      {"Key gen - Common name", "Иванов Иван", "2.5.4.3", V_ASN1_UTF8STRING},
      {"Key gen - SurName", "Иванов", "2.5.4.4", V_ASN1_UTF8STRING},
      {"Key gen - GivenName", "Иван", "2.5.4.42", V_ASN1_UTF8STRING},
      {"Key gen - e-mail", "ivanov@example.org", "1.2.840.113549.1.9.1", V_ASN1_IA5STRING},
      {"Key gen - INN", "007701234567", "1.2.643.3.131.1.1", V_ASN1_NUMERICSTRING},
      {"Key gen - OGRN", "1027700132195", "1.2.643.100.1", V_ASN1_NUMERICSTRING},
      {"Key gen - OGRNIP", "304500116000157", "1.2.643.100.5", V_ASN1_NUMERICSTRING},
      {"Key gen - SNILS", "123 456 789 01", "1.2.643.100.3", V_ASN1_NUMERICSTRING},
  };
  const TEngine engine;
  engine.Set("Container Name Location", "ZRT_NAME:typed");
  engine.Set("Key gen - Request Type", "EC");
  for (const auto& c : cases) engine.Set(c.parameter, c.value);

  ASSERT_EQ(engine.Export(11, ""), "0") << engine.LastError();

  const TX509Req request = RequestFromBase64(engine.Output());
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), static_cast<int>(std::size(cases)));
  for (const auto& c : cases) {
    int type = 0;
    EXPECT_EQ(EntryText(subject, OBJ_txt2nid(c.oid), &type), c.value) << c.parameter;
    EXPECT_EQ(type, c.type) << c.parameter;
  }
}

TEST_F(PluginKeyGenerationTest, Export11_RsaByDefault_MakesA2048BitKeySignedWithTheChosenHash) {
  const TEngine engine;
  engine.Set("Container Name Location", "ZRT_NAME:rsa");
  engine.Set("Key gen - Common name", "RSA user");
  engine.Set("Hash Algorithm", "SHA1");

  ASSERT_EQ(engine.Export(11, ""), "0") << engine.LastError();

  const TX509Req request = RequestFromBase64(engine.Output());
  const TPkey key = RequestKey(request.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_sha1WithRSAEncryption);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
  EXPECT_LE(sk_X509_EXTENSION_num(extensions), 0);  // none requested
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

// Names that could leave the store stay one folder below containers/.
TEST_F(PluginKeyGenerationTest, Export11_NamesWithPathCharacters_StayInsideTheStore) {
  const std::pair<const char*, const char*> cases[] = {
      {"../../etc/x", "..%2F..%2Fetc%2Fx"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a\\b c%", "a%5Cb%20c%25"},
      {"Ключ", "%D0%9A%D0%BB%D1%8E%D1%87"},
  };
  std::vector<std::string> expected;
  for (const auto& [name, folder] : cases) {
    GenerateEcKey(name);
    expected.push_back(folder);
  }
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(FolderNames(StoreRoot()), std::vector<std::string>{"containers"});
  EXPECT_EQ(FolderNames(fs::path(StoreRoot()) / "containers"), expected);
}

TEST_F(PluginKeyGenerationTest, Export11_ExistingName_FailsWithCode7AndKeepsTheContainer) {
  GenerateEcKey("taken");
  const fs::path key = fs::path(StoreRoot()) / "containers" / "taken" / "key.pem";
  const std::string before = ReadFile(key);
  const TEngine engine;
  engine.Set("Container Name Location", "ZRT_NAME:taken");
  engine.Set("Key gen - Request Type", "EC");
  engine.Set("Key gen - Common name", "Another");

  EXPECT_EQ(engine.Export(11, ""), "7");
  EXPECT_EQ(engine.Property("MimeCurrentData"), "");
  EXPECT_EQ(ReadFile(key), before);
  EXPECT_EQ(FolderNames(key.parent_path()),
            (std::vector<std::string>{"container.ini", "key.pem", "request.pem"}));
}

TEST_F(PluginKeyGenerationTest, Export11_BadParameters_FailWithTheirCodeAndWriteNothing) {
  struct Case {
    const char* parameter;
    const char* value;
    const char* code;
  };
  const Case cases[] = {
      {"Key gen - Request Type", "DSA", "8"},
      {"Key gen - Key Length", "512", "8"},
      {"Key gen - Key Length", "16384", "8"},
      {"Key gen - Key Length", "long", "2"},
      {"Hash Algorithm", "MD5", "8"},
      {"Hash Algorithm", "SHA-3", "8"},
      {"Container Name Location", "SYS_REF", "2"},
      {"Container Name Location", "ZRT_NAME:", "2"},
      {"Key gen - Country/Region", "RUS", "2"},
      {"Key gen - Country/Region", "R_", "2"},  // no PrintableString character
      {"Key gen - Country/Region", "РФ", "2"},
      {"Key gen - e-mail", "иванов@пример.рф", "2"},  // no IA5String
      // NumericString holds digits and blanks only.
      {"Key gen - INN", "77O1234567", "2"},
      {"Key gen - OGRN", "-1027700132195", "2"},
      {"Key gen - OGRNIP", "30450011600015７", "2"},
      {"Key gen - SNILS", "123-456-789 01", "2"},
      {"Key Usage OIDs", "not an oid", "2"},
      {"Secret Key Usage Types", "DIGITALSIGNATURE;FLYING", "2"},
      {"Key gen - Common name", "", "2"},  // no subject at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parameter) + "=" + c.value);
    const TEngine engine;
    engine.Set("Container Name Location", "ZRT_NAME:bad");
    engine.Set("Key gen - Common name", "User");
    engine.Set(c.parameter, c.value);

    EXPECT_EQ(engine.Export(11, ""), c.code) << engine.LastError();
    EXPECT_TRUE(FolderNames(fs::path(StoreRoot()) / "containers").empty());
  }
}

}  // namespace
}  // namespace dravik::testing
