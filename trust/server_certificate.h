#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "https/http_server.h"

namespace vemo::trust {

// The certificate for "https://localhost:9009/": a local CA, name-constrained to localhost,
// 127.0.0.1 and ::1, and a leaf for those names (EC P-256), kept in the data folder. Created
// on first use, reused while valid, renewed before expiry. Every file is the user's alone (mode
// 0600), the folders made for them too (0700).
struct ServerCertificate {
  https::TlsFiles tls;                   // leaf + CA chain and the leaf key, for the server
  std::filesystem::path ca_certificate;  // the CA alone, for the user's trust store
};

// Every local CA is named this, a space and 8 hex digits of its own; certificate databases
// list it under that name.
inline constexpr char kCaNamePrefix[] = "Vemo_Server_Crypt local CA";
inline constexpr char kCaCertificateFile[] = "localhost-ca.pem";
inline constexpr char kCaKeyFile[] = "localhost-ca.key";
inline constexpr char kLeafCertificateFile[] = "localhost.pem";
inline constexpr char kLeafKeyFile[] = "localhost.key";

// How long new certificates are valid, and how long before their end they are replaced.
struct CertificateLifetimes {
  int ca_days = 3650;
  int ca_renew_days = 60;
  int leaf_days = 397;
  int leaf_renew_days = 30;
};

// Returns false with a readable reason in *error when the files cannot be made. Two callers
// on the same folder, in one process or two, take turns (a lock on the folder).
bool EnsureServerCertificate(const std::filesystem::path& folder, ServerCertificate* result,
                             std::string* error, const CertificateLifetimes& lifetimes = {});

// Why the CA certificate file may not go into a browser database, or nullopt when it holds
// one CA that the program made for this folder: named as the program names its CAs, with
// exactly the program's name constraints, and the public half of the folder's CA key. A CA
// that someone else put into the folder fails here, whatever else it carries.
std::optional<std::string> CaNotOurs(const std::filesystem::path& folder,
                                     const std::filesystem::path& ca_file);

}  // namespace vemo::trust
