/*
 * Tests which certificates a TrustStore ends up holding and how it reports an extra file it cannot
 * use. Each TrustStore test sets SITEWARD_EXTRA_CA_CERTS before calling load(), which reads the
 * variable and the file at that moment. The built-in roots are measured against the .crt files in
 * the system's Mozilla folder, so the tests that count certificates need that folder to be present
 * and to match the roots in the program.
 */
#include "common/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/builtin_roots.h"
#include "support/scoped_env.h"
#include "support/servers.h"

namespace siteward {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Counts header lines only and decodes nothing, so it gives a figure that does not depend on
// OpenSSL accepting the blocks. Searching again from at + 1 moves past the header just found.
std::size_t count_certificates(std::string_view pem) {
  std::size_t count = 0;
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  return count;
}

// Counts one certificate per .crt file. A missing folder makes the directory iterator throw, which
// fails the calling test.
std::size_t count_mozilla_files() {
  const auto crt = [](const fs::directory_entry& entry) {
    return entry.path().extension() == ".crt";
  };
  return static_cast<std::size_t>(std::count_if(
      fs::directory_iterator("/usr/share/ca-certificates/mozilla"), fs::directory_iterator(), crt));
}

TEST(BuiltinRoots, HoldEveryMozillaRootAndAllParse) {
  const std::size_t files = count_mozilla_files();
  // Guards the comparisons below: against an empty or nearly empty folder, equal counts would
  // prove little.
  ASSERT_GT(files, 100U);
  EXPECT_EQ(count_certificates(builtin_roots_pem()), files);
  const auto parsed = certificates_in_pem(builtin_roots_pem());
  ASSERT_TRUE(parsed.ok()) << parsed.error().one_line();
  // Equal counts after re-encoding show that every block was a certificate OpenSSL could parse, as
  // certificates_in_pem leaves out other blocks.
  EXPECT_EQ(count_certificates(*parsed), files);
}

TEST(TrustStore, WithoutTheVariableHoldsTheBuiltinRootsAlone) {
  // Covers no value and an empty one, which load() treats alike: neither names a file to read.
  for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const ScopedEnv env("SITEWARD_EXTRA_CA_CERTS", value);
    const auto store = TrustStore::load();
    ASSERT_TRUE(store.ok()) << store.error().one_line();
    EXPECT_EQ(store->pem(), builtin_roots_pem());
  }
}

TEST(TrustStore, AddsTheCertificatesOfTheExtraFileButNothingElse) {
  const TempDir dir;
  const auto made = testing::make_test_certificate(dir.path(), "extra");
  const fs::path extra = dir.path() / "extra.pem";
  // Mixes a comment, a private key and two certificates in one file. Only the two certificates may
  // come through, hence the + 2 below, and neither the key nor the comment may appear in the text.
  testing::write_file(extra, "a comment line\n" + testing::read_file(made.key) +
                                 testing::read_file(made.ca) +
                                 testing::read_file(made.certificate));
  const ScopedEnv env("SITEWARD_EXTRA_CA_CERTS", extra.string());
  const auto store = TrustStore::load();
  ASSERT_TRUE(store.ok()) << store.error().one_line();
  // pem() joins the built-in roots and the extra certificates in that order, so the roots must be
  // an exact prefix.
  EXPECT_EQ(store->pem().substr(0, builtin_roots_pem().size()), builtin_roots_pem());
  EXPECT_EQ(count_certificates(store->pem()), count_mozilla_files() + 2);
  EXPECT_EQ(store->pem().find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(store->pem().find("a comment line"), std::string::npos);
}

TEST(TrustStore, StoreIsMadeOnceAndHoldsEveryCertificate) {
  const TempDir dir;
  const auto made = testing::make_test_certificate(dir.path(), "extra");
  const fs::path extra = dir.path() / "extra.pem";
  testing::write_file(extra, testing::read_file(made.ca) + testing::read_file(made.certificate));
  const ScopedEnv env("SITEWARD_EXTRA_CA_CERTS", extra.string());
  const auto loaded = TrustStore::load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().one_line();
  // The copy is what is tested: it must share the store, not rebuild it.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const TrustStore copy = *loaded;
  // The first call to store() builds the store, after the copy was made. The copy can therefore
  // return the same pointer only by sharing the state behind it, not by having copied a finished
  // store.
  X509_STORE* store = loaded->store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(copy.store(), store) << "copies share one store";
  // OpenSSL does not add the same certificate to a store twice, so this count also shows that none
  // of the certificates is a duplicate. The object list still belongs to the store and is not
  // freed here.
  EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))),
            count_mozilla_files() + 2);
}

TEST(TrustStore, RejectsAnUnusableExtraFile) {
  const TempDir dir;
  const auto made = testing::make_test_certificate(dir.path(), "extra");
  const std::string ca = testing::read_file(made.ca);
  std::string broken = ca;
  // Overwrites eight characters a little way into the line after the header. "!" is not a base64
  // character, so the block is still found by its header but cannot be decoded.
  broken.replace(broken.find('\n') + 10, 8, "!!!!!!!!");
  const fs::path file = dir.path() / "extra.pem";
  const std::string name = file.string();
  struct Case {
    std::optional<std::string> content;  // nullopt: no such file
    std::string expected;
  };
  // The number in the message is the count of certificates already read plus one: in ca + broken
  // the first is read, so number 2 is reported. A file with only a key is valid PEM, but the
  // reader skips the key and reaches the end with nothing found.
  const std::vector<Case> cases = {
      {std::nullopt,
       "failed to read SITEWARD_EXTRA_CA_CERTS file " + name + ": No such file or directory"},
      {"", "invalid SITEWARD_EXTRA_CA_CERTS file " + name + ": no PEM certificate found"},
      {"not PEM at all\n",
       "invalid SITEWARD_EXTRA_CA_CERTS file " + name + ": no PEM certificate found"},
      {testing::read_file(made.key),
       "invalid SITEWARD_EXTRA_CA_CERTS file " + name + ": no PEM certificate found"},
      {broken, "invalid SITEWARD_EXTRA_CA_CERTS file " + name +
                   ": PEM certificate number 1 cannot be read"},
      {ca + broken, "invalid SITEWARD_EXTRA_CA_CERTS file " + name +
                        ": PEM certificate number 2 cannot be read"},
  };
  const ScopedEnv env("SITEWARD_EXTRA_CA_CERTS", name);
  for (const auto& c : cases) {
    // Clears what the previous case left, so that a case without content really meets a missing
    // file. Removing a file that does not exist is not an error.
    fs::remove(file);
    if (c.content) {
      testing::write_file(file, *c.content);
    }
    const auto store = TrustStore::load();
    ASSERT_FALSE(store.ok()) << c.expected;
    EXPECT_EQ(store.error().one_line(), c.expected);
  }
}

// A folder exists, so this is a different failure from a missing file. The message must still name
// the variable and the path, followed by the system's own reason.
TEST(TrustStore, RejectsAFolderAsExtraFile) {
  const TempDir dir;
  const ScopedEnv env("SITEWARD_EXTRA_CA_CERTS", dir.path().string());
  const auto store = TrustStore::load();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().one_line(), "failed to read SITEWARD_EXTRA_CA_CERTS file " +
                                          dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace siteward
