// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/Classes.h"

namespace ravelto {
namespace {

// Counts how often each named component is destroyed.
class TTracked : public TComponent {
  public:
    // ADestroyed is held by reference, so the map must outlive every component that counts into
    // it; the tests declare it first.
    TTracked(TComponent* AOwner, std::string AName, std::map<std::string, int>& ADestroyed)
        : TComponent(AOwner), FName(std::move(AName)), FDestroyed(ADestroyed) {}
    // A name not yet in the map starts at 0, so the first destruction makes it 1. Components in
    // one test need distinct names, or their counts would merge.
    ~TTracked() override { ++FDestroyed[FName]; }

  private:
    std::string FName;
    std::map<std::string, int>& FDestroyed;
};

TEST(TComponentTest, OwnerFreesWhatItOwnsDownTheTree) {
    std::map<std::string, int> destroyed;
    auto* owner = new TTracked(nullptr, "owner", destroyed);
    auto* child = new TTracked(owner, "child", destroyed);
    // The pointer is dropped on purpose: the owner given here is the only one left to free it.
    new TTracked(owner, "sibling", destroyed);
    new TTracked(child, "grandchild", destroyed);
    EXPECT_EQ(owner->ComponentCount(), 2);
    EXPECT_EQ(child->ComponentCount(), 1);
    EXPECT_EQ(child->Owner(), owner);
    EXPECT_EQ(owner->Owner(), nullptr);

    delete owner;
    // Comparing whole maps catches a component never freed, whose name is missing, as well as one
    // freed twice, whose count is 2.
    const std::map<std::string, int> once{
        {"owner", 1}, {"child", 1}, {"sibling", 1}, {"grandchild", 1}};
    EXPECT_EQ(destroyed, once);
}

TEST(TComponentTest, AnOwnedComponentFreedFirstIsNotFreedAgain) {
    std::map<std::string, int> destroyed;
    auto* owner = new TTracked(nullptr, "owner", destroyed);
    auto* first = new TTracked(owner, "first", destroyed);
    new TTracked(owner, "second", destroyed);

    // The component must leave its owner's list as it dies, or deleting the owner would free it a
    // second time.
    delete first;
    EXPECT_EQ(owner->ComponentCount(), 1);
    delete owner;
    const std::map<std::string, int> once{{"owner", 1}, {"first", 1}, {"second", 1}};
    EXPECT_EQ(destroyed, once);
}

TEST(TComponentTest, AComponentWithoutOwnerStandsAlone) {
    std::map<std::string, int> destroyed;
    {
        TTracked alone(nullptr, "alone", destroyed);
        EXPECT_EQ(alone.ComponentCount(), 0);
    }
    EXPECT_EQ(destroyed["alone"], 1);
}

}  // namespace
}  // namespace ravelto
