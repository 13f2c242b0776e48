/*
 * Stores an object's type name, title and private data, and raises the `changed` signal from both
 * setters.
 */
#include <kelvane/common/ObjectBase.h>

#include <utility>

namespace kelvane::common {

IObject::IObject() = default;
IObject::~IObject() = default;

ObjectBase::ObjectBase(const std::wstring& typeName) : typeName_(typeName) {}

std::wstring ObjectBase::GetObjectTypeW() const { return typeName_; }

std::wstring ObjectBase::GetObjectName() { return title_; }

boost::shared_ptr<void> ObjectBase::GetPrivateData() const { return privateData_; }

void ObjectBase::SetObjectTitle(const std::wstring& title) {
  title_ = title;
  // Raised after the store, so slots that read the object see the new title; setting an equal
  // title raises it too.
  changed(*this);
}

void ObjectBase::SetPrivateData(boost::shared_ptr<void> data) {
  privateData_ = std::move(data);
  changed(*this);
}

ObjectBase::~ObjectBase() = default;

}  // namespace kelvane::common
