// Export 63 with signatures whose structure is hostile: lists longer than any real signature
// holds, a content type that its signed attribute contradicts, and encodings built to exhaust
// the reader; beside them the real shapes just inside the bounds.
#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "PluginCryptoSupport.h"

namespace dravik::testing {
namespace {

using PluginHostileSignatureTest = PluginCryptoTest;

constexpr std::string_view kContent = "Payment order 42: 1000.00 RUB";
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kContextZero = 0xA0;
constexpr unsigned char kContextOne = 0xA1;

// DER of one element: `tag`, the definite length of `contents`, `contents`.
std::string Tlv(unsigned char tag, std::string_view contents) {
  std::string length;
  for (std::size_t rest = contents.size(); rest != 0; rest >>= 8)
    length.insert(length.begin(), static_cast<char>(rest & 0xFF));
  std::string out(1, static_cast<char>(tag));
  if (contents.size() < 0x80)
    out += static_cast<char>(contents.size());
  else
    out += static_cast<char>(0x80 | length.size()) + length;
  return out + std::string(contents);
}

// The contents of a DER element and its whole encoding's size.
std::pair<std::string_view, std::size_t> Split(std::string_view element) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(element.at(at)); };
  std::size_t length = byte(1);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    length = 0;
    for (std::size_t at = 0; at < count; ++at) length = length << 8 | byte(2 + at);
    header += count;
  }
  return {element.substr(header, length), header + length};
}

std::string_view ContentsOf(std::string_view element) { return Split(element).first; }

// The encodings of the DER elements that follow one another in `contents`.
std::vector<std::string> Elements(std::string_view contents) {
  std::vector<std::string> elements;
  while (!contents.empty()) {
    const std::size_t size = Split(contents).second;
    elements.emplace_back(contents.substr(0, size));
    contents.remove_prefix(size);
  }
  return elements;
}

std::string Repeated(std::string_view element, std::size_t count) {
  std::string out;
  out.reserve(element.size() * count);
  for (std::size_t at = 0; at < count; ++at) out += element;
  return out;
}

// A DER signature's SignedData as its fields, changed by `change`, and encoded again.
std::string WithFields(const std::string& signature,
                       const std::function<void(std::vector<std::string>&)>& change) {
  const std::vector<std::string> contentInfo = Elements(ContentsOf(signature));
  std::vector<std::string> fields = Elements(ContentsOf(ContentsOf(contentInfo.at(1))));
  change(fields);
  std::string signedData;
  for (const std::string& field : fields) signedData += field;
  return Tlv(kSequence, contentInfo.at(0) + Tlv(kContextZero, Tlv(kSequence, signedData)));
}

// The first field of `fields` with the tag `tag`.
std::string& Field(std::vector<std::string>& fields, unsigned char tag) {
  const auto found = std::find_if(fields.begin(), fields.end(), [&](const std::string& field) {
    return static_cast<unsigned char>(field.at(0)) == tag;
  });
  if (found == fields.end()) throw std::runtime_error("no such field");
  return *found;
}

// The signature with the first entry of its list tagged `tag` (or of its signer infos, the
// last field) repeated `count` times.
std::string WithEntries(const std::string& signature, unsigned char tag, std::size_t count,
                        bool signerInfos = false) {
  return WithFields(signature, [&](std::vector<std::string>& fields) {
    std::string& list = signerInfos ? fields.back() : Field(fields, tag);
    list = Tlv(tag, Repeated(Elements(ContentsOf(list)).at(0), count));
  });
}

// The signature with its first signer's attribute list tagged `tag` ([0] signed, [1]
// unsigned) marked primitive, which OpenSSL's decoding reads as the list all the same.
std::string WithAttributesMarkedPrimitive(const std::string& signature, unsigned char tag) {
  return WithFields(signature, [tag](std::vector<std::string>& fields) {
    std::vector<std::string> signer =
        Elements(ContentsOf(Elements(ContentsOf(fields.back())).at(0)));
    Field(signer, tag).at(0) = static_cast<char>(tag & ~0x20);
    std::string joined;
    for (const std::string& field : signer) joined += field;
    fields.back() = Tlv(kSet, Tlv(kSequence, joined));
  });
}

using TSignerChange = std::function<void(CMS_ContentInfo*, CMS_SignerInfo*)>;

// A detached signature of kContent with OpenSSL's CMS (SHA-256, the certificate included),
// its signer given `extraSignedAttributes` signed attributes beyond content type, signing time
// and message digest, then changed by `change` after signing.
std::string Sign(X509* certificate, EVP_PKEY* key, int extraSignedAttributes,
                 unsigned extraFlags = 0, const TSignerChange& change = {}) {
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP | extraFlags;
  const TCms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  CMS_SignerInfo* signer =
      cms ? CMS_add1_signer(cms.get(), certificate, key, EVP_sha256(), flags) : nullptr;
  if (!signer) throw std::runtime_error("cannot add the signer");
  for (int at = 0; at < extraSignedAttributes; ++at) {
    const std::string oid = "1.3.6.1.4.1.55555.1." + std::to_string(at);
    if (CMS_signed_add1_attr_by_txt(signer, oid.c_str(), V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>("x"), 1) != 1)
      throw std::runtime_error("cannot add an attribute");
  }
  std::unique_ptr<BIO, TFree<BIO, BIO_free_all>> data(
      BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size())));
  if (CMS_final(cms.get(), data.get(), nullptr, flags & ~CMS_PARTIAL) != 1)
    throw std::runtime_error("cannot sign");
  if (change) change(cms.get(), signer);
  return DerOf(cms.get(), i2d_CMS_ContentInfo);
}

// Signs the signer's signed attributes anew (SHA-256), in the order DER gives their SET.
void ResignAttributes(CMS_SignerInfo* signer, EVP_PKEY* key) {
  std::vector<std::string> attributes;
  for (int at = 0; at < CMS_signed_get_attr_count(signer); ++at)
    attributes.push_back(DerOf(CMS_signed_get_attr(signer, at), i2d_X509_ATTRIBUTE));
  std::sort(attributes.begin(), attributes.end());
  std::string encoded;
  for (const std::string& attribute : attributes) encoded += attribute;
  const std::string signedBytes = Tlv(kSet, encoded);
  std::unique_ptr<EVP_MD_CTX, TFree<EVP_MD_CTX, EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(signedBytes.data());
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, bytes, signedBytes.size()) != 1)
    throw std::runtime_error("cannot sign");
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes, signedBytes.size()) != 1)
    throw std::runtime_error("cannot sign");
  ASN1_STRING_set(CMS_SignerInfo_get0_signature(signer), signature.data(),
                  static_cast<int>(length));
}

void AddUnsignedAttributes(CMS_SignerInfo* signer, int count) {
  for (int at = 0; at < count; ++at) {
    const std::string oid = "1.3.6.1.4.1.55555.2." + std::to_string(at);
    if (CMS_unsigned_add1_attr_by_txt(signer, oid.c_str(), V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>("x"), 1) != 1)
      throw std::runtime_error("cannot add an attribute");
  }
}

// An attached signature written as OpenSSL streams it: BER with indefinite lengths.
std::string StreamedAttachedSignature(X509* certificate, EVP_PKEY* key) {
  std::unique_ptr<BIO, TFree<BIO, BIO_free_all>> data(
      BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size())));
  const TCms cms(CMS_sign(certificate, key, nullptr, data.get(), CMS_BINARY | CMS_STREAM));
  std::unique_ptr<BIO, TFree<BIO, BIO_free_all>> out(BIO_new(BIO_s_mem()));
  if (!cms || i2d_CMS_bio_stream(out.get(), cms.get(), data.get(), CMS_BINARY | CMS_STREAM) != 1)
    throw std::runtime_error("cannot sign");
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<std::size_t>(length));
}

// Every verdict of export 63 on a signature's structure: the bounds of its lists, each just
// inside (a valid signature) and just past (61), the content type, and hostile encodings.
TEST_F(PluginHostileSignatureTest, Export63_SignatureStructure_AnswersTheVerdictOfWhatItHolds) {
  const TPkey key = NewEcKey();
  const TX509 certificate = ca_.Issue(key.get(), {});
  const std::string signature = Sign(certificate.get(), key.get(), 0);
  const std::string crl = DerOf(ca_.Crl({}).get(), i2d_X509_CRL);
  const auto withCrls = [&](std::size_t count) {
    return WithFields(signature, [&](std::vector<std::string>& fields) {
      fields.insert(fields.end() - 1, Tlv(kContextOne, Repeated(crl, count)));
    });
  };
  const auto withUnsigned = [&](int count) {
    return Sign(certificate.get(), key.get(), 0, 0, [&](CMS_ContentInfo*, CMS_SignerInfo* signer) {
      AddUnsignedAttributes(signer, count);
    });
  };
  // The SET of digest algorithms in BER: indefinite length, entries without end.
  const std::string indefiniteDigests = WithFields(signature, [](std::vector<std::string>& fields) {
    fields.at(1) = "\x31\x80" + Repeated(Elements(ContentsOf(fields.at(1))).at(0), 60000) +
                   std::string("\0\0", 2);
  });
  // A digest algorithm nested in 100000 BER sequences of indefinite length.
  const std::string deepEntry = WithFields(signature, [](std::vector<std::string>& fields) {
    fields.at(1) = Tlv(kSet, Repeated("\x30\x80", 100000) + std::string(200000, '\0'));
  });
  const std::vector<std::string> contentInfo = Elements(ContentsOf(signature));
  const std::string pastTheEnd = Tlv(kSequence, contentInfo.at(0) + "\xA0\x84\x7F\xFF\xFF\xFF" +
                                                    std::string(ContentsOf(contentInfo.at(1))));
  const std::string unknownDigest = WithFields(signature, [](std::vector<std::string>& fields) {
    fields.at(1) = Tlv(kSet, std::string(ContentsOf(fields.at(1))) +
                                 Tlv(kSequence, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x7F"));
  });

  struct Case {
    std::string name;
    std::string signature;
    const char* code;
  };
  const Case cases[] = {
      {"valid", signature, "0"},
      {"60000 digest algorithms", WithEntries(signature, kSet, 60000), "61"},
      {"60000 digest algorithms, indefinite length", indefiniteDigests, "61"},
      {"8 digest algorithms", WithEntries(signature, kSet, 8), "0"},
      {"9 digest algorithms", WithEntries(signature, kSet, 9), "61"},
      {"16 signer infos", WithEntries(signature, kSet, 16, true), "0"},
      {"17 signer infos", WithEntries(signature, kSet, 17, true), "61"},
      {"64 certificates", WithEntries(signature, kContextZero, 64), "0"},
      {"65 certificates", WithEntries(signature, kContextZero, 65), "61"},
      {"64 revocation lists", withCrls(64), "0"},
      {"65 revocation lists", withCrls(65), "61"},
      {"64 signed attributes", Sign(certificate.get(), key.get(), 61), "0"},
      {"65 signed attributes", Sign(certificate.get(), key.get(), 62), "61"},
      {"64 unsigned attributes", withUnsigned(64), "0"},
      {"65 unsigned attributes", withUnsigned(65), "61"},
      {"65 signed attributes, their list marked primitive",
       WithAttributesMarkedPrimitive(Sign(certificate.get(), key.get(), 62), kContextZero), "61"},
      {"65 unsigned attributes, their list marked primitive",
       WithAttributesMarkedPrimitive(withUnsigned(65), kContextOne), "61"},
      {"content type other than the signed one",
       Sign(certificate.get(), key.get(), 0, 0,
            [](CMS_ContentInfo* cms, CMS_SignerInfo*) {
              CMS_set1_eContentType(cms, OBJ_nid2obj(NID_id_smime_ct_TSTInfo));
            }),
       "60"},
      {"no signed attributes", Sign(certificate.get(), key.get(), 0, CMS_NOATTR), "0"},
      {"no signed attributes, other content type",
       Sign(certificate.get(), key.get(), 0, CMS_NOATTR,
            [](CMS_ContentInfo* cms, CMS_SignerInfo*) {
              CMS_set1_eContentType(cms, OBJ_nid2obj(NID_id_smime_ct_TSTInfo));
            }),
       "0"},
      {"signed attributes without a content type",
       Sign(certificate.get(), key.get(), 0, 0,
            [&](CMS_ContentInfo*, CMS_SignerInfo* signer) {
              X509_ATTRIBUTE_free(CMS_signed_delete_attr(
                  signer, CMS_signed_get_attr_by_NID(signer, NID_pkcs9_contentType, -1)));
              ResignAttributes(signer, key.get());
            }),
       "60"},
      {"attached, streamed in BER", StreamedAttachedSignature(certificate.get(), key.get()), "0"},
      {"an unknown digest algorithm listed", unknownDigest, "60"},
      {"an entry nested 100000 deep", deepEntry, "61"},
      {"a length past the signature's end", pastTheEnd, "61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TEngine engine;
    ASSERT_EQ(engine.Import(12, 1, Base64DerOf(ca_.Certificate())), "0");

    EXPECT_EQ(engine.Export(63, CmsVerificationInput(kContent, c.signature), 7), c.code)
        << engine.LastError();
  }
}

}  // namespace
}  // namespace dravik::testing
