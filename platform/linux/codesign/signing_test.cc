// SHA-256, the signing registry and the stand-in's trust rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/linux/codesign/sha256.h"
#include "platform/linux/codesign/signing_registry.h"
#include "tests/subprocess.h"

namespace {

using ::testing::HasSubstr;

std::string digestOf(std::string_view text) {
  host::SHA256 hash;
  hash.update(text.data(), text.size());
  return host::SHA256::hex(hash.finish());
}

TEST(SHA256, KnownVectors) {
  EXPECT_EQ(digestOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digestOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  host::SHA256 million;
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) million.update(chunk.data(), chunk.size());
  EXPECT_EQ(host::SHA256::hex(million.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = testing_support::scratchDirectory("registry");
    path = directory + "/nested/registry.json";
  }
  std::string directory, path;
};

TEST_F(RegistryTest, SavesAndLoadsEntries) {
  EXPECT_TRUE(host::SigningRegistry::load(path, nullptr)) << "a missing file is an empty registry";
  host::SigningRegistry registry;
  const std::string digest(64, 'a');
  registry.set(digest, {"org.example.app", "TEAM123456", true, true});
  std::string error;
  ASSERT_TRUE(registry.save(path, &error)) << error;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto loaded = host::SigningRegistry::load(path, &error);
  ASSERT_TRUE(loaded) << error;
  auto entry = loaded->find(digest);
  ASSERT_TRUE(entry);
  const auto identity = entry->identity();
  EXPECT_EQ(identity.identifier, "org.example.app");
  EXPECT_EQ(identity.leafOU, "TEAM123456");
  EXPECT_TRUE(identity.anchorApple);
  EXPECT_EQ(identity.leafFields.count(platform::kAppStoreMarkerOID), 1u);
  EXPECT_FALSE(loaded->find(std::string(64, 'b')));
}

TEST_F(RegistryTest, RefusesFilesOthersCouldHaveWritten) {
  host::SigningRegistry registry;
  ASSERT_TRUE(registry.save(path, nullptr));
  std::string error;
  ::chmod(path.c_str(), 0622);
  EXPECT_FALSE(host::SigningRegistry::load(path, &error));
  EXPECT_THAT(error, HasSubstr("writable by others"));
  ::chmod(path.c_str(), 0600);
  ::chmod((directory + "/nested").c_str(), 0777);
  EXPECT_FALSE(host::SigningRegistry::load(path, &error));
  EXPECT_THAT(error, HasSubstr("directory"));
  ::chmod((directory + "/nested").c_str(), 0700);
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file away needs root";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(host::SigningRegistry::load(path, &error));
  EXPECT_THAT(error, HasSubstr("another user"));
}

TEST_F(RegistryTest, RefusesMalformedFiles) {
  host::SigningRegistry().save(path, nullptr);
  const char* bad[] = {
      "nope", "[]", "{}", R"({"entries":{}})", R"({"entries":[1]})",
      R"({"entries":[{"sha256":"xyz","identifier":"a"}]})",
      R"({"entries":[{"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]})",
      R"({"entries":[{"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","identifier":"a","appStore":1}]})",
      R"({"entries":[{"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","identifier":"a","team":5}]})",
  };
  for (const char* text : bad) {
    std::ofstream(path, std::ios::trunc) << text;
    std::string error;
    EXPECT_FALSE(host::SigningRegistry::load(path, &error)) << text;
    EXPECT_THAT(error, HasSubstr(path)) << text;
  }
}

}  // namespace
