/*
 * Parses JSON text into a tree of Value objects and writes such a tree back as compact JSON. A
 * Reader narrows the document to UTF-8, checks it against its limits and lets a SAX parser drive a
 * builder that hangs each value on the innermost open container. A Value owns one Node, whose
 * variant index doubles as the type; a moved-from Value has no Node and reads as null. A subscript
 * that misses yields a null and writes to the node, so threads that share a tree need a lock even
 * for lookups.
 */
#include <kelvane/jsonlib/Json.h>
#include <ktxt/Text.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane::jsonlib {

struct Value::Node {
  struct Real {
    double value = 0.0;
    // The number as the document wrote it; asString() and toJson() give it back unchanged.
    std::string lexeme;
  };
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::wstring, Value>>;
  // In the order of ValueType, so that the index is the type.
  using Data = std::variant<std::monostate, std::int64_t, std::uint64_t, Real, std::wstring, bool,
                            Array, Object>;
  // type() casts the variant index straight to ValueType, so a reordered or added alternative
  // would make values report the wrong type; these checks stop the build for a changed count or a
  // misplaced real or bool.
  static_assert(std::variant_size_v<Data> == objectValue + 1);
  static_assert(std::is_same_v<std::variant_alternative_t<realValue, Data>, Real>);
  static_assert(std::is_same_v<std::variant_alternative_t<booleanValue, Data>, bool>);

  explicit Node(ValueType t) {
    switch (t) {
      case nullValue:
        break;
      case intValue:
        data.emplace<std::int64_t>(0);
        break;
      case uintValue:
        data.emplace<std::uint64_t>(0u);
        break;
      case realValue:
        data.emplace<Real>();
        break;
      case stringValue:
        data.emplace<std::wstring>();
        break;
      case booleanValue:
        data.emplace<bool>(false);
        break;
      case arrayValue:
        data.emplace<Array>();
        break;
      case objectValue:
        data.emplace<Object>();
        break;
    }
  }

  ValueType type() const { return static_cast<ValueType>(data.index()); }
  // The accessors from here down to members() throw std::bad_variant_access for another type, so
  // callers test type() first.
  std::int64_t integer() const { return std::get<std::int64_t>(data); }
  std::uint64_t uinteger() const { return std::get<std::uint64_t>(data); }
  double real() const { return std::get<Real>(data).value; }
  const std::string& lexeme() const { return std::get<Real>(data).lexeme; }
  const std::wstring& text() const { return std::get<std::wstring>(data); }
  bool boolean() const { return std::get<bool>(data); }
  Array& elements() { return std::get<Array>(data); }
  const Array& elements() const { return std::get<Array>(data); }
  Object& members() { return std::get<Object>(data); }
  const Object& members() const { return std::get<Object>(data); }

  // One allocation per value, so the node is kept small: hostile documents of many tiny
  // values must not multiply into gigabytes.
  Data data;
  // What a subscript that finds nothing returns. It is no part of the document, and it is
  // reset to null each time it is handed out, so a caller who writes to it cannot make a
  // later miss read as something.
  std::unique_ptr<Value> absent;

  static std::unique_ptr<Node> Clone(const Node& from);
  static Value& Absent(Node& node);
};

namespace {

// Documents nested deeper than this are refused whatever the limits say: the tree is released
// and copied recursively, and hostile input must not be able to exhaust the stack.
constexpr std::size_t kMaxDepth = 512;

// Whole multiples of 2^20 are shown in MiB: 2097152 gives "2 MiB", while 1500 gives "1500 bytes".
std::string MiB(std::size_t bytes) {
  return bytes % (std::size_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                             : std::to_string(bytes) + " bytes";
}

void AppendEscaped(std::string& out, const std::wstring& text) {
  out.push_back('"');
  for (char c : ktxt::narrow(text)) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

Value::Value(ValueType type) : node_(std::make_unique<Node>(type)) {}

// A moved-from source has no node; its copy becomes a null with a node of its own.
Value::Value(const Value& other)
    : node_(other.node_ ? Node::Clone(*other.node_) : std::make_unique<Node>(nullValue)) {}

Value::Value(Value&& other) noexcept = default;

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is complete before the old node goes, so a failed allocation leaves this value as
    // it was, and assigning a value's own descendant to it works.
    Value copy(other);
    node_ = std::move(copy.node_);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  // unique_ptr takes the new node out of `other` before it deletes the old one, so `other` may
  // live inside the tree being replaced.
  if (this != &other) node_ = std::move(other.node_);
  return *this;
}

Value::~Value() = default;

// Copies the data and, through the copy constructor of Value, the whole subtree. `absent` is left
// behind, as it is no part of the document.
std::unique_ptr<Value::Node> Value::Node::Clone(const Node& from) {
  auto node = std::make_unique<Node>(nullValue);
  node->data = from.data;
  return node;
}

// The slot is made on the first miss and reused by later ones on the same node, so two misses
// return the same object, and a reference kept from the first sees the reset of the second.
Value& Value::Node::Absent(Node& node) {
  std::unique_ptr<Value>& slot = node.absent;
  if (!slot) {
    slot = std::make_unique<Value>();
  } else if (!slot->isNull()) {
    *slot = Value();
  }
  return *slot;
}

// Looks up a member by scanning in document order; an unknown key is not inserted. A moved-from
// value gets a null node first because the absent slot lives in the node. A null key counts as a
// miss.
Value& Value::operator[](const wchar_t* key) {
  if (!node_) node_ = std::make_unique<Node>(nullValue);
  if (key != nullptr && node_->type() == objectValue) {
    const std::wstring_view wanted(key);
    for (auto& member : node_->members()) {
      if (member.first == wanted) return member.second;
    }
  }
  return Node::Absent(*node_);
}

Value& Value::operator[](const std::wstring& key) {
  if (!node_) node_ = std::make_unique<Node>(nullValue);
  if (node_->type() == objectValue) {
    for (auto& member : node_->members()) {
      if (member.first == key) return member.second;
    }
  }
  return Node::Absent(*node_);
}

// Returns the element itself, so writing through the reference changes the tree. An index past the
// end counts as a miss and does not grow the array.
Value& Value::operator[](unsigned index) {
  if (!node_) node_ = std::make_unique<Node>(nullValue);
  if (node_->type() == arrayValue && index < node_->elements().size()) {
    return node_->elements()[index];
  }
  return Node::Absent(*node_);
}

Value& Value::operator[](int index) {
  if (index < 0) {
    if (!node_) node_ = std::make_unique<Node>(nullValue);
    return Node::Absent(*node_);
  }
  return (*this)[static_cast<unsigned>(index)];
}

ValueType Value::type() const { return node_ ? node_->type() : nullValue; }

bool Value::isNull() const { return type() == nullValue; }

// Tells a missing key from one whose value is null, which the subscripts cannot.
bool Value::isMember(const std::wstring& key) const {
  if (type() != objectValue) return false;
  for (const auto& member : node_->members()) {
    if (member.first == key) return true;
  }
  return false;
}

int Value::asInt() const {
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  switch (type()) {
    case intValue:
      return node_->integer() >= kMin && node_->integer() <= kMax
                 ? static_cast<int>(node_->integer())
                 : 0;
    case realValue: {
      const double d = node_->real();
      // NaN fails both comparisons below, so without this test it would reach a cast whose result
      // is undefined.
      if (std::isnan(d)) return 0;
      if (d <= static_cast<double>(kMin)) return kMin;
      if (d >= static_cast<double>(kMax)) return kMax;
      return static_cast<int>(d);
    }
    case booleanValue:
      return node_->boolean() ? 1 : 0;
    default:
      return 0;
  }
}

double Value::asDouble() const {
  switch (type()) {
    case intValue:
      return static_cast<double>(node_->integer());
    case uintValue:
      return static_cast<double>(node_->uinteger());
    case realValue:
      return node_->real();
    case booleanValue:
      return node_->boolean() ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

std::wstring Value::asString() const {
  switch (type()) {
    case stringValue:
      return node_->text();
    case intValue:
      return std::to_wstring(node_->integer());
    case uintValue:
      return std::to_wstring(node_->uinteger());
    case realValue:
      return node_->lexeme().empty() ? std::wstring(L"0.0") : ktxt::twiden(node_->lexeme());
    case booleanValue:
      return node_->boolean() ? L"true" : L"false";
    default:
      return std::wstring();
  }
}

unsigned Value::size() const {
  std::size_t n = 0;
  if (type() == arrayValue) n = node_->elements().size();
  if (type() == objectValue) n = node_->members().size();
  return n > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                  : static_cast<unsigned>(n);
}

ValueIterator Value::begin() { return ValueIterator(this, 0); }

ValueIterator Value::end() { return ValueIterator(this, size()); }

std::string Value::toJson() const {
  std::string out;
  struct Writer {
    std::string& out;
    void Write(const Value& v) {
      switch (v.type()) {
        case nullValue:
          out += "null";
          break;
        case booleanValue:
        case intValue:
        case uintValue:
        case realValue:
          // Takes the text of asString(), so a real written as 1.50 comes out as 1.50 and not as
          // 1.5.
          out += ktxt::narrow(v.asString());
          break;
        case stringValue:
          AppendEscaped(out, v.node_->text());
          break;
        case arrayValue: {
          out.push_back('[');
          bool first = true;
          for (const auto& e : v.node_->elements()) {
            if (!first) out.push_back(',');
            first = false;
            Write(e);
          }
          out.push_back(']');
          break;
        }
        case objectValue: {
          out.push_back('{');
          bool first = true;
          for (const auto& m : v.node_->members()) {
            if (!first) out.push_back(',');
            first = false;
            AppendEscaped(out, m.first);
            out.push_back(':');
            Write(m.second);
          }
          out.push_back('}');
          break;
        }
      }
    }
  };
  Writer{out}.Write(*this);
  return out;
}

ValueIteratorBase::ValueIteratorBase(Value* container, unsigned position)
    : container_(container), position_(position) {}

bool ValueIteratorBase::isEqual(const ValueIteratorBase& other) const {
  return container_ == other.container_ && position_ == other.position_;
}

Value& ValueIteratorBase::deref() const {
  if (container_ == nullptr) {
    // An iterator made without a container reads a null of its own thread.
    thread_local Value null;
    null = Value();
    return null;
  }
  Value& c = *container_;
  // Objects are read by position here because the numeric subscript serves arrays alone. The
  // iterator yields the member's value, not its key.
  if (c.type() == objectValue && position_ < c.node_->members().size()) {
    return c.node_->members()[position_].second;
  }
  return c[position_];  // an element, or null past the end and for anything else
}

void ValueIteratorBase::increment() {
  if (container_ != nullptr && position_ < container_->size()) ++position_;
}

ValueIterator::ValueIterator(Value* container, unsigned position)
    : ValueIteratorBase(container, position) {}

Reader::Reader() = default;
Reader::Reader(const ReaderLimits& limits) : limits_(limits) {}
Reader::~Reader() = default;

// Builds into a separate Value and moves it to `root` on success, so `root` ends up as the whole
// document or as null, not as a partial tree.
bool Reader::parse(const std::wstring& document, Value& root, bool /*collectComments*/) {
  // A local class, so that it shares the access of this friend of Value.
  // Builds the tree straight from the parser's events; no intermediate DOM.
  class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
   public:
    TreeBuilder(Value& root, const ReaderLimits& limits)
        : root_(root),
          maxValues_(limits.maxValues),
          maxDepth_(std::min(limits.maxDepth, kMaxDepth)) {}

    bool null() override { return Add(Value(nullValue)); }
    bool boolean(bool val) override { return Add(Make(val)); }
    bool number_integer(number_integer_t val) override {
      return Add(Make(static_cast<std::int64_t>(val)));
    }
    bool number_unsigned(number_unsigned_t val) override {
      // The parser reports integers without a minus sign as unsigned. Those that fit become
      // intValue, so 42 and -42 have one type; 9223372036854775808 is the first to become
      // uintValue.
      if (val <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return number_integer(static_cast<std::int64_t>(val));
      }
      return Add(Make(static_cast<std::uint64_t>(val)));
    }
    // `s` is the number's text in the document. Integers too large for 64 bits arrive here as
    // well, and keep their digits in the lexeme.
    bool number_float(number_float_t val, const string_t& s) override {
      return Add(Make(Value::Node::Real{val, s}));
    }
    bool string(string_t& val) override { return Add(Make(ktxt::twiden(val))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return Open(objectValue); }
    bool key(string_t& val) override {
      // Waits here until Add() receives the member's value. One slot is enough: a nested container
      // is added to its parent, and takes the key, before its own keys arrive.
      key_ = ktxt::twiden(val);
      return true;
    }
    bool end_object() override {
      // Runs once the object is complete, when none of its children is still on the stack.
      MergeDuplicateKeys(*open_.back());
      open_.pop_back();
      return true;
    }
    bool start_array(std::size_t) override { return Open(arrayValue); }
    bool end_array() override {
      open_.pop_back();
      return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
      error_ = ex.what();
      return false;
    }

    const std::string& error() const { return error_; }
    bool limitExceeded() const { return limitExceeded_; }

   private:
    static Value Make(Value::Node::Data data) {
      Value v;
      v.node_->data = std::move(data);
      return v;
    }

    bool Open(ValueType type) {
      // With a limit of 2, the third bracket of [[[ finds two open containers and is refused.
      if (open_.size() >= maxDepth_) {
        error_ = "document nested deeper than " + std::to_string(maxDepth_) + " levels";
        limitExceeded_ = true;
        return false;
      }
      Value v(type);
      // Nodes stay put when the Value holding them moves, so the pointer survives the vector
      // growth of the parent.
      Value::Node* node = v.node_.get();
      if (!Add(std::move(v))) return false;
      // Pushed after Add(), which takes the top of the stack as the parent.
      open_.push_back(node);
      return true;
    }

    bool Add(Value&& v) {
      // Containers count as well as scalars, keys do not: [1,2] makes three values. The count is
      // tested before storing, so the tree stays within the limit.
      if (++values_ > maxValues_) {
        error_ = "document of more than " + std::to_string(maxValues_) + " values";
        limitExceeded_ = true;
        return false;
      }
      if (open_.empty()) {
        root_ = std::move(v);
      } else if (open_.back()->type() == arrayValue) {
        open_.back()->elements().push_back(std::move(v));
      } else {
        open_.back()->members().emplace_back(std::move(key_), std::move(v));
        key_.clear();
      }
      return true;
    }

    // A repeated key keeps the place of its first appearance and the value of its last.
    static void MergeDuplicateKeys(Value::Node& object) {
      auto& members = object.members();
      if (members.size() < 2) return;
      // Small objects are compared pair by pair, at most 28 comparisons for 8 members, which
      // avoids building a hash map when no key repeats.
      if (members.size() <= 8) {
        bool repeated = false;
        for (std::size_t i = 1; i < members.size() && !repeated; ++i) {
          for (std::size_t j = 0; j < i && !repeated; ++j) {
            repeated = members[i].first == members[j].first;
          }
        }
        if (!repeated) return;
      }
      std::unordered_map<std::wstring_view, std::size_t> first;
      first.reserve(members.size());
      std::vector<bool> firstOfItsKey(members.size());
      bool duplicates = false;
      for (std::size_t i = 0; i < members.size(); ++i) {
        // The map's views point into the members' key strings, so in this loop values move and
        // keys stay put. For {"a":1,"b":2,"a":3}, index 2 finds index 0, whose value becomes 3,
        // and the result is a:3, b:2.
        auto [it, inserted] = first.emplace(members[i].first, i);
        firstOfItsKey[i] = inserted;
        if (!inserted) {
          duplicates = true;
          members[it->second].second = std::move(members[i].second);
        }
      }
      if (!duplicates) return;
      std::vector<std::pair<std::wstring, Value>> kept;
      kept.reserve(first.size());
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (firstOfItsKey[i]) kept.push_back(std::move(members[i]));
      }
      members = std::move(kept);
    }

    Value& root_;
    std::size_t maxValues_;
    std::size_t maxDepth_;
    std::size_t values_ = 0;
    bool limitExceeded_ = false;
    std::vector<Value::Node*> open_;
    std::wstring key_;
    std::string error_;
  };

  error_.clear();
  limitExceeded_ = false;
  const auto tooLong = [this, &root] {
    error_ = "document longer than " + MiB(limits_.maxDocumentBytes);
    limitExceeded_ = true;
    root = Value();
    return false;
  };
  // Every character takes at least one byte in UTF-8, so this spares narrowing a huge text.
  if (document.size() > limits_.maxDocumentBytes) return tooLong();
  try {
    const std::string utf8 = ktxt::narrow(document);
    // The first test counts wide characters, this one bytes: a text of accented letters can pass
    // the first and be twice as long here.
    if (utf8.size() > limits_.maxDocumentBytes) return tooLong();
    Value parsed;
    TreeBuilder builder(parsed, limits_);
    if (nlohmann::json::sax_parse(utf8, &builder)) {
      root = std::move(parsed);
      return true;
    }
    // sax_parse() gives false for a syntax error and also when a callback refuses, so the builder
    // tells which it was.
    limitExceeded_ = builder.limitExceeded();
    error_ = builder.error().empty() ? std::string("syntax error") : builder.error();
  } catch (const std::exception& ex) {
    error_ = ex.what();
  }
  root = Value();
  return false;
}

bool Reader::parse(const std::string& utf8Document, Value& root) {
  // Tested before widening to spare the work. The other overload measures again, since an invalid
  // byte replaced by U+FFFD takes three bytes.
  if (utf8Document.size() > limits_.maxDocumentBytes) {
    error_ = "document longer than " + MiB(limits_.maxDocumentBytes);
    limitExceeded_ = true;
    root = Value();
    return false;
  }
  // Through the wide form, so that invalid UTF-8 is replaced exactly as it is there.
  std::wstring wide;
  try {
    wide = ktxt::twiden(utf8Document);
  } catch (const std::exception& ex) {
    error_ = ex.what();
    root = Value();
    return false;
  }
  return parse(wide, root, true);
}

std::string Reader::getFormattedErrorMessages() const { return error_; }

}  // namespace kelvane::jsonlib
