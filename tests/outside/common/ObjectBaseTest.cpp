/*
 * Exercises ObjectBase largely through the IObject interface: stored type name, title and private
 * data, the changed signal, overriding, deletion and virtual slot order. A setter raises changed
 * before it returns, passing the object itself, so a connected slot that queries it sees the state
 * after the change. The slot-order test is built only where member pointers follow the layout it
 * decodes.
 */
#include <gtest/gtest.h>
// GCC 12 with the sanitizers sees a boost::optional in signals2's connect() as maybe
// uninitialized; it is not (the group is empty for ungrouped slots).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <kelvane/common/ObjectBase.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kelvane::common::IObject;
using kelvane::common::ObjectBase;

TEST(ObjectBase, KeepsTypeNameTitleAndPrivateData) {
  ObjectBase object(L"LocationType");
  IObject& asInterface = object;
  EXPECT_EQ(asInterface.GetObjectTypeW(), L"LocationType");
  EXPECT_EQ(asInterface.GetObjectName(), L"");
  EXPECT_FALSE(asInterface.GetPrivateData());

  asInterface.SetObjectTitle(L"Tour Eiffel \u00E9");
  EXPECT_EQ(asInterface.GetObjectName(), L"Tour Eiffel \u00E9");
  EXPECT_EQ(object.GetObjectTitle(), L"Tour Eiffel \u00E9");
  EXPECT_EQ(asInterface.GetObjectTypeW(), L"LocationType");

  auto data = boost::make_shared<int>(42);
  asInterface.SetPrivateData(data);
  EXPECT_EQ(asInterface.GetPrivateData().get(), data.get());
  // Two owners: the local pointer and the object. Storing null below must drop the object's share
  // at once, not at its destruction.
  EXPECT_EQ(data.use_count(), 2);
  asInterface.SetPrivateData(nullptr);
  EXPECT_EQ(data.use_count(), 1);
}

TEST(ObjectBase, ChangedIsRaisedAfterEachChangeWithTheNewState) {
  ObjectBase object(L"T");
  std::vector<std::wstring> titles;
  std::vector<bool> hadData;
  // The slot reads through its argument at the moment of the call, so the vectors record what a
  // listener sees. SetPrivateData notifies too, which is why "first" is expected twice.
  object.changed.connect([&](IObject& o) {
    EXPECT_EQ(&o, static_cast<IObject*>(&object));
    titles.push_back(o.GetObjectName());
    hadData.push_back(static_cast<bool>(o.GetPrivateData()));
  });
  object.SetObjectTitle(L"first");
  object.SetPrivateData(boost::make_shared<int>(1));
  object.SetObjectTitle(L"second");
  EXPECT_EQ(titles, (std::vector<std::wstring>{L"first", L"first", L"second"}));
  EXPECT_EQ(hadData, (std::vector<bool>{false, true, true}));
}

struct Named : ObjectBase {
  explicit Named(int* destroyed) : ObjectBase(L"Named"), destroyed_(destroyed) {}
  std::wstring GetObjectName() override { return name; }
  // The counter lives outside the object so it can be read after the delete; it rises only if
  // deletion through IObject* reaches this destructor.
  ~Named() override { ++*destroyed_; }
  std::wstring name = L"own name";
  int* destroyed_;
};

TEST(ObjectBase, DerivedNameQueryAndDeletionThroughTheInterface) {
  int destroyed = 0;
  IObject* object = new Named(&destroyed);
  object->SetObjectTitle(L"title");
  EXPECT_EQ(object->GetObjectName(), L"own name");
  EXPECT_EQ(object->GetObjectTypeW(), L"Named");
  delete object;
  EXPECT_EQ(destroyed, 1);
}

#if defined(__GNUC__) && !defined(_WIN32)
// Under the Itanium C++ ABI a pointer to a virtual member holds 1 + the byte offset of its
// slot in the virtual table, which pins down the slot order hosts were built against.
template <typename F>
std::ptrdiff_t SlotOf(F member) {
  std::ptrdiff_t raw = 0;
  static_assert(sizeof(member) >= sizeof(raw));
  std::memcpy(&raw, &member, sizeof(raw));
  // With 8-byte pointers slot 2 is held as 17, and (17 - 1) / 8 gives 2 again.
  return (raw - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(ObjectBase, VirtualOperationsKeepTheirSlotOrder) {
  EXPECT_EQ(SlotOf(&IObject::GetObjectTypeW), 0);
  EXPECT_EQ(SlotOf(&IObject::GetObjectName), 1);
  EXPECT_EQ(SlotOf(&IObject::GetPrivateData), 2);
  EXPECT_EQ(SlotOf(&IObject::SetObjectTitle), 3);
  EXPECT_EQ(SlotOf(&IObject::SetPrivateData), 4);
}
#endif

}  // namespace
