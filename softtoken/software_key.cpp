/*
 * Provides the software key: an EC P-256 key and a self-signed certificate, cached for one module
 * folder. The pair is read from key.pem and cert.pem there or, when those are missing, unreadable,
 * mismatched or expired, generated and written back. GetSoftwareKey is the one function outside
 * the anonymous namespace: it returns the cached pair while the folder is unchanged, otherwise
 * takes an exclusive flock on the folder's lock file, tries LoadKey and falls back to CreateKey.
 */
#include "softtoken/software_key.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>
#include <string>

#include "os/files.h"
#include "softtoken/module_files.h"
#include "support/own_file.h"
#include "support/unique_fd.h"

namespace vemo::token {
namespace {

constexpr char kSubject[] = "Vemo software token";
// Days, not years: X509_time_adj_ex adds 1825 days to the current time for notAfter.
constexpr long kValidDays = 5 * 365;

using Key = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, FreeWith<X509_free>>;
using Bio = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;
using Integer = std::unique_ptr<ASN1_INTEGER, FreeWith<ASN1_INTEGER_free>>;
using Number = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;

// Replaced whole when the folder changes, so a pointer that GetSoftwareKey returned stays valid
// only until then.
std::optional<SoftwareKey> software_key;  // of the folder last used

std::string BioBytes(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Issuer and subject in the context are both this certificate, so the "hash" key identifier is
// computed from its own public key, which X509_set_pubkey must have set before any extension is
// added.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

Cert MakeCertificate(EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return nullptr;
  // BN_bin2bn reads big-endian, so byte 0 holds the top bit; clearing it keeps the value below
  // 2^127.
  serial_bytes[0] &= 0x7F;  // a positive serial number
  Number serial_number(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  Integer serial(serial_number ? BN_to_ASN1_INTEGER(serial_number.get(), nullptr) : nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Each step runs only if the previous one succeeded, so the first failure yields nullptr.
  // notBefore is set an hour before now, and the issuer is the subject just set, which makes the
  // certificate self-signed with SHA-256.
  const bool ok =
      serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      X509_set_serialNumber(cert.get(), serial.get()) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kSubject), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
      AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation") &&
      AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
      X509_sign(cert.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

std::optional<SoftwareKey> LoadKey(const std::filesystem::path& folder) {
  const auto key_pem = ReadOwnFile(folder / "key.pem");
  const auto cert_pem = ReadOwnFile(folder / "cert.pem");
  if (!key_pem || !cert_pem) return std::nullopt;
  Bio key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  Bio cert_bio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  if (!key_bio || !cert_bio) return std::nullopt;
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  // A pair that does not match (left half replaced) or an expired certificate is made anew.
  if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1 ||
      X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) {
    return std::nullopt;
  }
  return SoftwareKey{folder, std::move(key), std::move(cert)};
}

// The key is written without a cipher, with 0600 passed as its mode, and before the certificate:
// if the certificate's write fails, the next LoadKey finds no matching pair and makes both anew.
std::optional<SoftwareKey> CreateKey(const std::filesystem::path& folder) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::nullopt;
  Cert cert = MakeCertificate(key.get());
  Bio key_bio(BIO_new(BIO_s_mem()));
  Bio cert_bio(BIO_new(BIO_s_mem()));
  if (!cert || !key_bio || !cert_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return std::nullopt;
  }
  if (!os::WriteFileAtomically(folder / "key.pem", BioBytes(key_bio.get()), 0600) ||
      !os::WriteFileAtomically(folder / "cert.pem", BioBytes(cert_bio.get()), 0644)) {
    return std::nullopt;
  }
  return SoftwareKey{folder, std::move(key), std::move(cert)};
}

}  // namespace

const SoftwareKey* GetSoftwareKey() {
  const std::filesystem::path folder = ModuleFolder();
  if (software_key && software_key->folder == folder) return &*software_key;
  software_key.reset();
  if (!MakePrivateFolder(folder)) return nullptr;
  UniqueFd lock(OpenOwnFile(folder / "lock", O_RDWR | O_CREAT, 0600));
  if (!lock.ok()) return nullptr;
  // Held while loading and creating, so a second process waits here and then loads the pair the
  // first one wrote instead of making its own; EINTR only retries.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return nullptr;
  }
  software_key = LoadKey(folder);
  if (!software_key) software_key = CreateKey(folder);
  return software_key ? &*software_key : nullptr;
}

}  // namespace vemo::token
