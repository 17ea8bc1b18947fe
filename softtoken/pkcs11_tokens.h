#pragma once

#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "softtoken/certificate_choice.h"
#include "softtoken/pinentry.h"
#include "support/openssl_ptr.h"

namespace vemo::token {

using Certificate = std::unique_ptr<X509, FreeWith<X509_free>>;

// A token in a slot, as a scan saw it: initialised and guarding its keys with a login. Tokens
// that need no login hold no one's personal key (the system's trust store is one).
struct Token {
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  std::string label;     // as the token names itself
  std::string identity;  // maker, model and serial number: the same token when it comes back
};

struct TokenCertificate {
  size_t token = 0;  // in TokenScan::tokens
  std::string id;    // CKA_ID, which pairs the certificate with its key
  Certificate certificate;
  CertificateFacts facts;
};

struct TokenScan {
  std::vector<Token> tokens;
  std::vector<TokenCertificate> certificates;
  // A slot showed a token it could not describe: its driver lost track of it (SoftHSM2 does
  // when the token's files go, and sees them again only after a new initialisation).
  bool unreadable = false;
};

class TokenSession;

// Asks the user for the PIN: the bundled module lets go of its lock meanwhile, so the session
// may have been closed by the time the answer comes.
using PinAsker = std::function<PinAnswer(const PinRequest& request)>;

// The PKCS#11 modules that the user's system registers with p11-kit, reached through p11-kit's
// proxy module, which shows the slots of them all as one module's. Not thread-safe: the
// bundled module serialises its calls.
class Pkcs11 {
 public:
  // Loads and initialises the proxy; nullptr when p11-kit is not installed or fails, and then
  // no token is ever found.
  static std::unique_ptr<Pkcs11> Load();
  ~Pkcs11();  // finalises the modules and releases the proxy
  Pkcs11(const Pkcs11&) = delete;
  Pkcs11& operator=(const Pkcs11&) = delete;

  // The tokens present now and the X.509 certificates they show without a login.
  TokenScan Scan() const;
  // A session on the token; *code is an Avest code when none opens.
  std::unique_ptr<TokenSession> Open(const Token& token, int32_t* code) const;
  // Finalises and initialises the modules again, so that drivers that read their tokens only
  // at initialisation see the tokens of now. Every session of the modules ends: the caller
  // closes its sessions first. False, and nothing done, where someone else in this process
  // initialised the proxy; false too when it does not initialise again, and then no token is
  // found until the next Load.
  bool Reinitialise();

 private:
  Pkcs11(void* library, CK_FUNCTION_LIST* functions) : library_(library), f_(functions) {}
  void* library_;
  CK_FUNCTION_LIST* f_;
  bool finalize_ = true;
  bool initialised_ = true;
};

// One session with the token of a login: it logs in, finds the certificate's private key and
// signs with it. Closing it (the destructor) does not log out by itself.
class TokenSession {
 public:
  TokenSession(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, const Token& token)
      : f_(functions), session_(session), token_(token) {}
  ~TokenSession();
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

  // Logs the user in: not at all while another session of this process is logged in to the
  // token, by the token's own PIN pad where it has one, else with the PIN asked with `ask`
  // under this description. An Avest code.
  int32_t LogIn(const std::string& description, const PinAsker& ask);
  // Finds the private key that belongs to the certificate and keeps the certificate.
  int32_t UseKeyOf(const TokenCertificate& certificate);
  // The signature value over a SHA-256 digest: PKCS #1 v1.5 for RSA, DER ECDSA-Sig-Value for EC.
  // A key that wants its PIN at every signature gets it with `ask`, under the login's
  // description.
  int32_t SignDigest(std::string_view digest, std::string* signature, const PinAsker& ask);
  void LogOut();

  // Whether the session can still sign: it is open and logged in, and its slot still holds
  // the token it was opened on. A token pulled out (and perhaps put back) fails this.
  bool Alive() const;
  // An operation ended with a result that says the token or the session went away.
  bool lost() const { return lost_; }
  // Ends the session; it does nothing any more (a closed session is never alive).
  void Close();
  bool closed() const { return session_ == CK_INVALID_HANDLE; }

  X509* certificate() const { return certificate_.get(); }
  const std::string& fingerprint() const { return fingerprint_; }
  const Token& token() const { return token_; }

 private:
  // The Avest code of a failed operation, noting whether the token went away.
  int32_t Failed(CK_RV result);

  CK_FUNCTION_LIST* f_;
  CK_SESSION_HANDLE session_;
  Token token_;
  std::string description_;
  CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
  int key_type_ = 0;  // EVP_PKEY_RSA or EVP_PKEY_EC
  bool always_authenticate_ = false;
  bool lost_ = false;
  Certificate certificate_;
  std::string fingerprint_;
};

// What a PKCS#11 result means for the bank's page.
int32_t CodeOf(CK_RV result);
// The result says that the session cannot go on: its token was pulled out, or put back and
// seen as new, or the session or the login or the key went with it.
bool TokenWentAway(CK_RV result);

}  // namespace vemo::token
