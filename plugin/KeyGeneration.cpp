/*
 * Generates a new private key and a PKCS#10 certificate request for it, stores both with metadata
 * in a named container, and returns the request's DER as Base64 lines. GenerateKeyAndRequest
 * drives the path. It checks the container name, then lets the Hash Algorithm parameter choose the
 * key: a GOST key from the digest, or otherwise an RSA or EC key from the request type and key
 * length. MakeRequest then builds the subject from the engine's parameters, adds key usage and
 * extended key usage extensions, and signs with the chosen digest. Parameter errors throw
 * BadParameter, and OpenSSL failures go through ThrowOpenSsl.
 */
#include "KeyGeneration.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>

#include "CertificateDump.h"
#include "KeyAlgorithms.h"
#include "KvIniFile.h"
#include "KvText.h"
#include "OpenSslSupport.h"
#include "Signing.h"
#include "Utf8Text.h"

namespace dravik::plugin {

namespace {

// The prefix that Container Name Location must start with. ContainerName returns the text after
// it, so "ZRT_NAME:my key" gives "my key".
constexpr std::string_view kContainerPrefix = "ZRT_NAME:";
// RSA key lengths in bits. A missing Key Length gives 2048. A length outside 1024 to 8192 is
// refused as UnsupportedAlgorithm, not as BadParameter.
constexpr std::int32_t kMinRsaBits = 1024;
constexpr std::int32_t kMaxRsaBits = 8192;
constexpr std::int32_t kDefaultRsaBits = 2048;

// It never returns, so callers need no code after it. Every parameter problem in this file carries
// TPluginError::BadParameter.
[[noreturn]] void BadParameter(std::string message) {
  throw EPluginError(TPluginError::BadParameter, std::move(message));
}

// The request's subject attributes in the order they are written, with the parameters that
// give them and the string types the field's certificates carry them in: the registration
// numbers as NumericString, the country as PrintableString, the e-mail as IA5String, the
// rest as UTF8String.
enum class TStringKind { Utf8, Country, Email, Numeric };
// One row of kSubjectAttributes: the engine parameter that gives the value, the attribute's OID in
// dotted form, and the kind that chooses Subject's check and ASN.1 string type.
struct TSubjectAttribute {
  std::string_view parameter;
  std::string_view oid;
  TStringKind kind;
};
// Subject appends entries in this table's order, so the request's subject lists its attributes in
// this order.
constexpr std::array<TSubjectAttribute, 15> kSubjectAttributes{{
    {"Key gen - Country/Region", "2.5.4.6", TStringKind::Country},
    {"Key gen - State", "2.5.4.8", TStringKind::Utf8},
    {"Key gen - City", "2.5.4.7", TStringKind::Utf8},
    {"Key gen - Street", "2.5.4.9", TStringKind::Utf8},
    {"Key gen - Company", "2.5.4.10", TStringKind::Utf8},
    {"Key gen - Department", "2.5.4.11", TStringKind::Utf8},
    {"Key gen - Title", "2.5.4.12", TStringKind::Utf8},
    {"Key gen - Common name", "2.5.4.3", TStringKind::Utf8},
    {"Key gen - SurName", "2.5.4.4", TStringKind::Utf8},
    {"Key gen - GivenName", "2.5.4.42", TStringKind::Utf8},
    {"Key gen - e-mail", "1.2.840.113549.1.9.1", TStringKind::Email},
    {"Key gen - INN", kOidInn, TStringKind::Numeric},
    {"Key gen - OGRN", kOidOgrn, TStringKind::Numeric},
    {"Key gen - OGRNIP", kOidOgrnip, TStringKind::Numeric},
    {"Key gen - SNILS", kOidSnils, TStringKind::Numeric},
}};

// The key usage names of "Secret Key Usage Types" and their bits.
constexpr std::array<std::pair<std::string_view, int>, 9> kKeyUsageBits{{
    {"DIGITALSIGNATURE", 0},
    {"NONREPUDIATION", 1},
    {"KEYENCIPHERMENT", 2},
    {"DATAENCIPHERMENT", 3},
    {"KEYAGREEMENT", 4},
    {"KEYCERTSIGN", 5},
    {"CRLSIGN", 6},
    {"ENCIPHERONLY", 7},
    {"DECIPHERONLY", 8},
}};

// Splits a semicolon-separated list, trimming each item and dropping empty ones. For example, " a;
// ;b;" yields "a", then skips the blank item, then yields "b", giving {"a", "b"}.
std::vector<std::string> ListItems(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    if (std::string item = Trim(text.substr(0, end)); !item.empty())
      items.push_back(std::move(item));
    // When no ';' is left, the item just taken was the rest of the text, so the view is emptied
    // and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return items;
}

// Returns the container name from the location parameter, or throws BadParameter when the prefix
// is missing.
std::string ContainerName(const TCryptoEngine& engine) {
  const std::string location = engine.Param("Container Name Location");
  // The size test refuses "ZRT_NAME:" alone, which would otherwise give an empty name.
  if (!StartsText(kContainerPrefix, location) || location.size() == kContainerPrefix.size())
    BadParameter("Container Name Location names no container: \"ZRT_NAME:\" and a name expected");
  return location.substr(kContainerPrefix.size());
}

// The PrintableString character set: letters, digits, the space and the listed punctuation. It is
// used here only for the country code.
bool IsPrintableStringText(std::string_view text) noexcept {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// NumericString: digits and blanks only.
bool IsNumericStringText(std::string_view text) noexcept {
  for (const char c : text)
    if ((c < '0' || c > '9') && c != ' ') return false;
  return true;
}

// IA5String takes only bytes below 0x80, so any UTF-8 multibyte character in an e-mail is refused.
bool IsAscii(std::string_view text) noexcept {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Builds the subject from kSubjectAttributes and skips parameters that are empty after trimming.
// Each value must be valid UTF-8 of at most 4096 bytes and must then pass the check for its kind.
TX509NamePtr Subject(const TCryptoEngine& engine) {
  TX509NamePtr name(X509_NAME_new());
  if (!name) ThrowOpenSsl("Cannot make the subject");
  for (const TSubjectAttribute& attribute : kSubjectAttributes) {
    const std::string value = Trim(engine.Param(attribute.parameter));
    if (value.empty()) continue;
    if (!IsValidUtf8(value) || value.size() > 4096)
      BadParameter(std::string(attribute.parameter) + " is not valid text");
    // Attributes of kind Utf8 keep this type. The other kinds replace it only after their value
    // passes its check.
    int type = V_ASN1_UTF8STRING;
    if (attribute.kind == TStringKind::Country) {
      // The length is counted in bytes: "DE" passes, while "DEU" fails on length.
      if (value.size() != 2 || !IsPrintableStringText(value))
        BadParameter("Key gen - Country/Region must be a two-letter code");
      type = V_ASN1_PRINTABLESTRING;
    } else if (attribute.kind == TStringKind::Email) {
      if (!IsAscii(value)) BadParameter("Key gen - e-mail must be ASCII");
      type = V_ASN1_IA5STRING;
    } else if (attribute.kind == TStringKind::Numeric) {
      if (!IsNumericStringText(value))
        BadParameter(std::string(attribute.parameter) + " must hold digits and blanks only");
      type = V_ASN1_NUMERICSTRING;
    }
    // With no_name set to 1, OBJ_txt2obj accepts only the dotted numeric form, so every table OID
    // must be written in digits.
    const TAsn1ObjectPtr oid(OBJ_txt2obj(std::string(attribute.oid).c_str(), 1));
    // Location -1 appends the entry, and set 0 gives it its own RDN. The int cast is safe because
    // values were limited to 4096 bytes.
    if (!oid || X509_NAME_add_entry_by_OBJ(name.get(), oid.get(), type,
                                           reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()), -1, 0) != 1)
      ThrowOpenSsl("Cannot add a subject attribute");
  }
  // If every subject parameter is empty, the request would have an empty subject, so it is
  // refused.
  if (X509_NAME_entry_count(name.get()) == 0) BadParameter("The request has no subject");
  return name;
}

// Makes a GOST key of the engine-provided key type named by GostKind, with its parameter set given
// through the "paramset" control string.
TEvpPkeyPtr GenerateGostKey(TKeyAlgorithm algorithm) {
  const TGostKind& kind = GostKind(algorithm);
  const TOpenSslErrorScope errors;
  const TEvpPkeyCtxPtr context(EVP_PKEY_CTX_new_id(kind.keyNid, nullptr));
  EVP_PKEY* key = nullptr;
  // Each step runs only if the one before it succeeded. The control call signals failure with a
  // value of 0 or below, and the other calls succeed only with 1.
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_ctrl_str(context.get(), "paramset", kind.paramSetOid) <= 0 ||
      EVP_PKEY_keygen(context.get(), &key) != 1)
    ThrowOpenSsl("Cannot generate the GOST key");
  // The returned pointer takes ownership of the key that EVP_PKEY_keygen allocated.
  return TEvpPkeyPtr(key);
}

// An empty or "RSA" request type gives an RSA key, "EC" or "ECDSA" gives a P-256 key, and anything
// else throws UnsupportedAlgorithm.
TEvpPkeyPtr GenerateKey(const TCryptoEngine& engine) {
  const std::string type = Trim(engine.Param("Key gen - Request Type"));
  const TOpenSslErrorScope errors;
  if (type.empty() || SameText(type, "RSA")) {
    std::int32_t bits = kDefaultRsaBits;
    const std::string length = Trim(engine.Param("Key gen - Key Length"));
    // An empty length keeps the 2048 default. Text that TryParseInt rejects, such as "2k", is a
    // BadParameter.
    if (!length.empty() && !TryParseInt(length, bits))
      BadParameter("Key gen - Key Length is not a number");
    // "512" parses but fails this range check. The message quotes the raw text, which is never
    // empty here because the default lies inside the range.
    if (bits < kMinRsaBits || bits > kMaxRsaBits)
      throw EPluginError(TPluginError::UnsupportedAlgorithm,
                         "Unsupported RSA key length: " + length);
    TEvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    if (!key) ThrowOpenSsl("Cannot generate the RSA key");
    return key;
  }
  if (SameText(type, "EC") || SameText(type, "ECDSA")) {
    // The curve is fixed, and Key Length is not read for EC keys.
    TEvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) ThrowOpenSsl("Cannot generate the EC key");
    return key;
  }
  throw EPluginError(TPluginError::UnsupportedAlgorithm,
                     "Unsupported key type: " + OneLineValue(type));
}

// Adds a key usage extension built from the names in the list. An empty list adds nothing, an
// unknown name throws BadParameter, and a repeated name only sets the same bit again.
void AddKeyUsage(STACK_OF(X509_EXTENSION) * extensions, std::string_view names) {
  const std::vector<std::string> items = ListItems(names);
  if (items.empty()) return;
  const TAsn1StringPtr bits(ASN1_BIT_STRING_new());
  if (!bits) ThrowOpenSsl("Cannot make the key usage");
  for (const std::string& item : items) {
    const auto* found =
        std::find_if(kKeyUsageBits.begin(), kKeyUsageBits.end(),
                     [&](const auto& entry) { return SameText(entry.first, item); });
    if (found == kKeyUsageBits.end())
      BadParameter("Unknown key usage in Secret Key Usage Types: " + OneLineValue(item));
    if (ASN1_BIT_STRING_set_bit(bits.get(), found->second, 1) != 1)
      ThrowOpenSsl("Cannot make the key usage");
  }
  // The key usage extension is marked critical (crit 1), while the extended key usage below is
  // not.
  X509_EXTENSION* extension = X509V3_EXT_i2d(NID_key_usage, 1, bits.get());
  // If the push fails, the extension is still owned here and is freed. X509_EXTENSION_free also
  // accepts the null that a failed X509V3_EXT_i2d leaves.
  if (!extension || sk_X509_EXTENSION_push(extensions, extension) <= 0) {
    X509_EXTENSION_free(extension);
    ThrowOpenSsl("Cannot add the key usage");
  }
}

// Adds an extended key usage extension from dotted OIDs. Because no_name is 1, a short name such
// as "serverAuth" is refused as holding no OID.
void AddExtendedKeyUsage(STACK_OF(X509_EXTENSION) * extensions, std::string_view oids) {
  const std::vector<std::string> items = ListItems(oids);
  if (items.empty()) return;
  const TExtendedKeyUsagePtr usage(EXTENDED_KEY_USAGE_new());
  if (!usage) ThrowOpenSsl("Cannot make the extended key usage");
  for (const std::string& item : items) {
    TAsn1ObjectPtr oid(OBJ_txt2obj(item.c_str(), 1));
    if (!oid) BadParameter("Key Usage OIDs holds no OID: " + OneLineValue(item));
    if (sk_ASN1_OBJECT_push(usage.get(), oid.get()) <= 0)
      ThrowOpenSsl("Cannot make the extended key usage");
    // The OID is released only after the push succeeds, so a failed push still frees it through
    // oid.
    oid.release();  // now owned by `usage`
  }
  X509_EXTENSION* extension = X509V3_EXT_i2d(NID_ext_key_usage, 0, usage.get());
  if (!extension || sk_X509_EXTENSION_push(extensions, extension) <= 0) {
    X509_EXTENSION_free(extension);
    ThrowOpenSsl("Cannot add the extended key usage");
  }
}

// Builds and signs the request. Signing comes last because the signature covers the subject, the
// public key and the extension request added before it.
TX509ReqPtr MakeRequest(const TCryptoEngine& engine, EVP_PKEY* key, const EVP_MD* md) {
  const TOpenSslErrorScope errors;
  TX509ReqPtr request(X509_REQ_new());
  if (!request) ThrowOpenSsl("Cannot make the request");
  const TX509NamePtr subject = Subject(engine);
  // Version 0 is the value for a PKCS#10 v1 request.
  if (X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key) != 1)
    ThrowOpenSsl("Cannot make the request");
  const TExtensionStackPtr extensions(sk_X509_EXTENSION_new_null());
  if (!extensions) ThrowOpenSsl("Cannot make the request");
  AddKeyUsage(extensions.get(), engine.Param("Secret Key Usage Types"));
  AddExtendedKeyUsage(extensions.get(), engine.Param("Key Usage OIDs"));
  // The extension-request attribute is added only when at least one usage was given.
  if (sk_X509_EXTENSION_num(extensions.get()) > 0 &&
      X509_REQ_add_extensions(request.get(), extensions.get()) != 1)
    ThrowOpenSsl("Cannot add the extension request");
  // On success, X509_REQ_sign returns the signature size, so only 0 or below means failure.
  if (X509_REQ_sign(request.get(), key, md) <= 0) ThrowOpenSsl("Cannot sign the request");
  return request;
}

// The key as PKCS#8 PEM in memory that is wiped when freed.
TSecretBytes KeyPem(EVP_PKEY* key) {
  // A secure-memory BIO keeps the key's bytes out of ordinary heap memory. The key is written as
  // unencrypted PKCS#8 because no cipher is given.
  const TBioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    ThrowOpenSsl("Cannot write the key");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || !data) ThrowOpenSsl("Cannot write the key");
  return TSecretBytes(std::string(data, static_cast<std::size_t>(length)));
}

// The request holds no secret, so an ordinary memory BIO is used.
std::string RequestPem(X509_REQ* request) {
  const TBioPtr bio = NewMemoryBio();
  if (PEM_write_bio_X509_REQ(bio.get(), request) != 1) ThrowOpenSsl("Cannot write the request");
  return BioBytes(bio.get());
}

// The container's metadata: the name and what the host said about the key.
std::string Metadata(const TCryptoEngine& engine, std::string_view name, EVP_PKEY* key,
                     std::string_view hash, std::optional<TKeyAlgorithm> gost) {
  TKvIniFile ini("");
  constexpr std::string_view kSection = "Container";
  // Every value passes through OneLineValue before it is written under the Container section.
  const auto write = [&](std::string_view entry, std::string_view value) {
    ini.WriteString(kSection, entry, OneLineValue(value));
  };
  write("Name", name);
  // A GOST key's algorithm, size and parameter set come from GostKind. Otherwise they come from
  // the key itself, so a 2048-bit RSA key records "RSA" and "2048". A null type name is recorded
  // as empty.
  if (gost) {
    const TGostKind& kind = GostKind(*gost);
    write("Algorithm", "GOST R 34.10-2012");
    write("Bits", std::to_string(kind.bits));
    write("Parameter Set", kind.paramSetOid);
  } else {
    write("Algorithm", EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "");
    write("Bits", std::to_string(EVP_PKEY_get_bits(key)));
  }
  // An empty Hash Algorithm parameter is recorded as "SHA256".
  write("Hash Algorithm", hash.empty() ? std::string_view("SHA256") : hash);
  // The creation time is recorded in seconds since the epoch.
  write("Created", std::to_string(static_cast<long long>(std::time(nullptr))));
  // These host parameters are stored as given, after OneLineValue, so the container keeps them
  // alongside the key.
  for (const std::string_view parameter :
       {"Crypto Provider", "Encrypt Algorithm", "Key gen - Exportable key",
        "Key gen - Certificate template", "Key gen - FIO"})
    write(parameter, engine.Param(parameter));
  return ini.ToText();
}

}  // namespace

// Returns the request's DER as Base64 lines ending in CRLF. The container is written only after
// the key, both PEM texts and the metadata exist, so a failure in any earlier step leaves no
// container.
std::string GenerateKeyAndRequest(const TCryptoEngine& engine, const TKeyStore& store,
                                  const TPluginConfig& config) {
  const std::string name = ContainerName(engine);
  TKeyStore::EncodeName(name);  // a bad name fails before a key is made
  const std::string hash = engine.Param("Hash Algorithm");
  // The GOST digest decides the key; the request type and key length are then not read.
  const std::optional<TKeyAlgorithm> gost = GostKeyForDigest(hash);
  // The digest is resolved before any key is generated, so an unsupported hash fails before the
  // costly key generation. Non-GOST keys pass TKeyAlgorithm::Other.
  const TEvpMdPtr md = SigningDigest(gost.value_or(TKeyAlgorithm::Other), hash, config);
  const TEvpPkeyPtr key = gost ? GenerateGostKey(*gost) : GenerateKey(engine);
  const TX509ReqPtr request = MakeRequest(engine, key.get(), md.get());
  const std::string requestDer = Der(request.get(), i2d_X509_REQ);
  const TSecretBytes keyPem = KeyPem(key.get());
  const std::string requestPem = RequestPem(request.get());
  const std::string metadata = Metadata(engine, name, key.get(), hash, gost);
  // This is the only step that changes stored state. The request is returned only after it
  // succeeds.
  store.CreateContainer(name, TNewContainer{keyPem.View(), requestPem, metadata});
  return Base64Lines(requestDer, "\r\n");
}

}  // namespace dravik::plugin
