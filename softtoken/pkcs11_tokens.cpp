/*
 * Loads the PKCS#11 proxy library, lists the tokens that need a login together with their X.509
 * certificates, and signs SHA-256 digests with the private key behind a chosen certificate.
 * Pkcs11::Load opens and initialises the library, Scan walks the slots, and Open hands out a
 * TokenSession that shares the same function list f_. On that session, LogIn and UseKeyOf come
 * before SignDigest, because UseKeyOf sets the key handle and key type that SignDigest relies on.
 * CodeOf turns PKCS#11 results into the module's codes, and TokenWentAway picks out the results
 * that mean the session or token is gone.
 */
#include "softtoken/pkcs11_tokens.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>

#include "softtoken/avest_codes.h"

#ifndef VEMO_P11_KIT_PROXY
// Default library name; when the macro is set to another path, Load still falls back to this plain
// name.
#define VEMO_P11_KIT_PROXY "p11-kit-proxy.so"
#endif

namespace vemo::token {
namespace {

using Number = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using EcdsaSignature = std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG_free>>;

// DER of DigestInfo for SHA-256 up to the digest itself (PKCS #1).
constexpr unsigned char kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                               0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                               0x01, 0x05, 0x00, 0x04, 0x20};

// Token info fields are fixed-size and padded, so trailing blanks and NULs are dropped and control
// characters become '?'. For example, "Token\n  " becomes "Token?": the newline is not trailing
// padding, so it is replaced.
std::string Trimmed(const unsigned char* text, size_t size) {
  std::string out(reinterpret_cast<const char*>(text), size);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
  // Stored in a line of the module's own file: nothing that could break it.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return out;
}

// Maker, model and serial number: what tells one token from another when it comes back.
std::string IdentityOf(const CK_TOKEN_INFO& info) {
  return Trimmed(info.manufacturerID, sizeof info.manufacturerID) + "/" +
         Trimmed(info.model, sizeof info.model) + "/" +
         Trimmed(info.serialNumber, sizeof info.serialNumber);
}

// An attribute's value; nullopt when the object does not have it or hides it.
std::optional<std::string> Attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                     CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  // A first call with a null pValue only asks for the length.
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (f->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::nullopt;
  }
  std::string value(attribute.ulValueLen, '\0');
  attribute.pValue = value.data();
  if (f->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return std::nullopt;
  // The second call may report fewer bytes than the first, so the string is cut to the reported
  // length.
  value.resize(attribute.ulValueLen);
  return value;
}

std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                          CK_ATTRIBUTE* search, CK_ULONG count) {
  std::vector<CK_OBJECT_HANDLE> found;
  // C_FindObjectsFinal is reached after every successful Init, so a later search on the same
  // session can start.
  if (f->C_FindObjectsInit(session, search, count) != CKR_OK) return found;
  CK_OBJECT_HANDLE batch[32];
  CK_ULONG got = 0;
  // Handles are fetched 32 at a time; the loop stops on the first call that returns none or fails.
  while (f->C_FindObjects(session, batch, 32, &got) == CKR_OK && got > 0) {
    found.insert(found.end(), batch, batch + got);
  }
  f->C_FindObjectsFinal(session);
  return found;
}

std::optional<std::string> ModulusOf(X509* certificate) {
  BIGNUM* modulus = nullptr;
  // Only RSA keys have this parameter, so an EC certificate gives nullopt here.
  if (EVP_PKEY_get_bn_param(X509_get0_pubkey(certificate), OSSL_PKEY_PARAM_RSA_N, &modulus) != 1) {
    return std::nullopt;
  }
  Number owned(modulus);
  // Big-endian bytes without leading zeros; a 2048-bit modulus gives 256 bytes.
  std::string bytes(static_cast<size_t>(BN_num_bytes(modulus)), '\0');
  BN_bn2bin(modulus, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

// PKCS#11 gives an ECDSA signature as r and s of equal length; CMS wants DER.
std::optional<std::string> EcdsaDer(const std::string& raw) {
  if (raw.empty() || raw.size() % 2 != 0) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  // For P-256 the raw signature is 64 bytes, split into a 32-byte r and a 32-byte s.
  const int half = static_cast<int>(raw.size() / 2);
  EcdsaSignature signature(ECDSA_SIG_new());
  Number r(BN_bin2bn(bytes, half, nullptr));
  Number s(BN_bin2bn(bytes + half, half, nullptr));
  // ECDSA_SIG_set0 takes r and s only when it succeeds, so they stay owned by the Number holders
  // until then.
  if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) {
    return std::nullopt;
  }
  // Now owned by the signature; releasing them avoids freeing them twice.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &der);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  // i2d_ECDSA_SIG allocated the buffer, so it is freed once copied.
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Maps a PKCS#11 result to the module's code. A locked or expired PIN counts as a wrong PIN, and
// any result not listed becomes kFailure.
int32_t CodeOf(CK_RV result) {
  switch (result) {
    case CKR_OK:
      return kOk;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_PIN_LOCKED:
    case CKR_PIN_EXPIRED:
      return kWrongPin;
    case CKR_CANCEL:
    case CKR_FUNCTION_CANCELED:
      return kCancelled;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_DEVICE_REMOVED:
    case CKR_SLOT_ID_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_USER_NOT_LOGGED_IN:
      return kNoToken;
    case CKR_KEY_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
      return kNoKey;
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_KEY_TYPE_INCONSISTENT:
      return kNotForSigning;
    default:
      return kFailure;
  }
}

// Results after which the session or key can no longer be used. This differs from CodeOf:
// CKR_DEVICE_ERROR is included here, while CodeOf maps it to kFailure.
bool TokenWentAway(CK_RV result) {
  switch (result) {
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_DEVICE_REMOVED:
    case CKR_DEVICE_ERROR:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SLOT_ID_INVALID:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_KEY_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
      return true;
    default:
      return false;
  }
}

namespace {

CK_RV Initialise(CK_FUNCTION_LIST* functions) {
  CK_C_INITIALIZE_ARGS arguments{};
  // Lets the library use the operating system's locks, since sessions may be used from any thread.
  arguments.flags = CKF_OS_LOCKING_OK;
  return functions->C_Initialize(&arguments);
}

}  // namespace

std::unique_ptr<Pkcs11> Pkcs11::Load() {
  void* library = ::dlopen(VEMO_P11_KIT_PROXY, RTLD_NOW | RTLD_LOCAL);
  if (!library) library = ::dlopen("p11-kit-proxy.so", RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  CK_FUNCTION_LIST* functions = nullptr;
  const auto get_list =
      reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
  // A library without a usable function list is unloaded before giving up.
  if (!get_list || get_list(&functions) != CKR_OK || !functions) {
    ::dlclose(library);
    return nullptr;
  }
  const CK_RV result = Initialise(functions);
  // CKR_CRYPTOKI_ALREADY_INITIALIZED is accepted, and the shared library is used as it is.
  if (result != CKR_OK && result != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    std::fprintf(stderr, "token: the PKCS#11 modules do not initialise (0x%lX)\n", result);
    ::dlclose(library);
    return nullptr;
  }
  std::unique_ptr<Pkcs11> pkcs11(new Pkcs11(library, functions));
  // Someone else in this process initialised the proxy: it stays theirs to finalise.
  pkcs11->finalize_ = result == CKR_OK;
  return pkcs11;
}

Pkcs11::~Pkcs11() {
  // C_Finalize runs only when this object initialised the library and it is still initialised; the
  // library handle is closed in every case.
  if (finalize_ && initialised_) f_->C_Finalize(nullptr);
  ::dlclose(library_);
}

// Finalizes and initialises the library again. This does nothing and returns false when the
// library is not ours to finalize. On failure, initialised_ is cleared, so Scan finds nothing,
// Open answers kNoToken, and the destructor skips C_Finalize.
bool Pkcs11::Reinitialise() {
  if (!finalize_ || !initialised_) return false;
  f_->C_Finalize(nullptr);
  const CK_RV result = Initialise(f_);
  if (result == CKR_OK) return true;
  std::fprintf(stderr, "token: the PKCS#11 modules do not initialise again (0x%lX)\n", result);
  initialised_ = false;
  return false;
}

TokenScan Pkcs11::Scan() const {
  TokenScan scan;
  if (!initialised_) return scan;
  std::vector<CK_SLOT_ID> slots;
  for (;;) {
    CK_ULONG count = 0;
    // CK_TRUE lists only slots with a token present. The first call counts them and the second
    // fills the list.
    if (f_->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return scan;
    slots.resize(count);
    const CK_RV result = f_->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (result == CKR_BUFFER_TOO_SMALL) continue;  // a token came in between
    if (result != CKR_OK) return scan;
    // The count may have shrunk between the two calls.
    slots.resize(count);
    break;
  }
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    const CK_RV info_result = f_->C_GetTokenInfo(slot, &info);
    if (info_result != CKR_OK) {
      // A token taken out since the slot list was made is no trouble of the driver's.
      if (info_result != CKR_TOKEN_NOT_PRESENT && info_result != CKR_SLOT_ID_INVALID) {
        // Any other error is reported, but the remaining slots are still scanned.
        scan.unreadable = true;
      }
      continue;
    }
    // Skips tokens that are not initialised and tokens that need neither a PIN login nor a
    // protected authentication path.
    if (!(info.flags & CKF_TOKEN_INITIALIZED) ||
        !(info.flags & (CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH))) {
      continue;
    }
    CK_SESSION_HANDLE session;
    if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
      continue;
    }
    // Certificates refer back to their token by its position in scan.tokens, taken before the
    // push.
    const size_t token_index = scan.tokens.size();
    scan.tokens.push_back(
        Token{slot, info.flags, Trimmed(info.label, sizeof info.label), IdentityOf(info)});
    CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificate_class, sizeof certificate_class},
                             {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
    for (const CK_OBJECT_HANDLE object : FindObjects(f_, session, search, 2)) {
      const auto der = Attribute(f_, session, object, CKA_VALUE);
      if (!der) continue;
      const auto* in = reinterpret_cast<const unsigned char*>(der->data());
      // d2i_X509 moves `in` forward; a value that does not parse as DER is skipped.
      Certificate certificate(d2i_X509(nullptr, &in, static_cast<long>(der->size())));
      if (!certificate) continue;
      auto facts = ReadFacts(certificate.get());
      if (!facts) continue;
      // A missing CKA_ID becomes an empty string, and UseKeyOf then skips the search by
      // identifier.
      scan.certificates.push_back(
          TokenCertificate{token_index, Attribute(f_, session, object, CKA_ID).value_or(""),
                           std::move(certificate), std::move(*facts)});
    }
    // Each token's session is closed after its certificates are read, so Scan leaves no session
    // open.
    f_->C_CloseSession(session);
  }
  return scan;
}

// *code is set on every path: kNoToken when the library is not initialised, otherwise the mapped
// result of C_OpenSession.
std::unique_ptr<TokenSession> Pkcs11::Open(const Token& token, int32_t* code) const {
  if (!initialised_) {
    *code = kNoToken;
    return nullptr;
  }
  CK_SESSION_HANDLE session;
  const CK_RV result =
      f_->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  *code = CodeOf(result);
  if (result != CKR_OK) return nullptr;
  return std::make_unique<TokenSession>(f_, session, token);
}

TokenSession::~TokenSession() { Close(); }

void TokenSession::Close() {
  if (closed()) return;
  f_->C_CloseSession(session_);
  // Setting the handle to CK_INVALID_HANDLE keeps a second Close, for example from the destructor,
  // from closing it again.
  session_ = CK_INVALID_HANDLE;
}

// The session must still be logged in as a user on the same slot, and the slot's token must have
// the identity recorded at scan time, so a different token put into that slot makes this false.
bool TokenSession::Alive() const {
  if (closed()) return false;
  CK_SESSION_INFO info{};
  if (f_->C_GetSessionInfo(session_, &info) != CKR_OK || info.slotID != token_.slot ||
      (info.state != CKS_RO_USER_FUNCTIONS && info.state != CKS_RW_USER_FUNCTIONS)) {
    return false;
  }
  CK_TOKEN_INFO token_info{};
  return f_->C_GetTokenInfo(token_.slot, &token_info) == CKR_OK &&
         IdentityOf(token_info) == token_.identity;
}

int32_t TokenSession::Failed(CK_RV result) {
  // lost_ records that the token or session went away; the caller still gets the mapped code.
  if (TokenWentAway(result)) lost_ = true;
  return CodeOf(result);
}

int32_t TokenSession::LogIn(const std::string& description, const PinAsker& ask) {
  description_ = description;
  CK_SESSION_INFO info{};
  CK_RV result = f_->C_GetSessionInfo(session_, &info);
  if (result != CKR_OK) return CodeOf(result);
  // A session that is already in a user state needs no PIN and no prompt.
  if (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS) return kOk;
  // With a protected authentication path, the token or its reader takes the PIN itself, so no PIN
  // is passed.
  if (token_.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
    result = f_->C_Login(session_, CKU_USER, nullptr, 0);
  } else {
    CK_TOKEN_INFO token_info{};
    const CK_FLAGS flags =
        f_->C_GetTokenInfo(token_.slot, &token_info) == CKR_OK ? token_info.flags : token_.flags;
    // A locked PIN is reported without asking the user.
    if (flags & CKF_USER_PIN_LOCKED) return kWrongPin;
    PinRequest request{description, ""};
    // The last-try warning wins over the lower one when both flags are set.
    if (flags & CKF_USER_PIN_FINAL_TRY) {
      request.error = "Осталась последняя попытка ввода PIN-кода";
    } else if (flags & CKF_USER_PIN_COUNT_LOW) {
      request.error = "PIN-код уже вводился неверно";
    }
    PinAnswer answer = ask(request);
    if (answer.outcome == PinAnswer::kCancelled) return kCancelled;
    if (answer.outcome != PinAnswer::kEntered) return kFailure;
    // The user may answer after the token was removed or the login ended, which closes the
    // session.
    if (closed()) return kNoToken;  // its token went while the user was asked
    result = f_->C_Login(session_, CKU_USER,
                         reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(answer.pin.c_str())),
                         answer.pin.size());
  }
  // CKR_USER_ALREADY_LOGGED_IN counts as success.
  return result == CKR_USER_ALREADY_LOGGED_IN ? kOk : CodeOf(result);
}

int32_t TokenSession::UseKeyOf(const TokenCertificate& certificate) {
  EVP_PKEY* public_key = X509_get0_pubkey(certificate.certificate.get());
  key_type_ = public_key ? EVP_PKEY_get_base_id(public_key) : 0;
  // The key type comes from the certificate's public key; only RSA and EC keys can sign here.
  if (key_type_ != EVP_PKEY_RSA && key_type_ != EVP_PKEY_EC) return kFailure;
  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  std::vector<CK_OBJECT_HANDLE> keys;
  if (!certificate.id.empty()) {
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &key_class, sizeof key_class},
        {CKA_ID, const_cast<char*>(certificate.id.data()), certificate.id.size()}};
    keys = FindObjects(f_, session_, search, 2);
  }
  // EC keys have no modulus to search by, so only RSA gets this second search.
  if (keys.empty() && key_type_ == EVP_PKEY_RSA) {
    // A key stored without the certificate's identifier still shows its modulus.
    if (const auto modulus = ModulusOf(certificate.certificate.get())) {
      CK_ATTRIBUTE search[] = {{CKA_CLASS, &key_class, sizeof key_class},
                               {CKA_MODULUS, const_cast<char*>(modulus->data()), modulus->size()}};
      keys = FindObjects(f_, session_, search, 2);
    }
  }
  if (keys.empty()) return kNoKey;
  // When several keys match, the first one found is used.
  key_ = keys.front();
  const auto always = Attribute(f_, session_, key_, CKA_ALWAYS_AUTHENTICATE);
  // The attribute is a one-byte CK_BBOOL; when it is missing or has another size, the key is
  // treated as not asking for its PIN again.
  always_authenticate_ = always && always->size() == sizeof(CK_BBOOL) && (*always)[0] != 0;
  // Keeps its own copy, so the scan's certificate may be freed afterwards.
  certificate_.reset(X509_dup(certificate.certificate.get()));
  if (!certificate_) return kFailure;
  fingerprint_ = certificate.facts.fingerprint;
  return kOk;
}

int32_t TokenSession::SignDigest(std::string_view digest, std::string* signature,
                                 const PinAsker& ask) {
  std::string input;
  CK_MECHANISM mechanism{key_type_ == EVP_PKEY_RSA ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
  if (key_type_ == EVP_PKEY_RSA) {
    // For RSA the token signs the 19-byte DigestInfo prefix plus the digest, which is 51 bytes for
    // a 32-byte SHA-256 digest; ECDSA signs the bare digest.
    input.assign(reinterpret_cast<const char*>(kSha256DigestInfo), sizeof kSha256DigestInfo);
  }
  input.append(digest);
  auto* data = reinterpret_cast<CK_BYTE*>(input.data());
  CK_RV result = f_->C_SignInit(session_, &mechanism, key_);
  if (result != CKR_OK) return Failed(result);
  if (always_authenticate_) {
    // The key asks for its PIN at every signature, right after the operation starts.
    PinAnswer answer = ask({description_, ""});
    if (closed()) {
      // Logged out or its token gone while the user was asked: the session and the operation
      // ended with it.
      return answer.outcome == PinAnswer::kCancelled ? kCancelled : kNoToken;
    }
    // An answer other than kEntered becomes CKR_FUNCTION_CANCELED, which Failed maps to
    // kCancelled.
    result =
        answer.outcome != PinAnswer::kEntered
            ? CKR_FUNCTION_CANCELED
            : f_->C_Login(session_, CKU_CONTEXT_SPECIFIC,
                          reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(answer.pin.c_str())),
                          answer.pin.size());
    if (result != CKR_OK) {
      // A C_Sign that fails for want of the login ends the operation, so that the session
      // can sign again.
      std::string scratch(8192, '\0');
      CK_ULONG room = scratch.size();
      f_->C_Sign(session_, data, input.size(), reinterpret_cast<CK_BYTE*>(scratch.data()), &room);
      // A prompt that could not be shown at all is reported as kFailure rather than as a cancel.
      if (answer.outcome == PinAnswer::kFailed) return kFailure;
      return Failed(result);
    }
  }
  CK_ULONG length = 0;
  // A null buffer asks only for the signature's length; the second call writes it.
  result = f_->C_Sign(session_, data, input.size(), nullptr, &length);
  if (result != CKR_OK) return Failed(result);
  std::string raw(length, '\0');
  result =
      f_->C_Sign(session_, data, input.size(), reinterpret_cast<CK_BYTE*>(raw.data()), &length);
  if (result != CKR_OK) return Failed(result);
  // The length from the second call may be shorter than the one first announced.
  raw.resize(length);
  if (key_type_ == EVP_PKEY_RSA) {
    *signature = std::move(raw);
    return kOk;
  }
  const auto der = EcdsaDer(raw);
  // A raw signature of odd or zero length cannot be split into r and s.
  if (!der) return kFailure;
  *signature = *der;
  return kOk;
}

void TokenSession::LogOut() {
  // A closed session has nothing to log out of.
  if (!closed()) f_->C_Logout(session_);
}

}  // namespace vemo::token
