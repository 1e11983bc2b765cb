// The ids a receipt's "list" child names: one per "item" child that carries the asked attribute ("id", or
// "server_id" for newsletters), in document order, read lazily. Other children and items without the
// attribute are skipped; an address value is written in its text form.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

#include "zadazi/base/small_string.h"
#include "zadazi/binary/node.h"

namespace zadazi::iq {

class ReceiptItemIds {
 public:
  class iterator {
   public:
    using value_type = base::SmallString;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    base::SmallString operator*() const { return (*children_)[index_].attr(attr_)->as_str(); }
    iterator& operator++() {
      ++index_;
      settle();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.index_ == b.index_; }

   private:
    friend class ReceiptItemIds;
    iterator(const std::vector<binary::Node>* children, std::string_view attr, std::size_t index) noexcept
        : children_(children), attr_(attr), index_(index) {
      settle();
    }
    // Moves to the next child that yields a value, or to the end.
    void settle() noexcept {
      while (children_ != nullptr && index_ < children_->size()) {
        const binary::Node& child = (*children_)[index_];
        if (child.tag.view() == "item" && child.attr(attr_) != nullptr) return;
        ++index_;
      }
    }
    const std::vector<binary::Node>* children_ = nullptr;
    std::string_view attr_;
    std::size_t index_ = 0;
  };

  // `list` and `attr` must outlive the sequence.
  ReceiptItemIds(const binary::Node& list, std::string_view attr) noexcept : children_(list.children()), attr_(attr) {}

  [[nodiscard]] iterator begin() const noexcept { return iterator(children_, attr_, 0); }
  [[nodiscard]] iterator end() const noexcept { return iterator(nullptr, attr_, children_ ? children_->size() : 0); }

 private:
  const std::vector<binary::Node>* children_;
  std::string_view attr_;
};

[[nodiscard]] inline ReceiptItemIds receipt_item_ids(const binary::Node& list, std::string_view attr) noexcept {
  return ReceiptItemIds(list, attr);
}

}  // namespace zadazi::iq
