// The object model of the common library: objects that carry a type name, a title and
// private data for the host, and announce changes to them.
#pragma once

#include <aerotile/Export.h>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <string>

namespace kelvane::common {

class AEROTILE_API IObject {
 public:
  IObject();
  IObject(const IObject&) = delete;
  IObject& operator=(const IObject&) = delete;

  // The declaration order of the virtual operations is the slot order hosts rely on.
  virtual std::wstring GetObjectTypeW() const = 0;
  virtual std::wstring GetObjectName() = 0;
  virtual boost::shared_ptr<void> GetPrivateData() const = 0;
  virtual void SetObjectTitle(const std::wstring& title) = 0;
  virtual void SetPrivateData(boost::shared_ptr<void> data) = 0;
  virtual ~IObject();

  // Raised after the title or the private data of the object changed.
  boost::signals2::signal<void(IObject&)> changed;
};

// Keeps the type name given at construction, a title and private data.
class AEROTILE_API ObjectBase : public virtual IObject {
 public:
  explicit ObjectBase(const std::wstring& typeName);

  std::wstring GetObjectTypeW() const override;
  // The title, which starts empty.
  std::wstring GetObjectName() override;
  boost::shared_ptr<void> GetPrivateData() const override;
  void SetObjectTitle(const std::wstring& title) override;
  void SetPrivateData(boost::shared_ptr<void> data) override;
  ~ObjectBase() override;

  const std::wstring& GetObjectTitle() const { return title_; }

 private:
  std::wstring typeName_;
  std::wstring title_;
  boost::shared_ptr<void> privateData_;
};

}  // namespace kelvane::common
