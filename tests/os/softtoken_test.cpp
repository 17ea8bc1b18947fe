// Runs where no vendor module can be found: the loader falls back to the bundled software
// token, whose signatures must verify with OpenSSL.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "os/files.h"
#include "os/outside_modules.h"
#include "tests/fakes/scoped_env.h"
#include "tests/fakes/test_support.h"

namespace vemo::os {
namespace {

using test::ReadFileBytes;
using test::TempHome;

constexpr int32_t kNotLoggedIn = static_cast<int32_t>(0xE82A014Au);

// Deleters that let unique_ptr free each OpenSSL object on every early return of the verifier.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};

// A detached DER SignedData over the document, made by the token's certificate, which is
// the only trust anchor.
::testing::AssertionResult VerifiesWithTokenCertificate(const std::string& der,
                                                        const std::string& document,
                                                        const std::filesystem::path& cert_file) {
  const std::string pem = ReadFileBytes(cert_file);
  std::unique_ptr<BIO, BioFree> pem_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(pem_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return ::testing::AssertionFailure() << "no certificate in " << cert_file;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // The token's own certificate is the only entry in the store, so the chain must end at it.
  X509_STORE_add_cert(store.get(), cert.get());
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())));
  if (!cms) return ::testing::AssertionFailure() << "not DER CMS";
  // d2i_CMS_ContentInfo moves in past the structure it parsed. If in has not reached the end of
  // der, there were extra bytes after the CMS data.
  if (in != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return ::testing::AssertionFailure() << "bytes after the CMS structure";
  }
  std::unique_ptr<BIO, BioFree> data(
      BIO_new_mem_buf(document.data(), static_cast<int>(document.size())));
  if (CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1) {
    return ::testing::AssertionFailure() << "CMS_verify refused the signature";
  }
  return ::testing::AssertionSuccess();
}

class SoftTokenTest : public ::testing::Test {
 protected:
  // An ASSERT failure in SetUp stops the test before its body runs, so every test can use library_
  // and fcp_ without null checks.
  void SetUp() override {
    std::string error, missing;
    library_ = AvCryptMail::Load(&error, &missing);
    ASSERT_TRUE(library_) << error;
    fcp_ = Fcp::Get(&error);
    ASSERT_NE(fcp_, nullptr) << error;
  }

  std::filesystem::path TokenFolder() const { return home_.DataFolder() / "softtoken"; }

  int32_t Sign(AvCmHandle handle, const std::string& document, std::string* signature,
               int32_t capacity = 8192) const {
    std::string buffer(static_cast<size_t>(capacity), '\0');
    int32_t length = 0;
    const int32_t result = fcp_->SignAvest(
        library_->SignAddress(), handle, reinterpret_cast<const uint8_t*>(document.data()),
        static_cast<uint32_t>(document.size()), reinterpret_cast<uint8_t*>(buffer.data()), capacity,
        &length);
    signature->assign(buffer.data(), static_cast<size_t>(length));
    return result;
  }

  TempHome home_;
  std::unique_ptr<AvCryptMail> library_;
  const Fcp* fcp_ = nullptr;
};

// With no vendor module found, both module names resolve to the same bundled file.
TEST_F(SoftTokenTest, StandsInForBothModules) {
  std::string error;
  for (const char* name : {kAvCryptMailModule, kFcpModule}) {
    auto module = Module::LoadOutside(name, &error);
    ASSERT_TRUE(module) << error;
    EXPECT_EQ(module->file(), BundledModulePath().string());
  }
}

TEST_F(SoftTokenTest, LoginSignsVerifiablyAndKeepsItsKey) {
  ASSERT_EQ(library_->Init(1), 0);
  AvCmHandle handle = 0;
  ASSERT_EQ(library_->Login(&handle, 8), 0);
  EXPECT_NE(handle, 0u);

  struct stat st {};
  ASSERT_EQ(::stat((TokenFolder() / "key.pem").c_str(), &st), 0);
  // The private key file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key_before = ReadFileBytes(TokenFolder() / "key.pem");

  // The explicit length of 31 keeps the embedded NUL. The two bytes added at the end are not valid
  // UTF-8, so the document is signed as raw bytes.
  const std::string document = std::string("document \0 with binary\r\n bytes", 31) + "\xC0\xFF";
  std::string signature;
  ASSERT_EQ(Sign(handle, document, &signature), 0);
  EXPECT_TRUE(VerifiesWithTokenCertificate(signature, document, TokenFolder() / "cert.pem"));
  // Appending one byte must make verification fail, which shows the signature covers the whole
  // document.
  EXPECT_FALSE(VerifiesWithTokenCertificate(signature, document + "x", TokenFolder() / "cert.pem"));

  // A second login in the same folder signs with the same key.
  AvCmHandle second = 0;
  // A second login gets a new handle, but it signs with the same key, and key.pem stays byte for
  // byte the same.
  ASSERT_EQ(library_->Login(&second, 8), 0);
  EXPECT_NE(second, handle);
  EXPECT_EQ(Sign(second, "", &signature), 0);
  EXPECT_TRUE(VerifiesWithTokenCertificate(signature, "", TokenFolder() / "cert.pem"));
  EXPECT_EQ(ReadFileBytes(TokenFolder() / "key.pem"), key_before);

  EXPECT_EQ(library_->Logout(handle, 0), 0);
  EXPECT_EQ(library_->Logout(second, 0), 0);
  // Init(2) after both logouts succeeds, which closes the token.
  EXPECT_EQ(library_->Init(2), 0);
}

// The token keeps its key in the program's own data folder, found by the program's rules.
TEST_F(SoftTokenTest, KeepsItsFilesWhereTheProgramKeepsItsOwn) {
  const std::string home = home_.path().string();
  struct Case {
    std::optional<std::string> config_home;
    std::string folder;
  };
  // An absolute XDG_CONFIG_HOME is used as it is, and a trailing slash does not double. A
  // relative, empty or unset value falls back to .config under the temporary home.
  const Case cases[] = {
      {home + "/elsewhere", home + "/elsewhere/Tramontel_Vemo_Server_Crypt/softtoken"},
      {home + "/slash/", home + "/slash/Tramontel_Vemo_Server_Crypt/softtoken"},
      {"relative", home + "/.config/Tramontel_Vemo_Server_Crypt/softtoken"},
      {"", home + "/.config/Tramontel_Vemo_Server_Crypt/softtoken"},
      {std::nullopt, home + "/.config/Tramontel_Vemo_Server_Crypt/softtoken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config_home.value_or("(unset)"));
    // A nullopt value unsets the variable for the case; the old value is restored when the loop
    // body ends.
    test::ScopedEnv config_home("XDG_CONFIG_HOME", c.config_home);
    ASSERT_EQ(DataFolder() / "softtoken", std::filesystem::path(c.folder));
    AvCmHandle handle = 0;
    ASSERT_EQ(library_->Login(&handle, 0), 0);
    std::string signature;
    ASSERT_EQ(Sign(handle, "document", &signature), 0);
    EXPECT_TRUE(VerifiesWithTokenCertificate(signature, "document", c.folder + "/cert.pem"));
    struct stat st {};
    ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
    // The folder must be 0700 and the key 0600 wherever the folder ends up.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((c.folder + "/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(library_->Logout(handle, 0), 0);
  }
}

TEST_F(SoftTokenTest, RefusesWhatCannotBeSigned) {
  AvCmHandle handle = 0;
  ASSERT_EQ(library_->Login(&handle, 0), 0);
  std::string signature;
  // 64 bytes cannot hold a signature, so the result is nonzero and nothing is copied back.
  const int32_t too_small = Sign(handle, "document", &signature, 64);
  EXPECT_NE(too_small, 0);
  EXPECT_TRUE(signature.empty());
  // A handle 1000 above the issued one was never given out.
  EXPECT_EQ(Sign(handle + 1000, "document", &signature), kNotLoggedIn);
  ASSERT_EQ(library_->Logout(handle, 0), 0);
  EXPECT_EQ(Sign(handle, "document", &signature), kNotLoggedIn);
  // A second logout of the same handle is refused like an unknown one.
  EXPECT_EQ(library_->Logout(handle, 0), kNotLoggedIn);
}

TEST_F(SoftTokenTest, SignEnigmaAppendsTheSignatureToTheFile) {
  const auto temp = UserTempFolder();
  ASSERT_TRUE(temp);
  const std::filesystem::path file = *temp / "sign.tmp";
  const std::string document(1000, '\x5A');
  ASSERT_TRUE(CreateAndWriteFile(file, document));
  for (const char* password : {"", "any password"}) {
    SCOPED_TRACE(password);
    ASSERT_EQ(fcp_->SignEnigma("/nowhere/", file.c_str(), password), 0);
    // The signature is read from the document's end onward, because SignEnigma appends it after
    // the unchanged document.
    const auto signature = ReadFileFrom(file, document.size());
    ASSERT_TRUE(signature);
    EXPECT_EQ(ReadFileBytes(file).substr(0, document.size()), document);
    EXPECT_TRUE(VerifiesWithTokenCertificate(*signature, document, TokenFolder() / "cert.pem"));
    // The file is recreated for each password, because every signing appends to it.
    ASSERT_TRUE(DeleteFile(file));
    ASSERT_TRUE(CreateAndWriteFile(file, document));
  }
  // Signing a file that does not exist returns 256.
  EXPECT_EQ(fcp_->SignEnigma("/nowhere/", (*temp / "missing.tmp").c_str(), ""), 256);
}

}  // namespace
}  // namespace vemo::os
