// The JSON document library: a parsed document as a tree of Values, with wide keys and wide
// strings.
//
// Reads never fail and never change the document. A member or element that is not there, or
// a document that did not parse, reads as null: asString() gives "", asInt() and asDouble()
// give 0, size() gives 0 and begin() equals end(). Subscripts can be chained freely
// (root[L"resourceSets"][0][L"resources"][0][L"imageUrl"]); the references they return stay
// valid as long as the Value they were taken from.
#pragma once

#include <aerotile/Export.h>

#include <cstddef>
#include <memory>
#include <string>

namespace kelvane::jsonlib {

enum ValueType {
  nullValue = 0,
  intValue,
  uintValue,
  realValue,
  stringValue,
  booleanValue,
  arrayValue,
  objectValue
};

class ValueIterator;

class AEROTILE_API Value {
 public:
  // An empty value of `type`: null, 0, 0.0, "", false, [] or {}.
  explicit Value(ValueType type = nullValue);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // The member `key` of an object; a null value for anything else.
  Value& operator[](const wchar_t* key);
  Value& operator[](const std::wstring& key);
  // The element at `index` of an array; a null value for anything else. A negative index
  // reads as missing.
  Value& operator[](unsigned index);
  Value& operator[](int index);

  ValueType type() const;
  bool isNull() const;
  // True for an object that has the member `key`.
  bool isMember(const std::wstring& key) const;

  // An integral number in int range as itself; a real number truncated and limited to the int
  // range; true as 1; anything else as 0.
  int asInt() const;
  // Any number as double; true as 1; anything else as 0.
  double asDouble() const;
  // A string as itself; a number or boolean as its JSON text; anything else as "".
  std::wstring asString() const;
  // Elements of an array or members of an object; 0 for anything else.
  unsigned size() const;

  // The elements of an array in index order, or the member values of an object in document
  // order; begin() == end() for anything else.
  ValueIterator begin();
  ValueIterator end();

  // Compact JSON text of the value (UTF-8).
  std::string toJson() const;

 private:
  friend class Reader;
  friend class ValueIteratorBase;
  struct Node;
  std::unique_ptr<Node> node_;
};

class AEROTILE_API ValueIteratorBase {
 public:
  bool isEqual(const ValueIteratorBase& other) const;
  Value& deref() const;
  void increment();

 protected:
  ValueIteratorBase(Value* container, unsigned position);
  Value* container_;
  unsigned position_;
};

class AEROTILE_API ValueIterator : public ValueIteratorBase {
 public:
  ValueIterator(Value* container, unsigned position);
  Value& operator*() const { return deref(); }
  Value* operator->() const { return &deref(); }
  ValueIterator& operator++() {
    increment();
    return *this;
  }
  friend bool operator==(const ValueIterator& a, const ValueIterator& b) { return a.isEqual(b); }
  friend bool operator!=(const ValueIterator& a, const ValueIterator& b) { return !a.isEqual(b); }
};

// What one document may cost. A document past any of these is refused as a whole, as a
// syntax error is, so that a small answer (a compressed one, say) cannot make the tree take
// gigabytes: every value costs some tens of bytes beside its text.
struct ReaderLimits {
  // Length of the document in UTF-8 bytes.
  std::size_t maxDocumentBytes = std::size_t{64} << 20;
  // Values in the tree: every number, string, literal, array and object counts one, object
  // keys none.
  std::size_t maxValues = std::size_t{1} << 21;
  // Arrays and objects open at once; never more than 512, whatever is asked.
  std::size_t maxDepth = 512;
};

// Parses one document. A Reader may be used for any number of documents in turn.
class AEROTILE_API Reader {
 public:
  Reader();
  explicit Reader(const ReaderLimits& limits);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Replaces `root` by the document in `document`. On a syntax error, or a document past the
  // limits, `root` becomes null and the result is false. `collectComments` is accepted for
  // compatibility; JSON has none.
  bool parse(const std::wstring& document, Value& root, bool collectComments = true);
  // Narrow-text form of the same.
  bool parse(const std::string& utf8Document, Value& root);
  // A one-line description of the last failure; empty after a successful parse.
  std::string getFormattedErrorMessages() const;
  // Whether the last parse failed because the document went past the limits (rather than for
  // its syntax).
  bool limitExceeded() const { return limitExceeded_; }
  const ReaderLimits& limits() const { return limits_; }

 private:
  ReaderLimits limits_;
  std::string error_;
  bool limitExceeded_ = false;
};

}  // namespace kelvane::jsonlib
