#include "SignedDataOutline.h"

#include <openssl/asn1.h>

#include <optional>
#include <string>

#include "PluginErrors.h"

namespace dravik::plugin {

namespace {

[[noreturn]] void Malformed(std::string message) {
  throw EPluginError(TPluginError::SignatureMalformed, std::move(message));
}

[[noreturn]] void NotSignedData() { Malformed("The signature is not a CMS SignedData"); }

// The header of one BER element.
struct TBerElement {
  int tag = 0;
  int tagClass = 0;
  bool constructed = false;
  bool indefinite = false;  // the contents end with end-of-contents octets
  const unsigned char* contents = nullptr;
  long length = 0;  // of the contents, when definite

  bool Is(int wantedClass, int wantedTag, bool wantedConstructed) const noexcept {
    return IsTagged(wantedClass, wantedTag) && constructed == wantedConstructed;
  }
  bool IsTagged(int wantedClass, int wantedTag) const noexcept {
    return tagClass == wantedClass && tag == wantedTag;
  }
};

// The elements one after another in the whole input or in the contents of a constructed
// element, read header by header with OpenSSL's reader: what is not looked into is skipped by
// its length, or, for an indefinite length, element by element to its end-of-contents.
class TBerRun {
 public:
  TBerRun(const unsigned char* begin, const unsigned char* end) noexcept : at_(begin), end_(end) {}

  // The next element, moving past the one before; nullopt at the end of the run.
  std::optional<TBerElement> Next() {
    if (pending_) SkipCurrent();
    if (ended_) return std::nullopt;
    if (at_ == end_) {
      if (indefinite_) Malformed("The signature's encoding lacks an end-of-contents");
      ended_ = true;
      return std::nullopt;
    }
    const unsigned char* cursor = at_;
    long length = 0;
    TBerElement element;
    const int info = ASN1_get_object(&cursor, &length, &element.tag, &element.tagClass, end_ - at_);
    if ((info & 0x80) != 0) Malformed("The signature's encoding cannot be read");
    element.constructed = (info & V_ASN1_CONSTRUCTED) != 0;
    element.indefinite = (info & 1) != 0;
    element.contents = cursor;
    element.length = length;
    at_ = cursor;
    if (element.Is(V_ASN1_UNIVERSAL, V_ASN1_EOC, false) && length == 0) {
      if (!indefinite_) Malformed("The signature's encoding has a stray end-of-contents");
      ended_ = true;
      return std::nullopt;
    }
    current_ = element;
    pending_ = true;
    return element;
  }

  // The run of the contents of the constructed element Next gave last; Resume continues
  // after it.
  TBerRun Contents() const {
    if (depth_ >= kMaxBerDepth) Malformed("The signature's encoding is nested too deeply");
    TBerRun inner(current_.contents,
                  current_.indefinite ? end_ : current_.contents + current_.length);
    inner.indefinite_ = current_.indefinite;
    inner.depth_ = depth_ + 1;
    return inner;
  }

  // Moves past the element whose contents `inner` holds: by its length, or by reading what
  // `inner` left of them up to their end-of-contents.
  void Resume(TBerRun& inner) {
    if (inner.indefinite_) {
      while (inner.Next()) {
      }
      at_ = inner.at_;
    } else {
      at_ = inner.end_;
    }
    pending_ = false;
  }

 private:
  void SkipCurrent() {
    if (current_.indefinite) {
      TBerRun inner = Contents();
      Resume(inner);
    } else {
      at_ = current_.contents + current_.length;
      pending_ = false;
    }
  }

  const unsigned char* at_;
  const unsigned char* end_;
  bool indefinite_ = false;
  int depth_ = 0;
  bool ended_ = false;
  bool pending_ = false;  // at_ is inside current_
  TBerElement current_;
};

// Reads the next element of `run`, which must be of the kind given.
void Expect(TBerRun& run, int tagClass, int tag, bool constructed) {
  const std::optional<TBerElement> element = run.Next();
  if (!element || !element->Is(tagClass, tag, constructed)) NotSignedData();
}

// Reads the list that Next gave last (a SET OF, or one implicitly tagged), failing when it
// holds more than `bound` entries.
void CountEntries(TBerRun& run, std::size_t bound, std::string_view what) {
  TBerRun entries = run.Contents();
  std::size_t count = 0;
  while (entries.Next()) {
    if (++count > bound)
      Malformed("The signature has more than " + std::to_string(bound) + " " + std::string(what));
  }
  run.Resume(entries);
}

// The attribute lists of the SignerInfo that Next gave last. A SignerInfo of another shape
// is read no further: OpenSSL refuses it.
void CheckSignerInfo(TBerRun& signerInfos) {
  TBerRun fields = signerInfos.Contents();
  std::optional<TBerElement> field;
  // The field after the version, the signer's identifier and the digest algorithm. The
  // attribute lists are told by their tags alone: OpenSSL's decoding reads a list marked
  // primitive as the list all the same, so its entries are counted too.
  for (int at = 0; at < 4; ++at) field = fields.Next();
  if (field && field->IsTagged(V_ASN1_CONTEXT_SPECIFIC, 0)) {
    CountEntries(fields, kMaxAttributes, "signed attributes of one signer");
    field = fields.Next();
  }
  // The field after the signature algorithm and the signature.
  for (int at = 0; at < 2 && field; ++at) field = fields.Next();
  if (field && field->IsTagged(V_ASN1_CONTEXT_SPECIFIC, 1))
    CountEntries(fields, kMaxAttributes, "unsigned attributes of one signer");
  signerInfos.Resume(fields);
}

}  // namespace

void CheckSignedDataOutline(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  TBerRun input(begin, begin + der.size());
  Expect(input, V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true);
  TBerRun contentInfo = input.Contents();
  // The content type; OpenSSL's decoding tells whether it is SignedData.
  Expect(contentInfo, V_ASN1_UNIVERSAL, V_ASN1_OBJECT, false);
  Expect(contentInfo, V_ASN1_CONTEXT_SPECIFIC, 0, true);
  TBerRun content = contentInfo.Contents();
  Expect(content, V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true);
  TBerRun signedData = content.Contents();

  if (!signedData.Next()) NotSignedData();  // the version
  Expect(signedData, V_ASN1_UNIVERSAL, V_ASN1_SET, true);
  CountEntries(signedData, kMaxDigestAlgorithms, "digest algorithms");
  Expect(signedData, V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true);  // the encapsulated content
  std::optional<TBerElement> field = signedData.Next();
  if (field && field->Is(V_ASN1_CONTEXT_SPECIFIC, 0, true)) {
    CountEntries(signedData, kMaxCertificates, "certificates");
    field = signedData.Next();
  }
  if (field && field->IsTagged(V_ASN1_CONTEXT_SPECIFIC, 1)) {
    CountEntries(signedData, kMaxRevocationLists, "revocation lists");
    field = signedData.Next();
  }
  if (!field || !field->Is(V_ASN1_UNIVERSAL, V_ASN1_SET, true)) NotSignedData();
  TBerRun signerInfos = signedData.Contents();
  std::size_t count = 0;
  while (const std::optional<TBerElement> signerInfo = signerInfos.Next()) {
    if (++count > kMaxSignerInfos)
      Malformed("The signature has more than " + std::to_string(kMaxSignerInfos) + " signer infos");
    if (signerInfo->Is(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true)) CheckSignerInfo(signerInfos);
  }
}

}  // namespace dravik::plugin
