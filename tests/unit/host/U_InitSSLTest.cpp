// The TLS material as embedded (pass phrase, key, certificates, name constraint), its
// temporary files over the module's lifecycle, and the two start-up reports.
#include "U_InitSSL.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DravikConfig.h"
#include "Environment.h"
#include "TempDir.h"

namespace dravik {
namespace {

using testing::ReadFileBytes;

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string Resource(TsslResource item) {
  return LoadSSLResource(SSLResourceNames[static_cast<std::size_t>(item)]);
}

std::string EmbeddedKeyPassword() {
  return BuildKeyPassword(Resource(TsslResource::sslCertCA), Resource(TsslResource::sslCertificate),
                          Resource(TsslResource::sslPrivateKey));
}

int SupplyPassword(char* buffer, int size, int /*writing*/, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  if (static_cast<int>(password->size()) > size) return -1;
  std::memcpy(buffer, password->data(), password->size());
  return static_cast<int>(password->size());
}

PKeyPtr OpenKey(const std::string& keyText, const std::string& password) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())), &BIO_free);
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, SupplyPassword,
                                      const_cast<std::string*>(&password)),
              &EVP_PKEY_free);
  ERR_clear_error();
  return key;
}

X509Ptr ReadCertificate(const std::string& text) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

bool FileExists(const std::string& name) { return std::filesystem::exists(name); }

std::vector<std::string> TempFolderEntries() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(platform::TempDir()))
    names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::array<std::string, kSslResourceCount> FilesOf(const TSslConnectionSettings& ssl) {
  return {ssl.CertCAFile, ssl.CertificateFile, ssl.PrivateKeyFile};
}

// Every test starts with the module initialised and ends with its files deleted.
class InitSSLTest : public ::testing::Test {
 protected:
  void SetUp() override { InitInitSSL(); }
  void TearDown() override { FinalizeInitSSL(); }

  // The current names and pass phrase, as a connection gets them.
  static std::array<std::string, kSslResourceCount> CurrentFiles() {
    TSslConnectionSettings ssl;
    InitSSLConnection(ssl);
    return FilesOf(ssl);
  }
};

// ---------------------------------------------------------------------------------------
// The material as embedded

TEST(KeyPasswordTest, EmbeddedKeyOpensOnlyWithThePassPhraseOfTheEmbeddedCertificates) {
  const std::string keyText = Resource(TsslResource::sslPrivateKey);
  const std::string right = EmbeddedKeyPassword();
  std::string lastChanged = right;
  lastChanged.back() = lastChanged.back() == 'A' ? 'B' : 'A';
  std::string firstChanged = right;
  firstChanged.front() = firstChanged.front() == 'A' ? 'B' : 'A';
  const struct {
    const char* label;
    std::string password;
    bool opens;
  } cases[] = {
      {"built from the certificates", right, true},
      {"last character changed", lastChanged, false},
      {"first character changed", firstChanged, false},
      {"one character short", right.substr(0, right.size() - 1), false},
      {"empty", "", false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(OpenKey(keyText, c.password) != nullptr, c.opens);
  }
}

TEST(KeyPasswordTest, EmbeddedKeyIsTheCertificatesEncipheredTraditionalRsa2048Key) {
  const std::string keyText = Resource(TsslResource::sslPrivateKey);

  const PKeyPtr key = OpenKey(keyText, EmbeddedKeyPassword());
  const X509Ptr certificate = ReadCertificate(Resource(TsslResource::sslCertificate));

  EXPECT_EQ(keyText.rfind("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                          "DEK-Info: AES-256-CBC,",
                          0),
            0u);
  ASSERT_TRUE(key && certificate);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
}

TEST(KeyPasswordTest, BuildKeyPasswordTakesFifteenBase64CharactersOfTheCertificatesOnly) {
  const std::string ca = Resource(TsslResource::sslCertCA);
  const std::string certificate = Resource(TsslResource::sslCertificate);

  const std::string password =
      BuildKeyPassword(ca, certificate, Resource(TsslResource::sslPrivateKey));

  ASSERT_EQ(password.size(), kKeyPasswordLength);
  for (const char c : password)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << c;
  EXPECT_EQ(BuildKeyPassword(ca, certificate, ""), password);
}

TEST(KeyPasswordTest, BuildKeyPasswordThrowsWhenACertificateEndsBeforeItsLastPosition) {
  const std::string ca = Resource(TsslResource::sslCertCA);
  const std::string certificate = Resource(TsslResource::sslCertificate);
  // The length at which a resource just holds its furthest position.
  const auto needed = [](TsslResource item) {
    std::size_t length = 0;
    for (const TKeyPasswordEntry& entry : KeyPasswordTable)
      if (entry.resource == item) length = std::max<std::size_t>(length, entry.position + 1);
    return length;
  };
  const std::size_t caNeeded = needed(TsslResource::sslCertCA);
  const std::size_t certificateNeeded = needed(TsslResource::sslCertificate);
  const struct {
    const char* label;
    std::string ca, certificate;
    bool throws;
  } cases[] = {
      {"both just long enough", ca.substr(0, caNeeded), certificate.substr(0, certificateNeeded),
       false},
      {"CA one byte short", ca.substr(0, caNeeded - 1), certificate, true},
      {"certificate one byte short", ca, certificate.substr(0, certificateNeeded - 1), true},
      {"resources missing", "", "", true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.throws)
      EXPECT_THROW(BuildKeyPassword(c.ca, c.certificate, ""), ESSLDataError);
    else
      EXPECT_NO_THROW(BuildKeyPassword(c.ca, c.certificate, ""));
  }
}

TEST(TlsCertificateTest, CAVerifiesTheServerCertificateForTheServerHostOnly) {
  const X509Ptr ca = ReadCertificate(Resource(TsslResource::sslCertCA));
  const X509Ptr server = ReadCertificate(Resource(TsslResource::sslCertificate));
  ASSERT_TRUE(ca && server);
  const auto verifies = [&](const std::string& host) {
    const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                        &X509_STORE_free);
    const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(
        X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    X509_STORE_add_cert(store.get(), ca.get());
    X509_STORE_CTX_init(context.get(), store.get(), server.get(), nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    return X509_verify_cert(context.get()) == 1;
  };

  EXPECT_TRUE(verifies(DRAVIK_SERVER_HOST));
  EXPECT_FALSE(verifies("other.example"));
  EXPECT_EQ(ReadFileBytes(DRAVIK_TEST_CA_FILE), Resource(TsslResource::sslCertCA));
}

TEST(TlsCertificateTest, CAIsConstrainedToTheServerHostAndNoIPAddress) {
  const X509Ptr ca = ReadCertificate(Resource(TsslResource::sslCertCA));
  ASSERT_TRUE(ca);
  int critical = 0;

  const std::unique_ptr<NAME_CONSTRAINTS, decltype(&NAME_CONSTRAINTS_free)> constraints(
      static_cast<NAME_CONSTRAINTS*>(
          X509_get_ext_d2i(ca.get(), NID_name_constraints, &critical, nullptr)),
      &NAME_CONSTRAINTS_free);

  ASSERT_TRUE(constraints);
  EXPECT_EQ(critical, 1);
  ASSERT_EQ(sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees), 1);
  const GENERAL_NAME* permitted = sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, 0)->base;
  ASSERT_EQ(permitted->type, GEN_DNS);
  const ASN1_IA5STRING* dns = permitted->d.dNSName;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dns->data), dns->length), DRAVIK_SERVER_HOST);
  // 0.0.0.0/0 and ::/0: eight and thirty-two zero bytes of address and mask.
  std::vector<int> excludedIPLengths;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->excludedSubtrees); ++i) {
    const GENERAL_NAME* excluded = sk_GENERAL_SUBTREE_value(constraints->excludedSubtrees, i)->base;
    ASSERT_EQ(excluded->type, GEN_IPADD);
    const ASN1_OCTET_STRING* ip = excluded->d.iPAddress;
    EXPECT_TRUE(
        std::all_of(ip->data, ip->data + ip->length, [](unsigned char b) { return b == 0; }));
    excludedIPLengths.push_back(ip->length);
  }
  EXPECT_EQ(excludedIPLengths, (std::vector<int>{8, 32}));
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
}

// ---------------------------------------------------------------------------------------
// Temporary files

TEST_F(InitSSLTest, SaveToTempFileWritesTheExactBytesToANewPrivateFile) {
  const std::string bytes("line\r\nNUL \0 byte\xff", 17);

  const std::string first = SaveToTempFile(bytes);
  const std::string second = SaveToTempFile(bytes);

  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    SCOPED_TRACE(name);
    struct stat status {};
    ASSERT_EQ(::stat(name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(std::filesystem::path(name).parent_path(), platform::TempDir());
    EXPECT_EQ(ReadFileBytes(name), bytes);
  }
}

TEST_F(InitSSLTest, PrepareSSLDataWritesThreePrivateFilesHoldingTheResources) {
  TSslConnectionSettings ssl;
  ssl.VerifyCert = true;

  PrepareSSLData(nullptr);
  InitSSLConnection(ssl);

  EXPECT_TRUE(SSLFilesReady());
  const auto files = FilesOf(ssl);
  for (std::size_t i = 0; i < kSslResourceCount; ++i) {
    SCOPED_TRACE(SSLResourceNames[i]);
    struct stat status {};
    ASSERT_EQ(::stat(files[i].c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFileBytes(files[i]), LoadSSLResource(SSLResourceNames[i]));
  }
  EXPECT_EQ(ssl.KeyPassword, EmbeddedKeyPassword());
  EXPECT_FALSE(ssl.VerifyCert);
}

TEST_F(InitSSLTest, InitSSLConnectionKeepsPresentFilesAndRewritesAllWhenOneHasGone) {
  PrepareSSLData(nullptr);
  const auto prepared = CurrentFiles();
  ASSERT_EQ(CurrentFiles(), prepared);

  for (std::size_t gone = 0; gone < kSslResourceCount; ++gone) {
    SCOPED_TRACE(SSLResourceNames[gone]);
    const auto before = CurrentFiles();
    ASSERT_EQ(::unlink(before[gone].c_str()), 0);
    ASSERT_FALSE(SSLFilesReady());

    const auto after = CurrentFiles();

    for (std::size_t i = 0; i < kSslResourceCount; ++i) {
      EXPECT_NE(after[i], before[i]);
      EXPECT_EQ(ReadFileBytes(after[i]), LoadSSLResource(SSLResourceNames[i]));
    }
  }
}

TEST_F(InitSSLTest, FinalizeDeletesTheFilesOfEveryPreparation) {
  for (const bool oneGoneBefore : {false, true}) {
    SCOPED_TRACE(oneGoneBefore ? "one file deleted beforehand" : "all files present");
    InitInitSSL();
    PrepareSSLData(nullptr);
    const auto first = CurrentFiles();
    PrepareSSLData(nullptr);
    const auto second = CurrentFiles();
    if (oneGoneBefore) ::unlink(first[0].c_str());

    FinalizeInitSSL();

    for (const auto& files : {first, second})
      for (const std::string& file : files) EXPECT_FALSE(FileExists(file)) << file;
    EXPECT_FALSE(SSLFilesReady());
  }
}

TEST_F(InitSSLTest, StartDeletesOnlyTheUsersUnlockedFilesLeftByEndedRuns) {
  namespace fs = std::filesystem;
  const std::string dir = platform::TempDir();
  const auto path = [&dir](const std::string& name) { return dir + "/" + name; };
  const auto write = [](const std::string& name, std::string_view bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  };
  std::vector<int> locks;  // descriptors holding the locks of a "live run"
  const struct {
    const char* label;
    std::string name;
    std::function<void(const std::string&)> make;
    bool deleted;
    bool asRoot = false;  // another user's file can be made only by root
  } cases[] = {
      {"left by a killed run", "DravikSSL-Killed", [&](auto& n) { write(n, "-----BEGIN"); }, true},
      {"left empty long ago", "DravikSSL-0ld0ne",
       [&](auto& n) {
         write(n, "");
         const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
         fs::last_write_time(n, old);
       },
       true},
      {"locked by a live run", "DravikSSL-Live01",
       [&](auto& n) {
         write(n, "-----BEGIN");
         locks.push_back(::open(n.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
       },
       false},
      {"empty, just created by another start", "DravikSSL-New001", [&](auto& n) { write(n, ""); },
       false},
      {"link to a file", "DravikSSL-Link01",
       [&](auto& n) {
         write(path("target"), "-----BEGIN");
         fs::create_symlink(path("target"), n);
       },
       false},
      {"folder", "DravikSSL-Folder", [](auto& n) { fs::create_directory(n); }, false},
      {"pipe", "DravikSSL-Pipe01", [](auto& n) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); }, false},
      {"name too short", "DravikSSL-Short", [&](auto& n) { write(n, "x"); }, false},
      {"name too long", "DravikSSL-TooLong", [&](auto& n) { write(n, "x"); }, false},
      {"another character", "DravikSSL-Dot.01", [&](auto& n) { write(n, "x"); }, false},
      {"another prefix", "dravikssl-Lower1", [&](auto& n) { write(n, "x"); }, false},
      {"another user's", "DravikSSL-Other1",
       [&](auto& n) {
         write(n, "x");
         ASSERT_EQ(::chown(n.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.asRoot && ::geteuid() != 0) continue;
    c.make(path(c.name));
  }
  PrepareSSLData(nullptr);  // this run's own files
  const auto own = CurrentFiles();

  InitInitSSL();  // a start

  for (const auto& c : cases) {
    if (c.asRoot && ::geteuid() != 0) continue;
    EXPECT_EQ(!fs::exists(fs::symlink_status(path(c.name))), c.deleted) << c.label;
  }
  EXPECT_TRUE(fs::exists(path("target")));
  EXPECT_TRUE(SSLFilesReady());
  for (const std::string& file : own) EXPECT_TRUE(FileExists(file)) << file;
  for (const int fd : locks) ::close(fd);
  for (const auto& c : cases) fs::remove_all(path(c.name));
  fs::remove(path("target"));
}

TEST_F(InitSSLTest, ConcurrentStartsNeverDeleteTheFilesOfAPreparation) {
  // Other starts sweep the folder while this run writes its files again and again: a file
  // must be safe from the moment it exists, before it is locked and before its first byte.
  std::atomic<bool> done{false};
  std::vector<std::thread> starts;
  for (int i = 0; i < 2; ++i)
    starts.emplace_back([&done] {
      while (!done.load()) RemoveStaleTempFiles();
    });
  int lost = 0;
  for (int i = 0; i < 1000; ++i) {
    PrepareSSLData(nullptr);
    if (!SSLFilesReady()) ++lost;
    ClearTempFiles();
  }
  done = true;
  for (std::thread& start : starts) start.join();

  EXPECT_EQ(lost, 0);
}

TEST_F(InitSSLTest, ConnectionBeforeInitialisationGetsNoMaterialAndWritesNoFile) {
  FinalizeInitSSL();
  const auto filesBefore = TempFolderEntries();
  TSslConnectionSettings ssl;

  InitSSLConnection(ssl);

  EXPECT_EQ(FilesOf(ssl), (std::array<std::string, kSslResourceCount>{}));
  EXPECT_TRUE(ssl.KeyPassword.empty());
  EXPECT_EQ(TempFolderEntries(), filesBefore);
}

TEST_F(InitSSLTest, ConcurrentConnectionsFindingFilesGoneAllGetUsableMaterial) {
  PrepareSSLData(nullptr);
  for (const std::string& file : CurrentFiles()) ::unlink(file.c_str());
  std::vector<TSslConnectionSettings> connections(8);

  std::vector<std::thread> threads;
  for (TSslConnectionSettings& ssl : connections)
    threads.emplace_back([&ssl] { InitSSLConnection(ssl); });
  for (std::thread& thread : threads) thread.join();

  const std::string password = EmbeddedKeyPassword();
  for (const TSslConnectionSettings& ssl : connections) {
    const auto files = FilesOf(ssl);
    for (std::size_t i = 0; i < kSslResourceCount; ++i)
      EXPECT_EQ(ReadFileBytes(files[i]), LoadSSLResource(SSLResourceNames[i]));
    EXPECT_EQ(ssl.KeyPassword, password);
  }
}

// ---------------------------------------------------------------------------------------
// Reports

TEST(ServerHostNameTest, ReportNamesTheFirstAddressOrSaysTheHostIsUnavailable) {
  const struct {
    const char* host;
    const char* report;
  } cases[] = {
      {"localhost", "Адрес localhost (127.0.0.1) доступен!"},
      {"dravik.invalid", "Адрес dravik.invalid НЕ доступен!"},
      {"", "Адрес  НЕ доступен!"},
  };

  for (const auto& c : cases) EXPECT_EQ(MakeServerHostNameReport(c.host), c.report) << c.host;
}

TEST(ServerHostNameTest, ServerHostResolvesToLoopback) {
  std::string address = "stale";

  const bool resolved = CheckServerHostName(address);

  ASSERT_TRUE(resolved) << DRAVIK_SERVER_HOST << " does not resolve (libnss-myhostname missing?)";
  EXPECT_EQ(address.rfind("127.", 0), 0u) << address;
  EXPECT_TRUE(IsServerHostNameAvailable());
  EXPECT_EQ(GetServerHostNameReport(), "Адрес " DRAVIK_SERVER_HOST " (" + address + ") доступен!");
}

TEST(OpenSSLReportTest, FormatsEachLibraryByWhetherItIsLoadedAndFound) {
  const TOpenSSLLibraryState sslLoaded{"libssl.so.3", true, "/lib/libssl.so.3", true,
                                       "OpenSSL 3.0.9"};
  const TOpenSSLLibraryState cryptoLoaded{"libcrypto.so.3", true, "/lib/libcrypto.so.3", true,
                                          "OpenSSL 3.0.9"};
  const TOpenSSLLibraryState sslFound{"libssl.so.3", false, "/opt/libssl.so.3", true, "0.0.0.0"};
  const TOpenSSLLibraryState sslNotFound{"libssl.so.3", false, "", false, ""};
  const TOpenSSLLibraryState cryptoNotFound{"libcrypto.so.3", false, "", false, ""};
  const TOpenSSLLibraryState cryptoVanished{"libcrypto.so.3", true, "/lib/libcrypto.so.3", false,
                                            "OpenSSL 3.0.9"};
  const TOpenSSLLibraryState sslNamedMissing{"libssl.so.3", false, "/gone/libssl.so.3", false, ""};
  const struct {
    const char* label;
    TOpenSSLLibraryState ssl, crypto;
    const char* report;
  } cases[] = {
      {"both loaded", sslLoaded, cryptoLoaded,
       "Библиотеки OpenSSL загружены:\r\n"
       "\t[загружена] /lib/libssl.so.3 (OpenSSL 3.0.9)\r\n"
       "\t[загружена] /lib/libcrypto.so.3 (OpenSSL 3.0.9)"},
      {"none present", sslNotFound, cryptoNotFound,
       "Библиотеки OpenSSL не загружены!:\r\n"
       "\tlibssl.so.3 не найдена!\r\n"
       "\tlibcrypto.so.3 не найдена!"},
      {"TLS library only on the search path", sslFound, cryptoLoaded,
       "Библиотеки OpenSSL не загружены!:\r\n"
       "\t[не загружена] /opt/libssl.so.3 (0.0.0.0)\r\n"
       "\t[загружена] /lib/libcrypto.so.3 (OpenSSL 3.0.9)"},
      {"loaded file gone, named file missing", sslNamedMissing, cryptoVanished,
       "Библиотеки OpenSSL не загружены!:\r\n"
       "\tlibssl.so.3 не найдена!\r\n"
       "\tlibcrypto.so.3 не найдена!"},
  };

  for (const auto& c : cases) EXPECT_EQ(FormatOpenSSLReport(c.ssl, c.crypto), c.report) << c.label;
}

TEST(OpenSSLReportTest, ReportNamesTheLoadedLibraryFilesAndTheirVersion) {
  const std::string report = GetOpenSSLReport();

  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = report.find("\r\n", start);
    lines.push_back(report.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 3u) << report;
  EXPECT_EQ(lines[0], "Библиотеки OpenSSL загружены:");
  const std::string version = std::string(" (") + OpenSSL_version(OPENSSL_VERSION) + ")";
  const char* libraries[] = {"libssl.so", "libcrypto.so"};
  for (int i = 0; i < 2; ++i) {
    const std::string& line = lines[i + 1];
    const std::string prefix = "\t[загружена] ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    ASSERT_TRUE(line.ends_with(version)) << line;
    const std::string file =
        line.substr(prefix.size(), line.size() - prefix.size() - version.size());
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    EXPECT_EQ(std::filesystem::path(file).filename().string().rfind(libraries[i], 0), 0u) << file;
  }
  EXPECT_EQ(GetOpenSSLReport(), report);
}

}  // namespace
}  // namespace dravik
