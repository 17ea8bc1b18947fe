#include "trust/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace vemo::trust {

std::vector<CertificatePtr> ReadPemCertificates(std::string_view pem) {
  std::vector<CertificatePtr> certificates;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio) {
    CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    certificates.push_back(std::move(certificate));
  }
  ERR_clear_error();  // the end of the text reads as an error
  return certificates;
}

}  // namespace vemo::trust
