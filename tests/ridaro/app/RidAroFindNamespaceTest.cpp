// The device search with the system's discovery targets, in a network namespace of its own:
// the simulator alone finds nothing (its loopback reply and its second address are both itself);
// a second instance's devices are listed once although both of its addresses answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RidAroDiscovery.h"
#include "RidAroExtMount.h"
#include "RidAroNetns.h"
#include "RidAroTestSupport.h"

using namespace ridtest;

namespace {

TEST(RidAroFindNamespace, AloneNothingASecondInstanceOnce) {
    if (!InNamespace()) return RunInNamespace("RidAroFindNamespace.AloneNothingASecondInstanceOnce");
    TServerRig own(false, ""), other(false, "");
    ASSERT_TRUE(own.Start());
    ASSERT_TRUE(other.Start());
    TRidAroDiscovery ownResponder(own.Port());
    ASSERT_TRUE(ownResponder.Ready);
    std::vector<std::string> list;
    FindAlpacaDevices(list, dkMount, rkAlpaca, own.Port());
    EXPECT_TRUE(list.empty()) << list.front();

    TRidAroDiscovery otherResponder(other.Port());
    ASSERT_TRUE(otherResponder.Ready);
    FindAlpacaDevices(list, dkFocuser, rkAlpaca, own.Port());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list[0].find(":" + std::to_string(other.Port()) + "|0|"), std::string::npos) << list[0];
    own.Server->Stop();
    other.Server->Stop();
}

} // namespace
