// A build with firmware keys built in: they are trusted together with the
// keys file named by the environment.
#include <gtest/gtest.h>

#include "engine/pipeline/firmware_signature.hpp"
#include "engine/pipeline/update.hpp"
#include "support/pipeline_fixture.hpp"
#include "support/minisign_tool.hpp"

namespace orvex::engine {
namespace {

// Checks which minisign keys an update accepts when the build carries its own. Each test publishes
// objects on the loopback server, sets or clears the keys path, then calls run_update and looks at
// the result. One test needs the built-in and environment keys to work side by side, and the other
// leaves only the built-in ones.
class SignedBuildTest : public testing::PipelineTest {
 protected:
  // The object must be published first, because minisign signs the file already at that path.
  void publish_signed(std::string_view binary, std::string_view bytes, const testing::MinisignKeyPair& keys) {
    publish(binary, bytes);
    testing::minisign_sign(keys, objects_ / (std::string(binary) + "-latest.firmware"));
  }

  // Adjacent literals are joined here, so the macro must expand to a string literal. This pair is
  // read from existing files, while the other two are generated under root_.
  const testing::MinisignKeyPair built_in_{ORVEX_BUILT_IN_KEYS ".pub", ORVEX_BUILT_IN_KEYS ".sec"};
  const testing::MinisignKeyPair from_env_ = testing::make_minisign_key_pair(root_.path(), "env");
  const testing::MinisignKeyPair stranger_ = testing::make_minisign_key_pair(root_.path(), "stranger");
};

TEST_F(SignedBuildTest, BuiltInAndEnvironmentKeysAreTrustedTogether) {
  EXPECT_EQ(built_in_firmware_keys().origin, ORVEX_BUILT_IN_KEYS ".pub (built in)");
  settings_.firmware_keys_path = from_env_.public_key.string();
  publish_signed("chart-warmer", elf_object(4096, 'b'), built_in_);
  publish_signed("path-planner", elf_object(4096, 'e'), from_env_);
  publish_signed("fleet-agent", elf_object(4096, 's'), stranger_);

  for (const std::string binary : {"chart-warmer", "path-planner"}) {
    Recorded recorded;
    const auto result = run_update(binary, server_.url("/"), recorded.sink());
    ASSERT_TRUE(result) << binary << ": " << result.error().one_line();
  }
  Recorded recorded;
  const auto refused = run_update("fleet-agent", server_.url("/"), recorded.sink());
  ASSERT_FALSE(refused);
  // Matching the stranger's key id shows the refusal came from the key, not from a missing
  // signature.
  EXPECT_EQ(refused.error().one_line(), "signature check failed for " + server_.url("/fleet-agent-latest.firmware") +
                                            ": unknown key id " + stranger_.key_id());
}

TEST_F(SignedBuildTest, BuiltInKeysAloneAreEnough) {
  // An empty path names no environment keys, yet the signature is still requested below.
  settings_.firmware_keys_path.clear();
  publish("path-planner", elf_object(4096));
  Recorded recorded;
  const auto unsigned_object = run_update("path-planner", server_.url("/"), recorded.sink());
  ASSERT_FALSE(unsigned_object);
  EXPECT_EQ(unsigned_object.error().message(),
            "signature check failed for " + server_.url("/path-planner-latest.firmware"));
  // The missing signature is found before the body is asked for.
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /path-planner-latest.firmware.minisig"});

  // The bytes are the same as before, so only the added signature turns the refusal into an
  // install.
  publish_signed("path-planner", elf_object(4096), built_in_);
  const auto signed_object = run_update("path-planner", server_.url("/"), recorded.sink());
  EXPECT_TRUE(signed_object) << signed_object.error().one_line();
}

}  // namespace
}  // namespace orvex::engine
