#pragma once
// Bytes that never change once made, held by everyone who needs them at the
// same time: a picture kept by its source and sent by any number of replies.
// Copying a SharedBytes copies a reference, never the bytes; a holder that
// wants other bytes takes another SharedBytes in place of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace ombrix {

// A buffer of raw bytes that is written before it is shared: its room comes
// from the allocator as it is, not zeroed, and it grows by realloc.
class RawBuffer {
 public:
  RawBuffer() = default;
  explicit RawBuffer(std::size_t room) { grow(room); }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t room() const { return room_; }

  // At least `room` bytes of room; the bytes held so far stay.
  void grow(std::size_t room) {
    if (room <= room_) return;
    void* moved = std::realloc(data_.get(), room);
    if (moved == nullptr) throw std::bad_alloc();
    (void)data_.release();
    data_.reset(static_cast<std::uint8_t*>(moved));
    room_ = room;
  }

 private:
  friend class SharedBytes;
  struct Free {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t room_ = 0;
};

class SharedBytes {
 public:
  SharedBytes() = default;
  // The vector's own buffer, moved in: no byte is copied.
  SharedBytes(std::vector<std::uint8_t>&& bytes) {  // NOLINT: a picture converts as it is
    if (bytes.empty()) return;
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    size_ = owner->size();
    data_ = std::shared_ptr<const std::uint8_t>(owner, owner->data());
  }
  SharedBytes(const std::vector<std::uint8_t>& bytes)  // NOLINT
      : SharedBytes(std::vector<std::uint8_t>(bytes)) {}

  // `size` bytes from `at` of a buffer that was written: the buffer is taken
  // as it stands and freed with the last holder.
  static SharedBytes adopt(RawBuffer&& buffer, std::size_t at, std::size_t size) {
    SharedBytes bytes;
    if (size == 0) return bytes;
    std::shared_ptr<std::uint8_t> owner(buffer.data_.release(), RawBuffer::Free{});
    buffer.room_ = 0;
    bytes.data_ = std::shared_ptr<const std::uint8_t>(owner, owner.get() + at);
    bytes.size_ = size;
    return bytes;
  }

  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t at) const { return data_.get()[at]; }
  std::uint8_t back() const { return data_.get()[size_ - 1]; }
  std::span<const std::uint8_t> view() const { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const { return view(); }  // NOLINT

  // Equal when the bytes are.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::shared_ptr<const std::uint8_t> data_;
  std::size_t size_ = 0;
};

}  // namespace ombrix
