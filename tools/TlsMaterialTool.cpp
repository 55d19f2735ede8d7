// dravik_tls_tool: the TLS material that the program embeds for its HTTPS listener.
//
//   dravik_tls_tool generate <folder> <host>
//     makes a CA certificate name-constrained to <host>, a server certificate for <host>
//     issued by it, and the server's RSA-2048 key as a traditional PEM under AES-256-CBC whose
//     pass phrase comes from the two certificate texts (KeyPasswordTable.h). The CA key stays
//     in memory and is gone when the tool ends, so nothing more can ever be issued under it.
//   dravik_tls_tool import <source folder> <folder> <host>
//     copies existing material instead.
//   dravik_tls_tool encipher <folder> <plain key.pem> <host>
//     writes the key file of existing certificates from an unenciphered RSA key, so that
//     material of one's own can be imported.
//
// The files are SSL_CertCA.pem, SSL_Certificate.pem and SSL_PrivateKey.pem. Every command
// ends by reading the files back and checking them as the program will use them: the key
// must open with the pass phrase built from the written certificates, belong to the server
// certificate, and the CA must verify that certificate for <host>. When a check fails the
// files are removed and the tool exits with 1, which fails the build.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "KeyPasswordTable.h"
#include "ToolFiles.h"
#include "UniqueFd.h"

namespace {

using dravik::ComposeKeyPassword;
using dravik::KeyPasswordTable;
using dravik::kKeyPasswordLength;
using dravik::kSslResourceCount;
using dravik::SSLResourceNames;
using dravik::TsslResource;

constexpr int kServerKeyBits = 2048;
constexpr long kValidityDays = 3650;
// Certificates start a day early, so that a clock a little behind the build's accepts them.
constexpr long kBackdateSeconds = 24L * 60 * 60;

using dravik::tools::ThrowSystemError;
using dravik::tools::ToolError;

// The reason of the last failed OpenSSL call, taken from its error queue.
[[noreturn]] void ThrowOpenSSLError(const std::string& what) {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  throw ToolError(what + (reason.empty() ? std::string() : ": " + reason));
}

// The pass phrase, wiped whenever it goes out of scope.
class KeyPassword {
 public:
  KeyPassword() = default;
  KeyPassword(const KeyPassword&) = delete;
  KeyPassword& operator=(const KeyPassword&) = delete;
  ~KeyPassword() { OPENSSL_cleanse(chars_.data(), chars_.size()); }

  std::span<char, kKeyPasswordLength> Chars() noexcept { return chars_; }
  const char* Data() const noexcept { return chars_.data(); }
  static constexpr int Size() noexcept { return static_cast<int>(kKeyPasswordLength); }

 private:
  std::array<char, kKeyPasswordLength> chars_{};
};

// The pem_password_cb that hands the pass phrase to OpenSSL; a null pass phrase refuses,
// so that OpenSSL never prompts on a terminal for an enciphered key.
int SupplyKeyPassword(char* buffer, int size, int /*writing*/, void* user) {
  const auto* password = static_cast<const KeyPassword*>(user);
  if (password == nullptr || size < KeyPassword::Size()) return -1;
  std::memcpy(buffer, password->Data(), kKeyPasswordLength);
  return KeyPassword::Size();
}

struct Material {
  std::array<std::string, kSslResourceCount> texts;

  std::string& operator[](TsslResource item) { return texts[static_cast<std::size_t>(item)]; }
  const std::string& operator[](TsslResource item) const {
    return texts[static_cast<std::size_t>(item)];
  }
};

std::string MaterialFile(const std::string& folder, TsslResource item) {
  return folder + "/" + std::string(SSLResourceNames[static_cast<std::size_t>(item)]) + ".pem";
}

constexpr std::array<TsslResource, kSslResourceCount> kItems = {
    TsslResource::sslCertCA, TsslResource::sslCertificate, TsslResource::sslPrivateKey};

// The pass phrase built from the certificate texts exactly as the program builds it.
void BuildKeyPassword(const Material& material, KeyPassword& password) {
  const std::array<std::string_view, kSslResourceCount> texts = {
      material.texts[0], material.texts[1], material.texts[2]};
  const std::size_t fault = ComposeKeyPassword(texts, password.Chars());
  if (fault < kKeyPasswordLength) {
    const auto item = static_cast<std::size_t>(KeyPasswordTable[fault].resource);
    throw ToolError(std::string(SSLResourceNames[item]) +
                    ".pem is too short for the key pass phrase");
  }
}

bool IsBase64Character(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// A DNS name of letters, digits and inner hyphens, in labels of at most 63 characters.
bool IsHostName(std::string_view host) noexcept {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (const char c : host) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && !(c == '-' && label > 0)) return false;
      if (++label > 63) return false;
    }
    previous = c;
  }
  return label > 0 && previous != '-';
}

// ---------------------------------------------------------------------------------------
// Files

using FileDescriptor = dravik::platform::TUniqueFd;

std::string ReadFile(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.Get() < 0) ThrowSystemError("cannot open", path);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) ThrowSystemError("cannot read", path);
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

Material ReadMaterial(const std::string& folder) {
  Material material;
  for (const TsslResource item : kItems) material[item] = ReadFile(MaterialFile(folder, item));
  return material;
}

void WriteMaterial(const std::string& folder, const Material& material) {
  for (const TsslResource item : kItems) {
    const mode_t mode = item == TsslResource::sslPrivateKey ? 0600 : 0644;
    dravik::tools::WriteFileReplacing(MaterialFile(folder, item), material[item], mode);
  }
}

void RemoveMaterial(const std::string& folder) noexcept {
  for (const TsslResource item : kItems) ::unlink(MaterialFile(folder, item).c_str());
}

// ---------------------------------------------------------------------------------------
// OpenSSL objects

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

BioPtr MemoryBio(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) ThrowOpenSSLError("cannot make a memory BIO");
  return bio;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

X509Ptr ReadCertificate(const std::string& text, std::string_view name) {
  const BioPtr bio = MemoryBio(text);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) ThrowOpenSSLError(std::string(name) + ".pem holds no PEM certificate");
  return cert;
}

std::string CertificateText(X509* cert) {
  const BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    ThrowOpenSSLError("cannot write a certificate");
  return BioText(bio.get());
}

std::string EncipheredKeyText(EVP_PKEY* key, const KeyPassword& password) {
  const BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The traditional form says in its RFC 1421 header lines that the key is enciphered and
  // with which cipher ("Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-256-CBC,...").
  if (!bio ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_256_cbc(),
                                           reinterpret_cast<const unsigned char*>(password.Data()),
                                           KeyPassword::Size(), nullptr, nullptr) != 1)
    ThrowOpenSSLError("cannot write the enciphered server key");
  return BioText(bio.get());
}

// ---------------------------------------------------------------------------------------
// Generation

void SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) ThrowOpenSSLError("cannot draw a serial number");
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);  // positive, 16 bytes long
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(bytes, sizeof bytes, nullptr),
                                                           &BN_free);
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)))
    ThrowOpenSSLError("cannot set a serial number");
}

void AddNameEntry(X509_NAME* name, const char* field, std::string_view value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    ThrowOpenSSLError(std::string("cannot set the name entry ") + field);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  const std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
      X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()), &X509_EXTENSION_free);
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1)
    ThrowOpenSSLError(std::string("cannot add the extension ") + OBJ_nid2sn(nid) + " = " + value);
}

// A version 3 certificate of `subjectKey` with a random serial and the tool's validity.
X509Ptr NewCertificate(EVP_PKEY* subjectKey) {
  X509Ptr cert(X509_new(), &X509_free);
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) ThrowOpenSSLError("X509_new");
  SetRandomSerial(cert.get());
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(kValidityDays), 0,
                        nullptr) ||
      X509_set_pubkey(cert.get(), subjectKey) != 1)
    ThrowOpenSSLError("cannot set a certificate's validity and key");
  return cert;
}

void Sign(X509* cert, EVP_PKEY* issuerKey) {
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) ThrowOpenSSLError("cannot sign");
}

// The CA may only issue for the host and the names below it; every IP address is excluded,
// so that no certificate it could have issued is good for anything but that host.
X509Ptr MakeCACertificate(EVP_PKEY* caKey, const std::string& host) {
  X509Ptr cert = NewCertificate(caKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddNameEntry(name, "O", "Dravik");
  AddNameEntry(name, "CN", "Dravik Local Signing Host CA (" + host + ")");
  if (X509_set_issuer_name(cert.get(), name) != 1) ThrowOpenSSLError("cannot set the CA issuer");
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), cert.get(), NID_name_constraints,
               "critical,permitted;DNS:" + host + ",excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:::/::");
  Sign(cert.get(), caKey);
  return cert;
}

X509Ptr MakeServerCertificate(EVP_PKEY* serverKey, X509* ca, EVP_PKEY* caKey,
                              const std::string& host) {
  X509Ptr cert = NewCertificate(serverKey);
  AddNameEntry(X509_get_subject_name(cert.get()), "CN", host);
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) != 1)
    ThrowOpenSSLError("cannot set the server certificate's issuer");
  AddExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca, NID_subject_alt_name, "DNS:" + host);
  AddExtension(cert.get(), ca, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  Sign(cert.get(), caKey);
  return cert;
}

Material GenerateMaterial(const std::string& host) {
  // P-256 for the CA keeps the certificates short; its key never leaves this function.
  const PKeyPtr caKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!caKey) ThrowOpenSSLError("cannot generate the CA key");
  const PKeyPtr serverKey(EVP_RSA_gen(kServerKeyBits), &EVP_PKEY_free);
  if (!serverKey) ThrowOpenSSLError("cannot generate the server key");

  const X509Ptr ca = MakeCACertificate(caKey.get(), host);
  const X509Ptr server = MakeServerCertificate(serverKey.get(), ca.get(), caKey.get(), host);
  Material material;
  material[TsslResource::sslCertCA] = CertificateText(ca.get());
  material[TsslResource::sslCertificate] = CertificateText(server.get());

  KeyPassword password;
  BuildKeyPassword(material, password);
  material[TsslResource::sslPrivateKey] = EncipheredKeyText(serverKey.get(), password);
  return material;
}

// ---------------------------------------------------------------------------------------
// The check of written material

void CheckVerifies(X509* ca, X509* server, const std::string& host) {
  const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                      &X509_STORE_free);
  const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(
      X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!store || !context || X509_STORE_add_cert(store.get(), ca) != 1 ||
      X509_STORE_CTX_init(context.get(), store.get(), server, nullptr) != 1)
    ThrowOpenSSLError("cannot set up the certificate check");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
      X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) != 1)
    ThrowOpenSSLError("cannot set up the certificate check");
  if (X509_verify_cert(context.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(context.get());
    throw ToolError("SSL_CertCA.pem does not verify SSL_Certificate.pem for " + host + ": " +
                    X509_verify_cert_error_string(error));
  }
}

// Checks the material as the program will use it; `strict` also asks that every pass phrase
// character be of the Base64 alphabet, which the table promises for material this tool
// makes.
void CheckMaterial(const Material& material, const std::string& host, bool strict) {
  KeyPassword password;
  BuildKeyPassword(material, password);
  if (strict) {
    for (const char c : password.Chars())
      if (!IsBase64Character(c))
        throw ToolError("the key pass phrase table points outside the certificates' Base64");
  }

  const std::string& keyText = material[TsslResource::sslPrivateKey];
  if (keyText.rfind("-----BEGIN RSA PRIVATE KEY-----", 0) != 0 ||
      keyText.find("Proc-Type: 4,ENCRYPTED") == std::string::npos)
    throw ToolError("SSL_PrivateKey.pem is not an enciphered traditional PEM RSA key");
  const BioPtr keyBio = MemoryBio(keyText);
  const PKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, SupplyKeyPassword, &password),
                    &EVP_PKEY_free);
  if (!key) ThrowOpenSSLError("SSL_PrivateKey.pem does not open with the pass phrase");

  const X509Ptr ca = ReadCertificate(material[TsslResource::sslCertCA], "SSL_CertCA");
  const X509Ptr server = ReadCertificate(material[TsslResource::sslCertificate], "SSL_Certificate");
  if (X509_check_private_key(server.get(), key.get()) != 1)
    ThrowOpenSSLError("SSL_PrivateKey.pem is not the key of SSL_Certificate.pem");
  CheckVerifies(ca.get(), server.get(), host);
}

// Writes the material, then checks what was written; nothing stays behind when it fails.
void WriteAndCheck(const std::string& folder, const Material& material, const std::string& host,
                   bool strict) {
  try {
    WriteMaterial(folder, material);
    CheckMaterial(ReadMaterial(folder), host, strict);
  } catch (...) {
    RemoveMaterial(folder);
    throw;
  }
}

// The key file for the certificates of `folder` from an unenciphered RSA key.
Material EncipherKey(const std::string& folder, const std::string& plainKeyFile) {
  Material material;
  material[TsslResource::sslCertCA] = ReadFile(MaterialFile(folder, TsslResource::sslCertCA));
  material[TsslResource::sslCertificate] =
      ReadFile(MaterialFile(folder, TsslResource::sslCertificate));
  std::string plain = ReadFile(plainKeyFile);
  const BioPtr bio = MemoryBio(plain);
  const PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, SupplyKeyPassword, nullptr),
                    &EVP_PKEY_free);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!key) ThrowOpenSSLError(plainKeyFile + " holds no unenciphered PEM private key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    throw ToolError(plainKeyFile + " holds no RSA key");
  KeyPassword password;
  BuildKeyPassword(material, password);
  material[TsslResource::sslPrivateKey] = EncipheredKeyText(key.get(), password);
  return material;
}

void CheckHost(const std::string& host) {
  if (!IsHostName(host)) throw ToolError("\"" + host + "\" is not a DNS host name");
}

int Run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "generate" && argc == 4) {
    const std::string folder = argv[2], host = argv[3];
    CheckHost(host);
    WriteAndCheck(folder, GenerateMaterial(host), host, true);
    return 0;
  }
  if (command == "import" && argc == 5) {
    const std::string source = argv[2], folder = argv[3], host = argv[4];
    CheckHost(host);
    WriteAndCheck(folder, ReadMaterial(source), host, false);
    return 0;
  }
  if (command == "encipher" && argc == 5) {
    const std::string folder = argv[2], plainKeyFile = argv[3], host = argv[4];
    CheckHost(host);
    const Material material = EncipherKey(folder, plainKeyFile);
    // Checked before the key file is replaced, so that a wrong key never costs the old one.
    CheckMaterial(material, host, false);
    dravik::tools::WriteFileReplacing(MaterialFile(folder, TsslResource::sslPrivateKey),
                                      material[TsslResource::sslPrivateKey], 0600);
    CheckMaterial(ReadMaterial(folder), host, false);
    return 0;
  }
  std::fputs(
      "usage: dravik_tls_tool generate <folder> <host>\n"
      "       dravik_tls_tool import <source folder> <folder> <host>\n"
      "       dravik_tls_tool encipher <folder> <plain key.pem> <host>\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dravik_tls_tool: %s\n", e.what());
    return 1;
  }
}
