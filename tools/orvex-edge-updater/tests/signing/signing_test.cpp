// minisign secret keys as the real tool writes them, and signatures made
// with them that the tool and our own check accept.
#include "signing/minisign_secret_key.hpp"

#include <gtest/gtest.h>

#include "minisign/minisign.hpp"
#include "signing/minisign_signing.hpp"
#include "support/minisign_tool.hpp"
#include "support/testing.hpp"

namespace orvex::signing {
namespace {

using testing::read_file;
using testing::split_lines;
using testing::write_file;

constexpr std::string_view PASSWORD = "correct horse";

// The returned callable keeps a view, not a copy, so the characters behind `text` must outlive it;
// the callers here pass string literals. A failed allocation is handed back as the error.
signing::MinisignPasswordSource password_of(std::string_view text) {
  return [text]() -> Expected<SecretBytes> {
    auto password = SecretBytes::allocate(text.size());
    if (!password) return password;
    password->resize(text.size());
    std::copy(text.begin(), text.end(), password->data());
    return password;
  };
}

// For inputs that must be accepted or refused before any password is needed. Being called fails
// the test through ADD_FAILURE, and the returned error then lets the reader finish normally.
signing::MinisignPasswordSource no_password_expected() {
  return []() -> Expected<SecretBytes> {
    ADD_FAILURE() << "a password was asked for";
    return Error("no password here");
  };
}

// Gives each test its own directory with one key pair in two forms, plain and encrypted under
// PASSWORD, so both forms must yield the same key id and public key.
class MinisignSecretKeyTest : public ::testing::Test {
 protected:
  MinisignSecretKeyTest()
      : plain_(testing::make_minisign_key_pair(dir_.path(), "plain")),
        encrypted_(testing::encrypt_minisign_key_pair(plain_, dir_.path(), "encrypted", PASSWORD)) {}

  // Signs file_ with `key` and has the real tool check it.
  void expect_tool_accepts(const signing::MinisignSecretKey& key, const testing::MinisignKeyPair& pair) {
    write_file(file_, body_);
    // The ASSERT macros in this helper return from the helper alone; the calling test is marked
    // failed but runs on.
    auto signature = signing::sign_minisign_prehashed(key, body_, "timestamp:1797523024\tfile:chart-server-latest.firmware",
                                             "signature from a test");
    ASSERT_TRUE(signature) << signature.error().one_line();
    write_file(dir_ / "file.minisig", *signature);
    std::string output;
    EXPECT_TRUE(testing::minisign_verifies(pair.public_key, file_, dir_ / "file.minisig", &output)) << output;
    EXPECT_NE(output.find("Trusted comment: timestamp:1797523024\tfile:chart-server-latest.firmware"),
              std::string::npos)
        << output;

    // Our own check reads it back the same way.
    auto parsed = minisign::parse_minisign_signature(*signature);
    ASSERT_TRUE(parsed) << parsed.error().one_line();
    EXPECT_EQ(parsed->algorithm, minisign::MinisignAlgorithm::ed25519_blake2b512);
    auto trusted = minisign::parse_minisign_public_keys(read_file(pair.public_key));
    ASSERT_TRUE(trusted);
    EXPECT_TRUE(minisign::verify_minisign_signature(body_, *parsed, *trusted));
    // One extra byte must break the signature, which shows that the check above depends on the
    // content and does not accept whatever it is given.
    EXPECT_FALSE(minisign::verify_minisign_signature(body_ + "x", *parsed, *trusted));
  }

  // Members are initialized in the order declared here, whatever the constructor's list says:
  // `dir_` must come before the pairs and `file_`, and `plain_` before `encrypted_`, which is made
  // from it.
  testing::TempDir dir_;
  testing::MinisignKeyPair plain_;
  testing::MinisignKeyPair encrypted_;
  std::filesystem::path file_ = dir_ / "chart-server-latest.firmware";
  // The literal is split because a hex escape takes in every hex digit that follows: in one piece,
  // the E of ELF would become part of the escape.
  std::string body_ = std::string("\x7F" "ELF") + std::string(70000, 'b');
};

TEST_F(MinisignSecretKeyTest, KeysWithAndWithoutPasswordSignWhatMinisignAccepts) {
  auto plain = signing::read_minisign_secret_key(plain_.secret_key.string(), no_password_expected());
  ASSERT_TRUE(plain) << plain.error().one_line();
  auto encrypted = signing::read_minisign_secret_key(encrypted_.secret_key.string(), password_of(PASSWORD));
  ASSERT_TRUE(encrypted) << encrypted.error().one_line();
  for (const auto* key : {&*plain, &*encrypted}) {
    // Both keys are compared with `plain_`, since encrypting changes how the secret is stored and
    // not the key itself.
    EXPECT_EQ(minisign::minisign_key_id_hex(key->key_id()), plain_.key_id());
    auto public_key = minisign::parse_minisign_public_key(plain_.key_line());
    ASSERT_TRUE(public_key);
    EXPECT_EQ(key->public_key().key, public_key->key);
    EXPECT_EQ(key->public_key().key_id, public_key->key_id);
  }
  expect_tool_accepts(*plain, plain_);
  expect_tool_accepts(*encrypted, encrypted_);
}

TEST_F(MinisignSecretKeyTest, KeyEncryptedByMinisignItself) {
  // The tool's own scrypt limits: a second or more of work per use.
  if (testing::under_emulation()) GTEST_SKIP() << "1 GiB of scrypt under qemu-user takes minutes";
  // Unlike `encrypted_`, this secret key is encrypted by the tool, so the reader is also tested
  // against a file our own support code did not build.
  const auto pair = testing::make_minisign_key_pair_with_password(dir_.path(), "tool", PASSWORD);
  auto key = signing::read_minisign_secret_key(pair.secret_key.string(), password_of(PASSWORD));
  ASSERT_TRUE(key) << key.error().one_line();
  EXPECT_EQ(minisign::minisign_key_id_hex(key->key_id()), pair.key_id());
  expect_tool_accepts(*key, pair);
}

TEST_F(MinisignSecretKeyTest, RefusalsSayWhatIsWrong) {
  const std::vector<std::string> plain_lines = split_lines(read_file(plain_.secret_key));
  const std::vector<std::string> encrypted_lines = split_lines(read_file(encrypted_.secret_key));
  const std::string comment = plain_lines.at(0) + "\n";
  // Base64 character 88 starts byte 66: a byte of the public half of the
  // secret key; flipping it breaks the key without touching its layout.
  std::string damaged = plain_lines.at(1);
  // Choosing between A and B guarantees a change whatever stood there. Character 90 carries the
  // low four bits of byte 67 and the top two of byte 68. The 64-byte secret key begins at byte 62,
  // so the changed bits are in its first half, and the public half stored after it no longer
  // matches.
  damaged[90] = damaged[90] == 'A' ? 'B' : 'A';
  std::string other_kdf = plain_lines.at(1);
  other_kdf[3] = 'B';  // the key derivation's first byte: 0x00 becomes 0x01
  struct Case {
    std::string label;
    std::string text;
    signing::MinisignPasswordSource password;
    std::string error;
  };
  // The password source is part of the expectation: where it is no_password_expected(), the
  // refusal must come before any prompt. The truncated case uses the encrypted key to show that
  // size is checked first: 100 base64 characters are 25 groups of three bytes, hence 75. The
  // public key has 2 + 8 + 32 = 42 bytes.
  const std::vector<Case> cases{
      {"wrong password", read_file(encrypted_.secret_key), password_of("wrong horse"), "wrong password"},
      {"password unavailable", read_file(encrypted_.secret_key),
       [] { return Expected<SecretBytes>(Error("no terminal")); }, "the key is protected by a password: no terminal"},
      {"a public key", read_file(plain_.public_key), no_password_expected(), "line 2: 42 bytes where 158 are expected"},
      {"one line", plain_lines.at(1), no_password_expected(), "expected 2 lines, found 1"},
      {"no comment", "x\n" + plain_lines.at(1) + "\n", no_password_expected(), "line 1: not an untrusted comment"},
      {"not base64", comment + "!!!!\n", no_password_expected(), "line 2: not valid base64"},
      {"truncated", comment + encrypted_lines.at(1).substr(0, 100) + "\n", no_password_expected(),
       "line 2: 75 bytes where 158 are expected"},
      {"damaged key", comment + damaged + "\n", no_password_expected(),
       "damaged: its public half does not belong to its secret half"},
      {"unknown key derivation", comment + other_kdf + "\n", no_password_expected(),
       "line 2: unknown key derivation algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto key = signing::parse_minisign_secret_key(c.text, c.password);
    // Ends the whole test at the first text that is accepted, because there would be no error to
    // read below; a wrong message lets the later cases run.
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().one_line(), c.error);
  }

  auto missing = signing::read_minisign_secret_key((dir_ / "missing.sec").string(), no_password_expected());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(),
            "cannot read secret key " + (dir_ / "missing.sec").string() + ": No such file or directory");
}

TEST(SecretBytes, ReadsAFileWholeAndRefusesTooMuch) {
  const testing::TempDir dir;
  write_file(dir / "password", "hunter2\n");
  // The limit is inclusive: the text is seven letters and digits plus a newline, exactly 8 bytes.
  // The newline is kept, so dropping it is left to the caller, as the resize below does.
  auto read = signing::read_secret_file((dir / "password").string(), 8);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(read->text(), "hunter2\n");
  read->resize(7);
  EXPECT_EQ(read->text(), "hunter2");
  // The same file with a limit one byte lower is refused outright and not cut to 7 bytes.
  auto large = signing::read_secret_file((dir / "password").string(), 7);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().one_line(), "larger than 7 bytes");
  // A directory can be opened for reading on Linux, so the refusal has to come from a check of the
  // file's type.
  auto directory = signing::read_secret_file(dir.path().string(), 7);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().one_line(), "not a regular file");
}

}  // namespace
}  // namespace orvex::signing
