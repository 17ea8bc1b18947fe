// The bundled module: AvCryptMail's and FCP's entry points, standing in where the vendors'
// modules are not installed. It signs with the user's token, whatever PKCS#11 driver the system
// registers for it with p11-kit, asking for the PIN with pinentry. Until a token has signed for
// this user it signs with a software key where no token with a certificate for signing is
// present, so that the program can be tried out on a fresh machine; once a token has signed,
// a missing token is reported instead. Signatures are detached CMS SignedData (DER).
//
// All entry points are thread-safe. One mutex guards the module's state and every PKCS#11 call,
// so that no session is used by two threads at once; it is let go while the user is asked for
// a PIN, and nothing else waits for the user. AvCmLogout of a login whose prompt is open, and
// AvCmInit(2), end that prompt first, so that neither waits for the user: the signing or login
// that asked then returns kCancelled.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "os/module_contract.h"
#include "softtoken/avest_codes.h"
#include "softtoken/certificate_choice.h"
#include "softtoken/cms_signature.h"
#include "softtoken/module_files.h"
#include "softtoken/pinentry.h"
#include "softtoken/pkcs11_tokens.h"
#include "softtoken/software_key.h"
#include "support/unique_fd.h"

#define VEMO_EXPORT extern "C" __attribute__((visibility("default")))

VEMO_EXPORT int32_t AvCmSign(void);

namespace {

using namespace vemo::token;

// A login: a session with a token, or none for the software key. Shared by the map of logins
// and the thread that works with it, so that a login logged out while its signing waits for
// the user stays in one piece until that thread is done with it. Its members are guarded by
// the module's mutex; its sessions are closed when it ends, so that a thread that still holds
// it never reaches the PKCS#11 modules through it again.
struct Login {
  std::unique_ptr<TokenSession> token;
  // The session that is being logged in while the user is asked for the PIN: a new login's,
  // or a renewed one's.
  std::unique_ptr<TokenSession> opening;
  PromptGroup prompts;
  bool pending = false;  // AvCmLogin has not returned it yet
  bool busy = false;     // a signing works with it: one at a time
  bool ended = false;    // logged out, or the module released
};

// Where the module goes away still in use (the process ends without AvCmInit(2)), the
// sessions close before the modules are finalised: members go in reverse order. p11-kit is
// still there then, since it leaves only after the exit handlers.
struct State {
  std::mutex mutex;
  std::condition_variable idle;  // a login is no longer busy, or ended
  std::unique_ptr<Pkcs11> pkcs11;
  std::map<AvCmHandle, std::shared_ptr<Login>> logins;
  AvCmHandle next_handle = 1;
  // Between AvCmInit(1) and AvCmInit(2). The token drivers are loaded at the first login, not
  // here: until a document is signed the program needs none of them, and their load and
  // initialisation (a smart-card stack) would cost every start time and memory for nothing.
  bool started = false;
};
State state;

using Lock = std::unique_lock<std::mutex>;

// Asks for the PIN with the mutex let go, as one of the login's prompts: its logout, or the
// module's release, ends the prompt meanwhile, and the answer is then a cancel.
PinAsker AskingFor(Lock& lock, Login& login) {
  return [&lock, &login](const PinRequest& request) {
    lock.unlock();
    PinAnswer answer = AskPin(request, &login.prompts);
    lock.lock();
    if (login.ended) return PinAnswer{PinAnswer::kCancelled, {}};
    return answer;
  };
}

AvCmHandle NewHandle() {
  while (state.next_handle == 0 || state.logins.count(state.next_handle)) ++state.next_handle;
  return state.next_handle++;
}

bool OtherLoginOn(CK_SLOT_ID slot, const Login* except) {
  for (const auto& [handle, login] : state.logins) {
    if (login.get() != except && login->token && !login->token->closed() &&
        login->token->token().slot == slot) {
      return true;
    }
  }
  return false;
}

// Closes every session whose token went away, before any new session opens: a driver may give
// a new session the handle of one that ended with its token, and closing the old handle later
// would end the new session. A session still being logged in is left alone: it is not alive
// until its login is done.
void DropLostSessions() {
  for (auto& [handle, login] : state.logins) {
    TokenSession* token = login->token.get();
    if (token && !token->closed() && (token->lost() || !token->Alive())) token->Close();
  }
}

bool AnySessionOpen() {
  for (const auto& [handle, login] : state.logins) {
    if (login->token && !login->token->closed()) return true;
    if (login->opening && !login->opening->closed()) return true;
  }
  return false;
}

// The tokens present now. Some drivers read their tokens only when initialised (SoftHSM2 does),
// so that a token pulled and put back stays unseen, or seen as a slot that cannot describe its
// token: then the modules are initialised again and scanned once more. That ends every session,
// so it is done only while no login holds one that still works. `wanted`, when not empty, is
// the identity of the token the caller looks for.
TokenScan ScanTokens(const std::string& wanted) {
  if (!state.pkcs11) return {};
  TokenScan scan = state.pkcs11->Scan();
  bool found = wanted.empty();
  for (const Token& token : scan.tokens) found = found || token.identity == wanted;
  if ((found && !scan.unreadable) || AnySessionOpen() || !state.pkcs11->Reinitialise()) {
    return scan;
  }
  return state.pkcs11->Scan();
}

std::string CommonName(X509* certificate) {
  const X509_NAME* name = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  unsigned char* text = nullptr;
  const int length =
      index < 0
          ? -1
          : ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (length < 0) return "?";
  std::string out(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  OPENSSL_free(text);
  return out;
}

std::string PromptText(const Token& token, const TokenCertificate& chosen) {
  const time_t until = static_cast<time_t>(chosen.facts.not_after);
  struct tm parts {};
  ::gmtime_r(&until, &parts);
  char date[40];
  std::snprintf(date, sizeof date, "%02d.%02d.%04d", parts.tm_mday, parts.tm_mon + 1,
                parts.tm_year + 1900);
  return "Подпись документа для банка.\nНоситель: " + token.label +
         "\nСертификат: " + CommonName(chosen.certificate.get()) + ", действителен до " + date +
         "\nВведите PIN-код носителя.";
}

// A session logged in to the token and ready to sign with the chosen certificate's key; asks
// for the PIN unless the token is logged in already. The session is the login's `opening`
// meanwhile, so that the login's end closes it. Called with the mutex held, which the prompt
// lets go.
std::unique_ptr<TokenSession> OpenLogin(Lock& lock, Login& login, const Token& token,
                                        const TokenCertificate& chosen, int32_t* code) {
  login.opening = state.pkcs11->Open(token, code);
  if (!login.opening) return nullptr;
  *code = login.opening->LogIn(PromptText(token, chosen), AskingFor(lock, login));
  if (login.ended) *code = kCancelled;  // its session closed with it
  if (*code == kOk) *code = login.opening->UseKeyOf(chosen);
  auto session = std::move(login.opening);
  if (*code != kOk) {
    if (!OtherLoginOn(token.slot, &login)) session->LogOut();
    return nullptr;
  }
  return session;
}

// The login of AvCmLogin. Called with the mutex held.
int32_t LogIn(Lock& lock, AvCmHandle* handle) {
  const auto memory = ReadSignerMemory();
  DropLostSessions();
  const TokenScan scan = ScanTokens(memory ? memory->token : std::string());
  std::vector<CertificateFacts> facts;
  for (const TokenCertificate& found : scan.certificates) facts.push_back(found.facts);
  const Choice choice =
      ChooseCertificate(facts, ::time(nullptr), memory ? memory->certificate : std::string());
  if (!choice.index) {
    // A certificate for signing that is out of its validity still shows the user's token:
    // its trouble is reported, not hidden by the software key.
    if (!memory && (choice.code == kNoCertificate || choice.code == kNotForSigning)) {
      if (!GetSoftwareKey()) return kNoCertificate;
      *handle = NewHandle();
      state.logins.emplace(*handle, std::make_shared<Login>());
      return kOk;
    }
    if (choice.code == kNoCertificate) {
      // No personal certificate on the token that signed before means an emptied token;
      // without that token, the token is missing.
      for (const Token& token : scan.tokens) {
        if (memory && token.identity == memory->token) return kNoCertificate;
      }
      return kNoToken;
    }
    return choice.code;
  }
  const TokenCertificate& chosen = scan.certificates[*choice.index];
  const Token& token = scan.tokens[chosen.token];
  // In the map already, with its handle not yet given out, so that the module's release ends
  // its prompt and closes its session.
  const AvCmHandle pending = NewHandle();
  const auto login = std::make_shared<Login>();
  login->pending = true;
  state.logins.emplace(pending, login);
  int32_t code = kOk;
  auto session = OpenLogin(lock, *login, token, chosen, &code);
  if (login->ended) return kCancelled;
  if (!session) {
    state.logins.erase(pending);
    return code;
  }
  login->token = std::move(session);
  login->pending = false;
  *handle = pending;
  return kOk;
}

// A login whose session was dropped gets a new one on its token, found again by its identity,
// with the same certificate: the token was pulled and put back. The PIN is asked again, since
// the token forgot its login. Called with the mutex held, the lost sessions dropped; the prompt
// lets it go.
int32_t RenewLogin(Lock& lock, Login& login) {
  const std::string identity = login.token->token().identity;
  const TokenScan scan = ScanTokens(identity);
  for (const TokenCertificate& found : scan.certificates) {
    const Token& token = scan.tokens[found.token];
    if (token.identity != identity || found.facts.fingerprint != login.token->fingerprint()) {
      continue;
    }
    int32_t code = kOk;
    auto session = OpenLogin(lock, login, token, found, &code);
    if (!session) return code;
    login.token = std::move(session);
    return kOk;
  }
  return kNoToken;
}

// Ends the login's prompt and closes its sessions, which a thread that still works with it
// then finds closed. Called with the mutex held.
void EndLogin(std::map<AvCmHandle, std::shared_ptr<Login>>::iterator found) {
  Login& login = *found->second;
  login.ended = true;
  login.prompts.End();
  if (login.token) {
    if (!OtherLoginOn(login.token->token().slot, &login)) login.token->LogOut();
    login.token->Close();
  }
  if (login.opening) login.opening->Close();
  state.logins.erase(found);
  state.idle.notify_all();
}

// Marks the login busy for one signing, and not busy again when the signing ends. Made and
// ended with the mutex held.
class BusyLogin {
 public:
  explicit BusyLogin(Login& login) : login_(login) { login_.busy = true; }
  ~BusyLogin() {
    login_.busy = false;
    state.idle.notify_all();
  }
  BusyLogin(const BusyLogin&) = delete;
  BusyLogin& operator=(const BusyLogin&) = delete;

 private:
  Login& login_;
};

}  // namespace

VEMO_EXPORT int32_t AvCmInit(uint32_t mode) {
  if (mode == 1) {
    HoldBackPinPrompts(false);
    std::lock_guard lock(state.mutex);
    state.started = true;
    return kOk;
  }
  if (mode == 2) {
    HoldBackPinPrompts(true);
    std::lock_guard lock(state.mutex);
    while (!state.logins.empty()) EndLogin(state.logins.begin());
    state.pkcs11.reset();
    state.started = false;
    return kOk;
  }
  return kFailure;
}

VEMO_EXPORT int32_t AvCmInitEx(void) { return kOk; }

VEMO_EXPORT int32_t AvCmLogin(const void*, const void*, AvCmHandle* handle, int32_t) {
  if (!handle) return kFailure;
  Lock lock(state.mutex);
  if (state.started && !state.pkcs11) state.pkcs11 = Pkcs11::Load();
  return LogIn(lock, handle);
}

VEMO_EXPORT int32_t AvCmLogout(AvCmHandle handle, int32_t) {
  std::lock_guard lock(state.mutex);
  const auto login = state.logins.find(handle);
  if (login == state.logins.end() || login->second->pending) return kNoToken;
  EndLogin(login);
  return kOk;
}

// Only its address is used: it tells sign_Avest that the caller went through this module.
VEMO_EXPORT int32_t AvCmSign(void) { return kFailure; }

VEMO_EXPORT int32_t sign_Avest(void* av_cm_sign, AvCmHandle handle, const uint8_t* document,
                               uint32_t document_length, uint8_t* signature,
                               int32_t* signature_length, uint32_t) {
  if (!signature_length || (!document && document_length > 0)) return kFailure;
  if (av_cm_sign != reinterpret_cast<void*>(&AvCmSign)) return kFailure;
  if (document_length > static_cast<uint32_t>(INT32_MAX)) return kFailure;
  const std::string_view bytes(document_length ? reinterpret_cast<const char*>(document) : "",
                               document_length);
  Lock lock(state.mutex);
  const auto found = state.logins.find(handle);
  if (found == state.logins.end() || found->second->pending) return kNoToken;
  const std::shared_ptr<Login> login = found->second;
  // Another signing with the login waits for its user; this one waits its turn.
  state.idle.wait(lock, [&login] { return !login->busy || login->ended; });
  if (login->ended) return kNoToken;
  const BusyLogin busy(*login);
  std::string der;
  TokenSession* token = login->token.get();
  if (!token) {
    const SoftwareKey* key = GetSoftwareKey();
    if (!key) return kNoCertificate;
    auto made = SignDetached(key->certificate.get(), key->key.get(), bytes);
    if (!made) return kFailure;
    der = std::move(*made);
  } else {
    DropLostSessions();
    if (token->closed()) {
      const int32_t code = RenewLogin(lock, *login);
      if (code != kOk) return code;
      token = login->token.get();
    }
    const PinAsker ask = AskingFor(lock, *login);
    const int32_t code = SignDetachedWith(
        token->certificate(), bytes,
        [token, &ask](std::string_view digest, std::string* value) {
          return token->SignDigest(digest, value, ask);
        },
        &der);
    // Logged out while the user was asked: the prompt was ended, not answered.
    if (login->ended) return kCancelled;
    if (code != kOk) {
      // The next signing finds the token again.
      if (token->lost()) token->Close();
      return code;
    }
  }
  const int32_t capacity = *signature_length;
  if (!signature || capacity < 0 || der.size() > static_cast<size_t>(capacity)) return kFailure;
  std::memcpy(signature, der.data(), der.size());
  *signature_length = static_cast<int32_t>(der.size());
  if (token) RememberSigner({token->fingerprint(), token->token().identity});
  return kOk;
}

// Signs the file's bytes with the software key and appends the signature to the file.
VEMO_EXPORT int32_t sign_Enigma(const char*, const char* temp_file_path, const char*) {
  if (!temp_file_path) return kTempFileError;
  std::lock_guard lock(state.mutex);
  vemo::UniqueFd fd(::open(temp_file_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return kTempFileError;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kTempFileError;
  std::string document(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < document.size()) {
    const ssize_t got =
        ::pread(fd.get(), document.data() + done, document.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return kTempFileError;
    done += static_cast<size_t>(got);
  }
  const SoftwareKey* key = GetSoftwareKey();
  if (!key) return kNoCertificate;
  const auto der = SignDetached(key->certificate.get(), key->key.get(), document);
  if (!der) return kFailure;
  if (::lseek(fd.get(), st.st_size, SEEK_SET) != st.st_size || !fd.WriteAllAndSync(*der)) {
    // Leave the document as it was rather than half a signature behind it.
    [[maybe_unused]] const int ignored = ::ftruncate(fd.get(), st.st_size);
    return kTempFileError;
  }
  return fd.Close() ? kOk : kTempFileError;
}

// The exports must keep the program's C contract exactly.
static_assert(std::is_same_v<decltype(&AvCmInit), AvCmInitFn>);
static_assert(std::is_same_v<decltype(&AvCmInitEx), AvCmInitExFn>);
static_assert(std::is_same_v<decltype(&AvCmLogin), AvCmLoginFn>);
static_assert(std::is_same_v<decltype(&AvCmLogout), AvCmLogoutFn>);
static_assert(std::is_same_v<decltype(&AvCmSign), AvCmSignFn>);
static_assert(std::is_same_v<decltype(&sign_Avest), SignAvestFn>);
static_assert(std::is_same_v<decltype(&sign_Enigma), SignEnigmaFn>);
