#pragma once

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "support/openssl_ptr.h"

namespace vemo::trust {

// The OpenSSL objects that trust/ passes around, each freed by its own free function.
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using CertificatePtr = std::unique_ptr<X509, FreeWith<X509_free>>;

// Every certificate of PEM text, in text order: other text and blocks of other kinds are passed
// over, and reading ends at a certificate block that does not parse. Leaves OpenSSL's error
// queue empty.
std::vector<CertificatePtr> ReadPemCertificates(std::string_view pem);

}  // namespace vemo::trust
