// Certificate checks of the fingerprinted client: the chain against a trust
// store with the host name, certificate pins, and the server's
// CertificateVerify signature.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/result.h"

namespace tls {

// Checks `signature` by the leaf certificate's key over the TLS 1.3
// CertificateVerify content for `transcriptHash` under `scheme`.  Schemes
// not allowed in TLS 1.3 (RSA PKCS#1 v1.5, SHA-1) and keys that do not fit
// the scheme are refused.
base::Error VerifyCertificateSignature(std::span<const uint8_t> leafDER, uint16_t scheme,
                                       std::span<const uint8_t> transcriptHash, std::span<const uint8_t> signature);

// The chain (leaf first, intermediates after) to the system trust store or
// to `rootsPEM`, and the leaf for `serverName` (host or IP literal).
base::Error VerifyChain(const std::vector<std::vector<uint8_t>>& chainDER, const std::string& serverName,
                        const std::string& rootsPEM);

// As VerifyChain, giving the verified chain (leaf to trust anchor) in DER.
base::Result<std::vector<std::vector<uint8_t>>> VerifiedChain(const std::vector<std::vector<uint8_t>>& chainDER,
                                                               const std::string& serverName,
                                                               const std::string& rootsPEM);

// One certificate of the chain has one of the SHA-256 digests.
base::Error CheckPins(const std::vector<std::vector<uint8_t>>& chainDER, const std::vector<std::string>& pinsSHA256);

}  // namespace tls
