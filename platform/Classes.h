// SPDX-License-Identifier: MIT
// Root object and component base: what the rest of the system needs of a class library.
#pragma once

#include <functional>
#include <vector>

namespace ravelto {

class TObject {
  public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// A component frees the components it owns when it is freed; one freed
// explicitly first leaves its owner's list so it is not freed twice.
class TComponent : public TObject {
  public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    TComponent* Owner() const { return FOwner; }
    int ComponentCount() const { return static_cast<int>(FComponents.size()); }

  private:
    TComponent* FOwner;
    std::vector<TComponent*> FComponents;
};

}  // namespace ravelto
