// minisign keys and signatures as the real tool writes them: parsing,
// strictness, and verification against trusted keys.
#include "minisign/minisign.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "support/minisign_tool.hpp"
#include "support/testing.hpp"

namespace orvex::minisign {
namespace {

using testing::MinisignKeyPair;
using testing::read_file;
using testing::split_lines;
using testing::write_file;

// The last line gets a line feed too, so a test that cuts bytes from the end must count that one
// as well.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// One key pair, one signed file, and a second key pair that signs nothing
// we trust.
class MinisignTest : public ::testing::Test {
 protected:
  // The keys are made inside `dir_`, and the file is written in the body, once `file_` and `body_`
  // have their values from their initializers below.
  MinisignTest()
      : trusted_(testing::make_minisign_key_pair(dir_.path(), "trusted")),
        stranger_(testing::make_minisign_key_pair(dir_.path(), "stranger")) {
    write_file(file_, body_);
  }

  // A failed parse is recorded but the test goes on, since ASSERT cannot be used in a function
  // that returns a value. The empty list then makes verification fail with an unknown key id.
  [[nodiscard]] std::vector<MinisignPublicKey> keys_of(const MinisignKeyPair& pair) const {
    auto keys = parse_minisign_public_keys(read_file(pair.public_key));
    EXPECT_TRUE(keys) << keys.error().one_line();
    return keys ? *keys : std::vector<MinisignPublicKey>{};
  }

  // The signature file minisign writes for file_ with `options`.
  [[nodiscard]] std::string signature_text(const MinisignKeyPair& pair, testing::MinisignSignOptions options = {}) {
    // Overrides whatever output the caller gave. Every call uses the same path, so a test that
    // needs several signatures keeps the returned text, not the file.
    options.output = dir_ / "file.minisig";
    testing::minisign_sign(pair, file_, options);
    return read_file(*options.output);
  }

  // Goes from the signature's text to the verdict in one step. The "parse" context separates a
  // signature file that cannot be read from one that is read and then refused, so the exact
  // messages expected below also show which stage failed.
  [[nodiscard]] Expected<void> verify(std::string_view body, const std::string& signature_file,
                                      const std::vector<MinisignPublicKey>& trusted) const {
    auto signature = parse_minisign_signature(signature_file);
    if (!signature) return std::move(signature).error().with_context("parse");
    return verify_minisign_signature(body, *signature, trusted);
  }

  // Declared first because the initializers of the key pairs and of `file_` use it, and members
  // are initialized in the order of their declaration.
  testing::TempDir dir_;
  MinisignKeyPair trusted_;
  MinisignKeyPair stranger_;
  std::filesystem::path file_ = dir_ / "chart-server-latest.firmware";
  // The literal is split after \x7F because the E of "ELF" is a hex digit and would otherwise be
  // read as part of the escape. The whole body is 100004 bytes.
  std::string body_ = std::string(
                          "\x7F"
                          "ELF") +
                      std::string(100000, 'x');
};

TEST_F(MinisignTest, KeysFilesInEveryAcceptedForm) {
  const std::string trusted_file = read_file(trusted_.public_key);
  const std::string stranger_file = read_file(stranger_.public_key);
  std::string crlf;
  for (const auto& line : split_lines(trusted_file)) crlf += line + "\r\n";
  struct Case {
    std::string label;
    std::string text;
    std::vector<std::string> ids;
  };
  // A line holding only a space and a tab counts as blank between keys, comments are optional, and
  // the last line may lack its line feed. The ids are compared as a list, so the keys must also
  // come out in the order of the file.
  const std::vector<Case> cases{
      {"as minisign writes it", trusted_file, {trusted_.key_id()}},
      {"two files, blank lines between",
       "\n" + trusted_file + "\n \t\n" + stranger_file + "\n",
       {trusted_.key_id(), stranger_.key_id()}},
      {"bare key lines", trusted_.key_line() + "\n" + stranger_.key_line(), {trusted_.key_id(), stranger_.key_id()}},
      {"carriage returns", crlf, {trusted_.key_id()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto keys = parse_minisign_public_keys(c.text);
    ASSERT_TRUE(keys) << keys.error().one_line();
    std::vector<std::string> ids;
    // The id minisign prints in its comment is the key id read little-endian.
    for (const auto& key : *keys) ids.push_back(minisign_key_id_hex(key.key_id));
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(MinisignTest, MalformedKeysFilesAreRefusedWithTheirLine) {
  const std::string key = trusted_.key_line();
  // "R" -> "S" at the start turns the algorithm bytes "Ed" into "Id".
  const std::string other_algorithm = "S" + key.substr(1);
  struct Case {
    std::string text;
    std::string error;
  };
  // A key line is 56 base64 characters for 42 bytes, so keeping 40 or 52 characters leaves 30 or
  // 39 bytes, and four more make 45. Blank lines count towards the line number, and one between a
  // comment and its key already breaks the pair. With two comments in a row, the error names the
  // first. A leading space is not trimmed, and a line that does not start as an untrusted comment
  // is read as a key.
  const std::vector<Case> cases{
      {"", "no public key"},
      {"\n\n", "no public key"},
      {"untrusted comment: a key\n", "line 1: comment not followed by a key"},
      {"untrusted comment: a key\n\n" + key + "\n", "line 1: comment not followed by a key"},
      {key + "\nuntrusted comment: a\nuntrusted comment: b\n" + key, "line 2: comment not followed by a key"},
      {key + "\n" + key.substr(0, 40) + "\n", "line 2: malformed public key: 30 bytes where 42 are expected"},
      {key.substr(0, 52) + "\n", "line 1: malformed public key: 39 bytes where 42 are expected"},
      {key + "AAAA\n", "line 1: malformed public key: 45 bytes where 42 are expected"},
      {"\n" + key.substr(0, 10) + "!" + key.substr(11), "line 2: malformed public key: not valid base64"},
      {other_algorithm, "line 1: malformed public key: unknown key algorithm 0x4964"},
      {" " + key, "line 1: malformed public key: not valid base64"},
      {"trusted comment: x\n" + key, "line 1: malformed public key: not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto keys = parse_minisign_public_keys(c.text);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().one_line(), c.error);
  }
}

TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerify) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string text =
        signature_text(trusted_, {.legacy = legacy, .trusted_comment = std::nullopt, .output = std::nullopt});
    const auto signature = parse_minisign_signature(text);
    ASSERT_TRUE(signature) << signature.error().one_line();
    // minisign marks the two kinds by the algorithm bytes in the signature: a legacy one signs the
    // file's own bytes, a prehashed one their BLAKE2b-512 hash. Verification has to choose by this
    // field.
    EXPECT_EQ(signature->algorithm, legacy ? MinisignAlgorithm::ed25519 : MinisignAlgorithm::ed25519_blake2b512);
    EXPECT_EQ(minisign_key_id_hex(signature->key_id), trusted_.key_id());
    // "trusted comment: " is 17 characters long, and the parsed comment must be exactly what
    // follows it on the third line.
    EXPECT_EQ(signature->trusted_comment, split_lines(text).at(2).substr(17));
    // Either key order; the stranger's key is simply not the one.
    auto both = keys_of(stranger_);
    // The stranger's key goes first, so a verifier that tried only the first key would fail here.
    const auto mine = keys_of(trusted_);
    both.insert(both.end(), mine.begin(), mine.end());
    const auto verified = verify(body_, text, both);
    EXPECT_TRUE(verified) << verified.error().one_line();
  }
}

// A hash taken while the file arrived stands in for hashing it again, and
// it alone decides.
TEST_F(MinisignTest, PrehashFedInPiecesStandsInForTheFile) {
  const auto signature = parse_minisign_signature(signature_text(trusted_));
  ASSERT_TRUE(signature) << signature.error().one_line();
  MinisignPrehash prehash;
  // Bytes from an abandoned download must leave no trace: without the restart they would be hashed
  // ahead of the body and the check below would fail.
  prehash.update("an earlier answer's body");
  prehash.restart();
  // 4096 does not divide 100004, so the 25th and last piece is only 1700 bytes; `substr` shortens
  // it by itself.
  for (size_t at = 0; at < body_.size(); at += 4096) prehash.update(std::string_view(body_).substr(at, 4096));
  const auto verified = verify_minisign_signature(body_, *signature, keys_of(trusted_), &prehash);
  EXPECT_TRUE(verified) << verified.error().one_line();

  // The hash now covers one byte more than the file, while `body_` is still the signed content.
  // The refusal shows that the hash is used in place of the body, so a caller must feed it exactly
  // the bytes it passes.
  prehash.update("x");
  const auto changed = verify_minisign_signature(body_, *signature, keys_of(trusted_), &prehash);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().one_line(), "signature does not match the file");
}

TEST_F(MinisignTest, EachCheckRefusesWhatItGuards) {
  const std::string text = signature_text(trusted_);
  std::string flipped = body_;
  // Changes one bit in the middle, turning 'x' (0x78) into 'y' (0x79), and leaves the length as it
  // was.
  flipped[flipped.size() / 2] ^= 0x01;
  std::vector<std::string> lines = split_lines(text);
  // Index 2 is the trusted comment. The file's own signature on the second line is untouched, so
  // only the global signature on the fourth can reveal the edit.
  lines[2] += " (edited)";
  const std::string edited_comment = join_lines(lines);

  struct Case {
    std::string label;
    std::string body;
    std::string signature;
    std::string error;
  };
  // Each case spoils one thing and keeps the rest valid, so the expected error can come only from
  // the check it names.
  const std::vector<Case> cases{
      {"a flipped byte", flipped, text, "signature does not match the file"},
      {"a shorter file", body_.substr(0, body_.size() - 1), text, "signature does not match the file"},
      {"an edited trusted comment", body_, edited_comment, "trusted comment not authentic"},
  };
  const auto trusted = keys_of(trusted_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto verified = verify(c.body, c.signature, trusted);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().one_line(), c.error);
  }

  // This signature is valid for the file, but its key is not in the trusted list. The error gives
  // the id from the signature, which tells an operator which key was used.
  const auto unknown = verify(body_, signature_text(stranger_), trusted);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().one_line(), "unknown key id " + stranger_.key_id());
  // An empty list of keys trusts nobody; it does not switch the check off.
  const auto none = verify(body_, text, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().one_line(), "unknown key id " + trusted_.key_id());
}

// The comment alone, before any file: a trusted key and an authentic
// comment pass; whatever the file would be is not looked at.
TEST_F(MinisignTest, TheTrustedCommentIsCheckedWithoutTheFile) {
  const std::string text = signature_text(trusted_);
  std::vector<std::string> lines = split_lines(text);
  // A second timestamp added after a tab still leaves a well-formed comment line, so parsing
  // accepts it and only the global signature can refuse it.
  lines[2] += "\ttimestamp:1";
  const std::string edited_comment = join_lines(lines);
  struct Case {
    std::string label;
    std::string signature;
    std::vector<MinisignPublicKey> trusted;
    std::optional<std::string> error;  // nothing: accepted
  };
  // The lambda is called on the spot to build a list with the trusted key last, so the search must
  // go past a key that does not match. An unknown key and an edited comment give the same errors
  // as full verification does.
  const std::vector<Case> cases{
      {"trusted and authentic", text, keys_of(trusted_), std::nullopt},
      {"trusted among others", text, [&] {
         auto keys = keys_of(stranger_);
         const auto more = keys_of(trusted_);
         keys.insert(keys.end(), more.begin(), more.end());
         return keys;
       }(), std::nullopt},
      {"an edited comment", edited_comment, keys_of(trusted_), "trusted comment not authentic"},
      {"another key", signature_text(stranger_), keys_of(trusted_), "unknown key id " + stranger_.key_id()},
      {"no keys", text, {}, "unknown key id " + trusted_.key_id()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto signature = parse_minisign_signature(c.signature);
    ASSERT_TRUE(signature) << signature.error().one_line();
    // No body is passed, so success says nothing about the file; that still needs
    // `verify_minisign_signature`.
    const auto checked = verify_minisign_trusted_comment(*signature, c.trusted);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().one_line(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error().one_line();
    }
  }
}

TEST_F(MinisignTest, MalformedSignatureFilesAreRefused) {
  const std::vector<std::string> lines = split_lines(signature_text(trusted_));
  auto with_line = [&lines](size_t index, std::string line) {
    std::vector<std::string> changed = lines;
    changed[index] = std::move(line);
    return join_lines(changed);
  };
  struct Case {
    std::string label;
    std::string text;
    std::string error;
  };
  // The second line is 100 characters for 74 bytes, so 96 characters leave 72. The fourth is 88
  // characters for 64 bytes: its first 84 hold 63 bytes, and eight more characters add 6, giving
  // 69. Cutting 20 bytes from the end takes the line feed and 19 characters, and the 69 left are
  // no multiple of four, hence the base64 error. An empty fifth line still counts as a line.
  const std::vector<Case> cases{
      {"empty", "", "expected 4 lines, found 0"},
      {"two lines", lines[0] + "\n" + lines[1] + "\n", "expected 4 lines, found 2"},
      {"cut in the last line", join_lines(lines).substr(0, join_lines(lines).size() - 20), "line 4: not valid base64"},
      {"a fifth line", join_lines(lines) + "\n", "expected 4 lines, found 5"},
      {"signature cut short", with_line(1, lines[1].substr(0, 96)), "line 2: 72 bytes where 74 are expected"},
      {"bad base64", with_line(1, lines[1].substr(0, 30) + "*" + lines[1].substr(31)), "line 2: not valid base64"},
      {"padding missing", with_line(1, lines[1].substr(0, lines[1].size() - 1)), "line 2: not valid base64"},
      // "R" -> "S" at the start turns the algorithm bytes "ED" into "ID".
      {"unknown algorithm", with_line(1, "S" + lines[1].substr(1)), "line 2: unknown signature algorithm 0x4944"},
      {"no untrusted comment", with_line(0, "comment: x"), "line 1: not an untrusted comment"},
      {"no trusted comment", with_line(2, "untrusted comment: x"), "line 3: not a trusted comment"},
      {"global signature too long", with_line(3, lines[3].substr(0, 84) + "AAAAAAAA"),
       "line 4: 69 bytes where 64 are expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto signature = parse_minisign_signature(c.text);
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().one_line(), c.error);
  }
  // Without its final line feed, or with carriage returns, it is the same file.
  std::string crlf;
  for (const auto& line : lines) crlf += line + "\r\n";
  for (const std::string& text : {join_lines(lines).substr(0, join_lines(lines).size() - 1), crlf}) {
    const auto signature = parse_minisign_signature(text);
    ASSERT_TRUE(signature) << signature.error().one_line();
    // Parsing alone would not prove enough: a carriage return left on the trusted comment would
    // change the text the global signature covers, and verification would fail.
    EXPECT_TRUE(verify_minisign_signature(body_, *signature, keys_of(trusted_)));
  }
}

// minisign prints a key id as a little-endian number without leading
// zeros ("Signature key id in ... is 97DC7C7CA4D296B"); random key pairs
// rarely show the second part.
TEST(MinisignKeyIdHex, ReadsLittleEndianWithoutLeadingZeros) {
  // Reversed, the bytes read 09 7D C7 C7 CA 4D 29 6B; the leading 0 is dropped, leaving 15 digits.
  EXPECT_EQ(minisign_key_id_hex({0x6B, 0x29, 0x4D, 0xCA, 0xC7, 0xC7, 0x7D, 0x09}), "97DC7C7CA4D296B");
  // The 00 byte inside the number keeps both its digits; only zeros at the front go.
  EXPECT_EQ(minisign_key_id_hex({0xAA, 0x0B, 0x69, 0xD2, 0x00, 0xCA, 0x3E, 0xC9}), "C93ECA00D2690BAA");
  // With every byte zero one digit must remain, so the result is "0" and not an empty string.
  EXPECT_EQ(minisign_key_id_hex({}), "0");
}

}  // namespace
}  // namespace orvex::minisign
