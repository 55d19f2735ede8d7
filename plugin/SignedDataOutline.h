// The outer structure of a CMS SignedData, read before OpenSSL decodes and verifies it: how
// many entries its lists hold. OpenSSL's CMS makes one digest filter per digestAlgorithms
// entry and reads through their chain recursively, so a signature with a long list would take
// minutes or overflow the stack; no real signature comes near these bounds.
#pragma once

#include <cstddef>
#include <string_view>

namespace dravik::plugin {

// At most this many entries in each list of a SignedData.
inline constexpr std::size_t kMaxDigestAlgorithms = 8;
inline constexpr std::size_t kMaxSignerInfos = 16;
inline constexpr std::size_t kMaxCertificates = 64;
inline constexpr std::size_t kMaxRevocationLists = 64;
inline constexpr std::size_t kMaxAttributes = 64;  // signed, and unsigned, of one signer

// Elements nested deeper than this in the BER of a signature are refused.
inline constexpr int kMaxBerDepth = 64;

// Reads the BER of a ContentInfo holding a SignedData down to the attributes of its signers,
// without decoding what it does not count, and fails with code 61 when a list holds more
// entries than its bound or the encoding of what it reads cannot be read (a length past its
// container, a missing end-of-contents, nesting deeper than kMaxBerDepth). Whatever else is
// wrong is left to OpenSSL's decoding.
void CheckSignedDataOutline(std::string_view der);

}  // namespace dravik::plugin
