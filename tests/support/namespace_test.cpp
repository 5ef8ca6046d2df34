// The namespace helpers change the process for good: a second use in the same
// process must be refused as a failure, never pass for "unavailable".
#include "namespace.h"

#include <gtest/gtest.h>

#include "test_paths.h"

namespace {

TEST(PrivateNamespaces, SecondEntryAndSecondSandboxAreRefused) {
    ENTER_PRIVATE_NAMESPACES_OR_SKIP();
    ASSERT_EQ(make_gateway_sandbox(), "");
    EXPECT_EQ(build_path(std::string(test_paths::build_dir) + "/stage"), "/mnt/build/stage");

    const NamespaceEntry again = enter_private_namespaces();
    EXPECT_EQ(again.status, NamespaceStatus::failed) << again.reason;
    EXPECT_NE(again.reason.find("entered before in this process"), std::string::npos)
        << again.reason;
    EXPECT_NE(make_gateway_sandbox().find("made before in this process"), std::string::npos);
    // The first sandbox is left as it was.
    EXPECT_EQ(build_path(std::string(test_paths::build_dir) + "/stage"), "/mnt/build/stage");
}

}  // namespace
