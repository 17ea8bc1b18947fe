#include "tests/token/token_machine.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "softtoken/certificate_choice.h"
#include "support/openssl_ptr.h"

namespace vemo::test {
namespace {

// An unset variable gives an empty string rather than null, so the result can always be
// concatenated into paths and file contents.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

// tokens_ and pinentry_ are built from home_.path(), which works because home_ is declared before
// them and so is constructed first.
TokenMachine::TokenMachine()
    : tokens_(home_.path() / "softhsm-tokens"), pinentry_(home_.path() / "pinentry") {
  std::filesystem::create_directories(tokens_);
  std::filesystem::create_directories(pinentry_);
  WriteFileBytes(home_.path() / "softhsm2.conf", "directories.tokendir = " + tokens_.string() +
                                                     "\nobjectstore.backend = file\n"
                                                     "log.level = ERROR\n");
  softhsm_conf_.emplace("SOFTHSM2_CONF", (home_.path() / "softhsm2.conf").string());
  // The user's own registration, under the name of the system's: it replaces that one.
  const auto modules = home_.path() / ".config" / "pkcs11" / "modules";
  std::filesystem::create_directories(modules);
  WriteFileBytes(modules / "softhsm2.module", "module: " + Env("VEMO_SOFTHSM2_MODULE") + "\n");
  // The scripted pinentry's directory goes before the inherited PATH, so it is found ahead of any
  // other pinentry.
  path_.emplace("PATH", Env("VEMO_SCRIPTED_PINENTRY_DIR") + ":" + Env("PATH"));
  scripted_pinentry_.emplace("SCRIPTED_PINENTRY", pinentry_.string());
  // Until a test sets its own answers, every prompt is answered "fail", which the tests use for a
  // pinentry that cannot show a prompt.
  SetAnswers({"fail"});
}

std::string TokenMachine::AddToken(const std::string& label, const std::string& pin) {
  std::string identity =
      RunProgram({Env("VEMO_TEST_BIN_DIR") + "/vemo_test_token", "init", label, pin});
  while (!identity.empty() && identity.back() == '\n') identity.pop_back();
  return identity;
}

std::filesystem::path TokenMachine::AddCertificate(const std::string& token,
                                                   const CertificateOrder& order,
                                                   const std::string& pin) {
  // The pre-incremented counter gives each call its own file: certificate-1.pem first, then
  // certificate-2.pem.
  const auto file = home_.path() / ("certificate-" + std::to_string(++certificates_) + ".pem");
  std::vector<std::string> arguments = {Env("VEMO_TEST_BIN_DIR") + "/vemo_test_token",
                                        "add",
                                        token,
                                        pin,
                                        file.string(),
                                        order.key,
                                        order.usage,
                                        std::to_string(order.from),
                                        std::to_string(order.to),
                                        order.holder};
  // The optional flags come after the nine fixed arguments, "no-key" before "always-auth".
  if (!order.with_key) arguments.push_back("no-key");
  if (order.always_authenticate) arguments.push_back("always-auth");
  RunProgram(arguments);
  return file;
}

void TokenMachine::RemoveTokens() {
  std::filesystem::remove_all(tokens_);
  // The directory is recreated at once, so SoftHSM2's configured token directory still exists,
  // only empty.
  std::filesystem::create_directories(tokens_);
}

void TokenMachine::PullTokens() {
  const auto pulled = home_.path() / "pulled-tokens";
  std::filesystem::create_directories(pulled);
  for (const auto& entry : std::filesystem::directory_iterator(tokens_)) {
    std::filesystem::rename(entry.path(), pulled / entry.path().filename());
  }
}

void TokenMachine::PutBackTokens() {
  const auto pulled = home_.path() / "pulled-tokens";
  for (const auto& entry : std::filesystem::directory_iterator(pulled)) {
    // Each put-back entry gets a fresh suffix, so SoftHSM2 never meets a directory name it knew. A
    // token "abc" comes back as "abc-1"; pulled and put back again it becomes "abc-1-2".
    std::filesystem::rename(entry.path(), tokens_ / (entry.path().filename().string() + "-" +
                                                     std::to_string(++put_back_)));
  }
}

void TokenMachine::SetAnswers(const std::vector<std::string>& answers) {
  std::string text;
  // One answer per line, used in order, one for each prompt shown.
  for (const auto& answer : answers) text += answer + "\n";
  WriteFileBytes(pinentry_ / "answers", text);
}

std::vector<std::string> TokenMachine::Prompts() const {
  std::vector<std::string> lines;
  std::istringstream text(ReadFileBytes(pinentry_ / "prompts"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::filesystem::path TokenMachine::SoftwareCertificate() const {
  return home_.DataFolder() / "softtoken" / "cert.pem";
}

std::filesystem::path TokenMachine::SignerMemoryFile() const {
  return home_.DataFolder() / "softtoken" / "token-signer";
}

std::string RunProgram(const std::vector<std::string>& arguments) {
  int out[2];
  // If pipe fails, the test fails without aborting and the caller gets empty output.
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  const pid_t pid = ::fork();
  // The child points its standard output at the pipe and closes both ends. execv does not search
  // PATH, so arguments[0] must be a full path. If the exec fails, exit code 127 makes the parent's
  // check fail.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char chunk[512];
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    output.append(chunk, static_cast<size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The message reads arguments[1], so every caller passes at least two arguments.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arguments[0] << " " << arguments[1];
  return output;
}

std::string Fingerprint(const std::filesystem::path& certificate_pem) {
  const std::string pem = ReadFileBytes(certificate_pem);
  std::unique_ptr<BIO, FreeWith<BIO_free_all>> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, FreeWith<X509_free>> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // An unparsable PEM, or a certificate ReadFacts rejects, gives an empty fingerprint.
  const auto facts = certificate ? token::ReadFacts(certificate.get()) : std::nullopt;
  return facts ? facts->fingerprint : "";
}

::testing::AssertionResult VerifiesWith(const std::string& der, const std::string& document,
                                        const std::filesystem::path& certificate_pem) {
  using Bio = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
  const std::string pem = ReadFileBytes(certificate_pem);
  Bio pem_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, FreeWith<X509_free>> certificate(
      PEM_read_bio_X509(pem_bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) return ::testing::AssertionFailure() << "no certificate in " << certificate_pem;
  std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), certificate.get());
  // d2i_CMS_ContentInfo advances in past what it parsed; the next check uses that to reject
  // trailing bytes.
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<CMS_ContentInfo, FreeWith<CMS_ContentInfo_free>> cms(
      d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())));
  if (!cms) return ::testing::AssertionFailure() << "not DER CMS";
  if (in != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return ::testing::AssertionFailure() << "bytes after the CMS structure";
  }
  if (CMS_get0_eContentType(cms.get()) == nullptr || !CMS_is_detached(cms.get())) {
    return ::testing::AssertionFailure() << "not detached";
  }
  Bio data(BIO_new_mem_buf(document.data(), static_cast<int>(document.size())));
  // The store holds only the given certificate as trust anchor. CMS_BINARY verifies the document's
  // bytes exactly, including its NUL and non-ASCII bytes, with no text conversion.
  if (CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1) {
    return ::testing::AssertionFailure() << "CMS_verify refused the signature";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vemo::test
