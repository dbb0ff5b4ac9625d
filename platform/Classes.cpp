// SPDX-License-Identifier: MIT
#include "Classes.h"

#include <algorithm>

namespace ravelto {

// Links components into an ownership tree: a child joins its owner's list when constructed and
// leaves it when destroyed, so deleting an owner deletes its remaining children, newest first.
TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
    if (FOwner != nullptr) FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
    while (!FComponents.empty()) {
        TComponent* last = FComponents.back();
        delete last;  // its destructor removes it from FComponents
    }
    if (FOwner != nullptr) {
        auto& siblings = FOwner->FComponents;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

}  // namespace ravelto
