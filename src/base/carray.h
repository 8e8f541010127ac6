#pragma once
#include "base/allocator.h"

#include <cstdint>
#include <new>
#include <utility>

// The program's growable array. When an element is added to a full array the new
// capacity is count + 1 + (count / 4 above a capacity of 499; count above 4;
// otherwise 5), the elements move into the new storage and the old is released.
// Not thread-safe; each array has one owner.
template <typename T> class cArray {
  public:
    // Flag bits: the array owns its storage (always set here).
    static constexpr uint8_t kOwnsStorage = 1;

    explicit cArray(cAllocator& allocator = defaultAllocator())
        : elements_(nullptr), capacity_(0), count_(0), allocator_(&allocator),
          flags_(kOwnsStorage) {}
    cArray(const cArray& other) : cArray(*other.allocator_) {
        for (uint32_t i = 0; i < other.count_; ++i) add(other.elements_[i]);
    }
    cArray& operator=(const cArray& other) {
        if (this != &other) {
            clear();
            for (uint32_t i = 0; i < other.count_; ++i) add(other.elements_[i]);
        }
        return *this;
    }
    ~cArray() { clear(); }

    // Appends a copy of value. False when memory runs out (the array is unchanged).
    bool add(const T& value) {
        if (count_ == capacity_ && !grow()) return false;
        new (&elements_[count_]) T(value);
        count_++;
        return true;
    }
    // Removes the element at index and closes the gap, keeping the order.
    void removeAt(uint32_t index) {
        if (index >= count_) return;
        for (uint32_t i = index; i + 1 < count_; ++i) elements_[i] = std::move(elements_[i + 1]);
        elements_[count_ - 1].~T();
        count_--;
    }
    // Index of the first element equal to value, or -1.
    int32_t indexOf(const T& value) const {
        for (uint32_t i = 0; i < count_; ++i)
            if (elements_[i] == value) return static_cast<int32_t>(i);
        return -1;
    }
    // Destroys every element and releases the storage.
    void clear() {
        for (uint32_t i = 0; i < count_; ++i) elements_[i].~T();
        allocator_->release(elements_);
        elements_ = nullptr;
        capacity_ = count_ = 0;
    }

    uint32_t count() const { return count_; }
    uint32_t capacity() const { return capacity_; }
    T& operator[](uint32_t i) { return elements_[i]; }
    const T& operator[](uint32_t i) const { return elements_[i]; }
    T* begin() { return elements_; }
    T* end() { return elements_ + count_; }
    const T* begin() const { return elements_; }
    const T* end() const { return elements_ + count_; }

  private:
    bool grow() {
        uint32_t extra = capacity_ > 499 ? count_ / 4 : capacity_ > 4 ? count_ : 5;
        uint32_t capacity = count_ + 1 + extra;
        T* block = static_cast<T*>(allocator_->obtain(sizeof(T) * capacity));
        if (block == nullptr) return false;
        for (uint32_t i = 0; i < count_; ++i) {
            new (&block[i]) T(std::move(elements_[i]));
            elements_[i].~T();
        }
        allocator_->release(elements_);
        elements_ = block;
        capacity_ = capacity;
        return true;
    }

    T* elements_;
    uint32_t capacity_;
    uint32_t count_;
    cAllocator* allocator_;
    uint8_t flags_;
};
