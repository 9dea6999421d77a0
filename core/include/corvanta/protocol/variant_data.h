#pragma once
// VariantData: the data of one message variant, held without naming every
// record type the protocol has. It is empty (a unit variant), a generic JSON
// value (a family whose records are not declared yet) or one record; the
// record lives on the heap, shared between copies, so copying or moving a
// message costs a reference count whatever the record, and compiling it
// instantiates nothing per kind. A writer through get_if() gets its own copy
// first when others share the record.

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvanta::protocol {

class VariantData {
 public:
  VariantData() noexcept = default;
  VariantData(std::monostate) noexcept {}  // NOLINT: nothing, as for a unit variant
  template <class T, class D = std::decay_t<T>,
            std::enable_if_t<!std::is_same_v<D, VariantData> && !std::is_same_v<D, std::monostate>, int> = 0>
  VariantData(T&& value)  // NOLINT: a record converts like a variant alternative did
      : type_(&type_of<D>), value_(std::make_shared<D>(std::forward<T>(value))) {}

  // Replaces the data with a new T and returns it, for readers that fill it.
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *p;
    value_ = std::move(p);
    type_ = &type_of<T>;
    return ref;
  }

  bool has_value() const noexcept { return type_ != nullptr; }
  template <class T>
  bool holds() const noexcept {
    return type_ == &type_of<T>;
  }
  template <class T>
  const T* get_if() const noexcept {
    return holds<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }
  template <class T>
  T* get_if() {
    if (!holds<T>()) return nullptr;
    if (value_.use_count() > 1) value_ = std::make_shared<T>(*static_cast<const T*>(value_.get()));
    return static_cast<T*>(value_.get());
  }

  friend bool operator==(const VariantData& a, const VariantData& b) {
    if (a.type_ != b.type_) return false;
    return a.value_ == b.value_ || (a.type_ && a.type_->equal(a.value_.get(), b.value_.get()));
  }

 private:
  // One per record type; its address tells the types apart.
  struct Type {
    bool (*equal)(const void*, const void*);
  };
  template <class T>
  static bool equal_as(const void* a, const void* b) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
  }
  template <class T>
  static constexpr Type type_of{&equal_as<T>};

  const Type* type_ = nullptr;
  std::shared_ptr<void> value_;
};

}  // namespace corvanta::protocol
