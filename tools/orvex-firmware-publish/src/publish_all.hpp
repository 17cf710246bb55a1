#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "common/expected.hpp"
#include "new_build.hpp"
#include "publish_build.hpp"
#include "publish_tree.hpp"

namespace orvex::publish {

// What became of the builds of one publish: the reports of those published,
// in order, and the error that stopped the rest.
struct PublishOutcome {
  std::vector<BuildReport> reports;
  std::optional<Error> failure;
};

// Publishes every build of `builds` (`options[i]` for build i): plans them
// all, makes the patches of all of them at once within the limits of
// `options[0]`, then finishes each in order. Until every patch is made no
// latest object, signature or history changes, so a plan or a patch that
// fails (one larger than the memory budget among them) leaves what devices
// fetch as it was. The caller holds the tree's lock.
[[nodiscard]] PublishOutcome publish_builds(const PublishTree& tree, std::span<const NewBuild> builds,
                                            std::span<const PublishOptions> options, std::ostream& notes);

}  // namespace orvex::publish
